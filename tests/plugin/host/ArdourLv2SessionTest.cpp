// The LV2 edition in Debian's Ardour 7 GUI, with the Dummy audio backend and Ardour's own X
// error handler, which ends Ardour at any X error that reaches it. A session made with Ardour's
// Lua session tool holds one audio track with the plug-in, its window saved open. The user
// rolls and stops the transport with the space bar, the page sets a project page address, the
// user saves with Ctrl+S and quits with Ctrl+Q, and Ardour opens the session again: the window
// opens on the saved address. Then the user closes the plug-in window and opens it again from
// the editor's mixer strip twenty times: Ardour holds no more descriptors, threads or web view
// helpers than before. Run by webview/run-e2e.sh (display with a window manager,
// trusted test certificate).
#include "ArdourSupport.h"

#include <sys/prctl.h>

using namespace velmarine::host;
using namespace velmarine::ardour;

namespace
{
    // Counts the timecode events and reports the count, the last position and the page's clock
    // four times a second; starts a broadcast; sets the project page address when told to.
    const char* const page = R"html(<!doctype html>
<html><body>ardour lv2 page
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

    // Keys a user presses in Ardour's main window.
    bool pressKeys (const ArdourHome& home, const std::string& keys)
    {
        const auto mainWindow = "^\\*?" + std::string (sessionName) + " - Ardour$";
        Process x ({ "xdotool", "search", "--sync", "--name", mainWindow, "windowactivate", "--sync", "key", "--clearmodifiers", keys },
                   home.log());
        return exitedCleanly (x.waitFor (20000));
    }

    // The user clicks the close button at the right end of the plug-in window's title bar.
    bool closePluginWindow (const ArdourHome& home)
    {
        Process x ({ "sh", "-c", "set -e; w=$(xdotool search --onlyvisible --name '^Audio 1: Velmarine Connect' | head -n 1);"
                                 " eval $(xdotool getwindowgeometry --shell $w); xdotool mousemove --window $w $((WIDTH - 9)) -9 click 1" },
                   home.log());
        return exitedCleanly (x.waitFor (20000));
    }

    bool pluginWindowShown (const ArdourHome& home)
    {
        Process x ({ "xdotool", "search", "--onlyvisible", "--name", "^Audio 1: Velmarine Connect" }, home.root.getChildFile ("search.log"));
        return exitedCleanly (x.waitFor (10000));
    }

    // In the editor window, which the window manager puts at the screen's top left: the user
    // selects the track by its name and shows the editor's mixer strip (Shift+E), whose
    // processor box lists the plug-in near its top.
    bool showEditorMixerStrip (const ArdourHome& home)
    {
        const auto mainWindow = "^\\*?" + std::string (sessionName) + " - Ardour$";
        Process x ({ "xdotool", "search", "--sync", "--name", mainWindow, "windowactivate", "--sync",
                     "mousemove", "--sync", "47", "363", "click", "1", "key", "--clearmodifiers", "shift+e" },
                   home.log());
        return exitedCleanly (x.waitFor (20000));
    }

    // The user double-clicks the plug-in in the strip's processor box, which opens its window.
    bool openPluginWindow (const ArdourHome& home)
    {
        const auto mainWindow = "^\\*?" + std::string (sessionName) + " - Ardour$";
        Process x ({ "xdotool", "search", "--sync", "--name", mainWindow, "windowactivate", "--sync",
                     "mousemove", "--sync", "63", "209", "click", "--repeat", "2", "--delay", "80", "1" },
                   home.log());
        return exitedCleanly (x.waitFor (20000));
    }

    // What Ardour holds: its descriptors, its threads and the web view helpers of the plug-in.
    Holdings holdingsOf (pid_t pid, const juce::File& bundle)
    {
        const auto proc = "/proc/" + std::to_string (pid);
        return { numericEntries (proc + "/fd").size(), numericEntries (proc + "/task").size(), helpersOf (bundle).size() };
    }

