#pragma once

// A process and its descendants through /proc: the CPU time they have used and the memory they
// hold, summed (JUCE's web view helper and the WebKit processes it starts, for instance).
#include "ChildProcesses.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velmarine::processes
{
    // The process and all its descendants, the process first.
    inline std::vector<pid_t> treeOf (pid_t root)
    {
        std::map<pid_t, std::vector<pid_t>> children;

        for (const auto pid : numericEntries ("/proc"))
            if (const auto status = statusOf (pid))
                children[status->parent].push_back (pid);

        std::vector<pid_t> tree { root };

        for (size_t i = 0; i < tree.size(); ++i)
            for (const auto child : children[tree[i]])
                tree.push_back (child);

        return tree;
    }

    // A field of /proc/<pid>/smaps_rollup, in kB.
    inline long memoryFieldKb (pid_t pid, const std::string& name)
    {
        const auto text = "\n" + procFile ("/proc/" + std::to_string (pid) + "/smaps_rollup");
        const auto at = text.find ("\n" + name + ":");
        return at == std::string::npos ? 0 : std::atol (text.c_str() + at + name.size() + 2);
    }

    // User and system time the process has used, in seconds.
    inline double cpuSecondsOf (pid_t pid)
    {
        const auto stat = procFile ("/proc/" + std::to_string (pid) + "/stat");
        const auto nameEnd = stat.rfind (')');
        unsigned long utime = 0, stime = 0;

        // Fields after the name: state (3) ... utime (14), stime (15).
        if (nameEnd == std::string::npos
            || std::sscanf (stat.c_str() + nameEnd + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
            return 0;

        return (double) (utime + stime) / (double) sysconf (_SC_CLK_TCK);
    }

    struct TreeUsage
    {
        double cpuSeconds = 0;
        long pssKb = 0, rssKb = 0;
        size_t processes = 0;
    };

    inline TreeUsage usageOfTree (pid_t root)
    {
        TreeUsage usage;

        for (const auto pid : treeOf (root))
        {
            usage.cpuSeconds += cpuSecondsOf (pid);
            usage.pssKb += memoryFieldKb (pid, "Pss");
            usage.rssKb += memoryFieldKb (pid, "Rss");
            ++usage.processes;
        }

        return usage;
    }
}
