// The database hears the truth from a host that stops calling process while its transport
// runs (an unmonitored track, a suspended chain) and that services the plug-in's run loop only
// every 30 ms: the broadcast reports the transport stopped, at the last position read, once
// no block has come for longer than any block lasts (and never sooner), a broadcast started
// in that state reports it stopped, and a play is reported as soon as blocks come again. Play
// and stop changes reach the database within one service period (plus the request) also at
// that pace.
#include "RunLoopHostSession.h"
#include "TransportEngine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmarine::standin;

namespace
{
    constexpr int pace = 30;
    constexpr double sampleRate = RunLoopHost::sampleRate;

    // Generous for a loaded machine: what a request to 127.0.0.1 and a late timer may add.
    constexpr int64_t slackMs = 250;

    struct Update
    {
        bool isPlaying = false;
        double position = 0.0;
        int64_t updatedAt = 0;
        ReceivedPatch patch;
    };

    Update parse (const ReceivedPatch& patch)
    {
        const auto body = nlohmann::json::parse (patch.body, nullptr, false);
        Update u;
        u.patch = patch;
        EXPECT_TRUE (body.is_object()) << patch.body;

        if (body.is_object())
        {
            u.isPlaying = body.value ("isPlaying", false);
            u.position = body.value ("position", -1.0);
            u.updatedAt = body.value ("updatedAt", (int64_t) 0);
        }

        return u;
    }

    int64_t steadyNs (Clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds> (t.time_since_epoch()).count();
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    class SuspendingHost : public RunLoopHostTest
    {
    protected:
        // The next update after the ones seen so far that reports the given playing flag, or
        // the next one whatever it reports.
        std::optional<Update> nextUpdate (std::optional<bool> playing = std::nullopt)
        {
            std::optional<Update> found;
            host().runUntil ([&]
            {
                const auto all = service().patches();

                for (; seen < all.size() && ! found.has_value(); ++seen)
                {
                    const auto u = parse (all[seen]);
                    updates.push_back (u);

                    if (! playing.has_value() || u.isPlaying == *playing)
                        found = u;
                }

                return found.has_value();
            }, std::chrono::seconds (5));
            return found;
        }

        double lastPositionSeconds() { return (double) host().audio().position.load() / sampleRate; }

        size_t seen = 0;
        std::vector<Update> updates;
    };
}

TEST_F (SuspendingHost, DatabaseHearsStopWhenBlocksStopAndPlayAsSoonAsTheyCome)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();
    host().setPace (pace);
    auto& audio = host().audio();
    const auto bound = velmarine::playheadStaleAfterMs (sampleRate, RunLoopHost::blockSize);
    seen = service().patches().size();

    // Playing at 50 s, then the host stops calling process while its transport runs on.
    audio.locateTo = (int64_t) (50.0 * sampleRate);
    audio.playing = true;
    host().runFor (std::chrono::milliseconds (300));
    audio.processing = false;
    host().runFor (std::chrono::milliseconds (bound + 200));

    // A broadcast started now reports the transport stopped where it was last read.
    ASSERT_EQ (s().call ("startBackgroundBroadcast", { "suspending-host", "token" }), "OK");
    const auto first = nextUpdate();
    ASSERT_TRUE (first.has_value());
    EXPECT_FALSE (first->isPlaying) << first->patch.body;
    EXPECT_NEAR (first->position, lastPositionSeconds(), 1.0e-3);
    EXPECT_GE (first->updatedAt, audio.lastProcessBeganWallMs.load()) << "the time of the last read";
    EXPECT_LE (first->updatedAt, audio.lastProcessEndedWallMs.load()) << "the time of the last read";

    std::vector<double> playDecidedMs, stopAgeMs;

