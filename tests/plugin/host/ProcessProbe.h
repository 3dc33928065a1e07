#pragma once

// What a test host can see of its own process and of the web view's helper processes through
// /proc: its child processes (the helpers among them), their state, and what the host holds
// (descriptors, threads, children), so that a test can tell that a window left nothing behind.
#include "LoopbackService.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velmarine::host
{
    // The numeric entries of a directory under /proc, without the descriptor that reads it.
    inline std::vector<int> numericEntries (const std::string& path)
    {
        std::vector<int> found;
        auto* dir = opendir (path.c_str());

        if (dir == nullptr)
            return found;

        while (auto* entry = readdir (dir))
        {
            const std::string name { entry->d_name };

            if (! name.empty() && name.find_first_not_of ("0123456789") == std::string::npos)
                found.push_back (std::stoi (name));
        }

        const auto own = dirfd (dir);
        closedir (dir);

        if (path == "/proc/self/fd")
            found.erase (std::remove (found.begin(), found.end(), own), found.end());

        return found;
    }

    // The arguments of a process's command line (none for a zombie).
    inline std::vector<std::string> argumentsOf (pid_t pid)
    {
        const auto cmdline = readFile ("/proc/" + std::to_string (pid) + "/cmdline");
        std::vector<std::string> args;

        for (size_t start = 0; start < cmdline.size();)
        {
            const auto end = std::min (cmdline.find ('\0', start), cmdline.size());
            args.push_back (cmdline.substr (start, end - start));
            start = end + 1;
        }

        return args;
    }

    struct ProcessStatus
    {
        char state = 0;   // as in /proc/<pid>/stat: 'R', 'S', 'T' (stopped), 'Z' (zombie)...
        pid_t parent = 0;
    };

    // Nothing when there is no such process (it has been reaped).
    inline std::optional<ProcessStatus> statusOf (pid_t pid)
    {
        const auto stat = readFile ("/proc/" + std::to_string (pid) + "/stat");
        const auto nameEnd = stat.rfind (')');
        ProcessStatus status;

        if (nameEnd == std::string::npos
            || std::sscanf (stat.c_str() + nameEnd + 1, " %c %d", &status.state, &status.parent) != 2)
            return std::nullopt;

        return status;
    }

    inline bool isGoneOrZombie (pid_t pid)
    {
        const auto status = statusOf (pid);
        return ! status.has_value() || status->state == 'Z';
    }

    // Processes whose parent is this one, zombies included.
    inline std::vector<pid_t> childProcesses()
    {
        std::vector<pid_t> children;

        for (const auto pid : numericEntries ("/proc"))
        {
            const auto status = statusOf (pid);

            if (status.has_value() && status->parent == getpid())
                children.push_back (pid);
        }

        return children;
    }

    inline const std::string helperMarker { "--juce-gtkwebkitfork-child" };

    // The web view helpers among them: children that JUCE started with its marker argument and
    // that have not ended (a zombie has no command line).
    inline std::vector<pid_t> helperProcesses()
    {
        auto children = childProcesses();
        children.erase (std::remove_if (children.begin(), children.end(), [] (pid_t pid)
                        {
                            const auto args = argumentsOf (pid);
                            return std::find (args.begin(), args.end(), helperMarker) == args.end();
                        }),
                        children.end());
        return children;
    }

    //==============================================================================
    struct Holdings
    {
        size_t descriptors = 0, threads = 0, children = 0;

        bool operator== (const Holdings& h) const
        {
            return descriptors == h.descriptors && threads == h.threads && children == h.children;
        }

        bool noMoreThan (const Holdings& h) const
        {
            return descriptors <= h.descriptors && threads <= h.threads && children <= h.children;
        }

        std::string toString() const
        {
            return std::to_string (descriptors) + " descriptors, " + std::to_string (threads) + " threads, "
                 + std::to_string (children) + " child processes";
        }
    };

    inline Holdings holdings()
    {
        return { numericEntries ("/proc/self/fd").size(), numericEntries ("/proc/self/task").size(), childProcesses().size() };
    }

    // What the host holds once nothing has changed for a second (at most ten seconds): after a
    // window has closed, its helper's connections to the page server close a little later, and
    // a thread is counted until it has returned.
    inline Holdings steadyHoldings()
    {
        auto last = holdings();
        auto steadySince = juce::Time::getMillisecondCounter();

        pumpUntil ([&]
        {
            const auto now = holdings();

            if (! (now == last))
            {
                last = now;
                steadySince = juce::Time::getMillisecondCounter();
            }

            return juce::Time::getMillisecondCounter() - steadySince >= 1000;
        }, 10000);

        return last;
    }

    // What the host holds after the windows, once it is back to the count before them (at most
    // ten seconds).
    inline Holdings holdingsAfter (const Holdings& before)
    {
        pumpUntil ([&] { return holdings().noMoreThan (before); }, 10000);
        return holdings();
    }

    inline void expectNoGrowth (const Holdings& before, const Holdings& after)
    {
        EXPECT_LE (after.descriptors, before.descriptors);
        EXPECT_LE (after.threads, before.threads);
        EXPECT_LE (after.children, before.children);
    }
}
