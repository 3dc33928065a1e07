# Web view component, navigation filter and page bridge.

# Rules and answers that need no display: the service page rule with its hostile addresses,
# the "daw" rewrite, the native functions' argument checks, the component without a display.
velmarine_add_plugin_test(plugin_webview_test
    LABELS webview
    SOURCES
        NavigationRuleTest.cpp
        BridgeFunctionsTest.cpp
        WebViewComponentTest.cpp)
