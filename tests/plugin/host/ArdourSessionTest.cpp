// The plug-in in Ardour, the Linux DAW most users have: Debian's Ardour 7 GUI, plain, with
// the Dummy audio backend and its own X error handler, which ends Ardour at any X error that
// reaches it, the plug-in's included. A session made with Ardour's own Lua session tool holds
// one audio track with the plug-in, its window saved open, so that Ardour opens the window
// while it loads the session. The page on 127.0.0.1 reports back. Run by webview/run-e2e.sh
// (display with a window manager, trusted test certificate).
#include "LoopbackService.h"
#include "ProcessProbe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>

extern char** environ;

using namespace velmarine::host;

namespace
{
    // Where Debian's ardour package puts what the test runs besides the GUI.
    const char* const ardourLibraryFolder = "/usr/lib/ardour7";
    const char* const ardourScanner = "/usr/lib/ardour7/ardour-vst3-scanner";
    const char* const ardourLuaSession = "ardour7-lua";
    const char* const ardourGui = "ardour";
    const char* const sessionName = "velmarine";

    // Counts the events and reports the count once a second with the page's own clock.
    const char* const page = R"html(<!doctype html>
<html><body>ardour page
<script>
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  let events = 0;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", () => { ++events; });
  report("loaded", { href: location.href });
  setInterval(() => report("timecode", { events: events, ms: performance.now() }), 1000);
</script></body></html>)html";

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

    std::string describe (std::optional<int> status)
    {
        if (! status.has_value())
            return "still running";

        if (WIFEXITED (*status))
            return "exit status " + std::to_string (WEXITSTATUS (*status));

        if (WIFSIGNALED (*status))
            return "killed by signal " + std::to_string (WTERMSIG (*status));

        return "wait status " + std::to_string (*status);
    }

    bool exitedCleanly (std::optional<int> status)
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

    // The page's reports of its event count: events and the page's clock in milliseconds.
    struct EventCount
    {
        double events = 0, ms = 0;
    };

    std::vector<EventCount> eventCounts (LoopbackService& service)
    {
        std::vector<EventCount> counts;

        for (const auto& r : service.reports ("timecode"))
        {
            const auto v = juce::JSON::parse (juce::String (r));
            counts.push_back ({ (double) v["events"], (double) v["ms"] });
        }

        return counts;
    }

    // Web view helpers of the plug-in in this Ardour home, wherever they are in the process tree.
    std::vector<pid_t> helpersOf (const juce::File& bundle)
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
}

TEST (ArdourSession, PluginWindowSavedOpenWorksInArdourUntilItQuits)
{
    // Helpers that Ardour leaves behind would be handed to this process, where the test sees them.
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home;
    ASSERT_TRUE (home.indexPlugin()) << home.log().loadFileAsString();
    const auto windowName = home.makeSession();
    ASSERT_TRUE (windowName.isNotEmpty());
    ASSERT_TRUE (home.saveWindowOpen (windowName));

    Process ardour ({ ardourGui, home.sessionFolder().getFullPathName().toStdString() }, home.log(), home.environment());
    ASSERT_TRUE (ardour.started());

    // Ardour loads the session and opens the plug-in window, whose page loads.
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("loaded").empty() || ! ardour.isRunning(); }, 120000))
        << "the page never loaded\n" << home.log().loadFileAsString();
    ASSERT_TRUE (ardour.isRunning()) << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

    const auto loaded = juce::JSON::parse (juce::String (service.reports ("loaded").front()));
    EXPECT_TRUE (loaded["href"].toString().contains ("daw=")) << loaded["href"].toString();

    // Fifteen seconds of the window at work, Ardour running all along.
    const auto end = juce::Time::getMillisecondCounter() + 15000;
    bool stayedUp = true;
    pumpUntil ([&]
    {
        stayedUp = stayedUp && ardour.isRunning();
        return ! stayedUp || juce::Time::getMillisecondCounter() >= end;
    }, 16000);
    ASSERT_TRUE (stayedUp) << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

    // The page saw the timecode events at the editor's rate: the first report is left out, as
    // the page reports from its own start, before the events began.
    const auto counts = eventCounts (service);
    ASSERT_GE (counts.size(), 10u);
    const auto& first = counts[1];
    const auto& last = counts.back();
    const auto perSecond = (last.events - first.events) * 1000.0 / (last.ms - first.ms);
    std::printf ("[ FIGURES  ] timecodeUpdate in Ardour: %.1f events/s over %.1f s\n",
                 perSecond, (last.ms - first.ms) / 1000.0);
    EXPECT_GE (perSecond, 25.0);
    EXPECT_LE (perSecond, 32.0);

    // The user quits Ardour (Ctrl+Q in its main window): it ends normally, and the web view's
    // helper goes with the plug-in window.
    const auto mainWindow = "^" + std::string (sessionName) + " - Ardour$";
    Process quit ({ "xdotool", "search", "--name", mainWindow, "windowactivate", "--sync", "key", "--clearmodifiers", "ctrl+q" },
                  home.log());
    EXPECT_TRUE (exitedCleanly (quit.waitFor (20000)));

    const auto status = ardour.waitFor (60000);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000))
        << helpersOf (home.bundle()).size() << " web view helpers left behind";

    // Reap whatever came to this process.
    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}

