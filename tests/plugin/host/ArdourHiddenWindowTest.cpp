// Ardour closes a plug-in window by hiding it, the plug-in's editor kept. The user closes the
// plug-in window with Alt+F4 (the window manager's close): the page gets no timecode events
// and knows it is hidden (document.visibilityState "hidden", a visibilitychange event). The
// user opens it again from the mixer strip with a double-click on the plug-in: the same page,
// not reloaded, gets its 30 events a second again. Run by webview/run-e2e.sh (display with a
// window manager, trusted test certificate).
#include "ArdourSupport.h"
#include "ProcessTree.h"

#include <X11/Xutil.h>

#include <sys/prctl.h>

using namespace velmarine::host;
using namespace velmarine::ardour;

namespace
{
    // Counts the events since it loaded; reports the count and its visibility once a second with
    // its own clock, and at each change of its visibility.
    const char* const page = R"html(<!doctype html>
<html><body>ardour page
<script>
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  let events = 0;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", () => { ++events; });
  const counts = () => ({ events: events, ms: performance.now(), state: document.visibilityState });
  document.addEventListener("visibilitychange", () => report("visibility", counts()));
  report("loaded", { href: location.href, state: document.visibilityState });
  setInterval(() => report("timecode", counts()), 1000);
</script></body></html>)html";

    struct PageCounts
    {
        std::string state;
        double events = 0, ms = 0;
    };

    std::vector<PageCounts> pageCounts (LoopbackService& service, const std::string& name)
    {
        std::vector<PageCounts> found;

        for (const auto& r : service.reports (name))
        {
            const auto v = juce::JSON::parse (juce::String (r));
            found.push_back ({ v["state"].toString().toStdString(), (double) v["events"], (double) v["ms"] });
        }

        return found;
    }

    // Runs xdotool with the arguments; true when it succeeded.
    bool xdotool (const std::vector<std::string>& args, const juce::File& log)
    {
        std::vector<std::string> command { "xdotool" };
        command.insert (command.end(), args.begin(), args.end());
        Process p (command, log);
        return exitedCleanly (p.waitFor (20000));
    }

    // The first window whose name matches, as xdotool finds it; 0 when none.
    unsigned long windowNamed (const std::string& pattern, const juce::File& scratch)
    {
        scratch.deleteFile();
        xdotool ({ "search", "--name", pattern }, scratch);
        return (unsigned long) scratch.loadFileAsString().trim().getLargeIntValue();
    }

    // What a person sees: the colour at a point of a window, read from the screen on a
    // connection of its own (the root window's image, which outlives every window).
    class ScreenReader
    {
    public:
        ScreenReader() : display (XOpenDisplay (nullptr)) {}
        ~ScreenReader() { if (display != nullptr) XCloseDisplay (display); }

        bool isReady() const { return display != nullptr; }

        juce::Point<int> onScreen (unsigned long window, int x, int y)
        {
            int sx = 0, sy = 0;
            ::Window child = 0;
            XTranslateCoordinates (display, (::Window) window, DefaultRootWindow (display), x, y, &sx, &sy, &child);
            return { sx, sy };
        }

        juce::Colour colourAt (juce::Point<int> p)
        {
            auto* image = XGetImage (display, DefaultRootWindow (display), p.x, p.y, 1, 1, AllPlanes, ZPixmap);

            if (image == nullptr)
                return {};

            const auto pixel = XGetPixel (image, 0, 0);
            XDestroyImage (image);
            return juce::Colour ((juce::uint8) (pixel >> 16), (juce::uint8) (pixel >> 8), (juce::uint8) pixel);
        }

    private:
        Display* display;
    };

    // Ardour draws a plug-in in a strip's processor box in dark red; its other windows and the
    // fader's entry are grey or blue.
    bool looksLikeAPluginEntry (juce::Colour c)
    {
        return c.getRed() > c.getGreen() + 40 && c.getRed() > c.getBlue() + 40;
    }
}

