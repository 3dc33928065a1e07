// Xlib has one error handler per process. The plug-in installs one of its own while its JUCE
// has an X connection: it absorbs the errors of that connection and hands every other error,
// unchanged, to the handler that was there before. Loaded, used and unloaded by a host
// (RunLoopHost.h), it must never leave a handler that points into code that could be gone.
// Each test runs in a process of its own (a module is loaded once per process). Run by
// support/with-display.sh.
#include "PrivateHome.h"
#include "RunLoopHost.h"

#include "../../support/PluginXErrors.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace velmarine::standin;

namespace
{
    const std::string modulePath = VELMARINE_LOOPBACK_BUNDLE "/Contents/x86_64-linux/Velmarine Connect.so";

    // What reached one handler: the connections the errors came from.
    struct Received
    {
        std::mutex lock;
        std::vector<Display*> displays;

        size_t countFrom (Display* d)
        {
            const std::scoped_lock l (lock);
            return (size_t) std::count (displays.begin(), displays.end(), d);
        }

        size_t countNotFrom (Display* d)
        {
            const std::scoped_lock l (lock);
            return displays.size() - (size_t) std::count (displays.begin(), displays.end(), d);
        }
    };

    Received hostReceived, toolkitReceived;
    XErrorHandler toolkitPrevious = nullptr;

    // The host's own handler, installed before it loads the plug-in.
    int hostHandler (Display* display, XErrorEvent*)
    {
        const std::scoped_lock l (hostReceived.lock);
        hostReceived.displays.push_back (display);
        return 0;
    }

    // A handler installed after the plug-in's, by a toolkit that hands errors on as the
    // plug-in does.
    int toolkitHandler (Display* display, XErrorEvent* event)
    {
        {
            const std::scoped_lock l (toolkitReceived.lock);
            toolkitReceived.displays.push_back (display);
        }

        return toolkitPrevious != nullptr ? toolkitPrevious (display, event) : 0;
    }

    XErrorHandler currentHandler()
    {
        const auto current = XSetErrorHandler (nullptr);
        XSetErrorHandler (current);
        return current;
    }

    // An error on the host's own connection: a request on a window that does not exist.
    void raiseErrorOnHostConnection (Display* display)
    {
        XUnmapWindow (display, (Window) 0x7ffffff1);
        XSync (display, False);
    }

    bool moduleIsMapped()
    {
        std::ifstream maps ("/proc/self/maps");
        std::string line;

        while (std::getline (maps, line))
            if (line.find (modulePath) != std::string::npos)
                return true;

        return false;
    }

    // The plug-in loaded with its window open: its JUCE has an X connection and a handler.
    // Destroying the host's window first and then resizing the view has the plug-in ask for
    // its destroyed window: an error on the plug-in's own connection.
    std::unique_ptr<RunLoopHost> loadWithWindowAndRaiseAPluginError()
    {
        auto host = std::make_unique<RunLoopHost> (VELMARINE_LOOPBACK_BUNDLE, "X error chain host");
        EXPECT_TRUE (host->isLoaded()) << host->loadError();
        EXPECT_TRUE (host->openView());
        host->runFor (std::chrono::milliseconds (500));

        host->destroyWindow();
        host->resizeView (800, 600);
        host->runFor (std::chrono::milliseconds (300));
        return host;
    }

    class XErrorChain : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (home.isReady());
            XSetErrorHandler (hostHandler);
            hostDisplay = XOpenDisplay (nullptr);
            ASSERT_NE (hostDisplay, nullptr);
        }

        void TearDown() override
        {
            if (hostDisplay != nullptr)
                XCloseDisplay (hostDisplay);
        }

        const PrivateHome home;
        Display* hostDisplay = nullptr;
    };
}

TEST_F (XErrorChain, ThePluginAbsorbsItsOwnErrorsHandsOnTheOthersAndPutsTheHostsHandlerBack)
{
    auto host = loadWithWindowAndRaiseAPluginError();
    ASSERT_NE (currentHandler(), hostHandler) << "the plug-in installed no handler of its own";

    const auto absorbed = velmarine::test::absorbedXErrors (modulePath);
    ASSERT_TRUE (absorbed.has_value());
    EXPECT_GT (absorbed->unexpected + absorbed->expected, 0) << "the plug-in's connection raised no error to absorb";
    EXPECT_EQ (hostReceived.countNotFrom (hostDisplay), 0u) << "an error of the plug-in's connection reached the host";
    ASSERT_EQ (hostReceived.countFrom (hostDisplay), 0u);

    // The host's own errors still reach the host's handler, once each.
    raiseErrorOnHostConnection (hostDisplay);
    EXPECT_EQ (hostReceived.countFrom (hostDisplay), 1u);

    // Unloaded: the host's handler is the one installed again, and still receives its errors.
    host->unloadModuleWhenDone();
    host = nullptr;
    EXPECT_EQ (currentHandler(), hostHandler);
    raiseErrorOnHostConnection (hostDisplay);
    EXPECT_EQ (hostReceived.countFrom (hostDisplay), 2u);
    std::printf ("[ FIGURES  ] after unloading, the module is %s\n", moduleIsMapped() ? "still mapped" : "unmapped");
}

TEST_F (XErrorChain, AHandlerInstalledAfterThePluginsKeepsItsCodeLoadedAndEveryErrorStillArrives)
{
    auto host = loadWithWindowAndRaiseAPluginError();
    const auto pluginHandler = currentHandler();
    ASSERT_NE (pluginHandler, hostHandler);

    // A toolkit comes after the plug-in and hands its errors on to the plug-in's handler.
    toolkitPrevious = XSetErrorHandler (toolkitHandler);
    EXPECT_EQ (toolkitPrevious, pluginHandler);

    // Unloaded while the toolkit's handler still hands errors on to the plug-in's: that code
    // stays, and the toolkit's handler is left in place.
    host->unloadModuleWhenDone();
    host = nullptr;
    EXPECT_EQ (currentHandler(), toolkitHandler);
    EXPECT_TRUE (moduleIsMapped());

    raiseErrorOnHostConnection (hostDisplay);
    EXPECT_EQ (toolkitReceived.countFrom (hostDisplay), 1u);
    EXPECT_EQ (hostReceived.countFrom (hostDisplay), 1u) << "the plug-in's handler did not hand the error on";
}

int main (int argc, char** argv)
{
    // Before any other Xlib call: the plug-in's JUCE and this host share the library.
    XInitThreads();
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
