# JUCE 8.0.6 from Debian's source package, unpacked outside the checkout, with our fixes,
# by third_party/juce/fetch-juce.sh.
set(VELMARINE_JUCE_DIR "" CACHE PATH "JUCE 8 source tree (fetched by third_party/juce/fetch-juce.sh when empty)")
if(NOT VELMARINE_JUCE_DIR)
    execute_process(
        COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../third_party/juce/fetch-juce.sh"
        OUTPUT_VARIABLE fetched_juce
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE fetch_result)
    if(NOT fetch_result EQUAL 0)
        message(FATAL_ERROR "Could not fetch JUCE (third_party/juce/fetch-juce.sh failed)")
    endif()
    set(VELMARINE_JUCE_DIR "${fetched_juce}" CACHE PATH "JUCE 8 source tree" FORCE)
endif()

# Debian's tarball has no bundled zlib, libpng, libjpeg, FLAC or Ogg Vorbis: every JUCE
# target, juceaide included (a nested build that sees only the environment), uses the
# system libraries instead.
set(VELMARINE_JUCE_SYSTEM_LIB_DEFINES
    JUCE_INCLUDE_ZLIB_CODE=0 JUCE_INCLUDE_PNGLIB_CODE=0 JUCE_INCLUDE_JPEGLIB_CODE=0
    JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0)
set(_flags "")
foreach(def IN LISTS VELMARINE_JUCE_SYSTEM_LIB_DEFINES)
    string(APPEND _flags " -D${def}")
endforeach()
set(ENV{CXXFLAGS} "$ENV{CXXFLAGS}${_flags}")
set(ENV{CFLAGS} "$ENV{CFLAGS}${_flags}")
# juceaide links these ahead of its objects, so they must not be dropped as unneeded.
set(ENV{LDFLAGS} "$ENV{LDFLAGS} -Wl,--no-as-needed -lz -lpng -ljpeg")
if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
    set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} ${_cores})
endif()

add_subdirectory("${VELMARINE_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)

# Applies the system-library settings to a target that compiles JUCE modules.
function(velmarine_use_system_juce_libs target)
    target_compile_definitions(${target} PUBLIC ${VELMARINE_JUCE_SYSTEM_LIB_DEFINES})
    target_link_libraries(${target} PUBLIC z png jpeg)
endfunction()
