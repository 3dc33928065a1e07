#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

using namespace transport_test;

namespace
{
    // A processor whose every block is exactly one check interval long (48000 Hz gives
    // 2000 samples), with a host play head and a recorder in place of the MIDI output.
    struct SeekRig
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        RecordingMmcSink sink;

        SeekRig()
        {
            p.setPlayHead (&head);
            p.setMmcSinkForTesting (&sink);
            p.prepareToPlay (48000.0, 2000);
        }

        ~SeekRig() { p.setPlayHead (nullptr); }

        // Runs one block and describes it: "F" fast forward sent, "R" rewind sent, "-" nothing
        // sent; then "." while the seek is pending, "|" once it is over.
        std::string block()
        {
            const auto before = sink.sent.size();
            runBlock (p, 2000);

            std::string outcome = "-";

            if (sink.sent.size() == before + 1)
                outcome = sink.sent.back() == mmcFastForward ? "F" : (sink.sent.back() == mmcRewind ? "R" : "?");
            else if (sink.sent.size() != before)
                outcome = "several";

            return outcome + (p.isSeekPending() ? "." : "|");
        }
    };

    struct Step
    {
        enum Kind { hostAt, seekTo, setOffset, removePlayHead, playHeadWithoutPosition, check, checkStale } kind;
        double value = 0.0;
        const char* expect = "";  // for check
    };

    Step hostAt (double s)              { return { Step::hostAt, s }; }
    Step seekTo (double s)              { return { Step::seekTo, s }; }
    Step offsetOf (double s)            { return { Step::setOffset, s }; }
    Step noPlayHead()                   { return { Step::removePlayHead }; }
    Step noPosition()                   { return { Step::playHeadWithoutPosition }; }
    Step check (double host, const char* e) { return { Step::check, host, e }; }
    Step checkStale (const char* e)     { return { Step::checkStale, 0.0, e }; }

    struct SeekCase
    {
        const char* name;
        std::vector<Step> steps;
    };

    void PrintTo (const SeekCase& c, std::ostream* os) { *os << c.name; }

    class SeekDecisions : public ::testing::TestWithParam<SeekCase> {};
}

