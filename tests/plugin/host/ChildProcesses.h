#pragma once

// What a host can see of its child processes through /proc, the web view's helpers among them,
// and of what its own process holds; needs nothing but the C++ library.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmarine::processes
{
    inline std::string procFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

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
        const auto cmdline = procFile ("/proc/" + std::to_string (pid) + "/cmdline");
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
        const auto stat = procFile ("/proc/" + std::to_string (pid) + "/stat");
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

}
