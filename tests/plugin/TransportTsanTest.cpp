// Built with -fsanitize=thread, together with the processor's own sources and the JUCE modules
// that they need: an audio thread runs processBlock with a host play head while this (the
// message) thread reads the position, seeks, sets the offset and runs the broadcast ticks of
// the processor's real timer, whose requests go to a loopback database on the processor's
// worker thread. Any data race between them ends the run.

#include "BroadcastServer.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

using namespace transport_test;
using namespace std::chrono_literals;

TEST (TransportThreads, ProcessorSharesOnlyAtomicsBetweenAudioAndMessageThreads)
{
    LoopbackDatabase db;
    velmarine::test::setDatabaseBaseUrl (db.baseUrl());

    {
        FollowingRig rig (512);
        auto& p = rig.p;

        // The host starts and stops now and then, so that the ticks have updates to send.
        AudioThread audio (p, 512, 200us, [&rig] (int block) { rig.head.playing = (block / 64) % 2 == 1; });

        p.enableBackgroundBroadcast ("tsan", "tok");

        const std::array<double, 4> targets { 40.0, 10.0, 25.0, 3.0 };

        for (size_t i = 0; i < 2 * targets.size(); ++i)
        {
            p.setOffset ((double) (i % 3));
            p.seekToTime (targets[i % targets.size()]);

            // The real timer ticks on this thread while the audio thread seeks.
            pumpMessagesUntil ([&]
            {
                EXPECT_FALSE (std::isnan (p.getTimecodePosition()));
                return false;
            }, 150ms);
        }

        // The last seek (3.0 plus an offset of 1) runs to its end.
        EXPECT_TRUE (pumpMessagesUntil ([&] { return ! p.isSeekPending(); }, 30s));

        p.disableBackgroundBroadcast();
        audio.stop();
        EXPECT_TRUE (pumpMessagesUntil ([&] { return ! p.isBroadcastRequestPending(); }, 30s));

        EXPECT_GT (audio.blockCount(), 0);
        EXPECT_GT (rig.host.commands, 0);
        EXPECT_NEAR (p.getTimecodePosition(), 3.0, velmarine::seekTolerance + FollowingHost::step);
    }

    EXPECT_GT (db.count(), 1u);
    velmarine::test::resetBuildSettings();
}
