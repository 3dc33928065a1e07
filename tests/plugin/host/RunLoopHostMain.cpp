// The tests of the run-loop host share one session (RunLoopHostSession.h), which ends after
// them. The plug-in's settings, caches and temporary files go to a private home. Run by
// webview/run-e2e.sh (display, trusted test certificate).
#include "RunLoopHostSession.h"

#include "PrivateHome.h"
#include "../../support/XErrorLog.h"

#include <iostream>

namespace velmarine::standin
{
    std::unique_ptr<RunLoopHostSession>& sessionSlot()
    {
        static std::unique_ptr<RunLoopHostSession> slot;
        return slot;
    }
}

int main (int argc, char** argv)
{
    // Before any other Xlib call: the plug-in's JUCE and this host share the library.
    XInitThreads();
    ::testing::InitGoogleTest (&argc, argv);

    const velmarine::standin::PrivateHome home;

    if (! home.isReady())
        return 1;

    XSetErrorHandler (velmarine::test::recordXError);
    auto result = RUN_ALL_TESTS();
    velmarine::standin::sessionSlot().reset();

    if (velmarine::test::reportXErrors (std::cerr))
        result = 1;

    return result;
}
