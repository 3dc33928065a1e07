// The plug-in in Ardour, the Linux DAW most users have: Debian's Ardour 7 GUI, plain, with
// the Dummy audio backend and its own X error handler, which ends Ardour at any X error that
// reaches it, the plug-in's included. A session made with Ardour's own Lua session tool holds
// one audio track with the plug-in, its window saved open, so that Ardour opens the window
// while it loads the session. The page on 127.0.0.1 reports back. Run by webview/run-e2e.sh
// (display with a window manager, trusted test certificate).
#include "ArdourSupport.h"

#include <sys/prctl.h>

using namespace velmarine::host;
using namespace velmarine::ardour;

namespace
{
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
}

TEST (ArdourSession, PluginWindowSavedOpenWorksInArdourUntilItQuits)
{
    // Helpers that Ardour leaves behind would be handed to this process, where the test sees them.
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home;
    ASSERT_TRUE (prepareSessionWithWindowOpen (home));

    const auto ardourProcess = startArdour (home, [&] { return ! service.reports ("loaded").empty(); });
    ASSERT_NE (ardourProcess, nullptr);
    auto& ardour = *ardourProcess;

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
    ASSERT_TRUE (prepareSessionWithWindowOpen (home));
    ASSERT_TRUE (sessionHolds (home.sessionFile(), "/plugintest"));

    const auto loadedAt = [&] (const std::string& path)
    {
        for (const auto& r : service.reports ("loaded"))
            if (juce::JSON::parse (juce::String (r))["href"].toString().contains (path))
                return true;
        return false;
    };

    const auto ardourProcess = startArdour (home, [&] { return loadedAt ("/plugintest"); });
    ASSERT_NE (ardourProcess, nullptr);
    auto& ardour = *ardourProcess;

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