TEST (ArdourHiddenWindow, AClosedPluginWindowGetsNoEventsAndItsPageIsHiddenUntilReopenedFromTheMixerStrip)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home;
    ASSERT_TRUE (prepareSessionWithWindowOpen (home));

    const auto ardourProcess = startArdour (home, [&] { return ! service.reports ("loaded").empty(); });
    ASSERT_NE (ardourProcess, nullptr);
    auto& ardour = *ardourProcess;

    // The page counts events, visible.
    ASSERT_TRUE (pumpUntil ([&] { const auto c = pageCounts (service, "timecode"); return ! c.empty() && c.back().events > 30; }, 30000));
    EXPECT_EQ (pageCounts (service, "timecode").back().state, "visible");

    const auto alive = [&] { return ardour.isRunning(); };

    // What the web view's helper process tree costs: a figure, printed.
    const auto helpers = helpersOf (home.bundle());
    ASSERT_EQ (helpers.size(), 1u);
    const auto treeLoad = [&, helper = helpers[0]] (const char* what, const std::function<void()>& during)
    {
        const auto before = usageOfTree (helper);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        during();
        const auto after = usageOfTree (helper);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        std::printf ("[ FIGURES  ] web view helper tree in Ardour, %s: %.1f %% of a core over %.1f s, RSS %ld MB\n",
                     what, 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds, seconds, after.rssKb / 1024);
    };
    treeLoad ("window shown", [&] { pumpUntil ([&] { return ! alive(); }, 3000); });

    const auto xlog = home.root.getChildFile ("xdotool.log");
    const auto failure = [&] { return describe (ardour.waitFor (0)) + "\n" + home.log().loadFileAsString().toStdString(); };

    // The user closes the plug-in window with Alt+F4, which the window manager takes (so the
    // keys go through XTest, not to a window): Ardour hides the window, the editor kept.
    const auto pluginWindow = "^Audio 1: Velmarine Connect";
    ASSERT_TRUE (xdotool ({ "search", "--name", pluginWindow, "windowactivate", "--sync" }, xlog)) << xlog.loadFileAsString();
    ASSERT_TRUE (xdotool ({ "key", "--clearmodifiers", "alt+F4" }, xlog)) << xlog.loadFileAsString();

    ASSERT_TRUE (pumpUntil ([&] { return ! pageCounts (service, "visibility").empty() || ! alive(); }, 20000))
        << "the page never heard that its window was closed";
    ASSERT_TRUE (alive()) << failure();
    const auto hidden = pageCounts (service, "visibility").front();
    EXPECT_EQ (hidden.state, "hidden");

    // Six seconds closed by the page's own clock, which goes on (WebKit slows a hidden page's
    // timers): its events do not. The helper's load is taken over the last four.
    const auto pageClockReaches = [&] (double ms)
    {
        return pumpUntil ([&] { return ! alive() || pageCounts (service, "timecode").back().ms >= ms; }, 60000);
    };
    ASSERT_TRUE (pageClockReaches (hidden.ms + 2000)) << "the hidden page stopped reporting";
    bool reported = false;
    treeLoad ("window closed", [&] { reported = pageClockReaches (hidden.ms + 6000); });
    ASSERT_TRUE (reported) << "the hidden page stopped reporting";
    ASSERT_TRUE (alive()) << failure();

    const auto whileClosed = pageCounts (service, "timecode").back();
    EXPECT_EQ (whileClosed.state, "hidden");
    EXPECT_EQ (whileClosed.events, hidden.events) << "timecode events reached the closed window's page";

    // The user opens it again from the mixer strip: the mixer (Alt+M), then a double-click on
    // the plug-in in the track's processor box.
    const auto mainWindow = "^" + std::string (sessionName) + " - Ardour$";
    ASSERT_TRUE (xdotool ({ "search", "--name", mainWindow, "windowactivate", "--sync" }, xlog)) << xlog.loadFileAsString();
    ASSERT_TRUE (xdotool ({ "key", "--clearmodifiers", "alt+m" }, xlog)) << xlog.loadFileAsString();

    // The plug-in's entry, the first of the processor box of the first strip (where Ardour 7.3
    // puts it in its mixer on a fresh configuration), once it is drawn.
    ScreenReader screen;
    ASSERT_TRUE (screen.isReady());
    const auto entry = screen.onScreen (windowNamed (mainWindow, home.root.getChildFile ("xdotool.out")), 300, 206);
    ASSERT_TRUE (pumpUntil ([&] { return looksLikeAPluginEntry (screen.colourAt (entry)) || ! alive(); }, 20000))
        << "no plug-in entry at " << entry.toString() << " in the mixer: " << screen.colourAt (entry).toDisplayString (false);
    ASSERT_TRUE (xdotool ({ "mousemove", std::to_string (entry.x), std::to_string (entry.y),
                            "click", "--repeat", "2", "--delay", "80", "1" }, xlog))
        << xlog.loadFileAsString();

    ASSERT_TRUE (pumpUntil ([&] { return pageCounts (service, "visibility").size() >= 2 || ! alive(); }, 20000))
        << "the page never heard that its window was opened again";
    ASSERT_TRUE (alive()) << failure();
    // (The first event after the reopening may reach the page a moment before WebKit tells it
    // that it is visible: what came while the window was closed is the count above.)
    const auto shown = pageCounts (service, "visibility")[1];
    EXPECT_EQ (shown.state, "visible");

    // The same page, its count going on from where it was, 30 events a second again.
    EXPECT_EQ (service.reports ("loaded").size(), 1u) << "the page was loaded again";
    const auto reopenedReports = pageCounts (service, "timecode").size();
    ASSERT_TRUE (pumpUntil ([&] { return pageCounts (service, "timecode").size() >= reopenedReports + 10 || ! alive(); }, 30000));
    ASSERT_TRUE (alive()) << failure();

    const auto counts = pageCounts (service, "timecode");
    const auto& first = counts[reopenedReports + 1];
    const auto& last = counts.back();
    EXPECT_GE (first.events, hidden.events);
    const auto perSecond = (last.events - first.events) * 1000.0 / (last.ms - first.ms);
    std::printf ("[ FIGURES  ] reopened in Ardour: %.1f timecode events/s over %.1f s\n", perSecond, (last.ms - first.ms) / 1000.0);
    EXPECT_GE (perSecond, 29.0);
    EXPECT_LE (perSecond, 31.0);

    // The user quits Ardour (Ctrl+Q in its main window).
    const auto status = quitArdour (ardour, mainWindow, xlog);
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
