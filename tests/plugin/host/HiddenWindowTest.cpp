// A host that closes the plug-in window by hiding its own window, the editor kept (as Ardour
// does), and reopens it by showing the window again. While the window is hidden the page gets
// no timecode events and knows it is hidden (document.visibilityState "hidden", and a
// visibilitychange event), though it still gets the answers to its own native calls; shown
// again, the same page, not reloaded, is told it is visible and gets its 30 events a second again.
#include "RunLoopHostSession.h"

#include <cstdio>
#include <map>

using namespace velmarine::standin;

namespace
{
    class HiddenWindow : public RunLoopHostTest {};

    struct VisibilityReport
    {
        std::string state;
        int events = 0;
    };

    std::vector<VisibilityReport> visibilityReports (PageCommandService& service)
    {
        std::vector<VisibilityReport> found;

        for (const auto& text : service.reports ("visibility"))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);

            if (report.is_object())
                found.push_back ({ report.value ("state", std::string()), report.value ("events", 0) });
        }

        return found;
    }
}

TEST_F (HiddenWindow, AHiddenWindowsPageGetsNoEventsAndIsHiddenUntilTheWindowShowsAgain)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();

    auto& audio = host().audio();
    audio.playing = true;

    // The page is visible and counting.
    const auto pagesLoaded = service().reports ("loaded").size();
    host().runFor (std::chrono::seconds (1));

    // The host hides its window: the page hears that it is hidden.
    const auto before = visibilityReports (service()).size();
    host().hideWindow();

    const auto reportAfter = [&] (size_t index, const std::string& state)
    {
        std::optional<VisibilityReport> found;
        host().runUntil ([&]
        {
            const auto reports = visibilityReports (service());

            for (auto i = index; i < reports.size(); ++i)
                if (reports[i].state == state)
                    found = reports[i];

            return found.has_value();
        }, std::chrono::seconds (20));
        return found;
    };

    const auto hidden = reportAfter (before, "hidden");
    ASSERT_TRUE (hidden.has_value()) << "the page never heard that its window was hidden";
    EXPECT_GT (hidden->events, 0);

    // The hidden page still gets the answers to its own calls, which it waits for.
    EXPECT_EQ (s().call ("setOffset", { 0 }), "OK");

    // Three seconds hidden, the transport playing: no event comes.
    host().runFor (std::chrono::seconds (3));
    static int countsRequest = 0;
    const auto request = --countsRequest;  // apart from the ids of native calls, which count up
    service().command (nlohmann::json { { "id", request }, { "counts", true } }.dump());
    std::optional<nlohmann::json> counts;
    host().runUntil ([&]
    {
        for (const auto& text : service().reports ("counts"))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);

            if (report.is_object() && report.value ("id", 0) == request)
                counts = report;
        }

        return counts.has_value();
    }, std::chrono::seconds (20));
    ASSERT_TRUE (counts.has_value() && counts->is_object()) << "the hidden page did not report its counts";
    EXPECT_EQ (counts->value ("state", std::string()), "hidden");
    EXPECT_EQ (counts->value ("events", -1), hidden->events) << "timecode events reached the hidden page";

    // Shown again: the same page, told it is visible, got no event while it was hidden.
    const auto beforeShowing = visibilityReports (service()).size();
    host().showWindow();

    const auto visible = reportAfter (beforeShowing, "visible");
    ASSERT_TRUE (visible.has_value()) << "the page never heard that its window was shown again";
    EXPECT_GE (visible->events, hidden->events) << "the page's count started again: it was reloaded";
    EXPECT_EQ (service().reports ("loaded").size(), pagesLoaded) << "the page was loaded again";

    // The events are back at 30 a second: counted under a group of their own, from the first
    // block after a move of the transport to the first block after the next.
    const auto moveTo = [&] (int group)
    {
        const auto previous = audio.locatedAtNs.load();
        audio.locateTo = (int64_t) (group * 1000.0 * RunLoopHost::sampleRate);
        EXPECT_TRUE (host().runUntil ([&] { return audio.locatedAtNs.load() != previous; }, std::chrono::seconds (5)));
        return audio.locatedAtNs.load();
    };

    constexpr int group = 300;
    const auto start = moveTo (group);
    const auto end = std::chrono::steady_clock::time_point (std::chrono::nanoseconds (start)) + std::chrono::seconds (5);
    host().runUntil ([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds (10));
    const auto stop = moveTo (group + 1);

    std::optional<int> count;
    host().runUntil ([&]
    {
        for (const auto& text : service().reports ("group"))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);

            if (report.is_object() && report.value ("group", -1) == group)
                count = report.value ("count", 0);
        }
        return count.has_value();
    }, std::chrono::seconds (20));

    ASSERT_TRUE (count.has_value()) << "no count after the window was shown again";
    const auto seconds = (double) (stop - start) / 1.0e9;
    const auto rate = *count / seconds;
    std::printf ("[ FIGURES  ] shown again: %d timecode events in %.3f s = %.2f a second\n", *count, seconds, rate);
    EXPECT_GE (rate, 29.0);
    EXPECT_LE (rate, 31.0);
}
