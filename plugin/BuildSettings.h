#pragma once

#include <juce_core/juce_core.h>

// Addresses fixed when the plug-in is built. They are defined apart from the shared code
// (the plug-in links the configured values; tests link values of their own).
namespace velmarine::build
{
    // Host name of the web service; only https pages on exactly this host may load.
    juce::String serviceDomain();
    // Project page of a new instance ("https://<domain>/plugintest").
    juce::String defaultProjectPage();
    // Base address of the realtime database, scheme and host, no path.
    juce::String databaseBaseUrl();
}
