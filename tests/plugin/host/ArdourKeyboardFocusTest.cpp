// The keyboard in the plug-in's window in Ardour, as a user meets it: real pointer clicks into a
// text field of the page, each followed by typing, must give every key to the page and none to
// Ardour (whose plug-in windows hand unused keys to its main window: Space rolls the
// transport); a click on Ardour's own widgets gives the keyboard back to Ardour. Ardour's
// transport is read through the plug-in itself: the page reports the position that the
// plug-in's timecode events carry, which moves only while Ardour rolls. Run by
// webview/run-e2e.sh (display with a window manager, trusted test certificate).
#include "ArdourSupport.h"

#include <sys/prctl.h>

#include <regex>

using namespace velmarine::host;
using namespace velmarine::ardour;

namespace
{
    // A text field over the whole page; every key, the field's and the page's focus changes and,
    // ten times a second, the latest timecode go to the service, numbered in the order the page
    // saw them.
    const char* const page = R"html(<!doctype html>
<html><head><style>
  html, body { margin: 0; height: 100%; }
  #field { position: fixed; left: 0; top: 0; width: 100%; height: 100%; box-sizing: border-box; }
</style></head><body><textarea id="field"></textarea>
<script>
  let sequence = 0, position = null, events = 0;
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(Object.assign ({ sequence: ++sequence }, data)) });
  const field = document.getElementById("field");
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => { position = t; ++events; });
  document.addEventListener("keydown", (e) => report("keydown", { key: e.key, target: e.target.id, position: position }), true);
  field.addEventListener("focus", () => report("focus", {}));
  field.addEventListener("blur", () => report("blur", {}));
  window.addEventListener("blur", () => report("windowblur", {}));
  setInterval(() => report("timecode", { position: position, events: events }), 100);
  report("loaded", { href: location.href, width: innerWidth, height: innerHeight });
</script></body></html>)html";

    // What a program printed, or nothing if it did not end normally.
    std::optional<std::string> outputOf (const std::vector<std::string>& args, const ArdourHome& home)
    {
        const auto output = home.root.getChildFile ("command.out");
        output.deleteFile();
        Process p (args, output);

        if (! exitedCleanly (p.waitFor (20000)))
            return std::nullopt;

        return output.loadFileAsString().toStdString();
    }

    struct Geometry
    {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // A window's place on the screen and its size, as xwininfo reports them.
    std::optional<Geometry> geometryOf (const std::string& window, const ArdourHome& home)
    {
        const auto text = outputOf ({ "xwininfo", "-id", window }, home);

        if (! text.has_value())
            return std::nullopt;

        const auto value = [&] (const std::string& name)
        {
            std::smatch found;
            return std::regex_search (*text, found, std::regex (name + ": *(-?[0-9]+)")) ? std::stoi (found[1].str()) : -1;
        };

        return Geometry { value ("Absolute upper-left X"), value ("Absolute upper-left Y"), value ("Width"), value ("Height") };
    }

    // The id of the first window on screen whose title matches, once there is one.
    std::optional<std::string> findWindow (const std::string& titlePattern, const ArdourHome& home)
    {
        std::optional<std::string> id;

        pumpUntil ([&]
        {
            const auto text = outputOf ({ "xdotool", "search", "--onlyvisible", "--name", titlePattern }, home);

            if (text.has_value() && ! text->empty())
                id = text->substr (0, text->find ('\n'));

            return id.has_value();
        }, 30000);

        return id;
    }

    bool xdotool (const std::vector<std::string>& args, const ArdourHome& home)
    {
        std::vector<std::string> all { "xdotool" };
        all.insert (all.end(), args.begin(), args.end());
        return outputOf (all, home).has_value();
    }

    // A real click of the first button at a point of the screen, after the pointer has moved
    // there (so it must not be there already).
    bool clickAt (int x, int y, const ArdourHome& home)
    {
        return xdotool ({ "mousemove", "--sync", std::to_string (x), std::to_string (y), "click", "1" }, home);
    }

    std::vector<juce::var> reportsOf (LoopbackService& service, const std::string& name)
    {
        std::vector<juce::var> all;

        for (const auto& r : service.reports (name))
            all.push_back (juce::JSON::parse (juce::String (r)));

        return all;
    }

    // The page's number of its latest report of a kind (0 if none).
    int latestSequence (LoopbackService& service, const std::string& name)
    {
        int latest = 0;

        for (const auto& r : reportsOf (service, name))
            latest = std::max (latest, (int) r["sequence"]);

        return latest;
    }

    // The keys the page has seen, in the order it saw them.
    std::vector<std::string> keysSeen (LoopbackService& service)
    {
        auto reports = reportsOf (service, "keydown");
        std::sort (reports.begin(), reports.end(), [] (const juce::var& a, const juce::var& b) { return (int) a["sequence"] < (int) b["sequence"]; });

        std::vector<std::string> keys;

        for (const auto& r : reports)
            keys.push_back (r["key"].toString().toStdString());

        return keys;
    }

    // The latest transport position the page has had from the plug-in, and how many timecode
    // events it had had by then.
    struct Timecode
    {
        double position = -1;
        int events = 0;
    };

    Timecode latestTimecode (LoopbackService& service)
    {
        Timecode latest;
        int latestSequence = -1;

        for (const auto& r : reportsOf (service, "timecode"))
        {
            if ((int) r["sequence"] > latestSequence && ! r["position"].isVoid())
            {
                latestSequence = (int) r["sequence"];
                latest = { (double) r["position"], (int) r["events"] };
            }
        }

        return latest;
    }

    std::string joined (const std::vector<std::string>& keys)
    {
        std::string s;

        for (const auto& k : keys)
            s += "[" + k + "]";

        return s;
    }
}

