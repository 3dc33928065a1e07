// The tests of the run-loop host share one session (RunLoopHostSession.h), which ends after
// them. The plug-in's settings, caches and temporary files go to a private home. Run by
// webview/run-e2e.sh (display, trusted test certificate).
#include "RunLoopHostSession.h"

#include "../../support/XErrorLog.h"

#include <cstdlib>
#include <filesystem>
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

    char folder[] = "/tmp/velmarine_runloop_host_XXXXXX";

    if (mkdtemp (folder) == nullptr)
        return 1;

    const std::filesystem::path home (folder);
    std::filesystem::create_directories (home / ".cache");
    std::filesystem::create_directories (home / ".local/share");
    std::filesystem::create_directories (home / "tmp");
    setenv ("HOME", folder, 1);
    setenv ("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv ("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv ("TMPDIR", (home / "tmp").c_str(), 1);

    XSetErrorHandler (velmarine::test::recordXError);
    auto result = RUN_ALL_TESTS();
    velmarine::standin::sessionSlot().reset();

    if (velmarine::test::reportXErrors (std::cerr))
        result = 1;

    std::error_code ignored;
    std::filesystem::remove_all (home, ignored);
    return result;
}
