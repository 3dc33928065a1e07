// The LV2 edition in jalv, the LV2 reference host that Debian ships: jalv.gtk3 shows the
// plug-in's X11 UI through suil in its GTK window (GTK's X error handler ends it at any X error
// that reaches it) and runs the plug-in on a JACK server of the test's own, with the dummy
// driver. The JACK transport is rolled and stopped with jack_transport, as a user's transport
// master would. The page on 127.0.0.1 reports back; the state is saved with jalv's File > Save
// and loaded again with jalv's -l. Run by webview/run-e2e.sh (display with a window manager,
// trusted test certificate).
#include "HostProcess.h"

#include <sys/prctl.h>

using namespace velmarine::host;
using namespace velmarine::host::daw;

namespace
{
    // Counts the timecode events and reports the count, the last position and the page's clock
    // four times a second; starts a broadcast; sets the project page address when told to.
    const char* const page = R"html(<!doctype html>
<html><body>jalv page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  let events = 0, position = null;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => { ++events; position = t; });
  report("loaded", { href: location.href });
  setInterval(() => report("timecode", { events: events, ms: performance.now(), position: position }), 250);
  const start = await getNativeFunction("startBackgroundBroadcast")("session-1", "token-1");
  await report("answers", { start: start });
  for (;;) {
    const command = await (await fetch("/command")).json();
    if (command.url !== undefined)
      report("set", { answer: await getNativeFunction("setProjectUrl")(command.url) });
  }
