// A DAW opens and closes the plug-in's window many times in one session. Every window starts
// a web view: a helper process, the pipes to talk to it and a thread that reads its replies.
// Here a host made with JUCE's VST3 hosting loads the test bundle and opens and closes its
// window again and again on a page served over HTTPS on 127.0.0.1; what the host process holds
// (descriptors, threads, child processes) must come back to where it was. Run by
// webview/run-e2e.sh (display, trusted test certificate).
#include "LoopbackService.h"
#include "ProcessProbe.h"

// The descriptors that the host's run loop watches, those that the plug-in's VST3 client
// forwards to it included.
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

extern char** environ;

using namespace velmarine::host;

namespace
{
    // The page reports the token in its own address, so that a report tells which window
    // loaded it.
    const char* const page = R"html(<!doctype html>
<html><body>editor cycle page
<script>
  const token = new URLSearchParams (location.search).get ("cycle") || "";
  fetch ("/report/loaded", { method: "POST", body: token });
</script></body></html>)html";

    //==============================================================================
    // What a descriptor of a process refers to, such as "pipe:[1234]".
    std::string targetOf (const std::string& pid, int fd)
    {
        return juce::File ("/proc/" + pid + "/fd/" + std::to_string (fd)).getLinkedTarget().getFileName().toStdString();
    }

    std::set<std::string> openFilesOf (const std::string& pid)
    {
        std::set<std::string> files;

        for (const auto fd : numericEntries ("/proc/" + pid + "/fd"))
            files.insert (targetOf (pid, fd));

        return files;
    }

    // The pipes that a helper talks through, named on its command line after JUCE's marker:
    // "<marker> <commands> <replies>".
    std::set<std::string> pipesOfHelper (pid_t helper)
    {
        const auto args = argumentsOf (helper);
        const auto marker = std::find (args.begin(), args.end(), helperMarker);
        std::set<std::string> pipes;

        for (auto arg = marker; arg != args.end() && std::distance (marker, arg) <= 2; ++arg)
            if (arg != marker)
                pipes.insert (targetOf (std::to_string (helper), std::atoi (arg->c_str())));

        return pipes;
    }

    //==============================================================================
    class EditorOpenClose : public LoopbackPluginTest<>
    {
    protected:
        EditorOpenClose() : LoopbackPluginTest (page) {}

        // Has the host restore a state whose project page carries the token.
        void restorePage (juce::AudioPluginInstance& plugin, const std::string& token)
        {
            const auto state = hostStateWithComponent (velmarineState (service.pageOrigin() + "/plugintest?cycle=" + token));
            plugin.setStateInformation (state.getData(), (int) state.getSize());
        }

        bool waitForPage (const std::string& token)
        {
            return pumpUntil ([&]
            {
                const auto loaded = service.reports ("loaded");
                return std::find (loaded.begin(), loaded.end(), token) != loaded.end();
            }, 30000);
        }

        // One window of the plug-in, open until its page has loaded, then closed.
        bool openAndClose (const std::string& token)
        {
            restorePage (*instance, token);
            HostedEditorWindow window (*instance);
            return window.get() != nullptr && waitForPage (token);
        }

        // One window first: it loads libraries and makes the singletons that live as long as
        // the process, and the page server's threads start.
        Holdings warmUp()
        {
            EXPECT_TRUE (openAndClose ("warm-up"));
            return steadyHoldings();
        }
    };

    //==============================================================================
    TEST_F (EditorOpenClose, AHundredWindowsLeaveNoDescriptorThreadOrChildProcessBehind)
    {
        const auto before = warmUp();
        constexpr int cycles = 100;
        const auto start = juce::Time::getMillisecondCounterHiRes();

        for (int cycle = 0; cycle < cycles; ++cycle)
            ASSERT_TRUE (openAndClose ("cycle-" + std::to_string (cycle))) << "cycle " << cycle;

        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        const auto after = holdingsAfter (before);

        std::printf ("[ FIGURES  ] %d plug-in windows opened, loaded and closed in %.1f s (%.0f ms each)\n",
                     cycles, seconds, seconds * 1000.0 / cycles);
        std::printf ("[ FIGURES  ] after 1 warm-up window: %s\n[ FIGURES  ] after %d more windows: %s\n",
                     before.toString().c_str(), cycles, after.toString().c_str());

        expectNoGrowth (before, after);
        EXPECT_TRUE (helperProcesses().empty());
    }

    //==============================================================================
    // Sets an environment variable for a scope.
    class ScopedEnvironment
    {
    public:
        ScopedEnvironment (const char* nameIn, const char* value) : name (nameIn)
        {
            if (const auto* old = std::getenv (name))
                previous = old;

            setenv (name, value, 1);
        }

        ~ScopedEnvironment()
        {
            if (previous.has_value())
                setenv (name, previous->c_str(), 1);
            else
                unsetenv (name);
        }

    private:
        const char* name;
        std::optional<std::string> previous;
    };

    bool isDevNull (int fd)
    {
        struct stat opened {}, devNull {};
        return fstat (fd, &opened) == 0 && stat ("/dev/null", &devNull) == 0
            && opened.st_rdev == devNull.st_rdev && opened.st_ino == devNull.st_ino;
    }

    TEST_F (EditorOpenClose, AWindowWhoseHelperNeverShowsItselfLeavesNothingBehind)
    {
        const auto before = warmUp();

        {
            // The helper inherits this display, cannot open it and ends before it has sent its
            // window; the host stays connected to its own.
            const ScopedEnvironment noDisplay ("DISPLAY", ":4095");

            for (int cycle = 0; cycle < 3; ++cycle)
            {
                restorePage (*instance, "no-display");
                std::vector<int> standIns;

                {
                    HostedEditorWindow window (*instance);
                    ASSERT_NE (window.get(), nullptr);
                    EXPECT_TRUE (helperProcesses().empty()) << "the helper was not reaped when it failed";

                    // These take the numbers that the failed view has given back, if it has:
                    // closing the window must leave them alone.
                    for (int i = 0; i < 8; ++i)
                        standIns.push_back (open ("/dev/null", O_RDONLY | O_CLOEXEC));
                }

                for (const auto fd : standIns)
                {
                    EXPECT_TRUE (isDevNull (fd)) << "descriptor " << fd << " was closed by the window";
                    close (fd);
                }
            }
        }

        const auto after = holdingsAfter (before);
        std::printf ("[ FIGURES  ] 3 windows whose helper failed: before %s; after %s\n",
                     before.toString().c_str(), after.toString().c_str());

        expectNoGrowth (before, after);
        EXPECT_EQ (service.reports ("loaded").size(), 1u) << "a page loaded without a display";
    }

    //==============================================================================
    std::set<std::string> pipesOfThisProcess()
    {
        auto files = openFilesOf ("self");

        for (auto f = files.begin(); f != files.end();)
            f = f->rfind ("pipe:", 0) == 0 ? std::next (f) : files.erase (f);

        return files;
    }

    TEST_F (EditorOpenClose, NothingButItsOwnWindowWatchesOrHoldsAWindowsPipes)
    {
        auto second = loadLoopbackPlugin (48000.0, 480);
        ASSERT_NE (second, nullptr);

        const auto pipesBefore = pipesOfThisProcess();
        restorePage (*instance, "first");
        HostedEditorWindow first (*instance);
        ASSERT_TRUE (waitForPage ("first"));

        // The window's pipes: those that the host opened for it (commands, replies and the
        // pipe that wakes the reader thread), among them the two its helper talks through.
        std::set<std::string> windowPipes;
        for (const auto& p : pipesOfThisProcess())
            if (pipesBefore.count (p) == 0)
                windowPipes.insert (p);

        const auto helpers = helperProcesses();
        ASSERT_EQ (helpers.size(), 1u);
        for (const auto& p : pipesOfHelper (helpers.front()))
            ASSERT_EQ (windowPipes.count (p), 1u) << p << " of the helper is not the host's";

        // None is watched by the host's run loop, so none needs to be taken off it before it
        // is closed.
        for (const auto fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            EXPECT_EQ (windowPipes.count (targetOf ("self", fd)), 0u) << "the run loop watches descriptor " << fd;

        // Processes started while the window is open inherit none.
        std::unique_ptr<HostedEditorWindow> secondWindow;

        struct Programs
        {
            std::vector<pid_t> pids;

            ~Programs()
            {
                for (const auto pid : pids)
                {
                    kill (pid, SIGKILL);
                    waitpid (pid, nullptr, 0);
                }
            }
        } programs;

        const std::vector<std::pair<const char*, std::function<pid_t()>>> starts {
            { "the helper of a second plug-in window", [&]
              {
                  restorePage (*second, "second");
                  secondWindow = std::make_unique<HostedEditorWindow> (*second);
                  EXPECT_TRUE (waitForPage ("second"));

                  for (const auto pid : helperProcesses())
                      if (pid != helpers.front())
                          return pid;

                  return pid_t {};
              } },
            { "a program that the host starts", [&]
              {
                  const char* argv[] = { "/bin/sleep", "60", nullptr };
                  pid_t pid {};

                  if (posix_spawn (&pid, argv[0], nullptr, nullptr, const_cast<char**> (argv), environ) != 0)
                      return pid_t {};

                  programs.pids.push_back (pid);
                  return pid;
              } },
        };

        for (const auto& [name, start] : starts)
        {
            const auto pid = start();
            ASSERT_GT (pid, 0) << name;

            for (const auto& file : openFilesOf (std::to_string (pid)))
                EXPECT_EQ (windowPipes.count (file), 0u) << name << " holds " << file << " of the first window";
        }
    }
}
