velmarine_add_plugin_test(plugin_processor_test
    LABELS processor
    SOURCES ProcessorTest.cpp)
add_subdirectory(host)
