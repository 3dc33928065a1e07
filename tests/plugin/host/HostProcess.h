#pragma once

// What the tests that run the test bundle in a real host program share: the host started as
// a process of its own with its output going to a file, how it ended, what the page on
// 127.0.0.1 reported of its timecode events, and the web view helpers that the plug-in left.
#include "LoopbackService.h"
#include "ProcessProbe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

extern char** environ;

namespace velmarine::host::daw
{
    //==============================================================================
    // A process started with posix_spawnp, its output going to a file.
    class Process
    {
    public:
        Process (const std::vector<std::string>& args, const juce::File& output,
                 const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {})
        {
            std::vector<std::string> environment;

            for (auto** e = environ; *e != nullptr; ++e)
                environment.emplace_back (*e);

            for (const auto& [name, value] : extraEnvironment)
            {
                environment.erase (std::remove_if (environment.begin(), environment.end(),
                                                   [&] (const std::string& e) { return e.rfind (name + "=", 0) == 0; }),
                                   environment.end());
                environment.push_back (name + "=" + value);
            }

            std::vector<char*> argv, envp;

            for (const auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));

            for (const auto& e : environment)
                envp.push_back (const_cast<char*> (e.c_str()));

            argv.push_back (nullptr);
            envp.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, output.getFullPathName().toRawUTF8(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);

            if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
                pid = -1;

            posix_spawn_file_actions_destroy (&actions);
        }

        ~Process()
        {
            if (isRunning())
            {
                kill (pid, SIGKILL);
                waitFor (10000);
            }
        }

        Process (const Process&) = delete;
        Process& operator= (const Process&) = delete;

        bool started() const { return pid > 0; }

        // Asks the process to end, as a user's Ctrl+C or the system's shutdown does.
        void terminate()
        {
            if (isRunning())
                kill (pid, SIGTERM);
        }

        pid_t id() const { return pid; }

        bool isRunning()
        {
            if (pid <= 0 || status.has_value())
                return false;

            int s = 0;

            if (waitpid (pid, &s, WNOHANG) == pid)
                status = s;

            return ! status.has_value();
        }

        // The raw wait status once the process has ended within the time, else nothing.
        std::optional<int> waitFor (int timeoutMs)
        {
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (isRunning() && juce::Time::getMillisecondCounter() < end)
                juce::Thread::sleep (50);

            return status;
        }

