// Built with -fsanitize=thread: an audio thread and a message thread run the processor's
// transport code together. The fields have the processor's own types; the code is the one
// the processor calls (publishPlayhead, advanceSeek, startSeek, readSnapshot and the
// broadcast decision).

#include "TransportEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

namespace
{
    // The processor's shared transport fields, same types and initial values.
    struct SharedFields
    {
        std::atomic<bool> hostIsPlaying { false };
        std::atomic<double> hostPositionSeconds { 0.0 };
        std::atomic<int64_t> positionStampMs { 0 };
        std::atomic<bool> seekPending { false };
        std::atomic<double> seekTarget { 0.0 };
        std::atomic<double> timecodePosition { 0.0 };
        std::atomic<int32_t> seekDirection { 0 };
        std::atomic<double> offset { 0.0 };
        std::atomic<int32_t> settleCount { 0 };

        velmarine::TransportShared view()
        {
            return { timecodePosition, hostIsPlaying, hostPositionSeconds, positionStampMs,
                     seekPending, seekTarget, seekDirection, settleCount, offset };
        }
    };

    // A host that follows MIDI Machine Control: each command moves it 0.5 s. Touched only by
    // the audio thread.
    struct SimulatedHost
    {
        double position = 0.0;
        bool playing = false;
        int64_t clockMs = 1700000000000;
        int32_t samplesSinceCheck = 0;
        int commands = 0;
    };

    void audioBlock (SharedFields& f, SimulatedHost& host)
    {
        const auto shared = f.view();
        host.clockMs += 1;
        host.playing = ! host.playing;
        velmarine::publishPlayhead (shared, { host.playing, host.position, host.clockMs });
        velmarine::advanceSeek (shared, host.samplesSinceCheck, 2000, velmarine::seekSettleLimit, 512,
                                [&host] (velmarine::MmcCommand c)
                                {
                                    ++host.commands;
                                    host.position += c == velmarine::MmcCommand::fastForward ? 0.5 : -0.5;
                                });
    }
}

TEST (TransportThreads, AudioAndMessageThreadShareOnlyAtomics)
{
    SharedFields fields;
    SimulatedHost host;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };

    std::thread audio ([&]
    {
        while (! stop.load())
        {
            audioBlock (fields, host);
            blocks.fetch_add (1);
        }
    });

    // The message thread: the editor's position reads, the page's seeks and offsets, and the
    // broadcast tick's snapshot reads and decisions.
    velmarine::BroadcastLastSent last;
    int updates = 0;
    const std::array<double, 4> targets { 40.0, 10.0, 25.0, 3.0 };

    while (blocks.load() == 0)
        std::this_thread::yield();

    for (int i = 0; i < 20000 || blocks.load() < 20000; ++i)
    {
        const auto shared = fields.view();
        const auto position = shared.timecodePosition.load();
        EXPECT_FALSE (std::isnan (position));

        if (i % 2000 == 0)
        {
            shared.offset.store ((double) (i % 3));
            velmarine::startSeek (shared, targets[(size_t) (i / 2000) % targets.size()]);
        }

        const auto snap = velmarine::readSnapshot (shared);
        const auto d = velmarine::decideBroadcastUpdate (snap, snap.stampMs, last);
        if (d.due)
        {
            ++updates;
            last = { snap.isPlaying, snap.position, snap.stampMs, d.playBurstCountdown };
        }

        if (i % 64 == 0)
            std::this_thread::yield();
    }

    // The last seek (3.0 plus an offset of 0, 1 or 2) runs to its end.
    for (int wait = 0; wait < 20000 && fields.seekPending.load(); ++wait)
        std::this_thread::sleep_for (std::chrono::microseconds (100));

    stop = true;
    audio.join();

    EXPECT_FALSE (fields.seekPending.load());
    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (host.commands, 0);
    EXPECT_GT (updates, 0);

    // Settled within one command's step of the aim point, or already at the target when the
    // last seek found nothing to do.
    const auto target = fields.seekTarget.load();
    const auto aim = target - velmarine::seekLeadSeconds;
    const bool nearAim = std::abs (host.position - aim) <= velmarine::seekTolerance + 0.5;
    const bool atTarget = fields.seekDirection.load() == velmarine::seekNone
                       && std::abs (host.position - target) <= velmarine::seekTolerance;
    EXPECT_TRUE (nearAim || atTarget) << "host " << host.position << ", target " << target;
}
