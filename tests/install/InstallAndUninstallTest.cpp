// The install rules and scripts/uninstall.sh with the built bundle and tools, in a throw-away
// home and prefix, as scripts/setup.sh uses them: the bundle goes to the home of whoever
// installs it and an update replaces it, the tools' component installs the two tools and
// nothing else, and the uninstall removes exactly what was installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
    const char* const bundleName = "Velmarine Connect.vst3";
    const std::vector<std::string> toolNames { "velmarine_logic_sync", "velmarine_au_parameters" };

    std::string quoted (const std::string& text)
    {
        std::string out = "'";

        for (const auto c : text)
            out += c == '\'' ? std::string ("'\\''") : std::string (1, c);

        return out + "'";
    }

    std::string contentsOf (const fs::path& file)
    {
        std::ifstream in (file, std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    void write (const fs::path& file, const std::string& text)
    {
        fs::create_directories (file.parent_path());
        std::ofstream (file, std::ios::binary) << text;
    }

    // Every file below a folder, as paths relative to it.
    std::vector<std::string> filesBelow (const fs::path& folder)
    {
        std::vector<std::string> files;

        if (fs::exists (folder))
            for (const auto& entry : fs::recursive_directory_iterator (folder))
                if (! entry.is_directory())
                    files.push_back (fs::relative (entry.path(), folder).string());

        std::sort (files.begin(), files.end());
        return files;
    }

    // A file held open, as a process that has it loaded holds it.
    struct OpenFile
    {
        explicit OpenFile (const fs::path& file) : fd (open (file.c_str(), O_RDONLY | O_CLOEXEC)) {}
        ~OpenFile() { if (fd >= 0) close (fd); }
        OpenFile (const OpenFile&) = delete;
        OpenFile& operator= (const OpenFile&) = delete;

        std::string read (size_t size) const
        {
            std::string text (size, '\0');
            const auto got = pread (fd, text.data(), size, 0);
            text.resize (got > 0 ? (size_t) got : 0);
            return text;
        }

        const int fd;
    };

    class Installation : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/velmarine-install-XXXXXX";
            ASSERT_NE (mkdtemp (pattern), nullptr);
            root = pattern;
            fs::create_directories (home());
        }

        void TearDown() override { fs::remove_all (root); }

        fs::path home() const { return root / "home"; }
        fs::path prefix() const { return root / "prefix"; }
        fs::path bundle() const { return home() / ".vst3" / bundleName; }
        fs::path library() const { return bundle() / "Contents" / "x86_64-linux" / "Velmarine Connect.so"; }
        fs::path builtLibrary() const { return fs::path (VELMARINE_BUILT_BUNDLE) / "Contents" / "x86_64-linux" / "Velmarine Connect.so"; }

        // A command with HOME and VELMARINE_PREFIX in the throw-away folder; true on success.
        bool run (const std::string& command) const
        {
            const auto line = "HOME=" + quoted (home()) + " VELMARINE_PREFIX=" + quoted (prefix())
                            + " " + command + " > " + quoted (root / "output.txt") + " 2>&1";
            const auto succeeded = std::system (line.c_str()) == 0;

            if (! succeeded)
                ADD_FAILURE() << command << "\n" << contentsOf (root / "output.txt");

            return succeeded;
        }

        bool install (const std::string& component) const
        {
            return run (quoted (VELMARINE_CMAKE) + " --install " + quoted (VELMARINE_BUILD_DIR)
                        + " --prefix " + quoted (prefix()) + " --component " + component);
        }

        bool uninstall() const { return run ("bash " + quoted (VELMARINE_UNINSTALL_SCRIPT)); }

        fs::path root;
    };
}

TEST_F (Installation, TheBundleGoesToTheHomeOfWhoeverInstallsItAndNothingIntoThePrefix)
{
    ASSERT_TRUE (install ("plugin"));

    EXPECT_EQ (filesBelow (bundle()), filesBelow (VELMARINE_BUILT_BUNDLE));
    EXPECT_TRUE (contentsOf (library()) == contentsOf (builtLibrary())) << "the installed library is not the built one";
    EXPECT_FALSE (fs::exists (prefix()));
}

TEST_F (Installation, AnUpdateReplacesTheBundleInsteadOfWritingIntoIt)
{
    ASSERT_TRUE (install ("plugin"));

    // The bundle of an earlier build: an older library, which a running DAW has loaded (an
    // open descriptor reads what its mapping would see) and must keep unchanged, and a file
    // the new build no longer has.
    const std::string earlier = "library of an earlier build";
    fs::remove (library());
    write (library(), earlier);
    fs::last_write_time (library(), fs::last_write_time (library()) - std::chrono::hours (24));
    write (bundle() / "Contents" / "Resources" / "left-over.json", "{}");
    const OpenFile loaded (library());
    ASSERT_GE (loaded.fd, 0);

    ASSERT_TRUE (install ("plugin"));

    EXPECT_TRUE (contentsOf (library()) == contentsOf (builtLibrary())) << "the installed library is not the built one";
    EXPECT_TRUE (loaded.read (earlier.size()) == earlier) << "the update wrote into the loaded library";
    EXPECT_EQ (filesBelow (bundle()), filesBelow (VELMARINE_BUILT_BUNDLE));
}

TEST_F (Installation, TheToolsComponentInstallsTheTwoToolsIntoThePrefixOnly)
{
    ASSERT_TRUE (install ("tools"));

    EXPECT_EQ (filesBelow (prefix()), (std::vector<std::string> { "bin/velmarine_au_parameters", "bin/velmarine_logic_sync" }));

    for (const auto& tool : toolNames)
    {
        struct stat info {};
        ASSERT_EQ (stat ((prefix() / "bin" / tool).c_str(), &info), 0) << tool;
        EXPECT_NE (info.st_mode & S_IXUSR, 0u) << tool;
    }

    EXPECT_FALSE (fs::exists (home() / ".vst3"));
}

TEST_F (Installation, UninstallRemovesTheBundleAndTheToolsAndLeavesOtherPlugIns)
{
    struct Case { const char* what; bool otherPlugIn; };
    const Case cases[] = { { "alone in ~/.vst3", false }, { "beside another plug-in", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (install ("tools"));
        ASSERT_TRUE (install ("plugin"));
        const auto other = home() / ".vst3" / "Other.vst3" / "Contents" / "x86_64-linux" / "Other.so";

        if (c.otherPlugIn)
            write (other, "another plug-in");

        ASSERT_TRUE (uninstall());

        EXPECT_FALSE (fs::exists (bundle()));
        EXPECT_EQ (filesBelow (prefix()), std::vector<std::string>());
        EXPECT_EQ (fs::exists (other), c.otherPlugIn);
        EXPECT_EQ (fs::exists (home() / ".vst3"), c.otherPlugIn);

        fs::remove_all (home() / ".vst3");
    }
}
