# Editor window, drag tile, marker WAV writer and marker export.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMARINE_SNDFILE REQUIRED IMPORTED_TARGET sndfile)

# The GUI tests need an X display: without one, EditorDisplay.sh starts a private Xvfb with
# a window manager for each run (test discovery included).
set(_velmarine_saved_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/EditorDisplay.sh")
velmarine_add_plugin_test(plugin_editor_test
    LABELS editor
    SOURCES
        MarkerWavFileTest.cpp
        MarkerExportTest.cpp
        DragTileTest.cpp
        EditorLayoutTest.cpp
        EditorOpeningTest.cpp
        EditorTest.cpp
        TimecodeScheduleTest.cpp
        JsonLimitsTest.cpp)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_velmarine_saved_emulator}")
target_link_libraries(plugin_editor_test PRIVATE PkgConfig::VELMARINE_SNDFILE)
# Where the screenshot of the editor is kept as a test artefact.
target_compile_definitions(plugin_editor_test PRIVATE
    VELMARINE_EDITOR_ARTEFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}")

if(VELMARINE_BUILD_BENCHMARKS)
    velmarine_add_plugin_bench(plugin_marker_wav_bench MarkerWavBench.cpp)
    # Stack per level of JSON nesting, and for the deepest text accepted.
    velmarine_add_plugin_bench(plugin_json_stack_bench JsonStackBench.cpp)
endif()
