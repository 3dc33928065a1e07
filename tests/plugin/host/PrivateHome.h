#pragma once

// A home folder of the test program's own, for as long as the object lives: the plug-in's
// settings, the web view's cache and stored data, and temporary files (marker files, JUCE's
// helper executable) go there, and go with it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmarine::standin
{
    class PrivateHome
    {
    public:
        PrivateHome()
        {
            std::string name = "/tmp/velmarine_host_home_XXXXXX";

            if (mkdtemp (name.data()) == nullptr)
                return;

            folder = name;
            std::filesystem::create_directories (folder / ".cache");
            std::filesystem::create_directories (folder / ".local/share");
            std::filesystem::create_directories (folder / "tmp");
            setenv ("HOME", folder.c_str(), 1);
            setenv ("XDG_CACHE_HOME", (folder / ".cache").c_str(), 1);
            setenv ("XDG_DATA_HOME", (folder / ".local/share").c_str(), 1);
            setenv ("TMPDIR", (folder / "tmp").c_str(), 1);
        }

        ~PrivateHome()
        {
            std::error_code ignored;

            if (! folder.empty())
                std::filesystem::remove_all (folder, ignored);
        }

        PrivateHome (const PrivateHome&) = delete;
        PrivateHome& operator= (const PrivateHome&) = delete;

        bool isReady() const { return ! folder.empty(); }

    private:
        std::filesystem::path folder;
    };
}
