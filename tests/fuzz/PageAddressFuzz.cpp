// libFuzzer target: any two texts as the address that the web view reports for a page that
// loads and the project page stored before it (split at the first line feed), through what the
// editor decides to store, and the address that the next opening loads. Built only with
// VELMARINE_BUILD_FUZZERS and clang.
#include "NavigationRule.h"
#include "PluginEditor.h"
#include "TestBuildSettings.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) INT_MAX)
        return 0;

    static const bool domainSet = [] { velmarine::test::setServiceDomain ("velmarine.test"); return true; }();
    (void) domainSet;

    // Addresses reach the plug-in as JUCE strings, which hold only valid characters: each byte
    // is one character, those above ASCII standing for characters of up to three UTF-8 bytes.
    juce::String text;
    for (size_t i = 0; i < size; ++i)
        text += juce::String::charToString (data[i] < 0x80 ? (juce::juce_wchar) data[i] : (juce::juce_wchar) (0x80 + data[i] * 97));
    const auto recorded = text.upToFirstOccurrenceOf ("\n", false, false);
    const auto current = text.fromFirstOccurrenceOf ("\n", false, false);

    const auto stored = velmarine::projectUrlToStore (recorded, current);

    // Only a page of the service ever replaces what was stored.
    if (stored != current && ! velmarine::isServicePage (stored, "velmarine.test"))
        std::abort();

    (void) velmarine::percentDecoded (recorded);
    (void) velmarine::userPageAddress (stored, "Ardour & Co");
    return 0;
}
