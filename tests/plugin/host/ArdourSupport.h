#pragma once

// Debian's Ardour 7 GUI for tests: a home folder of Ardour's first run already behind it, with
// the test bundle installed where Ardour finds it (VST3 in ~/.vst3, indexed by Ardour's own
// scanner; LV2 in ~/.lv2, which Ardour reads through lilv) and a session made by Ardour's own
// Lua session tool (see ArdourSessionTest.cpp for how a test drives it). Processes as
// HostProcess.h starts them.
#include "HostProcess.h"

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace velmarine::ardour
{
    using namespace velmarine::host::daw;

    // Where Debian's ardour package puts what the test runs besides the GUI.
    const char* const ardourLibraryFolder = "/usr/lib/ardour7";
    const char* const ardourScanner = "/usr/lib/ardour7/ardour-vst3-scanner";
    const char* const ardourLuaSession = "ardour7-lua";
    const char* const ardourGui = "ardour";
    const char* const sessionName = "velmarine";

    //==============================================================================
    // The edition of the test bundle that Ardour loads.
    enum class Edition { vst3, lv2 };

    // A home folder of Ardour's first run already behind it: no welcome wizard, the Dummy
    // backend shown and started at once, the plug-in in ~/.vst3 and indexed, or in ~/.lv2.
    class ArdourHome
    {
    public:
        explicit ArdourHome (Edition editionIn = Edition::vst3) : edition (editionIn)
        {
            root.createDirectory();
            folder (".config/ardour7").getChildFile (".a7").create();
            folder (".config/ardour7").getChildFile ("config").replaceWithText (R"xml(<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device=""
               sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0"
               lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
)xml");
            juce::File (edition == Edition::vst3 ? VELMARINE_LOOPBACK_BUNDLE : VELMARINE_LOOPBACK_LV2_BUNDLE).copyDirectoryTo (bundle());

            // Ardour keeps its index of a plug-in only while the index is newer than the
            // plug-in's file, to the second: a copy made in the same second would be indexed
            // and then taken for changed since.
            for (const auto& f : juce::RangedDirectoryIterator (bundle(), true, "*", juce::File::findFiles))
                f.getFile().setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::minutes (1));
        }

        ~ArdourHome() { root.deleteRecursively(); }

        juce::File folder (const juce::String& path) const
        {
            const auto f = root.getChildFile (path);
            f.createDirectory();
            return f;
        }

        juce::File bundle() const
        {
            return edition == Edition::vst3 ? folder (".vst3").getChildFile ("Velmarine Connect.vst3")
                                            : folder (".lv2").getChildFile ("Velmarine Connect.lv2");
        }

        juce::File log() const { return root.getChildFile ("ardour.log"); }
        juce::File sessionFolder() const { return root.getChildFile (sessionName); }
        juce::File sessionFile() const { return sessionFolder().getChildFile (juce::String (sessionName) + ".ardour"); }

        std::vector<std::pair<std::string, std::string>> environment() const
        {
            return { { "HOME", root.getFullPathName().toStdString() },
                     { "XDG_CONFIG_HOME", root.getChildFile (".config").getFullPathName().toStdString() },
                     { "XDG_CACHE_HOME", root.getChildFile (".cache").getFullPathName().toStdString() },
                     { "XDG_DATA_HOME", root.getChildFile (".local/share").getFullPathName().toStdString() } };
        }

        // Ardour's own scanner indexes a VST3 plug-in, as the GUI does when it finds a new one;
        // LV2 plug-ins need no index, lilv reads their bundles at start-up.
        bool indexPlugin() const
        {
            if (edition == Edition::lv2)
                return true;

            auto env = environment();
            env.emplace_back ("LD_LIBRARY_PATH", ardourLibraryFolder);
            Process scanner ({ ardourScanner, bundle().getFullPathName().toStdString() }, log(), env);
            return exitedCleanly (scanner.waitFor (60000));
        }

        // A session with one audio track that carries the plug-in, made by Ardour's Lua session
        // tool; returns the name under which Ardour keeps the plug-in window's state.
        juce::String makeSession() const
        {
            const auto script = root.getChildFile ("make-session.lua");
            script.replaceWithText (juce::String (R"lua(
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = create_session ("SESSION_FOLDER", "SESSION_NAME", 48000)
assert (s)
local track = s:new_audio_track (2, 2, nil, 1, "Audio", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
local plugin = ARDOUR.LuaAPI.new_plugin (s, "Velmarine Connect", ARDOUR.PluginType.PLUGIN_TYPE, "")
assert (not plugin:isnil ())
assert (track:add_processor_by_index (plugin, 0, nil, true) == 0)
print ("plugin-window P-" .. track:to_stateful ():id ():to_s () .. "-" .. plugin:to_stateful ():id ():to_s ())
s:save_state ("", false, false, false, false, false)
close_session ()
)lua").replace ("SESSION_FOLDER", sessionFolder().getFullPathName()).replace ("SESSION_NAME", sessionName)
                                              .replace ("PLUGIN_TYPE", edition == Edition::vst3 ? "VST3" : "LV2"));

            const auto output = root.getChildFile ("make-session.log");
            Process lua ({ ardourLuaSession, script.getFullPathName().toStdString() }, output, environment());
            EXPECT_TRUE (exitedCleanly (lua.waitFor (120000))) << output.loadFileAsString();

            const std::string text = output.loadFileAsString().toStdString();
            std::smatch found;

            if (! std::regex_search (text, found, std::regex ("plugin-window (P-[0-9]+-[0-9]+)")))
                return {};

            return juce::String (found[1].str());
        }

        // Marks the plug-in's window as open in the session, as Ardour saves a session whose
        // plug-in window the user left open.
        bool saveWindowOpen (const juce::String& windowName) const
        {
            auto session = juce::XmlDocument::parse (sessionFile());

            if (session == nullptr || ! session->hasTagName ("Session"))
                return false;

            auto* extra = session->getChildByName ("Extra");

            if (extra == nullptr)
                extra = session->createNewChildElement ("Extra");

            auto* ui = extra->getChildByName ("UI");

            if (ui == nullptr)
                ui = extra->createNewChildElement ("UI");

            auto* window = ui->createNewChildElement ("Window");
            window->setAttribute ("name", windowName);
            window->setAttribute ("visible", 1);
            window->setAttribute ("x-off", 0);
            window->setAttribute ("y-off", 0);
            window->setAttribute ("x-size", -1);
            window->setAttribute ("y-size", -1);
            window->setAttribute ("custom-ui", 1);

            return session->writeTo (sessionFile());
        }

        const Edition edition;
        const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                    .getNonexistentChildFile ("velmarine-ardour-home", "") };
    };

    // Readies the home's session for a test: the plug-in indexed, one track carrying it, its
    // window saved open. A step that fails fails the test, and the answer is false.
    inline bool prepareSessionWithWindowOpen (const ArdourHome& home)
    {
        if (! home.indexPlugin())
        {
            ADD_FAILURE() << "Ardour's scanner did not index the plug-in\n" << home.log().loadFileAsString();
            return false;
        }

        const auto windowName = home.makeSession();

        if (windowName.isEmpty())
        {
            ADD_FAILURE() << "no session\n" << home.root.getChildFile ("make-session.log").loadFileAsString();
            return false;
        }

        if (! home.saveWindowOpen (windowName))
        {
            ADD_FAILURE() << "the session could not be marked with the window open";
            return false;
        }

        return true;
    }

    // Ardour's GUI on the home's session, once `loaded` holds (the page reported that it loaded
    // in the plug-in window that Ardour opens with the session); nothing, and a failed test, when
    // Ardour ended or the page never loaded.
    inline std::unique_ptr<Process> startArdour (const ArdourHome& home, const std::function<bool()>& loaded)
    {
        auto ardour = std::make_unique<Process> (std::vector<std::string> { ardourGui, home.sessionFolder().getFullPathName().toStdString() },
                                                 home.log(), home.environment());

        if (! ardour->started()
            || ! velmarine::host::pumpUntil ([&] { return loaded() || ! ardour->isRunning(); }, 120000)
            || ! ardour->isRunning())
        {
            ADD_FAILURE() << "the page never loaded: Ardour " << describe (ardour->waitFor (0)) << "\n" << home.log().loadFileAsString();
            return nullptr;
        }

        return ardour;
    }

    // The user quits Ardour with Ctrl+Q in its main window (the window whose name matches the
    // pattern), again if a key got lost while the window manager was busy; Ardour's end, or
    // nothing when it did not end.
    inline std::optional<int> quitArdour (Process& ardour, const std::string& mainWindowPattern, const juce::File& log)
    {
        for (int attempt = 0; attempt < 3 && ardour.isRunning(); ++attempt)
        {
            Process quit ({ "xdotool", "search", "--name", mainWindowPattern, "windowactivate", "--sync",
                            "key", "--clearmodifiers", "ctrl+q" }, log);
            quit.waitFor (20000);
            ardour.waitFor (20000);
        }

        return ardour.waitFor (0);
    }
}
