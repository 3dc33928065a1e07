// A seek asked for at any moment is carried out, also one that the page asks for while the
// audio thread is ending the seek before it.

#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace transport_test;
using namespace std::chrono_literals;

namespace
{
    // Waits on this thread until the condition holds; false if it never did (a hang guard,
    // not a speed test).
    template <typename Condition>
    bool waitFor (Condition&& done, std::chrono::seconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;

        while (! done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::yield();
        }

        return true;
    }
}

//==============================================================================================
// The window itself, made to happen: the audio thread stops between deciding a check and
// acting on it, and the message thread starts a new seek right there.

namespace
{
    // The transport fields that the processor shares between its threads, with the
    // processor's types and initial values, held here so that the test can stop the audio
    // thread half-way through a check.
    struct SharedFields
    {
        std::atomic<bool> hostIsPlaying { false };
        std::atomic<double> hostPositionSeconds { 0.0 };
        std::atomic<int64_t> positionStampMs { 0 };
        std::atomic<uint32_t> seeksStarted { 0 };
        std::atomic<uint32_t> seeksEnded { 0 };
        std::atomic<double> seekTarget { 0.0 };
        std::atomic<double> timecodePosition { 0.0 };
        std::atomic<int32_t> seekDirection { 0 };
        std::atomic<double> offset { 0.0 };
        std::atomic<int32_t> settleCount { 0 };

        velmarine::TransportShared view()
        {
            return { timecodePosition, hostIsPlaying, hostPositionSeconds, positionStampMs,
                     seeksStarted, seeksEnded, seekTarget, seekDirection, settleCount, offset };
        }
    };

    // The audio thread's side: every block is one check interval long, and the host stands
    // still at the given position.
    struct AudioSide
    {
        static constexpr int32_t interval = 2000;

        AudioSide (velmarine::TransportShared s, double hostSeconds) : shared (s), host (hostSeconds) {}

        velmarine::TransportShared shared;
        double host;
        velmarine::SeekCheckCounters counters;
        std::string sent;

        std::optional<velmarine::SeekCheckDecision> decide()
        {
            velmarine::publishPlayhead (shared, { false, host, 0 });
            sent = "-";
            return velmarine::decideSeekStep (shared, counters, interval, interval);
        }

        // "F" fast forward sent, "R" rewind sent, "-" nothing; then "." while a seek is
        // pending, "|" once none is.
        std::string apply (const velmarine::SeekCheckDecision& d)
        {
            velmarine::applySeekStep (shared, d, velmarine::seekSettleLimit, [this] (velmarine::MmcCommand c)
            {
                sent = c == velmarine::MmcCommand::fastForward ? "F" : "R";
            });
            return sent + (velmarine::isSeekPending (shared) ? "." : "|");
        }

        std::string check()
        {
            const auto d = decide();
            return d ? apply (*d) : std::string ("no check");
        }
    };

    struct WindowCase
    {
        const char* name;
        double host;
        double firstSeek;
        std::vector<std::string> before;  // checks of the first seek before the window
        double secondSeek;                // asked for inside the window
        std::string window;               // the check that the second seek lands in
        std::vector<std::string> after;   // the checks that follow
    };

    void PrintTo (const WindowCase& c, std::ostream* os) { *os << c.name; }

    class SeekWindowSteps : public ::testing::TestWithParam<WindowCase> {};
}

// The audio thread runs on a thread of its own; the message thread starts the second seek
// while the audio thread waits between the decision and the action of a check.
TEST_P (SeekWindowSteps, SecondSeekIsCarriedOutAsANewSeek)
{
    const auto& c = GetParam();
    SharedFields fields;
    AudioSide audio (fields.view(), c.host);
    velmarine::publishPlayhead (fields.view(), { false, c.host, 0 });
    velmarine::startSeek (fields.view(), c.firstSeek);

    std::promise<void> decided, resume;
    std::vector<std::string> outcomes;

    std::thread audioThread ([&]
    {
        for (size_t i = 0; i < c.before.size(); ++i)
            outcomes.push_back (audio.check());

        const auto d = audio.decide();
        decided.set_value();
        resume.get_future().wait();
        outcomes.push_back (d ? audio.apply (*d) : std::string ("no check"));

        for (size_t i = 0; i < c.after.size(); ++i)
            outcomes.push_back (audio.check());
    });

    decided.get_future().wait();
    velmarine::startSeek (fields.view(), c.secondSeek);
    resume.set_value();
    audioThread.join();

    auto expected = c.before;
    expected.push_back (c.window);
    expected.insert (expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ (outcomes, expected);
}

INSTANTIATE_TEST_SUITE_P (Seeks, SeekWindowSteps, ::testing::Values (
    // The third settled check ends the first seek; the far one goes on.
    WindowCase { "third_settled_check_then_a_far_seek", 10.0, 10.5, { "-.", "-." },
                 20.0, "-.", { "F.", "F." } },
    // A check that ends a seek without direction; the seek back goes on.
    WindowCase { "check_without_direction_then_a_seek_back", 10.0, 10.04, {},
                 2.0, "-.", { "R.", "R." } },
    // A settled check that counts for the first seek: the second one needs three of its own.
    WindowCase { "second_settled_check_then_a_settled_seek", 10.0, 10.5, { "-." },
                 10.6, "-.", { "-.", "-.", "-|" } },
    // A check that sends for the first seek: the next check follows the second one only.
    WindowCase { "command_then_a_seek_without_direction", 10.0, 20.0, { "F." },
                 10.0, "F.", { "-|" } }
), [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================================
// The same through the processor, with its audio thread running freely.

// The audio thread runs blocks back to back, each one a check; the host follows the
// commands. On this (the message) thread each round asks for a seek to where the host is,
// which the next check ends, and then, at a random moment around that check, for a seek far
// away. The far seek must always be carried out: the host ends up at its aim point.
TEST (SeekWindow, EverySeekIsCarriedOutWhileTheAudioThreadEndsTheOneBefore)
{
    FollowingRig rig (2000);
    auto& p = rig.p;
    AudioThread audio (p, 2000, 0us);

    std::mt19937 random (7);
    std::uniform_int_distribution<int> delayNs (0, 400);
    int lost = 0, hung = 0, rounds = 0;

    // As many rounds as fit in a few seconds, on a busy machine too.
    const auto end = std::chrono::steady_clock::now() + 3s;

    for (int round = 0; round < 200000 && hung == 0 && std::chrono::steady_clock::now() < end; ++round)
    {
        ++rounds;
        const auto from = p.getTimecodePosition();
        p.seekToTime (from);  // within the tolerance: no direction, the next check ends it

        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds (delayNs (random));
        while (std::chrono::steady_clock::now() < until) {}

        const auto target = from + (round % 2 == 0 ? 5.0 : -3.0);
        p.seekToTime (target);

        if (! waitFor ([&] { return ! p.isSeekPending(); }))
        {
            ++hung;
            break;
        }

        // Settled: within one command's step past the aim point in the direction of travel.
        const auto aim = target - velmarine::seekLeadSeconds;
        if (std::abs (p.getTimecodePosition() - aim) > velmarine::seekTolerance + FollowingHost::step)
            ++lost;
    }

    audio.stop();
    EXPECT_GT (rounds, 0);
    EXPECT_EQ (hung, 0);
    EXPECT_EQ (lost, 0) << "of " << rounds << " seeks";
}
