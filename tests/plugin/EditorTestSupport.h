#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmarine::test
{
    // Sets an environment variable for the lifetime of the object and then restores it.
    class ScopedEnvironmentVariable
    {
    public:
        ScopedEnvironmentVariable (const char* name, const juce::String& value)
            : variable (name), hadValue (std::getenv (name) != nullptr),
              previous (hadValue ? juce::String (std::getenv (name)) : juce::String())
        {
            setenv (variable, value.toRawUTF8(), 1);
        }

        ~ScopedEnvironmentVariable()
        {
            if (hadValue)
                setenv (variable, previous.toRawUTF8(), 1);
            else
                unsetenv (variable);
        }

        ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
        ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

    private:
        const char* variable;
        bool hadValue;
        juce::String previous;
    };

    // A new empty folder under the system's temporary folder, removed with its contents.
    class TemporaryFolder
    {
    public:
        // mkdtemp picks the name and creates the folder in one step: tests run in parallel
        // processes, and two that picked the same free name would share, and delete, one folder.
        explicit TemporaryFolder (const juce::String& prefix)
            : folder (makeFolder (prefix))
        {
        }

        ~TemporaryFolder() { folder.deleteRecursively(); }

        TemporaryFolder (const TemporaryFolder&) = delete;
        TemporaryFolder& operator= (const TemporaryFolder&) = delete;

        const juce::File& get() const noexcept { return folder; }

    private:
        static juce::File makeFolder (const juce::String& prefix)
        {
            std::string pattern = ("/tmp/" + prefix + ".XXXXXX").toStdString();
            if (mkdtemp (pattern.data()) == nullptr)
                return {};
            return juce::File (pattern);
        }

        juce::File folder;
    };

    // A private home (so that the user's own settings are never touched), private
    // configuration, cache and data folders inside it (where the web view's helper, which inherits them, keeps
    // the page's cache and stored data) and a private temporary folder (where the marker files
    // go) for one test.
    class IsolatedUserFolders
    {
    public:
        IsolatedUserFolders()
            : home ("velmarine_editor_home"), temp ("velmarine_editor_tmp"),
              homeVariable ("HOME", home.get().getFullPathName()),
              configVariable ("XDG_CONFIG_HOME", configFolder().getFullPathName()),
              cacheVariable ("XDG_CACHE_HOME", cacheFolder().getFullPathName()),
              dataVariable ("XDG_DATA_HOME", dataFolder().getFullPathName()),
              tmpVariable ("TMPDIR", temp.get().getFullPathName())
        {
        }

        const juce::File& homeFolder() const noexcept { return home.get(); }
        const juce::File& tempFolder() const noexcept { return temp.get(); }
        juce::File configFolder() const { return home.get().getChildFile (".config"); }
        juce::File cacheFolder() const { return home.get().getChildFile (".cache"); }
        juce::File dataFolder() const { return home.get().getChildFile (".local/share"); }

        juce::File settingsFile() const
        {
            return configFolder().getChildFile ("Brightcoil").getChildFile ("Brightcoil_Velmarine_Plugin.settings");
        }

        // Marker files now in the temporary folder.
        juce::Array<juce::File> markerFiles() const
        {
            return temp.get().findChildFiles (juce::File::findFilesAndDirectories, false, "velmarine_markers_*");
        }

    private:
        TemporaryFolder home;
        TemporaryFolder temp;
        ScopedEnvironmentVariable homeVariable;
        ScopedEnvironmentVariable configVariable;
        ScopedEnvironmentVariable cacheVariable;
        ScopedEnvironmentVariable dataVariable;
        ScopedEnvironmentVariable tmpVariable;
    };

    inline std::vector<uint8_t> readBytes (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        const auto* p = static_cast<const uint8_t*> (block.getData());
        return std::vector<uint8_t> (p, p + block.getSize());
    }

    inline uint32_t le32 (const std::vector<uint8_t>& b, size_t at)
    {
        return (uint32_t) b.at (at) | ((uint32_t) b.at (at + 1) << 8)
             | ((uint32_t) b.at (at + 2) << 16) | ((uint32_t) b.at (at + 3) << 24);
    }

    inline uint16_t le16 (const std::vector<uint8_t>& b, size_t at)
    {
        return (uint16_t) (b.at (at) | (b.at (at + 1) << 8));
    }

    inline std::string code (const std::vector<uint8_t>& b, size_t at)
    {
        return std::string (reinterpret_cast<const char*> (b.data() + at), 4);
    }
}
