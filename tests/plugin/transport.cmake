# Transport position, seeking by MIDI Machine Control and the transport broadcast.
velmarine_add_plugin_test(plugin_transport_test
    LABELS transport
    SOURCES TransportSeekTest.cpp SeekWindowTest.cpp BroadcastTest.cpp)
find_package(Threads REQUIRED)
# The loopback realtime database of the broadcast tests (Debian's libcpp-httplib-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMARINE_TRANSPORT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(plugin_transport_test PRIVATE PkgConfig::VELMARINE_TRANSPORT_HTTPLIB Threads::Threads)

# The broadcast request through JUCE's HTTP client, with many descriptors open. A program of
# its own: it stands in for the C library's sleeps and select() to see which ones JUCE calls.
velmarine_add_plugin_test(plugin_broadcast_request_test
    LABELS transport
    SOURCES BroadcastRequestTest.cpp)
target_link_libraries(plugin_broadcast_request_test PRIVATE
    PkgConfig::VELMARINE_TRANSPORT_HTTPLIB Threads::Threads ${CMAKE_DL_LIBS})

# The broadcast to an HTTPS database that the system's trust store vouches for, as a real
# one: its updates share one connection, and a connection the database drops costs no update.
# Run by tests/support/with-test-ca.sh, which adds a throw-away CA to the trust store (root
# only; skipped otherwise) and so runs alone.
add_executable(plugin_broadcast_connection_test BroadcastConnectionTest.cpp)
target_link_libraries(plugin_broadcast_connection_test PRIVATE
    velmarine_plugin_test_support PkgConfig::VELMARINE_TRANSPORT_HTTPLIB Threads::Threads)
add_test(NAME plugin_broadcast_connection_test
         COMMAND bash "${PROJECT_SOURCE_DIR}/tests/support/with-test-ca.sh"
                 $<TARGET_FILE:plugin_broadcast_connection_test>)
set_tests_properties(plugin_broadcast_connection_test PROPERTIES
    LABELS "plugin;transport;https"
    SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE
    TIMEOUT 300)

# The processor's own code on an audio thread and the message thread, built with
# ThreadSanitizer. The processor's sources and the JUCE modules that they need are compiled
# into this program alone, with the sanitizer; the VST3 client, the audio utilities and the
# audio formats, which the processor does not use, are left out.
add_executable(plugin_transport_tsan_test
    TransportTsanTest.cpp
    support/JuceTestMain.cpp
    support/TestBuildSettings.cpp
    "${PROJECT_SOURCE_DIR}/plugin/PluginProcessor.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/HostIdentity.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/BroadcastRequest.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/PluginEditor.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/EditorLayout.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/DragTile.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/MarkerExport.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/MarkerWavFile.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/WebBrowser.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/NavigationRule.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/PageBridge.cpp"
    "${PROJECT_SOURCE_DIR}/plugin/LinuxWebViewGuards.cpp")
target_include_directories(plugin_transport_tsan_test PRIVATE
    "${PROJECT_SOURCE_DIR}/plugin" "${CMAKE_CURRENT_SOURCE_DIR}/support")
target_compile_definitions(plugin_transport_tsan_test PRIVATE
    JUCE_STANDALONE_APPLICATION=0
    JUCE_WEB_BROWSER=1
    JUCE_USE_CURL=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)
target_compile_options(plugin_transport_tsan_test PRIVATE -fsanitize=thread -g -O1)
target_link_options(plugin_transport_tsan_test PRIVATE -fsanitize=thread)
target_link_libraries(plugin_transport_tsan_test PRIVATE
    juce::juce_audio_processors
    juce::juce_audio_devices
    juce::juce_data_structures
    juce::pkgconfig_JUCE_CURL_LINUX_DEPS
    juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS
    GTest::gtest
    PkgConfig::VELMARINE_TRANSPORT_HTTPLIB
    Threads::Threads)
velmarine_use_system_juce_libs(plugin_transport_tsan_test)
add_test(NAME plugin_transport_tsan_test COMMAND plugin_transport_tsan_test)
set_tests_properties(plugin_transport_tsan_test PROPERTIES
    LABELS "plugin;transport;tsan"
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66"
    TIMEOUT 300)

# Benchmarks: run by hand, not by ctest.
if(VELMARINE_BUILD_BENCHMARKS)
    add_executable(plugin_transport_bench
        bench/TransportBench.cpp
        support/TestBuildSettings.cpp)
    target_include_directories(plugin_transport_bench PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/support"
        $<TARGET_PROPERTY:VelmarineConnect,INCLUDE_DIRECTORIES>)
    target_compile_definitions(plugin_transport_bench PRIVATE
        $<TARGET_PROPERTY:VelmarineConnect,COMPILE_DEFINITIONS>)
    target_link_libraries(plugin_transport_bench PRIVATE
        VelmarineConnect benchmark::benchmark PkgConfig::VELMARINE_TRANSPORT_HTTPLIB Threads::Threads)
endif()