    // What Ardour holds once nothing has changed for a second (at most ten seconds).
    Holdings steadyHoldingsOf (pid_t pid, const juce::File& bundle)
    {
        auto last = holdingsOf (pid, bundle);
        auto steadySince = juce::Time::getMillisecondCounter();

        pumpUntil ([&]
        {
            const auto now = holdingsOf (pid, bundle);

            if (! (now == last))
            {
                last = now;
                steadySince = juce::Time::getMillisecondCounter();
            }

            return juce::Time::getMillisecondCounter() - steadySince >= 1000;
        }, 10000);

        return last;
    }

    // Ardour marks a session with changes that are not saved with a "*" before its name.
    bool titleSaysModified (const ArdourHome& home)
    {
        Process x ({ "xdotool", "search", "--name", "^\\*" + std::string (sessionName) + " - Ardour$" }, home.root.getChildFile ("title.log"));
        return exitedCleanly (x.waitFor (10000));
    }
}

TEST (ArdourLv2Session, TransportBroadcastAndSavedAddressWorkInArdour)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home (Edition::lv2);
    const auto windowName = home.makeSession();
    ASSERT_TRUE (windowName.isNotEmpty()) << home.root.getChildFile ("make-session.log").loadFileAsString();
    ASSERT_TRUE (home.saveWindowOpen (windowName));

    auto ardour = std::make_unique<Process> (std::vector<std::string> { ardourGui, home.sessionFolder().getFullPathName().toStdString() },
                                             home.log(), home.environment());
    ASSERT_TRUE (ardour->started());

    // Ardour loads the session and opens the plug-in window, whose page loads.
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("answers").empty() || ! ardour->isRunning(); }, 120000))
        << "the page never loaded\n" << home.log().loadFileAsString();
    ASSERT_TRUE (ardour->isRunning()) << describe (ardour->waitFor (0)) << "\n" << home.log().loadFileAsString();
    EXPECT_EQ (service.reports ("answers").front(), R"({"start":"OK"})");

    const auto loaded = juce::URL (juce::JSON::parse (juce::String (service.reports ("loaded").front()))["href"].toString());
    const auto names = loaded.getParameterNames();
    ASSERT_TRUE (names.contains ("daw")) << loaded.toString (true);
    std::printf ("[ FIGURES  ] Ardour (LV2) is called \"%s\" on the page\n",
                 loaded.getParameterValues()[names.indexOf ("daw")].toRawUTF8());

    // The user rolls the transport with the space bar, and stops it again.
    ASSERT_NO_FATAL_FAILURE (checkTransportRoll (service, "Ardour (LV2)", [&] { return pressKeys (home, "space"); },
                                                 [&] { return pressKeys (home, "space"); }, home.log()));

    // Save what the transport changed, so that only the page address is left to change.
    ASSERT_TRUE (pressKeys (home, "ctrl+s"));
    pumpUntil ([&] { return ! titleSaysModified (home); }, 20000);

    // The page sets a project page address: Ardour is told that the plug-in's state changed.
    const auto saved = juce::String (service.pageOrigin()) + "/plugin/saved-in-ardour";
    service.command ("{\"url\":\"" + saved.toStdString() + "\"}");
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("set").empty(); }, 20000));
    EXPECT_EQ (service.reports ("set").front(), R"({"answer":"OK"})");
    const auto modified = pumpUntil ([&] { return titleSaysModified (home); }, 10000);
    std::printf ("[ FIGURES  ] Ardour (LV2) %s the session modified after the page address changed\n",
                 modified ? "marked" : "did not mark");
    EXPECT_TRUE (modified);

    // The user saves and quits; Ardour ends normally and the web view's helper goes with it.
    ASSERT_TRUE (pressKeys (home, "ctrl+s"));
    pumpUntil ([&] { return ! titleSaysModified (home); }, 20000);
    ASSERT_TRUE (pressKeys (home, "ctrl+q"));
    const auto status = ardour->waitFor (60000);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000))
        << helpersOf (home.bundle()).size() << " web view helpers left behind";

    // Ardour opens the session again: the window opens on the saved address.
    const auto loadsBefore = service.reports ("loaded").size();
    ardour = std::make_unique<Process> (std::vector<std::string> { ardourGui, home.sessionFolder().getFullPathName().toStdString() },
                                        home.log(), home.environment());
    ASSERT_TRUE (pumpUntil ([&] { return service.reports ("loaded").size() > loadsBefore || ! ardour->isRunning(); }, 120000))
        << home.log().loadFileAsString();
    const auto reopened = juce::JSON::parse (juce::String (service.reports ("loaded").back()))["href"].toString();
    EXPECT_TRUE (reopened.startsWith (saved)) << reopened;

    ASSERT_TRUE (pressKeys (home, "ctrl+q"));
    const auto reopenedStatus = ardour->waitFor (60000);
    EXPECT_TRUE (exitedCleanly (reopenedStatus)) << describe (reopenedStatus) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000));

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}