</script></body></html>)html";

    const char* const pluginUri = VELMARINE_LV2_URI;

    // A home of the test's own with the test bundle in ~/.lv2, and a JACK server of its own.
    class JalvHome
    {
    public:
        JalvHome()
        {
            root.createDirectory();
            juce::File (VELMARINE_LOOPBACK_LV2_BUNDLE).copyDirectoryTo (bundle());
        }

        ~JalvHome()
        {
            stopJack();
            root.deleteRecursively();
        }

        juce::File bundle() const { return root.getChildFile (".lv2/Velmarine Connect.lv2"); }
        juce::File log() const { return root.getChildFile ("jalv.log"); }

        // What the tools that play the user (xdotool) and the transport master write, apart
        // from jalv's own output, where an X error would show.
        juce::File toolLog() const { return root.getChildFile ("tools.log"); }

        std::vector<std::pair<std::string, std::string>> environment() const
        {
            return { { "HOME", root.getFullPathName().toStdString() },
                     { "XDG_CONFIG_HOME", root.getChildFile (".config").getFullPathName().toStdString() },
                     { "XDG_CACHE_HOME", root.getChildFile (".cache").getFullPathName().toStdString() },
                     { "XDG_DATA_HOME", root.getChildFile (".local/share").getFullPathName().toStdString() },
                     { "LV2_PATH", root.getChildFile (".lv2").getFullPathName().toStdString() },
                     { "JACK_DEFAULT_SERVER", jackServer },
                     { "JACK_NO_START_SERVER", "1" },
                     // No session bus here: GTK keeps its settings in memory instead of dconf.
                     { "GSETTINGS_BACKEND", "memory" } };
        }

        // JACK's dummy driver: no sound card, the clock of a real one (48 kHz, 1024 frames).
        bool startJack()
        {
            jack = std::make_unique<Process> (std::vector<std::string> { "jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024" },
                                              root.getChildFile ("jackd.log"), environment());
            Process wait ({ "jack_wait", "--wait", "--timeout", "30" }, toolLog(), environment());
            return jack->started() && exitedCleanly (wait.waitFor (40000)) && jack->isRunning();
        }

        // One command to the JACK transport ("play", "stop", "locate <frame>").
        bool transport (const std::string& command) const
        {
            Process t ({ "sh", "-c", "echo '" + command + "' | jack_transport" }, toolLog(), environment());
            return exitedCleanly (t.waitFor (20000));
        }

        // The server ends as on Ctrl+C, so that it leaves its entry in JACK's registry of
        // servers free (a killed one keeps it, and JACK runs only a few at once); the
        // semaphores that JACK leaves in /dev/shm for a named server go with it.
        bool stopJack()
        {
            if (jack == nullptr)
                return true;

            jack->terminate();
            const auto ended = jack->waitFor (20000).has_value();
            jack.reset();

            for (const auto& pattern : { "jack_sem.*_" + juce::String (jackServer) + "_*", "jack_" + juce::String (jackServer) + "_*" })
                for (const auto& f : juce::RangedDirectoryIterator (juce::File ("/dev/shm"), false, pattern, juce::File::findFilesAndDirectories))
                    f.getFile().deleteRecursively();

            return ended;
        }

        const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                    .getNonexistentChildFile ("velmarine-jalv-home", "") };
        // JACK keeps a machine-wide registry of a few servers, and frees the entry of a server
        // that did not end normally only for a server of the same name: the name is the same
        // for every run of this build's tests (a run still going makes the next one fail, which
        // ctest's RUN_SERIAL rules out), and differs between build folders.
        const std::string jackServer = "velmarine-" + juce::String::toHexString (juce::String (VELMARINE_LOOPBACK_LV2_BUNDLE).hashCode()).toStdString();
        std::unique_ptr<Process> jack;
    };

    bool saveDialogShown (const juce::File& log)
    {
        Process x ({ "xdotool", "search", "--onlyvisible", "--name", "^Save State$" }, log);
        return exitedCleanly (x.waitFor (10000));
    }

    // The user picks File > Save in jalv's menu with the mouse (keys would go to the page, which
    // has the keyboard focus), and in the dialog, once it is the active window, clicks its name
    // field, types the name of a new folder and presses Return. A click that comes before the
    // menu or the dialog is ready goes astray: the user tries again until the state is saved.
    bool saveState (const Process& jalv, const juce::File& folder, const juce::File& log)
    {
        const auto window = "$(xdotool search --sync --onlyvisible --pid " + std::to_string (jalv.id())
                          + " --name '^Velmarine Connect$' | head -n 1)";

        for (int attempt = 0; attempt < 5; ++attempt)
        {
            if (! saveDialogShown (log))
            {
                Process menu ({ "sh", "-c", "w=" + window + "; xdotool mousemove --window $w 18 12 click 1 mousemove --window $w 40 38 click 1" }, log);

                if (! exitedCleanly (menu.waitFor (20000)) || ! pumpUntil ([&] { return saveDialogShown (log); }, 3000))
                    continue;
            }

            Process name ({ "sh", "-c", "d=$(xdotool search --onlyvisible --name '^Save State$' | head -n 1);"
                                        " xdotool mousemove --window $d 300 40 click --repeat 3 1"
                                        "; xdotool type --delay 20 '" + folder.getFullPathName().toStdString() + "'; xdotool key Return" }, log);

            if (exitedCleanly (name.waitFor (20000))
                && pumpUntil ([&] { return folder.getChildFile ("state.ttl").existsAsFile(); }, 3000))
                return true;
        }

        return false;
    }

    // A user's click on the close button at the right end of the title bar that the window
    // manager draws above jalv's window; once more if jalv is still there a little later (a
    // click while the window manager still sets the window up goes astray).
    bool closeJalv (Process& jalv, const juce::File& log)
    {
        const auto script = "w=$(xdotool search --onlyvisible --pid " + std::to_string (jalv.id())
                          + " --name '^Velmarine Connect' | head -n 1); [ -n \"$w\" ] || exit 1;"
                            " eval $(xdotool getwindowgeometry --shell $w); xdotool mousemove --window $w $((WIDTH - 9)) -9 click 1";

        for (int attempt = 0; attempt < 10 && jalv.isRunning(); ++attempt)
        {
            Process x ({ "sh", "-c", script }, log);
            x.waitFor (20000);
            pumpUntil ([&] { return ! jalv.isRunning(); }, 3000);
        }

        return ! jalv.isRunning();
    }
}

