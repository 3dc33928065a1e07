#pragma once

// Debian's Ardour 7 GUI for tests: a process started with its output going to a file, and a
// home folder of Ardour's first run already behind it, with the test bundle indexed and a
// session made by Ardour's own Lua session tool (see ArdourSessionTest.cpp for how a test
// drives it), and the web view helpers that the plug-in starts in it.
#include "ChildProcesses.h"
#include "LoopbackService.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velmarine::ardour
{
    using namespace velmarine::processes;

    // Where Debian's ardour package puts what the test runs besides the GUI.
    const char* const ardourLibraryFolder = "/usr/lib/ardour7";
    const char* const ardourScanner = "/usr/lib/ardour7/ardour-vst3-scanner";
    const char* const ardourLuaSession = "ardour7-lua";
    const char* const ardourGui = "ardour";
    const char* const sessionName = "velmarine";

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

    //==============================================================================
    // A home folder of Ardour's first run already behind it: no welcome wizard, the Dummy
    // backend shown and started at once, the plug-in in ~/.vst3 and indexed.
    class ArdourHome
    {
    public:
        ArdourHome()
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
            juce::File (VELMARINE_LOOPBACK_BUNDLE).copyDirectoryTo (bundle());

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

        juce::File bundle() const { return folder (".vst3").getChildFile ("Velmarine Connect.vst3"); }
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

        // Ardour's own scanner indexes the plug-in, as the GUI does when it finds a new one.
        bool indexPlugin() const
        {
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
local plugin = ARDOUR.LuaAPI.new_plugin (s, "Velmarine Connect", ARDOUR.PluginType.VST3, "")
assert (not plugin:isnil ())
assert (track:add_processor_by_index (plugin, 0, nil, true) == 0)
print ("plugin-window P-" .. track:to_stateful ():id ():to_s () .. "-" .. plugin:to_stateful ():id ():to_s ())
s:save_state ("", false, false, false, false, false)
close_session ()
)lua").replace ("SESSION_FOLDER", sessionFolder().getFullPathName()).replace ("SESSION_NAME", sessionName));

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

        const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                    .getNonexistentChildFile ("velmarine-ardour-home", "") };
    };

    // Web view helpers of the plug-in in this Ardour home, wherever they are in the process tree.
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
