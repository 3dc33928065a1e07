#pragma once

#include <juce_core/juce_core.h>

// The plug-in's build settings as the tests see them: settable, so that a test can point
// the service domain and the realtime database at servers on 127.0.0.1.
namespace velmarine::test
{
    void setServiceDomain (const juce::String&);
    void setDefaultProjectPage (const juce::String&);
    void setDatabaseBaseUrl (const juce::String&);
    void resetBuildSettings();
}