namespace
{
    // A project page whose whole window is one link to another project page, as a page of the
    // service links to its other pages; each page reports its address once it has loaded.
    const char* const linkingPage = R"html(<!doctype html>
<html><body style="margin:0">
<a id="next" href="/plugin/navigated" style="display:block;width:100vw;height:100vh">next project</a>
<script>
  fetch("/report/loaded", { method: "POST", body: JSON.stringify({ href: location.href }) });
</script></body></html>)html";

    // Whether a window whose name matches the regular expression is on the display now.
    bool windowNamed (const std::string& pattern, const juce::File& log)
    {
        Process search ({ "xdotool", "search", "--name", pattern }, log);
        return exitedCleanly (search.waitFor (10000));
    }

    // Every text of the session file that is Base64 (Ardour keeps a VST3 plug-in's state so),
    // decoded.
    std::vector<std::string> decodedStates (const juce::File& sessionFile)
    {
        std::vector<std::string> found;
        const auto session = juce::XmlDocument::parse (sessionFile);

        if (session == nullptr)
            return found;

        const std::function<void (const juce::XmlElement&)> visit = [&] (const juce::XmlElement& e)
        {
            const auto text = e.isTextElement() ? e.getText().trim() : juce::String();

            if (text.length() >= 16)
            {
                juce::MemoryOutputStream bytes;

                if (juce::Base64::convertFromBase64 (bytes, text))
                    found.emplace_back ((const char*) bytes.getData(), bytes.getDataSize());
            }

            for (auto* child : e.getChildIterator())
                visit (*child);
        };

        visit (*session);
        return found;
    }

    bool sessionHolds (const juce::File& sessionFile, const std::string& text)
    {
        const auto states = decodedStates (sessionFile);
        return std::any_of (states.begin(), states.end(), [&] (const std::string& s) { return s.find (text) != std::string::npos; });
    }
}

TEST (ArdourSession, APageFollowedInTheWindowIsMarkedModifiedAndSavedWithTheWindowOpen)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (linkingPage);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home;
    ASSERT_TRUE (home.indexPlugin()) << home.log().loadFileAsString();
    const auto windowName = home.makeSession();
    ASSERT_TRUE (windowName.isNotEmpty());
    ASSERT_TRUE (home.saveWindowOpen (windowName));
    ASSERT_TRUE (sessionHolds (home.sessionFile(), "/plugintest"));

    Process ardour ({ ardourGui, home.sessionFolder().getFullPathName().toStdString() }, home.log(), home.environment());
    ASSERT_TRUE (ardour.started());

    const auto loadedAt = [&] (const std::string& path)
    {
        for (const auto& r : service.reports ("loaded"))
            if (juce::JSON::parse (juce::String (r))["href"].toString().contains (path))
                return true;
        return false;
    };

    ASSERT_TRUE (pumpUntil ([&] { return loadedAt ("/plugintest") || ! ardour.isRunning(); }, 120000))
        << "the page never loaded\n" << home.log().loadFileAsString();
    ASSERT_TRUE (ardour.isRunning()) << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

    // Ardour shows a modified session with a "*" before its name in the main window's title.
    const std::string saved = "^" + std::string (sessionName) + " - Ardour$";
    const std::string modified = "^\\*" + std::string (sessionName) + " - Ardour$";
    ASSERT_TRUE (pumpUntil ([&] { return windowNamed (saved, home.log()); }, 30000)) << "opening the window changed the session";

    // The user clicks the link in the plug-in's window.
    Process click ({ "xdotool", "search", "--sync", "--name", "Velmarine Connect", "windowactivate", "--sync",
                     "mousemove", "--window", "%1", "300", "200", "click", "1" }, home.log());
    ASSERT_TRUE (exitedCleanly (click.waitFor (20000))) << home.log().loadFileAsString();
    ASSERT_TRUE (pumpUntil ([&] { return loadedAt ("/plugin/navigated"); }, 30000)) << "the link was not followed";

    // The page now shown is the session's at once: Ardour knows the session changed ...
    EXPECT_TRUE (pumpUntil ([&] { return windowNamed (modified, home.log()); }, 20000)) << "Ardour was not told";

    // ... and Ctrl+S in Ardour's main window, the plug-in window still open, saves it.
    Process save ({ "xdotool", "search", "--name", saved + "|" + modified, "windowactivate", "--sync",
                    "key", "--clearmodifiers", "ctrl+s" }, home.log());
    EXPECT_TRUE (exitedCleanly (save.waitFor (20000)));
    EXPECT_TRUE (pumpUntil ([&] { return windowNamed (saved, home.log()); }, 20000)) << "the session was not saved";
    EXPECT_TRUE (sessionHolds (home.sessionFile(), "/plugin/navigated")) << "the saved state holds another page";

    // Nothing left to save: Ctrl+Q ends Ardour at once.
    Process quit ({ "xdotool", "search", "--name", saved, "windowactivate", "--sync", "key", "--clearmodifiers", "ctrl+q" },
                  home.log());
    EXPECT_TRUE (exitedCleanly (quit.waitFor (20000)));
    const auto status = ardour.waitFor (60000);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