    private:
        pid_t pid = -1;
        std::optional<int> status;
    };

    inline std::string describe (std::optional<int> status)
    {
        if (! status.has_value())
            return "still running";

        if (WIFEXITED (*status))
            return "exit status " + std::to_string (WEXITSTATUS (*status));

        if (WIFSIGNALED (*status))
            return "killed by signal " + std::to_string (WTERMSIG (*status));

        return "wait status " + std::to_string (*status);
    }

    inline bool exitedCleanly (std::optional<int> status)
    {
        return status.has_value() && WIFEXITED (*status) && WEXITSTATUS (*status) == 0;
    }

    // The page's reports of its event count: events and the page's clock in milliseconds.
    struct EventCount
    {
        double events = 0, ms = 0;
    };

    inline std::vector<EventCount> eventCounts (LoopbackService& service)
    {
        std::vector<EventCount> counts;

        for (const auto& r : service.reports ("timecode"))
        {
            const auto v = juce::JSON::parse (juce::String (r));
            counts.push_back ({ (double) v["events"], (double) v["ms"] });
        }

        return counts;
    }

    // Web view helpers of the plug-in in this bundle, wherever they are in the process tree.
    inline std::vector<pid_t> helpersOf (const juce::File& bundle)
    {
        std::vector<pid_t> found;
        const auto path = bundle.getFullPathName().toStdString();

        for (const auto pid : numericEntries ("/proc"))
        {
            const auto args = argumentsOf (pid);
            const bool isHelper = std::find (args.begin(), args.end(), helperMarker) != args.end();
            const bool isOurs = std::any_of (args.begin(), args.end(),
                                             [&] (const std::string& a) { return a.find (path) != std::string::npos; });

            if (isHelper && isOurs)
                found.push_back (pid);
        }

        return found;
    }
    // The page's reports of its timecode events four times a second: how many so far, the
    // page's clock in milliseconds and the last position (host seconds).
    struct TimecodeReport
    {
        double events = 0, ms = 0;
        std::optional<double> position;
    };

    inline std::vector<TimecodeReport> timecodeReports (LoopbackService& service, size_t from)
    {
        std::vector<TimecodeReport> out;
        const auto all = service.reports ("timecode");

        for (size_t i = from; i < all.size(); ++i)
        {
            const auto v = juce::JSON::parse (juce::String (all[i]));
            TimecodeReport r { (double) v["events"], (double) v["ms"], {} };

            if (! v["position"].isVoid())
                r.position = (double) v["position"];

            out.push_back (r);
        }

        return out;
    }

    // The first update of the broadcast, from the index on, whose body gives this playing state.
    inline std::optional<velmarine::standin::ReceivedPatch> firstPatchPlaying (LoopbackService& service, bool playing, size_t from)
    {
        const auto patches = service.patches();
        const auto text = playing ? "\"isPlaying\":true" : "\"isPlaying\":false";

        for (size_t i = from; i < patches.size(); ++i)
            if (patches[i].body.find (text) != std::string::npos)
                return patches[i];

        return {};
    }

    inline double secondsBetween (velmarine::standin::Clock::time_point from, velmarine::standin::Clock::time_point to)
    {
        return std::chrono::duration<double> (to - from).count();
    }

    // One roll of the host's transport, started by `play` and ended by `stop` (the user's keys or
    // the host's own controls; each false when it could not be done), as the database and the
    // page saw it: the broadcast's play and stop reach the database, the page gets its 30
    // events a second and its position follows the transport. The figures are printed under
    // the host's name; a step that fails fails the test.
    inline void checkTransportRoll (LoopbackService& service, const std::string& hostName,
                                    const std::function<bool()>& play, const std::function<bool()>& stop,
                                    const juce::File& log)
    {
        const auto patchesBefore = service.patches().size();
        const auto reportsBefore = service.reports ("timecode").size();
        const auto playAt = velmarine::standin::Clock::now();
        ASSERT_TRUE (play());
        ASSERT_TRUE (pumpUntil ([&] { return firstPatchPlaying (service, true, patchesBefore).has_value(); }, 20000))
            << "no broadcast of the rolling transport\n" << log.loadFileAsString();
        const auto playLatency = secondsBetween (playAt, firstPatchPlaying (service, true, patchesBefore)->arrived);

        // Four seconds of rolling, seen by the page.
        pumpUntil ([&] { return timecodeReports (service, reportsBefore).size() >= 18; }, 20000);
        const auto rolling = timecodeReports (service, reportsBefore);
        ASSERT_GE (rolling.size(), 18u);
        const auto& first = rolling[2];
        const auto& last = rolling.back();
        const auto seconds = (last.ms - first.ms) / 1000.0;
        const auto perSecond = (last.events - first.events) / seconds;
        ASSERT_TRUE (first.position.has_value() && last.position.has_value());
        const auto advance = *last.position - *first.position;
        std::printf ("[ FIGURES  ] timecodeUpdate in %s: %.1f events/s over %.1f s; position advanced %.2f s\n",
                     hostName.c_str(), perSecond, seconds, advance);
        EXPECT_GE (perSecond, 29.0);
        EXPECT_LE (perSecond, 31.0);
        EXPECT_NEAR (advance, seconds, 0.5) << "the position does not follow the rolling transport";

        // The transport stops: the database hears of that too.
        const auto patchesRolling = service.patches().size();
        const auto stopAt = velmarine::standin::Clock::now();
        ASSERT_TRUE (stop());
        ASSERT_TRUE (pumpUntil ([&] { return firstPatchPlaying (service, false, patchesRolling).has_value(); }, 20000))
            << "no broadcast of the stopped transport\n" << log.loadFileAsString();
        const auto stopLatency = secondsBetween (stopAt, firstPatchPlaying (service, false, patchesRolling)->arrived);
        std::printf ("[ FIGURES  ] %s: play reached the database after %.0f ms, stop after %.0f ms\n",
                     hostName.c_str(), playLatency * 1000.0, stopLatency * 1000.0);
    }
}