TEST (ArdourKeyboardFocus, EveryClickIntoThePageGivesItTheKeysAndAClickOnArdourGivesThemBack)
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

    // The plug-in's window: Ardour's toolbar on top, the plug-in's view below, where the web
    // view's window shows the page.
    const auto window = findWindow ("^Audio 1: Velmarine Connect", home);
    const auto webView = findWindow ("^Velmarine Connect$", home);
    ASSERT_TRUE (window.has_value() && webView.has_value());
    ASSERT_TRUE (pumpUntil ([&] { return latestTimecode (service).events > 0; }, 30000)) << "no timecode reached the page";
    const auto stopped = latestTimecode (service).position;
    const auto windowGeometry = geometryOf (*window, home);
    const auto webViewGeometry = geometryOf (*webView, home);
    ASSERT_TRUE (windowGeometry.has_value() && webViewGeometry.has_value());
    ASSERT_GT (webViewGeometry->y - windowGeometry->y, 20) << "no room for Ardour's toolbar above the page";

    const int pageX = webViewGeometry->x + webViewGeometry->width / 2;
    const int pageY = webViewGeometry->y + webViewGeometry->height / 2;
    // Between the first of Ardour's buttons on the left and the others on the right.
    const int toolbarX = windowGeometry->x + windowGeometry->width / 3;
    const int toolbarY = windowGeometry->y + 16;
    std::printf ("plug-in window at %d,%d %dx%d, web view at %d,%d %dx%d\n",
                 windowGeometry->x, windowGeometry->y, windowGeometry->width, windowGeometry->height,
                 webViewGeometry->x, webViewGeometry->y, webViewGeometry->width, webViewGeometry->height);

    // The user clicks Ardour's toolbar in the plug-in window first, then types into the page
    // after each click into it. Each round's keys are its own, so that the page's keys tell the
    // rounds apart.
    ASSERT_TRUE (clickAt (toolbarX, toolbarY, home));
    const int rounds = 6;
    std::vector<std::string> expected;

    for (int round = 0; round < rounds; ++round)
    {
        // Each click at a point of its own: the pointer moves between clicks, as a user's does.
        ASSERT_TRUE (clickAt (pageX, pageY + 20 * round, home));
        const auto letter = std::string (1, (char) ('k' + round));
        ASSERT_TRUE (xdotool ({ "key", "--delay", "20", letter, "space", std::to_string (round) }, home));
        expected.insert (expected.end(), { letter, " ", std::to_string (round) });

        EXPECT_TRUE (pumpUntil ([&] { return keysSeen (service).size() >= expected.size(); }, 5000))
            << "after click " << round + 1 << " into the page, the page saw " << joined (keysSeen (service))
            << ", not " << joined (expected);
        ASSERT_TRUE (ardour.isRunning()) << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

        if (keysSeen (service) != expected)
            break;
    }

    EXPECT_EQ (joined (keysSeen (service)), joined (expected));

    // Ardour's transport did not move: the page has had a good many timecode events since the
    // last key, all at the position where the transport stood before.
    const auto afterTyping = latestTimecode (service);
    ASSERT_TRUE (pumpUntil ([&] { return latestTimecode (service).events >= afterTyping.events + 15; }, 10000));
    EXPECT_EQ (latestTimecode (service).position, stopped) << "Ardour's transport moved while the user typed into the page";

    // A click on Ardour's toolbar in the plug-in window gives the keyboard back to Ardour: the
    // page is told that it no longer has it, and Space rolls Ardour's transport.
    ASSERT_TRUE (clickAt (toolbarX, toolbarY, home));
    EXPECT_TRUE (pumpUntil ([&] { return latestSequence (service, "windowblur") > latestSequence (service, "keydown"); }, 5000))
        << "the page was not told that the keyboard had left it";
    const auto keysBefore = keysSeen (service).size();
    ASSERT_TRUE (xdotool ({ "key", "space" }, home));
    EXPECT_TRUE (pumpUntil ([&] { return latestTimecode (service).position > stopped; }, 10000))
        << "Space after a click on Ardour's toolbar did not roll Ardour's transport";
    EXPECT_EQ (keysSeen (service).size(), keysBefore) << "the page saw the Space meant for Ardour";

    const auto status = quitArdour (ardour, "^" + std::string (sessionName) + " - Ardour$", home.log());
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();

    // Reap whatever came to this process.
    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
