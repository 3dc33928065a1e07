// The user closes the plug-in's window whatever has become of the web view's helper process:
// running and quitting when asked, stopped (a debugger, job control, a system that freezes
// it), continued while the window closes, or already killed. Closing must return, reap the
// helper, never signal or wait for its pid once it has been reaped (the pid may by then be
// another process's), and leave no descriptor, thread or child process behind. Run by
// webview/run-e2e.sh (display, trusted test certificate), as root, which lets a process of the
// test take the pid of a reaped helper.
#include "LoopbackService.h"
#include "ProcessProbe.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

using namespace velmarine::host;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>helper end page
<script>fetch("/report/loaded", { method: "POST", body: "" });</script></body></html>)html";

    // Debian 12's C library declares its pidfd wrappers without C linkage for C++: the calls
    // are made directly.
    int pidfdOpen (pid_t pid)                { return (int) syscall (SYS_pidfd_open, pid, 0); }
    int pidfdSendSignal (int pidfd, int sig) { return (int) syscall (SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

    // One process, through a pidfd: what is sent through it never reaches another process that
    // has since taken the pid.
    class ProcessHandle
    {
    public:
        explicit ProcessHandle (pid_t pidIn) : pid (pidIn), fd (pidfdOpen (pidIn)) {}
        ~ProcessHandle() { if (fd >= 0) close (fd); }

        ProcessHandle (const ProcessHandle&) = delete;
        ProcessHandle& operator= (const ProcessHandle&) = delete;

        bool isOpen() const { return fd >= 0; }

        bool signal (int sig) const { return pidfdSendSignal (fd, sig) == 0; }

        // Reaped by its parent: gone for good, its pid free for any new process.
        bool isReaped() const { return pidfdSendSignal (fd, 0) != 0 && errno == ESRCH; }

        // For a child of this process: it has neither ended nor been reaped by anyone.
        bool isRunningChild() const
        {
            siginfo_t info {};
            return waitid (P_PIDFD, (id_t) fd, &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0;
        }

        void killAndReapChild() const
        {
            signal (SIGKILL);
            siginfo_t info {};
            waitid (P_PIDFD, (id_t) fd, &info, WEXITED);
        }

        const pid_t pid;

    private:
        const int fd;
    };

    // Runs an action on a thread of its own after a delay, unless it is destroyed before.
    class Delayed
    {
    public:
        Delayed (std::chrono::milliseconds delay, std::function<void()> action)
            : thread ([this, delay, action = std::move (action)]
              {
                  std::unique_lock l (lock);

                  if (! dismissed.wait_for (l, delay, [this] { return isDismissed; }))
                      action();
              })
        {
        }

        ~Delayed()
        {
            {
                const std::scoped_lock l (lock);
                isDismissed = true;
            }

            dismissed.notify_all();
            thread.join();
        }

        Delayed (const Delayed&) = delete;
        Delayed& operator= (const Delayed&) = delete;

    private:
        std::mutex lock;
        std::condition_variable dismissed;
        bool isDismissed = false;
        std::thread thread;
    };

    // Once the helper has been reaped, a child of the test takes its pid (root can choose it
    // with clone3). A host that goes on signalling or waiting for the pid of a helper it has
    // reaped then hits this child, as it would hit whatever process got the pid.
    class PidTrap
    {
    public:
        explicit PidTrap (const ProcessHandle& helperIn)
            : helper (helperIn), thread ([this] { watch(); })
        {
        }

        ~PidTrap()
        {
            finish();

            if (taker != nullptr)
                taker->killAndReapChild();
        }

        PidTrap (const PidTrap&) = delete;
        PidTrap& operator= (const PidTrap&) = delete;

        // Stops watching; tells whether the pid was taken.
        bool finish()
        {
            stop = true;

            if (thread.joinable())
                thread.join();

            return taker != nullptr;
        }

        // After finish(): the process that took the pid still runs, unsignalled and unreaped.
        bool takerIsUntouched() const { return taker != nullptr && taker->isRunningChild(); }

    private:
        void watch()
        {
            while (! stop && ! helper.isReaped())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            if (stop)
                return;

            if (spawnSleeperAs (helper.pid) > 0)
                taker = std::make_unique<ProcessHandle> (helper.pid);
        }

        // A child of this process that sleeps with the given pid, or 0 when the pid is taken
        // or this process may not choose it.
        static pid_t spawnSleeperAs (pid_t pid)
        {
            pid_t wanted[] { pid };
            clone_args args {};
            args.exit_signal = SIGCHLD;
            args.set_tid = reinterpret_cast<std::uintptr_t> (wanted);
            args.set_tid_size = 1;
            const char* argv[] = { "/bin/sleep", "300", nullptr };

            const auto child = syscall (SYS_clone3, &args, sizeof (args));

            if (child == 0)
            {
                // A copy of a process with threads: only calls that are safe there, until exec.
                close_range (3, ~0u, 0);
                execve (argv[0], const_cast<char**> (argv), environ);
                _exit (127);
            }

            return child > 0 ? (pid_t) child : 0;
        }

        const ProcessHandle& helper;
        std::unique_ptr<ProcessHandle> taker;
        std::atomic<bool> stop { false };
        std::thread thread;
    };

    //==============================================================================
    struct HelperFate
    {
        const char* name;
        int signal;                 // sent to the helper once its page has loaded (0: none)
        char stateBeforeClose;      // in /proc: 'T' stopped, 'Z' dead and not reaped yet (0: any)
        bool continuedWhileClosing; // SIGCONT a few seconds after the close began
    };

    const HelperFate fates[] {
        { "QuitsWhenAsked",                   0,       0,   false },
        { "Stopped",                          SIGSTOP, 'T', false },
        { "StoppedThenContinuedWhileClosing", SIGSTOP, 'T', true },
        { "KilledBeforeTheClose",             SIGKILL, 'Z', false },
    };

    class HostedPluginWindowClose : public LoopbackPluginTest<::testing::TestWithParam<HelperFate>>
    {
    protected:
        HostedPluginWindowClose() : LoopbackPluginTest (page) {}

        // A window of the plug-in whose page has loaded, or nothing.
        std::unique_ptr<HostedEditorWindow> openLoadedWindow()
        {
            const auto loadsBefore = service.reports ("loaded").size();
            auto window = std::make_unique<HostedEditorWindow> (*instance);

            if (window->get() == nullptr
                || ! pumpUntil ([&] { return service.reports ("loaded").size() > loadsBefore; }, 60000))
                return nullptr;

            return window;
        }
    };

    //==============================================================================
    TEST_P (HostedPluginWindowClose, ReturnsReapsTheHelperAndLeavesItsPidAlone)
    {
        const auto& fate = GetParam();

        // One window first: it loads libraries and makes the singletons that live as long as
        // the process, and the page server's threads start.
        ASSERT_NE (openLoadedWindow(), nullptr);
        const auto before = steadyHoldings();

        auto window = openLoadedWindow();
        ASSERT_NE (window, nullptr);
        const auto helpers = helperProcesses();
        ASSERT_EQ (helpers.size(), 1u);

        {
            const ProcessHandle helper (helpers.front());
            ASSERT_TRUE (helper.isOpen());
            ASSERT_TRUE (helper.signal (fate.signal));
            EXPECT_TRUE (pumpUntil ([&]
            {
                const auto status = statusOf (helper.pid);
                return status.has_value() && (fate.stateBeforeClose == 0 || status->state == fate.stateBeforeClose);
            }, 10000)) << "the helper never reached state " << fate.stateBeforeClose;

            // The window stays open a moment, as it would for a user, so that the host has heard
            // from the X server that a dead helper's window is gone before it closes.
            pumpUntil ([] { return false; }, 500);

            PidTrap trap (helper);

            {
                // Only against a hang: a close that has not returned after a minute never will.
                // No stopped helper may outlive the run.
                const Delayed hangGuard (std::chrono::seconds (60), [&helper, &fate]
                {
                    std::printf ("[  FAILED  ] closing the plug-in's window (helper %s) has not returned after 60 s: "
                                 "the host hangs or spins\n", fate.name);
                    std::fflush (stdout);
                    helper.signal (SIGKILL);
                    std::_Exit (1);
                });

                std::optional<Delayed> continuing;

                if (fate.continuedWhileClosing)
                    continuing.emplace (std::chrono::seconds (3), [&helper] { helper.signal (SIGCONT); });

                const auto closing = juce::Time::getMillisecondCounterHiRes();
                window = nullptr;
                std::printf ("[ FIGURES  ] helper %s: the window closed in %.0f ms\n",
                             fate.name, juce::Time::getMillisecondCounterHiRes() - closing);
            }

            EXPECT_TRUE (helper.isReaped()) << "the closed window left its helper a zombie";
            EXPECT_TRUE (helperProcesses().empty());

            if (trap.finish())
                EXPECT_TRUE (trap.takerIsUntouched()) << "the host signalled or waited for the pid of the helper "
                                                         "it had already reaped, which another process had taken";
            else
                std::printf ("[   NOTE   ] the reaped helper's pid could not be taken (in use again, or no right to choose it): "
                             "that the host leaves it alone was not checked\n");
        }

        const auto after = holdingsAfter (before);
        std::printf ("[ FIGURES  ] helper %s: before the window %s; after it %s\n",
                     fate.name, before.toString().c_str(), after.toString().c_str());
        expectNoGrowth (before, after);

        pumpUntil ([] { return false; }, 300);
        EXPECT_TRUE (xErrors().empty()) << xErrors().size() << " X errors, the first: " << xErrors().front();
    }

    INSTANTIATE_TEST_SUITE_P (HelperFates, HostedPluginWindowClose, ::testing::ValuesIn (fates),
                              [] (const ::testing::TestParamInfo<HelperFate>& info) { return std::string (info.param.name); });
}
