#pragma once

// Transport decisions of the processor that need no JUCE: what the audio thread publishes,
// how a seek advances, and when the broadcast sends an update. Kept apart from the processor
// so that tests can drive the same code step by step, one thread's step at a time.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace velmarine
{
    //==========================================================================================
    // Seeking by MIDI Machine Control

    inline constexpr int32_t seekChecksPerSecond = 24;
    inline constexpr int32_t initialCheckIntervalSamples = 10000;
    inline constexpr int32_t seekSettleLimit = 3;
    inline constexpr double seekTolerance = 0.05;   // seconds
    inline constexpr double seekLeadSeconds = 1.0;  // the seek aims this far before its target

    enum SeekDirection : int32_t
    {
        seekNone = 0,
        seekForward = 1,
        seekBackward = 2
    };

    enum class MmcCommand
    {
        fastForward,
        rewind
    };

    inline constexpr uint8_t mmcFastForwardBytes[6] = { 0xF0, 0x7F, 0x7F, 0x06, 0x04, 0xF7 };
    inline constexpr uint8_t mmcRewindBytes[6]      = { 0xF0, 0x7F, 0x7F, 0x06, 0x05, 0xF7 };

    inline const uint8_t* mmcBytes (MmcCommand c) noexcept
    {
        return c == MmcCommand::fastForward ? mmcFastForwardBytes : mmcRewindBytes;
    }

    // Samples between two seek checks: about 24 checks a second, truncated toward zero.
    inline int32_t checkIntervalFor (double sampleRate) noexcept
    {
        const auto samples = sampleRate / (double) seekChecksPerSecond;

        // Out-of-range values must not reach the integer conversion (undefined behaviour).
        if (! (samples < (double) std::numeric_limits<int32_t>::max()))
            return std::numeric_limits<int32_t>::max();

        if (samples <= (double) std::numeric_limits<int32_t>::min())
            return std::numeric_limits<int32_t>::min();

        return (int32_t) samples;
    }

    // The counter runs in every block, seek or not. Held at its largest value rather than
    // wrapping: a wrapped (negative) counter would hold back the checks of the next seek for
    // another 13 hours, while a held one lets it be checked in its first block.
    inline int32_t addSamplesSaturating (int32_t counter, int32_t samples) noexcept
    {
        const auto sum = (int64_t) counter + (int64_t) samples;

        if (sum > std::numeric_limits<int32_t>::max())
            return std::numeric_limits<int32_t>::max();

        if (sum < 0)
            return 0;

        return (int32_t) sum;
    }

    // Comparisons are strict, so a target within the tolerance, or one that is not a
    // number, gives no direction.
    inline int32_t chooseSeekDirection (double current, double target) noexcept
    {
        if (target > current + seekTolerance)
            return seekForward;

        if (current - seekTolerance > target)
            return seekBackward;

        return seekNone;
    }

    // What one check does when the seek has a direction: a command while the host is still
    // short of the aim point in the direction of travel; settled otherwise (overshoot and
    // values that are not numbers included).
    enum class SeekCheck
    {
        settled,
        sendFastForward,
        sendRewind,
        endWithoutDirection
    };

    inline SeekCheck decideSeekCheck (int32_t direction, double current, double target) noexcept
    {
        const auto aim = target - seekLeadSeconds;

        switch (direction)
        {
            case seekBackward: return current > aim + seekTolerance ? SeekCheck::sendRewind : SeekCheck::settled;
            case seekForward:  return current < aim - seekTolerance ? SeekCheck::sendFastForward : SeekCheck::settled;
            default:           return SeekCheck::endWithoutDirection;
        }
    }

    // One play head reading of the audio thread.
    struct PlayheadReading
    {
        bool isPlaying = false;
        double seconds = 0.0;
        int64_t stampMs = 0;
    };

    // What both the audio thread and the message thread touch, as the processor holds it:
    // references to the processor's own atomics.
    //
    // A seek is pending while the message thread has started more seeks than the audio thread
    // has ended. Each count has a single writer, so a seek started while the audio thread
    // ends the one before stays pending. (With one flag that the message thread sets and the
    // audio thread clears, the clear could land just after the set and drop the new seek.)
    struct TransportShared
    {
        std::atomic<double>& timecodePosition;
        std::atomic<bool>& hostIsPlaying;
        std::atomic<double>& hostPositionSeconds;
        std::atomic<int64_t>& positionStampMs;
        std::atomic<uint32_t>& seeksStarted;  // message thread only
        std::atomic<uint32_t>& seeksEnded;    // audio thread only: the last seek it ended
        std::atomic<double>& seekTarget;
        std::atomic<int32_t>& seekDirection;
        std::atomic<int32_t>& settleCount;    // settled checks of the seek being checked
        std::atomic<double>& offset;
    };

    // Any thread.
    inline bool isSeekPending (const TransportShared& s) noexcept
    {
        return s.seeksStarted.load() != s.seeksEnded.load();
    }

    // What the audio thread alone keeps between blocks for the seek checks.
    struct SeekCheckCounters
    {
        int32_t samplesSinceCheck = 0;
        uint32_t checkedSeek = 0;  // the seek whose settled checks settleCount counts
    };

    // Audio thread. The snapshot is written playing flag first and time stamp last.
    inline void publishPlayhead (const TransportShared& s, const PlayheadReading& r) noexcept
    {
        s.timecodePosition.store (r.seconds);
        s.hostIsPlaying.store (r.isPlaying);
        s.hostPositionSeconds.store (r.seconds);
        s.positionStampMs.store (r.stampMs);
    }

    // One check, as decided and before it acts: the seek it belongs to and what it does.
    struct SeekCheckDecision
    {
        uint32_t seek = 0;
        SeekCheck check = SeekCheck::settled;
    };

    // Audio thread, first half of a block's seek work: counts the block and, when a seek is
    // pending and the interval has passed, decides one check. A seek that the audio thread has
    // not checked before starts with a settled count of 0.
    inline std::optional<SeekCheckDecision> decideSeekStep (const TransportShared& s,
                                                            SeekCheckCounters& counters,
                                                            int32_t checkIntervalSamples,
                                                            int32_t numSamples) noexcept
    {
        counters.samplesSinceCheck = addSamplesSaturating (counters.samplesSinceCheck, numSamples);

        // Read before the target and the direction, which the message thread writes before
        // it counts the seek: seeing the count, the check sees that seek's values (or a newer
        // seek's, for this one check only).
        const auto seek = s.seeksStarted.load();

        if (seek == s.seeksEnded.load() || counters.samplesSinceCheck < checkIntervalSamples)
            return std::nullopt;

        counters.samplesSinceCheck = 0;

        if (seek != counters.checkedSeek)
        {
            counters.checkedSeek = seek;
            s.settleCount.store (0);
        }

        return SeekCheckDecision { seek, decideSeekCheck (s.seekDirection.load(),
                                                          s.timecodePosition.load(),
                                                          s.seekTarget.load()) };
    }

    // Audio thread, second half: acts on the decision. send (MmcCommand) is called inside the
    // check, before the settled count is cleared. Ending a seek ends only the seek that was
    // checked: one started since then stays pending and is checked at the next interval.
    template <typename Send>
    void applySeekStep (const TransportShared& s, const SeekCheckDecision& d, int32_t settleLimit, Send&& send)
    {
        switch (d.check)
        {
            case SeekCheck::endWithoutDirection:
                s.seeksEnded.store (d.seek);
                return;

            case SeekCheck::sendFastForward:
            case SeekCheck::sendRewind:
                send (d.check == SeekCheck::sendFastForward ? MmcCommand::fastForward : MmcCommand::rewind);
                s.settleCount.store (0);
                return;

            case SeekCheck::settled:
            {
                const auto settled = s.settleCount.load() + 1;
                s.settleCount.store (settled);

                if (settled >= settleLimit)
                {
                    s.settleCount.store (0);
                    s.seeksEnded.store (d.seek);
                }
                return;
            }
        }
    }

    // Audio thread: a block's seek work, both halves. Takes no lock and allocates nothing.
    template <typename Send>
    void advanceSeek (const TransportShared& s,
                      SeekCheckCounters& counters,
                      int32_t checkIntervalSamples,
                      int32_t settleLimit,
                      int32_t numSamples,
                      Send&& send)
    {
        if (const auto decision = decideSeekStep (s, counters, checkIntervalSamples, numSamples))
            applySeekStep (s, *decision, settleLimit, send);
    }

    // Message thread: starts a seek, or replaces the pending one. Counting the seek publishes
    // it, so it comes last: the audio thread finds target and direction in place. The settled
    // count starts again at the audio thread's first check of the new seek.
    inline void startSeek (const TransportShared& s, double pageSeconds) noexcept
    {
        const auto current = s.timecodePosition.load();
        const auto target = pageSeconds + s.offset.load();
        s.seekTarget.store (target);
        s.seekDirection.store (chooseSeekDirection (current, target));
        s.seeksStarted.fetch_add (1);
    }

    //==========================================================================================
    // Transport broadcast

    inline constexpr int broadcastTickMs = 20;
    inline constexpr double broadcastStoppedMovement = 0.005; // seconds, must be exceeded
    inline constexpr double broadcastBurstMovement = 0.02;    // seconds, reached is enough
    inline constexpr int32_t broadcastBurstLength = 15;
    inline constexpr int64_t broadcastHeartbeatMs = 5000;     // must be exceeded
    inline constexpr int broadcastConnectTimeoutMs = 3000;

    struct TransportSnapshot
    {
        bool isPlaying = false;
        double position = 0.0;  // host time, seconds
        int64_t stampMs = 0;
    };

    // Message thread: one atomic load each, in this order, so one snapshot may pair values of
    // two successive play head reads.
    inline TransportSnapshot readSnapshot (const TransportShared& s) noexcept
    {
        TransportSnapshot snap;
        snap.isPlaying = s.hostIsPlaying.load();
        snap.position = s.hostPositionSeconds.load();
        snap.stampMs = s.positionStampMs.load();
        return snap;
    }

    // The audio thread stamps every play head read with the wall-clock time; before the first
    // read there is no position and no time to report, and 0 (1970) would be a time that was
    // never read. The broadcast sends nothing until then.
    inline bool hasPlayheadReading (const TransportSnapshot& snap) noexcept
    {
        return snap.stampMs != 0;
    }

    // A host may stop calling process while its transport runs: an unmonitored track while
    // the transport stands, a suspended chain, a stopped audio engine. The last reading then
    // says "playing" for ever. Once no block has brought a reading for longer than any block
    // can take, the transport counts as stopped where it was last read.
    //
    // A host that processes in real time starts a block at least once per block length on
    // average; one call that comes late after one that came early leaves two block lengths
    // between them, and a third covers a scheduling hiccup. The floor keeps short blocks on a
    // busy machine (a page fault, a loaded core) from reporting a stop that did not happen,
    // and is still short enough that a stop is reported within a quarter of a second.
    inline constexpr int64_t playheadStaleFloorMs = 250;
    inline constexpr int playheadStaleBlocks = 3;
    inline constexpr int64_t playheadStaleCeilingMs = 60000;

    // The bound for the prepared sample rate and largest block (the floor when either is
    // unknown or not a usable number).
    inline int64_t playheadStaleAfterMs (double sampleRate, int maximumBlockSize) noexcept
    {
        if (! (sampleRate > 0.0) || maximumBlockSize <= 0)
            return playheadStaleFloorMs;

        const auto ms = std::ceil (playheadStaleBlocks * 1000.0 * (double) maximumBlockSize / sampleRate);

        if (! (ms < (double) playheadStaleCeilingMs))
            return playheadStaleCeilingMs;

        return std::max (playheadStaleFloorMs, (int64_t) ms);
    }

    // The snapshot as the broadcast reports it at nowMs: a "playing" reading older than the
    // bound reads as stopped at the same position, with the time of that reading. A clock
    // that went back (now before the reading) leaves it as it is.
    inline TransportSnapshot withStaleReadingStopped (TransportSnapshot snap, int64_t nowMs, int64_t staleAfterMs) noexcept
    {
        // Unsigned, and only for a clock past the reading: the difference cannot overflow.
        const auto isOld = nowMs > snap.stampMs
                        && (uint64_t) nowMs - (uint64_t) snap.stampMs > (uint64_t) std::max<int64_t> (0, staleAfterMs);

        if (snap.isPlaying && isOld)
            snap.isPlaying = false;

        return snap;
    }

    // What was last sent, as the tick remembers it.
    struct BroadcastLastSent
    {
        bool isPlaying = false;
        double position = 0.0;  // host time, seconds
        int64_t timeMs = 0;
        int32_t playBurstCountdown = 0;
    };

    struct BroadcastDecision
    {
        bool due = false;
        int32_t playBurstCountdown = 0;  // the count after this tick
    };

    inline BroadcastDecision decideBroadcastUpdate (const TransportSnapshot& snap,
                                                    int64_t nowMs,
                                                    const BroadcastLastSent& last) noexcept
    {
        const auto distance = std::abs (snap.position - last.position);
        bool moved = false, burst = false;

        // A distance that is not a number fails both comparisons.
        if (snap.isPlaying)
            burst = last.playBurstCountdown > 0 && distance >= broadcastBurstMovement;
        else
            moved = distance > broadcastStoppedMovement;

        // Wrapping subtraction: a clock far from the last time must not overflow.
        const auto elapsed = (int64_t) ((uint64_t) nowMs - (uint64_t) last.timeMs);

        BroadcastDecision d;
        d.playBurstCountdown = last.playBurstCountdown;
        d.due = snap.isPlaying != last.isPlaying
             || elapsed > broadcastHeartbeatMs
             || burst
             || moved;

        if (! d.due)
            return d;

        if (snap.isPlaying && ! last.isPlaying)
            d.playBurstCountdown = broadcastBurstLength;
        else if (burst)
            d.playBurstCountdown = last.playBurstCountdown - 1;

        return d;
    }
}
