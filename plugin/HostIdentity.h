#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// What a VST3 host says of itself: its name, as its host context reports it (IHostApplication).
// JUCE recognises hosts by their program's file name only, and calls every other one
// "Unknown"; the name the host gives is what the page is told then (NavigationRule.h).
class HostIdentity : public juce::VST3ClientExtensions
{
public:
    // Called by JUCE's VST3 client on the host's message thread, with the host context that
    // the host gave the plug-in's controller (may be null, may not be called at all).
    void setIHostApplication (Steinberg::FUnknown* context) override;

    // The name, trimmed; empty when the host reported none.
    const juce::String& getReportedName() const noexcept { return reportedName; }

private:
    juce::String reportedName;
};
