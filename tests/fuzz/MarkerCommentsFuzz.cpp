// libFuzzer target: any text as the page's marker list, through the plug-in's marker parsing
// (JUCE's JSON parser) and the marker file's layout, and through JSON::fromString as JUCE's
// web view reads a native call's message. Built only with VELMARINE_BUILD_FUZZERS and clang.
#include "MarkerExport.h"

#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) INT_MAX)
        return 0;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

    if (const auto comments = velmarine::parseMarkerComments (text))
        (void) velmarine::layOutMarkerWav (*comments);

    (void) juce::JSON::fromString (text);
    return 0;
}