    for (int cycle = 0; cycle < 4; ++cycle)
    {
        // The host feeds the plug-in again, moved on meanwhile: a play, reported at once.
        audio.locateTo = (int64_t) ((60.0 + 10 * cycle) * sampleRate);
        const auto changedBefore = audio.changedAtNs.load();
        audio.processing = true;
        const auto play = nextUpdate (true);
        ASSERT_TRUE (play.has_value()) << "cycle " << cycle;
        ASSERT_NE (audio.changedAtNs.load(), changedBefore);
        EXPECT_NEAR (play->position, 60.0 + 10 * cycle, 0.5);
        EXPECT_LE ((double) (steadyNs (play->patch.arrived) - audio.changedAtNs.load()) / 1.0e6, pace + slackMs);
        // Decided from a block read just before the tick that decided it.
        playDecidedMs.push_back ((double) (play->updatedAt - audio.changedAtWallMs.load()));

        host().runFor (std::chrono::milliseconds (200));

        // Blocks stop: reported stopped after the bound, not sooner, at the last position read.
        audio.processing = false;
        const auto stop = nextUpdate (false);
        ASSERT_TRUE (stop.has_value()) << "cycle " << cycle << ": the stop never reached the database";
        const auto age = stop->patch.arrivedWallMs - stop->updatedAt;
        stopAgeMs.push_back ((double) age);
        EXPECT_GT (age, bound) << "reported stopped while blocks could still come";
        EXPECT_LE (age, bound + pace + slackMs);
        EXPECT_NEAR (stop->position, lastPositionSeconds(), 1.0e-3);
        EXPECT_GE (stop->updatedAt, audio.lastProcessBeganWallMs.load()) << "the time of the last read";
        EXPECT_LE (stop->updatedAt, audio.lastProcessEndedWallMs.load()) << "the time of the last read";
    }

    // A "playing" update never carries a reading older than the bound.
    for (const auto& u : updates)
        if (u.isPlaying)
            EXPECT_LE (u.patch.arrivedWallMs - u.updatedAt, bound + slackMs) << u.patch.body;

    std::printf ("[ FIGURES  ] serviced every %d ms, stop bound %lld ms: play decided %.1f ms after blocks came "
                 "again, stop received %.1f ms after the last block (medians)\n",
                 pace, (long long) bound, median (playDecidedMs), median (stopAgeMs));
    // Within one service period (blocks are 10 ms apart); the stop within the bound and one
    // service period, plus the request.
    EXPECT_LE (median (playDecidedMs), pace + 10.0 + 2.0);
    EXPECT_LE (median (stopAgeMs), (double) (bound + pace + 50));

    EXPECT_EQ (s().call ("stopBackgroundBroadcast", nlohmann::json::array()), "OK");
}

TEST_F (SuspendingHost, PlayAndStopReachTheDatabaseWithinOneServicePeriod)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();
    host().setPace (pace);
    auto& audio = host().audio();
    audio.locateTo = (int64_t) (20.0 * sampleRate);
    host().runFor (std::chrono::milliseconds (100));

    seen = service().patches().size();
    ASSERT_EQ (s().call ("startBackgroundBroadcast", { "processing-host", "token" }), "OK");
    host().runFor (std::chrono::milliseconds (200));

    // The transport starts and stops while the host keeps calling process: each change is
    // decided at the first service after it, from a read made then.
    std::vector<double> decidedAfterMs, arrivedAfterMs;

    for (int change = 0; change < 8; ++change)
    {
        const auto playing = change % 2 == 0;
        const auto before = audio.changedAtNs.load();
        audio.playing = playing;
        ASSERT_TRUE (host().runUntil ([&] { return audio.changedAtNs.load() != before; }, std::chrono::seconds (2)));
        const auto changedNs = audio.changedAtNs.load();
        const auto changedWallMs = audio.changedAtWallMs.load();

        const auto u = nextUpdate (playing);
        ASSERT_TRUE (u.has_value()) << "change " << change;
        decidedAfterMs.push_back ((double) (u->updatedAt - changedWallMs));
        arrivedAfterMs.push_back ((double) (steadyNs (u->patch.arrived) - changedNs) / 1.0e6);
        EXPECT_LE (arrivedAfterMs.back(), pace + 20 + slackMs) << "change " << change;

        host().runFor (std::chrono::milliseconds (150));
    }

    std::printf ("[ FIGURES  ] serviced every %d ms: a play/stop change decided %.1f ms and received %.1f ms "
                 "after the block that carried it (medians)\n",
                 pace, median (decidedAfterMs), median (arrivedAfterMs));
    // The update reads the block before the tick that decided it: blocks are 10 ms apart.
    EXPECT_LE (median (decidedAfterMs), pace + 10.0 + 2.0);

    EXPECT_EQ (s().call ("stopBackgroundBroadcast", nlohmann::json::array()), "OK");
}
