// The keyboard in the plug-in's window of a host that takes the keyboard as GTK's windows do
// (RunLoopHost.h: on the window manager's WM_TAKE_FOCUS it puts the focus on a focus window of
// its own), under a window manager that focuses windows on click: each real click into a text
// field of the page, followed by typing, must give every key to the page and none to the host,
// and a click on the host's window frame gives the keyboard back to the host. A click into the
// page is itself what moves the focus to the host's window here. Run by
// webview/run-e2e.sh (display with a window manager, trusted test certificate).
#include "PageCommandService.h"
#include "PrivateHome.h"
#include "RunLoopHost.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Xlib's macros (None among them) after GoogleTest.
#include "../../support/XErrorLog.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace velmarine::standin;

namespace
{
    // A text field over the whole page; every key, and the page's losing the keyboard, go to the
    // service, numbered in the order the page saw them.
    const char* const page = R"html(<!doctype html>
<html><head><style>
  html, body { margin: 0; height: 100%; }
  #field { position: fixed; left: 0; top: 0; width: 100%; height: 100%; box-sizing: border-box; }
</style></head><body><textarea id="field"></textarea>
<script>
  let sequence = 0;
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(Object.assign ({ sequence: ++sequence }, data)) });
  document.addEventListener("keydown", (e) => report("keydown", { key: e.key }), true);
  window.addEventListener("blur", () => report("windowblur", {}));
  report("loaded", {});
</script></body></html>)html";

    // What a command printed, if it ended normally.
    std::optional<std::string> outputOf (const std::string& command)
    {
        auto* pipe = popen (command.c_str(), "r");

        if (pipe == nullptr)
            return std::nullopt;

        std::string text;
        char buffer[256];

        while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
            text += buffer;

        return pclose (pipe) == 0 ? std::optional<std::string> (text) : std::nullopt;
    }

    struct Geometry
    {
        unsigned long id = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };

    // The window that has the keyboard.
    unsigned long focusWindow (RunLoopHost& host)
    {
        Window focused = 0;
        int revertTo = 0;
        XGetInputFocus (host.hostDisplay(), &focused, &revertTo);
        return focused;
    }

    // The web view's window (its helper's plug) on the screen, once it is there.
    std::optional<Geometry> webViewGeometry (RunLoopHost& host)
    {
        std::optional<Geometry> found;

        host.runUntil ([&]
        {
            const auto ids = outputOf ("xdotool search --onlyvisible --name '^Velmarine Connect$'");

            if (! ids.has_value() || ids->empty())
                return false;

            const auto id = ids->substr (0, ids->find ('\n'));
            const auto info = outputOf ("xwininfo -id " + id);

            if (! info.has_value())
                return false;

            const auto value = [&] (const std::string& name)
            {
                std::smatch m;
                return std::regex_search (*info, m, std::regex (name + ": *(-?[0-9]+)")) ? std::stoi (m[1].str()) : -1;
            };

            found = Geometry { std::stoul (id), value ("Absolute upper-left X"), value ("Absolute upper-left Y"), value ("Width"), value ("Height") };
            return found->width > 100 && found->height > 100;
        }, std::chrono::seconds (30));

        return found;
    }

    // The page's number of its latest report of a kind (0 if none).
    int latestSequence (PageCommandService& service, const std::string& name)
    {
        int latest = 0;

        for (const auto& text : service.reports (name))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);

            if (report.is_object())
                latest = std::max (latest, report.value ("sequence", 0));
        }

        return latest;
    }

    // The keys the page has seen, in the order it saw them.
    std::string keysSeen (PageCommandService& service)
    {
        std::vector<std::pair<int, std::string>> keys;

        for (const auto& text : service.reports ("keydown"))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);

            if (report.is_object())
                keys.emplace_back (report.value ("sequence", 0), report.value ("key", ""));
        }

        std::sort (keys.begin(), keys.end());
        std::string joined;

        for (const auto& k : keys)
            joined += "[" + k.second + "]";

        return joined;
    }
}

