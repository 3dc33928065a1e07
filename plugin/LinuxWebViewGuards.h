#pragma once

// Guards around JUCE's Linux web view, which shows the page from a helper process and loads
// WebKit into the host to talk to it.
namespace velmarine
{
    // Whether an X display is there for the web view's helper process to show itself on.
    bool displayIsAvailable();

    // Keeps WebKit and the libraries it needs mapped until the process ends.
    void keepWebKitLoaded();
}