// Each check is one block; "hostAt" runs an idle block that only moves the play head.
TEST_P (SeekDecisions, SendCommandsAndEndAsTheHostMoves)
{
    SeekRig rig;
    int n = 0;

    for (const auto& step : GetParam().steps)
    {
        ++n;
        switch (step.kind)
        {
            case Step::hostAt:
                rig.head.seconds = step.value;
                runBlock (rig.p, 1);  // too short to reach a check on its own
                EXPECT_EQ (rig.p.getTimecodePosition(), step.value) << "step " << n;
                break;
            case Step::seekTo:         rig.p.seekToTime (step.value); break;
            case Step::setOffset:      rig.p.setOffset (step.value); break;
            case Step::removePlayHead: rig.p.setPlayHead (nullptr); break;
            case Step::playHeadWithoutPosition: rig.head.present = false; break;
            case Step::check:
                rig.head.seconds = step.value;
                EXPECT_EQ (rig.block(), step.expect) << "step " << n;
                break;
            case Step::checkStale:
                EXPECT_EQ (rig.block(), step.expect) << "step " << n;
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Seeks, SeekDecisions, ::testing::Values (
    // The offset is added: target 12.5, fast forward while the host is below 11.45.
    SeekCase { "offset_2_5_makes_target_12_5", { offsetOf (2.5), hostAt (0.0), seekTo (10.0),
        check (0.0, "F."), check (11.44, "F."), check (11.46, "-."), check (11.5, "-."), check (12.5, "-|") } },
    // Forward by direction, but already within the aim point: three settled checks, no command.
    SeekCase { "host_10_asked_10_5_ends_after_three_checks", { hostAt (10.0), seekTo (10.5),
        check (10.0, "-."), check (10.0, "-."), check (10.0, "-|") } },
    // Within the tolerance: no direction, the first check ends the seek.
    SeekCase { "host_10_asked_10_04_has_no_direction", { hostAt (10.0), seekTo (10.04), check (10.0, "-|") } },
    SeekCase { "host_10_asked_9_96_has_no_direction", { hostAt (10.0), seekTo (9.96), check (10.0, "-|") } },
    SeekCase { "target_not_a_number_has_no_direction", { hostAt (10.0), seekTo (std::nan ("")), check (10.0, "-|") } },
    // Rewind while the host is above 4.05.
    SeekCase { "host_60_asked_5_rewinds_to_4_05", { hostAt (60.0), seekTo (5.0),
        check (60.0, "R."), check (4.06, "R."), check (4.04, "-."), check (4.0, "-."), check (3.0, "-|") } },
    // Overshoot in the direction of travel counts as settled: never a rewind.
    SeekCase { "overshoot_to_40_settles_without_rewind", { hostAt (0.0), seekTo (12.5),
        check (0.0, "F."), check (40.0, "-."), check (40.0, "-."), check (40.0, "-|") } },
    // A command between settled checks restarts the count.
    SeekCase { "settled_settled_command_restarts_the_count", { hostAt (0.0), seekTo (12.5),
        check (11.6, "-."), check (11.6, "-."), check (5.0, "F."), check (11.6, "-."), check (11.6, "-."),
        check (11.6, "-|") } },
    // A host position that is not a number counts as settled.
    SeekCase { "host_not_a_number_settles", { hostAt (0.0), seekTo (12.5),
        check (std::nan (""), "-."), check (std::nan (""), "-."), check (std::nan (""), "-|") } },
    // A new seek mid-way replaces target and direction and sets the count to 0.
    SeekCase { "new_seek_resets_the_count", { hostAt (0.0), seekTo (12.5),
        check (0.0, "F."), check (11.6, "-."), check (11.6, "-."), seekTo (12.6),
        check (11.6, "-."), check (11.6, "-."), check (11.6, "-|") } },
    SeekCase { "new_seek_reverses_the_direction", { hostAt (0.0), seekTo (12.5),
        check (0.0, "F."), check (11.6, "-."), seekTo (3.0),
        check (11.6, "R."), check (1.9, "-."), check (1.9, "-."), check (1.9, "-|") } },
    // setOffset mid-way leaves the pending target alone (10, not 15).
    SeekCase { "set_offset_mid_way_keeps_the_target", { hostAt (0.0), seekTo (10.0),
        check (0.0, "F."), offsetOf (5.0), check (8.96, "-."), check (8.96, "-."), check (8.96, "-|") } },
    // Without a play head the seek goes on deciding on the last position read.
    SeekCase { "no_play_head_decides_on_the_last_position", { hostAt (20.0), noPlayHead(), seekTo (30.0),
        checkStale ("F."), checkStale ("F."), checkStale ("F.") } },
    SeekCase { "no_position_decides_on_the_last_position", { hostAt (20.0), noPosition(), seekTo (10.0),
        checkStale ("R."), checkStale ("R.") } }
), [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (SeekMessages, AreTheSixByteMmcCommandsBuiltWithoutAllocation)
{
    const auto ff = velmarine::makeMmcMessage (velmarine::MmcCommand::fastForward);
    const auto rw = velmarine::makeMmcMessage (velmarine::MmcCommand::rewind);

    EXPECT_EQ (std::vector<uint8_t> (ff.getRawData(), ff.getRawData() + ff.getRawDataSize()), mmcFastForward);
    EXPECT_EQ (std::vector<uint8_t> (rw.getRawData(), rw.getRawData() + rw.getRawDataSize()), mmcRewind);
    EXPECT_EQ (ff.getTimeStamp(), 0.0);
    EXPECT_TRUE (ff.isSysEx());

    // Six bytes live inside the message object itself, not on the heap.
    const auto* object = reinterpret_cast<const uint8_t*> (&ff);
    EXPECT_GE (ff.getRawData(), object);
    EXPECT_LE (ff.getRawData() + 6, object + sizeof (ff));
}

TEST (SeekMessages, WithoutMidiOutputNothingIsSentAndTheSeekGoesOn)
{
    VelmarinePluginAudioProcessor p;  // no MIDI output can be opened on this machine
    FakePlayHead head;
    head.seconds = 0.0;
    p.setPlayHead (&head);
    p.prepareToPlay (48000.0, 2000);
    p.seekToTime (100.0);

    for (int i = 0; i < 5; ++i)
        runBlock (p, 2000);

    EXPECT_TRUE (p.isSeekPending());

    head.seconds = 99.0;  // in the settled range: three checks end it
    for (int i = 0; i < 3; ++i)
        runBlock (p, 2000);

    EXPECT_FALSE (p.isSeekPending());
    p.setPlayHead (nullptr);
}

TEST (SeekCheckInterval, IsTheSampleRateOverTwentyFourTruncated)
{
    struct Case { double rate; int32_t interval; };
    for (const auto& c : { Case { 44100.0, 1837 }, Case { 48000.0, 2000 }, Case { 96000.0, 4000 },
                           Case { 22050.0, 918 }, Case { 0.0, 0 } })
        EXPECT_EQ (velmarine::checkIntervalFor (c.rate), c.interval) << c.rate;
}

// A far forward seek with the host standing still sends at every check, so the blocks that
// send show the check rate.
TEST (SeekCheckInterval, ChecksAtMostOncePerBlockAtTheRateOfTheInterval)
{
    struct Case { double rate; int block; int period; };  // rate 0: no prepareToPlay (10000)
    const Case cases[] = {
        { 0.0, 512, 20 },      // ceil (10000 / 512)
        { 44100.0, 512, 4 },   // 1837 samples: every 4th block
        { 48000.0, 4096, 1 },  // block longer than the interval: every block, once
        { 48000.0, 2000, 1 },
        { 48000.0, 1999, 2 },
        { 96000.0, 512, 8 },
    };

    for (const auto& c : cases)
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        RecordingMmcSink sink;
        head.seconds = 0.0;
        p.setPlayHead (&head);
        p.setMmcSinkForTesting (&sink);

        if (c.rate > 0.0)
            p.prepareToPlay (c.rate, c.block);

        p.seekToTime (1000.0);
        std::vector<int> sendingBlocks;

        for (int i = 0; i < 3 * c.period; ++i)
        {
            const auto before = sink.sent.size();
            runBlock (p, c.block);
            if (sink.sent.size() > before)
                sendingBlocks.push_back (i);
            EXPECT_LE (sink.sent.size(), before + 1);
        }

        EXPECT_EQ (sendingBlocks, (std::vector<int> { c.period - 1, 2 * c.period - 1, 3 * c.period - 1 }))
            << c.rate << " Hz, " << c.block << " samples";
        p.setPlayHead (nullptr);
    }
}

// The counter runs while idle and is not reset by seekToTime or prepareToPlay, so a new seek
// is normally checked in its first block; the surplus over the interval is dropped.
TEST (SeekCheckInterval, NewSeekIsCheckedInItsFirstBlockAfterIdleTime)
{
    VelmarinePluginAudioProcessor p;
    FakePlayHead head;
    RecordingMmcSink sink;
    head.seconds = 0.0;
    p.setPlayHead (&head);
    p.setMmcSinkForTesting (&sink);
    p.prepareToPlay (48000.0, 512);

    for (int i = 0; i < 10; ++i)
        runBlock (p, 512);

    EXPECT_TRUE (sink.sent.empty());
    p.seekToTime (1000.0);
    p.prepareToPlay (48000.0, 512);

    std::vector<int> sendingBlocks;
    for (int i = 0; i < 9; ++i)
    {
        const auto before = sink.sent.size();
        runBlock (p, 512);
        if (sink.sent.size() > before)
            sendingBlocks.push_back (i);
    }

    EXPECT_EQ (sendingBlocks, (std::vector<int> { 0, 4, 8 }));
    p.setPlayHead (nullptr);
}

TEST (SeekCheckInterval, SampleCounterSaturatesInsteadOfWrapping)
{
    struct Case { int32_t counter; int32_t samples; int32_t sum; };
    for (const auto& c : { Case { 0, 512, 512 }, Case { INT32_MAX - 10, 10, INT32_MAX },
                           Case { INT32_MAX - 10, 11, INT32_MAX }, Case { INT32_MAX, INT32_MAX, INT32_MAX } })
        EXPECT_EQ (velmarine::addSamplesSaturating (c.counter, c.samples), c.sum);

    // Through the processor: 4e9 idle samples (blocks without channels take no memory) would
    // wrap a 32-bit counter negative and hold back the next seek for another 13 hours.
    VelmarinePluginAudioProcessor p;
    FakePlayHead head;
    RecordingMmcSink sink;
    head.seconds = 0.0;
    p.setPlayHead (&head);
    p.setMmcSinkForTesting (&sink);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> huge (0, 2000000000);
    p.processBlock (huge, midi);
    p.processBlock (huge, midi);

    p.seekToTime (100.0);
    runBlock (p, 1);
    ASSERT_EQ (sink.sent.size(), 1u);
    EXPECT_EQ (sink.sent[0], mmcFastForward);
    p.setPlayHead (nullptr);
}

TEST (TransportPosition, IsHostTimeWithoutOffsetAndKeptWithoutPlayHead)
{
    VelmarinePluginAudioProcessor p;
    FakePlayHead head;
    EXPECT_EQ (p.getTimecodePosition(), 0.0);

    runBlock (p, 64);  // no play head yet
    EXPECT_EQ (p.getTimecodePosition(), 0.0);

    p.setPlayHead (&head);
    p.setOffset (12.0);
    head.seconds = 95.25;
    runBlock (p, 64);
    EXPECT_EQ (p.getTimecodePosition(), 95.25);

    head.present = false;
    runBlock (p, 64);
    EXPECT_EQ (p.getTimecodePosition(), 95.25);

    p.setPlayHead (nullptr);
    runBlock (p, 64);
    EXPECT_EQ (p.getTimecodePosition(), 95.25);

    // A position without time in seconds reads as 0.0.
    p.setPlayHead (&head);
    head.present = true;
    head.seconds.reset();
    runBlock (p, 64);
    EXPECT_EQ (p.getTimecodePosition(), 0.0);
    p.setPlayHead (nullptr);
}

TEST (TransportPosition, AudioPassesThroughUnchanged)
{
    VelmarinePluginAudioProcessor p;
    FakePlayHead head;
    head.seconds = 0.0;
    p.setPlayHead (&head);
    RecordingMmcSink sink;
    p.setMmcSinkForTesting (&sink);
    p.prepareToPlay (48000.0, 2048);
    p.seekToTime (100.0);

    juce::AudioBuffer<float> buffer (2, 2048);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2048; ++i)
            buffer.setSample (ch, i, std::sin (0.01f * (float) (i + 1000 * ch)));

    const juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    EXPECT_EQ (sink.sent.size(), 1u);  // a check ran in this block
    EXPECT_TRUE (midi.isEmpty());      // the commands never go through the host's MIDI
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i));
    p.setPlayHead (nullptr);
}