TEST (HostWindowKeyboard, EveryClickIntoThePageGivesItTheKeys)
{
    PageCommandService service (page);
    ASSERT_TRUE (service.isRunning());

    RunLoopHost host (VELMARINE_LOOPBACK_BUNDLE, "Stand-in DAW");
    ASSERT_TRUE (host.isLoaded()) << host.loadError();
    ASSERT_TRUE (host.openView());
    ASSERT_TRUE (host.runUntil ([&] { return ! service.reports ("loaded").empty(); }, std::chrono::seconds (60)))
        << "the page never loaded";

    const auto webView = webViewGeometry (host);
    ASSERT_TRUE (webView.has_value()) << "the web view's window never showed";

    std::string expected;

    for (int round = 0; round < 6; ++round)
    {
        // Each click at a point of its own: the pointer moves between clicks, as a user's does.
        const auto x = webView->x + webView->width / 2;
        const auto y = webView->y + webView->height / 4 + 20 * round;
        const auto handovers = host.focusHandovers();
        ASSERT_TRUE (outputOf ("xdotool mousemove --sync " + std::to_string (x) + " " + std::to_string (y) + " click 1").has_value());

        // The user types once the click has had its effect: the window manager has handed the
        // host the keyboard, and the host has passed it on as far as it will go.
        EXPECT_TRUE (host.runUntil ([&] { return host.focusHandovers() > handovers && focusWindow (host) == webView->id; },
                                    std::chrono::seconds (5)))
            << "after click " << round + 1 << " into the page, the keyboard is at window " << focusWindow (host)
            << ", not at the web view's " << webView->id << " (" << host.focusHandovers() - handovers << " handovers to the host)";
        const auto letter = std::string (1, (char) ('k' + round));
        ASSERT_TRUE (outputOf ("xdotool key --delay 20 " + letter + " space " + std::to_string (round)).has_value());
        expected += "[" + letter + "][ ][" + std::to_string (round) + "]";

        EXPECT_TRUE (host.runUntil ([&] { return keysSeen (service).size() >= expected.size(); }, std::chrono::seconds (5)))
            << "after click " << round + 1 << " into the page, the page saw " << keysSeen (service) << ", not " << expected
            << "; the host got " << host.keysReceived() << " keys";

        if (keysSeen (service) != expected)
            break;
    }

    EXPECT_EQ (keysSeen (service), expected);
    EXPECT_EQ (host.keysReceived(), 0) << "keys typed into the page reached the host";

    // A click on the host's window frame (its title bar, the window manager's) gives the host
    // the keyboard back: the page is told that it no longer has it, and a key reaches the host.
    const auto hostWindow = outputOf ("xwininfo -id " + std::to_string (host.hostWindow()));
    std::smatch corner;
    ASSERT_TRUE (hostWindow.has_value() && std::regex_search (*hostWindow, corner, std::regex ("Absolute upper-left X: *(-?[0-9]+)[\\s\\S]*Absolute upper-left Y: *(-?[0-9]+)")));
    const auto handovers = host.focusHandovers();
    ASSERT_TRUE (outputOf ("xdotool mousemove --sync " + std::to_string (std::stoi (corner[1].str()) + 60) + " "
                           + std::to_string (std::stoi (corner[2].str()) - 8) + " click 1").has_value());
    EXPECT_TRUE (host.runUntil ([&] { return host.focusHandovers() > handovers
                                          && latestSequence (service, "windowblur") > latestSequence (service, "keydown"); },
                                std::chrono::seconds (5)))
        << "the page was not told that the keyboard had left it (" << host.focusHandovers() - handovers << " handovers to the host)";

    const auto keysBefore = host.keysReceived();
    const auto pageKeysBefore = keysSeen (service);
    ASSERT_TRUE (outputOf ("xdotool key space").has_value());
    EXPECT_TRUE (host.runUntil ([&] { return host.keysReceived() > keysBefore; }, std::chrono::seconds (5)))
        << "Space after a click on the host's window did not reach the host";
    EXPECT_EQ (keysSeen (service), pageKeysBefore) << "the page saw the Space meant for the host";

    host.closeView();
}

int main (int argc, char** argv)
{
    // Before any other Xlib call: the plug-in's JUCE and this host share the library.
    XInitThreads();
    ::testing::InitGoogleTest (&argc, argv);

    const PrivateHome home;

    if (! home.isReady())
        return 1;

    XSetErrorHandler (velmarine::test::recordXError);
    auto result = RUN_ALL_TESTS();

    if (velmarine::test::reportXErrors (std::cerr))
        result = 1;

    return result;
}
