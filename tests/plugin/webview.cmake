# Web view component, navigation filter and page bridge.

# Rules and answers that need no display: the service page rule with its hostile addresses,
# the "daw" rewrite, the native functions' argument checks, the component without a display.
velmarine_add_plugin_test(plugin_webview_test
    LABELS webview
    SOURCES
        NavigationRuleTest.cpp
        PageBridgeTest.cpp
        WebBrowserTest.cpp
        BridgeBufferReleaseTest.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMARINE_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(VELMARINE_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(plugin_webview_test PRIVATE PkgConfig::VELMARINE_GLIB PkgConfig::VELMARINE_CURL)

# End to end in a real WebKit under Xvfb, with an HTTPS server on 127.0.0.1 and a throw-away
# certificate authority (webview/run-e2e.sh). The test code is a shared library, as the
# plug-in is: JUCE's web view helper process loads the module that holds the web view code.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(VELMARINE_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(plugin_webview_e2e_lib SHARED
    WebViewEndToEndTest.cpp
    support/TestBuildSettings.cpp)
target_include_directories(plugin_webview_e2e_lib PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/support"
    $<TARGET_PROPERTY:VelmarineConnect,INCLUDE_DIRECTORIES>)
target_compile_definitions(plugin_webview_e2e_lib PRIVATE
    $<TARGET_PROPERTY:VelmarineConnect,COMPILE_DEFINITIONS>
    "VELMARINE_WEBVIEW_PAGE=\"${CMAKE_CURRENT_SOURCE_DIR}/webview/bridge.html\""
    "VELMARINE_JUCE_JAVASCRIPT_DIR=\"${VELMARINE_JUCE_DIR}/modules/juce_gui_extra/native/javascript\"")
target_link_libraries(plugin_webview_e2e_lib PRIVATE
    VelmarineConnect GTest::gtest PkgConfig::VELMARINE_CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads X11 Xtst)

add_executable(plugin_webview_e2e_test WebViewTestHost.cpp)
target_link_libraries(plugin_webview_e2e_test PRIVATE plugin_webview_e2e_lib)

add_test(NAME plugin_webview_e2e
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/webview/run-e2e.sh" $<TARGET_FILE:plugin_webview_e2e_test>)
set_tests_properties(plugin_webview_e2e PROPERTIES
    LABELS "plugin;webview;e2e;slow"
    TIMEOUT 400
    SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE)
