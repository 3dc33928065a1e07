#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace velmarine
{
    // The six native functions of the page: each checks the page's arguments, calls its
    // callback (when set) and returns the one answer the page gets.
    namespace bridge
    {
        // Answers, byte for byte.
        inline constexpr const char* ok = "OK";
        inline constexpr const char* invalidProjectUrl = "Error: invalid project URL";
        inline constexpr const char* invalidArgument = "Error: invalid argument";
        inline constexpr const char* exportUnavailable = "Error: marker export is unavailable";

        // A text argument.
        bool isText (const juce::var& v);
        // A number: a double or a 32-bit integer (not a 64-bit integer, not a boolean).
        bool isNumber (const juce::var& v);

        juce::String setProjectUrl (const juce::Array<juce::var>& args,
                                    const juce::String& domain,
                                    const std::function<void (const juce::String&)>& recordAddress,
                                    const std::function<void (const juce::String&)>& onProjectUrlChanged);

        // seekToTime and setOffset.
        juce::String passNumber (const juce::Array<juce::var>& args,
                                 const std::function<void (double)>& callback);

        juce::String exportMarkers (const juce::Array<juce::var>& args,
                                    const std::function<juce::Result (const juce::String&)>& onExportMarkers);

        juce::String startBackgroundBroadcast (const juce::Array<juce::var>& args,
                                               const std::function<void (const juce::String&, const juce::String&)>& onStartBroadcast);

        juce::String stopBackgroundBroadcast (const juce::Array<juce::var>& args,
                                              const std::function<void()>& onStopBroadcast);
    }
}
