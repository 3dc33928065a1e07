// The install rules and scripts/uninstall.sh with the built bundles and tools, in a throw-away
// home and prefix, as scripts/setup.sh uses them: the VST3 and LV2 bundles go to the home of
// whoever installs them and an update replaces them, the tools' component installs the two
// tools and nothing else, and the uninstall removes exactly what was installed.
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
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
    // One edition of the plug-in: the folder of the home that hosts search, the bundle's name
    // there, the built bundle and where its library lies inside it.
    struct Edition
    {
        const char* folder;
        const char* bundleName;
        const char* builtBundle;
        const char* libraryPath;
    };

    const Edition editions[] = {
        { ".vst3", "Velmarine Connect.vst3", VELMARINE_BUILT_BUNDLE, "Contents/x86_64-linux/Velmarine Connect.so" },
        { ".lv2", "Velmarine Connect.lv2", VELMARINE_BUILT_LV2_BUNDLE, "libVelmarine Connect.so" },
    };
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
        fs::path bundle (const Edition& e) const { return home() / e.folder / e.bundleName; }
        fs::path library (const Edition& e) const { return bundle (e) / e.libraryPath; }
        static fs::path builtLibrary (const Edition& e) { return fs::path (e.builtBundle) / e.libraryPath; }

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

TEST_F (Installation, TheBundlesGoToTheHomeOfWhoeverInstallsThemAndNothingIntoThePrefix)
{
    ASSERT_TRUE (install ("plugin"));

    for (const auto& e : editions)
    {
        SCOPED_TRACE (e.bundleName);
        EXPECT_EQ (filesBelow (bundle (e)), filesBelow (e.builtBundle));
        EXPECT_TRUE (contentsOf (library (e)) == contentsOf (builtLibrary (e))) << "the installed library is not the built one";
    }

    EXPECT_FALSE (fs::exists (prefix()));
}

TEST_F (Installation, AnUpdateReplacesTheBundlesInsteadOfWritingIntoThem)
{
    ASSERT_TRUE (install ("plugin"));

    // The bundles of an earlier build: an older library, which a running DAW has loaded (an
    // open descriptor reads what its mapping would see) and must keep unchanged, and a file
    // the new build no longer has.
    const std::string earlier = "library of an earlier build";
    std::vector<std::unique_ptr<OpenFile>> loaded;

    for (const auto& e : editions)
    {
        fs::remove (library (e));
        write (library (e), earlier);
        fs::last_write_time (library (e), fs::last_write_time (library (e)) - std::chrono::hours (24));
        write (bundle (e) / "left-over.ttl", "");
        loaded.push_back (std::make_unique<OpenFile> (library (e)));
        ASSERT_GE (loaded.back()->fd, 0);
    }

    ASSERT_TRUE (install ("plugin"));

    for (size_t i = 0; i < std::size (editions); ++i)
    {
        const auto& e = editions[i];
        SCOPED_TRACE (e.bundleName);
        EXPECT_TRUE (contentsOf (library (e)) == contentsOf (builtLibrary (e))) << "the installed library is not the built one";
        EXPECT_TRUE (loaded[i]->read (earlier.size()) == earlier) << "the update wrote into the loaded library";
        EXPECT_EQ (filesBelow (bundle (e)), filesBelow (e.builtBundle));
    }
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

    for (const auto& e : editions)
        EXPECT_FALSE (fs::exists (home() / e.folder)) << e.folder;
}

TEST_F (Installation, UninstallRemovesTheBundlesAndTheToolsAndLeavesOtherPlugIns)
{
    struct Case { const char* what; bool otherPlugIn; };
    const Case cases[] = { { "alone in ~/.vst3 and ~/.lv2", false }, { "beside other plug-ins", true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (install ("tools"));
        ASSERT_TRUE (install ("plugin"));
        const fs::path others[] = { home() / ".vst3" / "Other.vst3" / "Contents" / "x86_64-linux" / "Other.so",
                                    home() / ".lv2" / "Other.lv2" / "manifest.ttl" };

        if (c.otherPlugIn)
            for (const auto& other : others)
                write (other, "another plug-in");

        ASSERT_TRUE (uninstall());

        for (const auto& other : others)
            EXPECT_EQ (fs::exists (other), c.otherPlugIn) << other;

        for (const auto& e : editions)
        {
            SCOPED_TRACE (e.bundleName);
            EXPECT_FALSE (fs::exists (bundle (e)));
            EXPECT_EQ (fs::exists (home() / e.folder), c.otherPlugIn);
            fs::remove_all (home() / e.folder);
        }

        EXPECT_EQ (filesBelow (prefix()), std::vector<std::string>());
    }
}
