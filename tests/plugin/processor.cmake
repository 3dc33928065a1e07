velmarine_add_plugin_test(plugin_processor_test
    LABELS processor
    SOURCES ProcessorTest.cpp)
add_subdirectory(lv2)
add_subdirectory(host)