TEST (JalvSession, PageFollowsTheTransportBroadcastsAndItsAddressSurvivesSaveAndLoad)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    JalvHome home;
    ASSERT_TRUE (home.startJack()) << home.root.getChildFile ("jackd.log").loadFileAsString();

    // --dump prints what the plug-in sends its UI, which is where jalv hears of state changes;
    // stdbuf has it written line by line, as jalv's output goes to a file.
    auto jalv = std::make_unique<Process> (std::vector<std::string> { "stdbuf", "-oL", "jalv.gtk3", "--dump", pluginUri },
                                           home.log(), home.environment());
    ASSERT_TRUE (jalv->started());

    // jalv loads the plug-in and shows its UI, whose page loads.
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("answers").empty() || ! jalv->isRunning(); }, 60000))
        << "the page never loaded\n" << home.log().loadFileAsString();
    ASSERT_TRUE (jalv->isRunning()) << describe (jalv->waitFor (0)) << "\n" << home.log().loadFileAsString();
    EXPECT_EQ (service.reports ("answers").front(), R"({"start":"OK"})");

    const auto loaded = juce::URL (juce::JSON::parse (juce::String (service.reports ("loaded").front()))["href"].toString());
    const auto names = loaded.getParameterNames();
    ASSERT_TRUE (names.contains ("daw")) << loaded.toString (true);
    const auto daw = loaded.getParameterValues()[names.indexOf ("daw")];
    std::printf ("[ FIGURES  ] jalv.gtk3 is called \"%s\" on the page\n", daw.toRawUTF8());
    EXPECT_EQ (daw, "jalv.gtk3");

    // The transport rolls and stops, by JACK's transport.
    ASSERT_NO_FATAL_FAILURE (checkTransportRoll (service, "jalv", [&] { return home.transport ("play"); },
                                                 [&] { return home.transport ("stop"); }, home.log()));

    // The page sets a project page address: the plug-in tells jalv its state changed.
    const auto saved = juce::String (service.pageOrigin()) + "/plugin/saved-in-jalv";
    service.command ("{\"url\":\"" + saved.toStdString() + "\"}");
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("set").empty(); }, 20000));
    EXPECT_EQ (service.reports ("set").front(), R"({"answer":"OK"})");
    EXPECT_TRUE (pumpUntil ([&] { return home.log().loadFileAsString().contains ("<http://lv2plug.in/ns/ext/state#StateChanged>"); }, 10000))
        << "jalv was not told that the state changed";

    // The user saves the state with jalv's File > Save into a new folder, then closes jalv's
    // window with the close button of its title bar.
    ASSERT_TRUE (saveState (*jalv, home.root.getChildFile ("saved-state"), home.toolLog())) << home.log().loadFileAsString();

    ASSERT_TRUE (closeJalv (*jalv, home.toolLog())) << home.log().loadFileAsString();
    const auto status = jalv->waitFor (30000);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000))
        << helpersOf (home.bundle()).size() << " web view helpers left behind";

    // jalv loads the saved state (-l): the window opens on the saved address.
    const auto loadsBefore = service.reports ("loaded").size();
    jalv = std::make_unique<Process> (std::vector<std::string> { "jalv.gtk3", "--load", home.root.getChildFile ("saved-state").getFullPathName().toStdString(), pluginUri },
                                      home.log(), home.environment());
    ASSERT_TRUE (pumpUntil ([&] { return service.reports ("loaded").size() > loadsBefore || ! jalv->isRunning(); }, 60000))
        << home.log().loadFileAsString();
    const auto reopened = juce::JSON::parse (juce::String (service.reports ("loaded").back()))["href"].toString();
    EXPECT_TRUE (reopened.startsWith (saved)) << reopened;

    ASSERT_TRUE (closeJalv (*jalv, home.toolLog())) << home.log().loadFileAsString();
    const auto reopenedStatus = jalv->waitFor (30000);
    EXPECT_TRUE (exitedCleanly (reopenedStatus)) << describe (reopenedStatus) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000));

    EXPECT_FALSE (home.log().loadFileAsString().contains ("X Window System error"));
    EXPECT_FALSE (home.log().loadFileAsString().contains ("X Error of failed request"));

    EXPECT_TRUE (home.stopJack());

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