TEST (ArdourLv2Session, TwentyWindowClosesAndOpensLeaveNothingBehind)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home (Edition::lv2);
    const auto windowName = home.makeSession();
    ASSERT_TRUE (windowName.isNotEmpty()) << home.root.getChildFile ("make-session.log").loadFileAsString();
    ASSERT_TRUE (home.saveWindowOpen (windowName));

    Process ardour ({ ardourGui, home.sessionFolder().getFullPathName().toStdString() }, home.log(), home.environment());
    ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("answers").empty() || ! ardour.isRunning(); }, 120000))
        << "the page never loaded\n" << home.log().loadFileAsString();

    // One close and open first: the window's libraries and singletons stay loaded after it.
    // Ardour hides a plug-in window that the user closes and shows it again: the plug-in's
    // editor and its page live on in between.
    bool stripShown = false;

    // A double click that comes while Ardour still lays out the strip it was just asked for
    // opens nothing: the user clicks again until the window shows.
    const auto reopen = [&]
    {
        for (int attempt = 0; attempt < 10 && ardour.isRunning(); ++attempt)
            if (openPluginWindow (home) && pumpUntil ([&] { return pluginWindowShown (home); }, 2000))
                return true;

        return false;
    };

    const auto cycle = [&]
    {
        return closePluginWindow (home)
            && pumpUntil ([&] { return ! pluginWindowShown (home) || ! ardour.isRunning(); }, 20000)
            && (stripShown || (stripShown = showEditorMixerStrip (home)))
            && reopen()
            && ardour.isRunning();
    };

    ASSERT_TRUE (cycle()) << home.log().loadFileAsString();
    const auto before = steadyHoldingsOf (ardour.id(), home.bundle());
    const auto loadsBefore = service.reports ("loaded").size();

    constexpr int cycles = 20;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    for (int i = 0; i < cycles; ++i)
        ASSERT_TRUE (cycle()) << "cycle " << i << "\n" << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    pumpUntil ([&] { return holdingsOf (ardour.id(), home.bundle()).noMoreThan (before); }, 10000);
    const auto after = holdingsOf (ardour.id(), home.bundle());
    std::printf ("[ FIGURES  ] Ardour (LV2): %d plug-in windows closed and opened again in %.1f s\n"
                 "[ FIGURES  ] Ardour after 1 warm-up cycle: %s\n[ FIGURES  ] after %d more: %s\n",
                 cycles, seconds, before.toString().c_str(), cycles, after.toString().c_str());
    expectNoGrowth (before, after);
    std::printf ("[ FIGURES  ] the page loaded %zu times in those %d cycles\n", service.reports ("loaded").size() - loadsBefore, cycles);

    // The window shown again still has its page at work.
    const auto reports = service.reports ("timecode").size();
    EXPECT_TRUE (pumpUntil ([&] { return service.reports ("timecode").size() >= reports + 4; }, 10000));

    // The user saves (the windows' comings and goings count as changes) and quits.
    ASSERT_TRUE (pressKeys (home, "ctrl+s"));
    pumpUntil ([&] { return ! titleSaysModified (home); }, 20000);
    ASSERT_TRUE (pressKeys (home, "ctrl+q"));
    const auto status = ardour.waitFor (60000);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();
    EXPECT_TRUE (pumpUntil ([&] { return helpersOf (home.bundle()).empty(); }, 10000));

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
