#include "LinuxWebViewGuards.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace velmarine
{
    bool displayIsAvailable()
    {
        // The helper process shows the page through GTK, which finds its X server through
        // DISPLAY only; JUCE needs a working connection to embed it.
        const auto* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == 0)
            return false;

        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    // JUCE loads WebKit, GTK and libsoup into the host to talk to its web view, and unloads them
    // with its own statics while threads that WebKit started may still run, which can crash the
    // host when it quits or unloads the plug-in. Libraries opened here once with RTLD_NODELETE
    // stay mapped for the life of the process, whoever closes them later.
    void keepWebKitLoaded()
    {
        static std::once_flag once;
        std::call_once (once, []
        {
            for (const char* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                                      "libsoup-3.0.so", "libgtk-3.so" })
                dlopen (name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        });
    }
}
