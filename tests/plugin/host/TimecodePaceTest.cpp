// The page gets its "timecodeUpdate" events 30 times a second whatever the pace at which the
// host services the plug-in's run loop: at once, or every 10, 16, 20, 30, 40 or 50 ms. JUCE's
// timers fire only when the host services the run loop, so a plain 33 ms timer gives about 17
// events a second at 30 ms and 20 at 50 ms.
#include "RunLoopHostSession.h"

#include <cstdio>
#include <map>
#include <vector>

using namespace velmarine::standin;

namespace
{
    class TimecodePace : public RunLoopHostTest {};

    constexpr int measuredSeconds = 10;
}

TEST_F (TimecodePace, ThirtyEventsASecondOnAverageOverTenSecondsAtEveryServicePace)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();

    const int paces[] = { 0, 10, 16, 20, 30, 40, 50 };
    constexpr int firstGroup = 100;  // thousands of seconds; each pace counts under a group of its own
    auto& audio = host().audio();
    audio.playing = true;

    // The audio thread notes the first block after each move: the windows start and end there.
    const auto moveTo = [&] (int group)
    {
        const auto before = audio.locatedAtNs.load();
        audio.locateTo = (int64_t) (group * 1000.0 * RunLoopHost::sampleRate);
        EXPECT_TRUE (host().runUntil ([&] { return audio.locatedAtNs.load() != before; }, std::chrono::seconds (5)));
        return audio.locatedAtNs.load();
    };

    std::vector<int64_t> startsNs;

    for (size_t i = 0; i < std::size (paces); ++i)
    {
        host().setPace (paces[i]);
        startsNs.push_back (moveTo (firstGroup + (int) i));
        const auto end = std::chrono::steady_clock::time_point (std::chrono::nanoseconds (startsNs.back()))
                       + std::chrono::seconds (measuredSeconds);
        host().runUntil ([&] { return std::chrono::steady_clock::now() >= end; },
                         std::chrono::seconds (measuredSeconds + 5));
    }

    host().setPace (0);
    const auto lastGroup = firstGroup + (int) std::size (paces);
    startsNs.push_back (moveTo (lastGroup));

    // The page reports a group's count when the first event of the next group arrives.
    std::map<int, int> counts;
    host().runUntil ([&]
    {
        for (const auto& text : service().reports ("group"))
        {
            const auto report = nlohmann::json::parse (text, nullptr, false);
            if (report.is_object())
                counts[report.value ("group", -1)] = report.value ("count", 0);
        }
        return counts.count (lastGroup - 1) > 0;
    }, std::chrono::seconds (30));

    for (size_t i = 0; i < std::size (paces); ++i)
    {
        const auto group = firstGroup + (int) i;
        ASSERT_EQ (counts.count (group), 1u) << "no count for the pace of " << paces[i] << " ms";

        const auto seconds = (double) (startsNs[i + 1] - startsNs[i]) / 1.0e9;
        const auto rate = counts[group] / seconds;
        std::printf ("[ FIGURES  ] run loop serviced %s%d ms: %d timecode events in %.3f s = %.2f a second\n",
                     paces[i] == 0 ? "at once, " : "every ", paces[i], counts[group], seconds, rate);
        EXPECT_GE (rate, 29.0) << "serviced every " << paces[i] << " ms";
        EXPECT_LE (rate, 31.0) << "serviced every " << paces[i] << " ms";
    }
}
