/*
 * Tests the processor's broadcast of its transport state against a loopback database that records
 * every request. The pure rules (body text, when an update is due, how old a play-head reading may
 * be, how the address is encoded) are called directly with tables of cases. The processor tests go
 * through BroadcastRig: the test stops the 20 ms timer, calls timerCallback itself, sets the
 * broadcast clock by hand, and waits for the worker to finish each request before reading what
 * arrived. LoopbackDatabase::hold and release keep a request running so that ticks made during it
 * can be checked.
 */
#include "BroadcastRequest.h"
#include "BroadcastServer.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>

using namespace transport_test;
using namespace std::chrono_literals;

namespace
{
    // A processor whose broadcast ticks and clock the test drives, sending to the loopback
    // database. Ticks run on this (the message) thread; requests on the processor's worker.
    struct BroadcastRig
    {
        // Only a reference: the database must outlive the rig, and the destructor releases it so
        // that a held request can be answered.
        LoopbackDatabase& db;
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        // The broadcast clock in milliseconds while it is driven; tests add 5001 or 6000 to it to
        // pass the 5000 ms heartbeat interval.
        juce::int64 clockNow = 1000000;
        // Each clock read pops the front and also stores it in clockNow, so reads after the queue
        // empties repeat the last popped value. For example, {1000000, 1000100} gives 1000000,
        // then 1000100 on every later read.
        std::deque<juce::int64> clockReadings;  // taken first, one per reading
        // Wall-clock times taken just before and just after the last host() block; the stamp of an
        // update read in that block must lie between them.
        juce::int64 stampLow = 0, stampHigh = 0;

        // With drivenClock false the processor keeps its own clock, as the real-timer test needs.
        explicit BroadcastRig (LoopbackDatabase& database, bool drivenClock = true) : db (database)
        {
            p.setPlayHead (&head);

            if (drivenClock)
                p.setBroadcastClockForTesting ([this]
                {
                    if (! clockReadings.empty())
                    {
                        clockNow = clockReadings.front();
                        clockReadings.pop_front();
                    }
                    return clockNow;
                });
        }

        ~BroadcastRig()
        {
            // The members, including p, are destroyed after this body runs, so a request held by
            // the test is released before the processor's destructor waits for it.
            db.release();  // the processor waits for a running request when it goes away
            // head is destroyed before p (reverse declaration order), so the processor must not
            // keep a pointer to it.
            p.setPlayHead (nullptr);
        }

        // Starts the broadcast with the timer stopped again, so that only the test ticks.
        void start (const juce::String& id = "abc", const juce::String& token = "tok")
        {
            // Enabling starts the processor's own 20 ms timer; stopping it at once leaves only the
            // test's explicit ticks.
            p.enableBackgroundBroadcast (id, token);
            p.stopTimer();
        }

        // One audio block in which the host reports this transport state.
        void host (bool playing, double seconds)
        {
            head.playing = playing;
            head.seconds = seconds;
            // The two stamps bracket runBlock, which is where the play head is read and its
            // reading time-stamped.
            stampLow = juce::Time::currentTimeMillis();
            runBlock (p, 64);
            stampHigh = juce::Time::currentTimeMillis();
        }

        void waitUntilIdle()
        {
            // Polls for up to 10 s. The ASSERT only ends this helper, so callers go on after a
            // failure, with the failure recorded.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (p.isBroadcastRequestPending() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (1ms);
            ASSERT_FALSE (p.isBroadcastRequestPending());
        }

        // One tick; the request it sent, once the worker has finished with it, if any.
        std::optional<ReceivedRequest> tick()
        {
            // Requires the database not to be held: a held request stays pending and waitUntilIdle
            // would fail after 10 s.
            const auto before = db.count();
            p.timerCallback();
            waitUntilIdle();

            const auto all = db.all();
            // One tick may send at most one request; with none new, the last recorded one would be
            // an older request, so equality with before means nothing was sent.
            EXPECT_LE (all.size(), before + 1);
            if (all.size() == before)
                return std::nullopt;
            return all.back();
        }

        // Body of the tick's update, or "none".
        std::string tickBody()
        {
            const auto r = tick();
            // "none" can never be a real body, because every body is a JSON object.
            return r ? r->body : "none";
        }
    };

    // The body without its time stamp, and the stamp.
    std::pair<std::string, long long> splitBody (const std::string& body)
    {
        // rfind takes the last key. The stamp is parsed from after the key, and stoll stops at the
        // closing brace. For example, "...\"updatedAt\":5}" gives the prefix ending in the key,
        // and 5.
        const std::string key = "\"updatedAt\":";
        const auto at = body.rfind (key);
        // A body without the key, or one that does not end in '}', comes back whole with a stamp
        // of -1, so its comparison fails visibly.
        if (at == std::string::npos || body.empty() || body.back() != '}')
            return { body, -1 };
        return { body.substr (0, at + key.size()), std::stoll (body.substr (at + key.size())) };
    }

    std::string bodyWithoutStamp (const std::string& body) { return splitBody (body).first; }

    class Broadcast : public ::testing::Test
    {
    protected:
        // Points the processor's database address at this test's loopback server; TearDown
        // restores the build settings so that later tests see the defaults.
        void SetUp() override    { velmarine::test::setDatabaseBaseUrl (db.baseUrl()); }
        void TearDown() override { velmarine::test::resetBuildSettings(); }

        LoopbackDatabase db;
    };
}

//==============================================================================================
// Pure rules

TEST (BroadcastBody, WritesPositionAsJuceStringOfDouble)
{
    struct Case { double position; const char* text; };
    // Positions keep six significant digits and switch to exponent form when very small or large.
    // For example, 123.456789 gives 123.457, 59.999999 gives 60, and 1234567.5 gives 1.23457e+06.
    const Case cases[] = {
        { 12.5, "12.5" }, { 123.456789, "123.457" }, { 3600.25, "3600.25" }, { 12345.678, "12345.7" },
        { 59.999999, "60" }, { -0.5, "-0.5" }, { 0.0, "0" }, { 0.00001, "1e-05" }, { 1234567.0, "1.23457e+06" },
        { 1234567.5, "1.23457e+06" }, { 100000.4, "100000" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::broadcastBody (false, c.position, 5),
                   juce::String ("{\"isPlaying\":false,\"position\":") + c.text + ",\"updatedAt\":5}");

    // The body takes the page position as given; here the caller already subtracted the offset, so
    // 95.25 - 12 = 83.25.
    EXPECT_EQ (velmarine::broadcastBody (true, 95.25 - 12.0, 1700000000000),
               "{\"isPlaying\":true,\"position\":83.25,\"updatedAt\":1700000000000}");
    // The stamp is written exactly as passed, negative values included.
    EXPECT_EQ (velmarine::broadcastBody (false, 1.0, -42), "{\"isPlaying\":false,\"position\":1,\"updatedAt\":-42}");
}

TEST (BroadcastRules, DecideUpdatesAndTheBurstCount)
{
    using velmarine::BroadcastLastSent;
    using velmarine::TransportSnapshot;
    const auto nan = std::nan ("");

    struct Case
    {
        const char* name;
        TransportSnapshot now;
        juce::int64 clock;
        // The rules these cases fix: while stopped, a movement must exceed 0.005 in either
        // direction. While playing, a movement of at least 0.02 is sent only while the countdown
        // is above zero, and each such send lowers it by one. Going from stopped to playing sends
        // and sets the countdown to 15, while going from playing to stopped keeps it. A heartbeat
        // is due only after more than 5000 ms. A default last-sent value always sends, a NaN
        // position never does, and a clock behind the last send sends nothing.
        BroadcastLastSent last;  // isPlaying, position, timeMs, playBurstCountdown
        bool due;
        int32_t countdown;
    };

    const Case cases[] = {
        { "stopped, moved exactly 0.005",      { false, 0.005, 0 }, 1000, { false, 0.0, 1000, 7 }, false, 7 },
        { "stopped, moved 0.0051",             { false, 0.0051, 0 }, 1000, { false, 0.0, 1000, 7 }, true, 7 },
        { "stopped, moved back 0.0051",        { false, -0.0051, 0 }, 1000, { false, 0.0, 1000, 0 }, true, 0 },
        { "burst, moved exactly 0.02",         { true, 0.02, 0 }, 1000, { true, 0.0, 1000, 3 }, true, 2 },
        { "burst, moved 0.019",                { true, 0.019, 0 }, 1000, { true, 0.0, 1000, 3 }, false, 3 },
        { "burst used up",                     { true, 9.0, 0 }, 1000, { true, 0.0, 1000, 0 }, false, 0 },
        { "playing ignores stopped movement",  { true, 0.01, 0 }, 1000, { true, 0.0, 1000, 0 }, false, 0 },
        { "stop to play arms the burst",       { true, 0.0, 0 }, 1000, { false, 0.0, 1000, 4 }, true, 15 },
        { "play to stop keeps the count",      { false, 0.0, 0 }, 1000, { true, 0.0, 1000, 12 }, true, 12 },
        { "heartbeat at exactly 5000",         { false, 0.0, 0 }, 6000, { false, 0.0, 1000, 0 }, false, 0 },
        { "heartbeat after 5001",              { false, 0.0, 0 }, 6001, { false, 0.0, 1000, 0 }, true, 0 },
        { "heartbeat with burst movement",     { true, 0.5, 0 }, 6001, { true, 0.0, 1000, 5 }, true, 4 },
        { "heartbeat with small movement",     { true, 0.01, 0 }, 6001, { true, 0.0, 1000, 5 }, true, 5 },
        { "first tick ever",                   { false, 0.0, 0 }, 1700000000000, {}, true, 0 },
        { "position not a number, stopped",    { false, nan, 0 }, 1000, { false, 0.0, 1000, 0 }, false, 0 },
        { "position not a number, burst",      { true, nan, 0 }, 1000, { true, 0.0, 1000, 5 }, false, 5 },
        { "clock set back",                    { false, 0.0, 0 }, 10, { false, 0.0, 1000, 0 }, false, 0 },
    };

    for (const auto& c : cases)
    {
        // Returns whether to send and the countdown to store; a case that is not due still reports
        // the countdown unchanged.
        const auto d = velmarine::decideBroadcastUpdate (c.now, c.clock, c.last);
        EXPECT_EQ (d.due, c.due) << c.name;
        EXPECT_EQ (d.playBurstCountdown, c.countdown) << c.name;
    }
}

TEST (BroadcastRules, PlayingReadingOlderThanTheBoundReadsAsStopped)
{
    using velmarine::TransportSnapshot;

    struct Case
    {
        const char* name;
        TransportSnapshot snap;
        juce::int64 now;
        bool playing;
    };

    // The bound is 250 ms after the reading's stamp of 10000. At 10250 the reading still plays; at
    // 10251 and later it reads stopped. A clock behind the stamp, even the lowest int64, counts as
    // fresh rather than old.
    const Case cases[] = {
        { "fresh reading",                  { true, 5.0, 10000 }, 10000, true },
        { "exactly the bound old",          { true, 5.0, 10000 }, 10250, true },
        { "a millisecond more",             { true, 5.0, 10000 }, 10251, false },
        { "a heartbeat later",              { true, 5.0, 10000 }, 15251, false },
        { "stopped stays stopped",          { false, 5.0, 10000 }, 10000, false },
        { "old and stopped",                { false, 5.0, 10000 }, 99999, false },
        { "clock behind the reading",       { true, 5.0, 10000 }, 9000, true },
        { "clock far behind the reading",   { true, 5.0, 10000 }, std::numeric_limits<juce::int64>::min(), true },
    };

    for (const auto& c : cases)
    {
        // Only isPlaying may change; position and stamp must stay those of the last reading, as
        // the last two checks demand.
        const auto seen = velmarine::withStaleReadingStopped (c.snap, c.now, 250);
        EXPECT_EQ (seen.isPlaying, c.playing) << c.name;
        EXPECT_EQ (seen.position, c.snap.position) << c.name << ": the last position read";
        EXPECT_EQ (seen.stampMs, c.snap.stampMs) << c.name << ": the time of that read";
    }
}

TEST (BroadcastRules, StaleBoundIsThreeBlocksWithAFloor)
{
    struct Case { double sampleRate; int blockSize; juce::int64 bound; };
    // The bound is three block durations in milliseconds, rounded up, with a floor of 250 and a
    // ceiling of 60000. For example, 4096 samples at 48000 Hz take 85.33 ms, and three times that
    // rounds up to 256. A zero, negative, NaN or infinite rate, or a zero block size, gives the
    // floor.
    const Case cases[] = {
        { 48000.0, 480, 250 },     // 10 ms blocks: the floor
        { 48000.0, 4096, 256 },    // 85.3 ms blocks, rounded up
        { 44100.0, 8192, 558 },    // 185.8 ms blocks
        { 8000.0, 32768, 12288 },
        { 8000.0, 1 << 30, 60000 },
        { 0.0, 512, 250 },         // not prepared
        { 48000.0, 0, 250 },
        { -48000.0, 512, 250 },
        { std::nan (""), 512, 250 },
        { std::numeric_limits<double>::infinity(), 512, 250 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::playheadStaleAfterMs (c.sampleRate, c.blockSize), c.bound) << c.sampleRate << " Hz, " << c.blockSize;
}

TEST (BroadcastAddress, EncodesIdentifierAsOneSegmentAndTokenAsOneValue)
{
    struct Case { const char* id; const char* token; const char* address; };
    // Only letters, digits and - _ . ~ stay raw; every other byte is percent-encoded, ( ) ! * '
    // included. This keeps "../x" in one segment and "a&auth=evil" inside the single auth value.
    // Empty inputs give ".json?auth=".
    const Case cases[] = {
        { "abc", "tok", "https://db.test/sessions/abc.json?auth=tok" },
        { "Ab-_.~9", "t0K.en-_~", "https://db.test/sessions/Ab-_.~9.json?auth=t0K.en-_~" },
        { "../x", "t", "https://db.test/sessions/..%2Fx.json?auth=t" },
        { "a?b", "t", "https://db.test/sessions/a%3Fb.json?auth=t" },
        { "a#b", "t", "https://db.test/sessions/a%23b.json?auth=t" },
        { "a(b)", "x(y)!*'", "https://db.test/sessions/a%28b%29.json?auth=x%28y%29%21%2A%27" },
        { "s", "a&auth=evil", "https://db.test/sessions/s.json?auth=a%26auth%3Devil" },
        { "s", "p+q r/%", "https://db.test/sessions/s.json?auth=p%2Bq%20r%2F%25" },
        { "", "", "https://db.test/sessions/.json?auth=" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::broadcastAddress ("https://db.test", c.id, c.token), c.address) << c.id << " " << c.token;

    // A character beyond ASCII is encoded byte by byte from its UTF-8 form, in upper-case hex.
    EXPECT_EQ (velmarine::percentEncodeComponent (juce::String::fromUTF8 ("\xc3\xa9")), "%C3%A9");
}

// juce::URL does not send the query as built: it decodes the token and encodes it again. For
// every ASCII character and for random texts, the address that it sends still decodes to the
// page's identifier (one path segment) and token (the one value of "auth").
TEST (BroadcastAddress, SentAddressDecodesToTheIdentifierAndToken)
{
    // Decodes only '%' followed by two hex digits; a '%' too near the end or before non-hex is
    // copied as it is, so a bad encoding shows up as a mismatch rather than an error.
    const auto decode = [] (const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '%' && i + 2 < text.size() && std::isxdigit ((unsigned char) text[i + 1])
                && std::isxdigit ((unsigned char) text[i + 2]))
            {
                out += (char) std::stoi (text.substr (i + 1, 2), nullptr, 16);
                i += 2;
            }
            else
            {
                out += text[i];
            }
        }
        return out;
    };

    // The texts are the empty text, each ASCII character 1 to 127 alone, and 2000 random texts of
    // up to 12 characters. The fixed seed makes every run test the same texts, and the alphabet
    // mixes reserved ASCII with characters of two, three and four UTF-8 bytes.
    std::vector<juce::String> texts { {} };
    for (juce::juce_wchar c = 1; c < 128; ++c)
        texts.push_back (juce::String::charToString (c));

    std::mt19937 random (11);
    const juce::juce_wchar alphabet[] = { ' ', '!', '#', '%', '&', '(', ')', '+', '/', '=', '?', '~', 'a', 'Z', '0',
                                          0xe9, 0x20ac, 0x4e2d, 0x1f600 };
    std::uniform_int_distribution<size_t> pick (0, std::size (alphabet) - 1), length (0, 12);
    for (int i = 0; i < 2000; ++i)
    {
        juce::String text;
        for (auto n = length (random); n > 0; --n)
            text += juce::String::charToString (alphabet[pick (random)]);
        texts.push_back (text);
    }

    const std::string base = "https://db.test/sessions/";

    for (const auto& text : texts)
    {
        // toString(true) includes the parameters, giving the address as juce::URL will send it,
        // not as broadcastAddress built it.
        const auto sent = juce::URL (velmarine::broadcastAddress ("https://db.test", text, text)).toString (true).toStdString();
        const auto query = sent.find ('?');
        ASSERT_NE (query, std::string::npos) << sent;
        ASSERT_EQ (sent.rfind (base, 0), 0u) << sent;

        const auto segment = sent.substr (base.size(), query - base.size());
        // The segment must at least hold ".json" (5 characters) before its end is cut off and the
        // rest decoded.
        ASSERT_GE (segment.size(), 5u) << sent;
        EXPECT_EQ (segment.find ('/'), std::string::npos) << sent;
        EXPECT_EQ (decode (segment.substr (0, segment.size() - 5)), text.toStdString()) << sent;

        const auto parameter = sent.substr (query + 1);
        // None of & # + or space may appear raw, since each could split the value or be read
        // differently by the server.
        EXPECT_EQ (parameter.find_first_of ("&#+ "), std::string::npos) << sent;
        // juce::URL writes an empty token as the bare name "auth", which stands for an empty
        // value.
        const auto value = parameter == "auth" ? std::string() : parameter.substr (std::string ("auth=").size());
        EXPECT_TRUE (parameter == "auth" || parameter.rfind ("auth=", 0) == 0) << sent;
        EXPECT_EQ (decode (value), text.toStdString()) << sent;
    }
}

//==============================================================================================
// Through the processor, against a loopback database

TEST_F (Broadcast, NothingIsSentBeforeTheFirstPlayHeadReadThenTheFirstUpdateCarriesIt)
{
    struct Case { double offset; const char* position; };

    // The page position is host seconds minus offset: 0 - (-2.5) = 2.5 and 0 - 2.5 = -2.5.
    for (const auto& c : { Case { -2.5, "2.5" }, Case { 2.5, "-2.5" } })
    {
        BroadcastRig rig (db);
        rig.p.setOffset (c.offset);
        rig.start ("abc", "tok");

        // A processor that has never processed a block knows no time to report.
        EXPECT_FALSE (rig.tick().has_value());
        // Moving the clock past the 5000 ms heartbeat interval still sends nothing without a
        // reading.
        rig.clockNow += 6000;
        EXPECT_FALSE (rig.tick().has_value()) << "not even a heartbeat";

        rig.host (false, 0.0);
        const auto r = rig.tick();
        ASSERT_TRUE (r.has_value());
        EXPECT_EQ (r->method, "PATCH");
        EXPECT_EQ (r->target, "/sessions/abc.json?auth=tok");
        EXPECT_EQ (r->contentTypes, std::vector<std::string> { "application/json" });
        const auto [body, stamp] = splitBody (r->body);
        EXPECT_EQ (body, std::string ("{\"isPlaying\":false,\"position\":") + c.position + ",\"updatedAt\":");
        EXPECT_GE (stamp, rig.stampLow);
        EXPECT_LE (stamp, rig.stampHigh);
        // JUCE sets the length itself; exactly one such header must arrive, and its value must
        // match the body that arrived.
        EXPECT_EQ (r->headers.count ("Content-Length"), 1u);
        EXPECT_EQ (r->headers.find ("Content-Length")->second, std::to_string (r->body.size()));
    }
}

TEST (BroadcastRules, OnlyATimeStampedReadingCounts)
{
    // A reading counts only by a nonzero stamp: a stamp of 0 means none even with playing set, and
    // any other stamp, negative included, counts.
    EXPECT_FALSE (velmarine::hasPlayheadReading ({ false, 0.0, 0 }));
    EXPECT_FALSE (velmarine::hasPlayheadReading ({ true, 12.0, 0 }));
    EXPECT_TRUE (velmarine::hasPlayheadReading ({ false, 0.0, 1700000000000 }));
    EXPECT_TRUE (velmarine::hasPlayheadReading ({ false, 0.0, -1 }));
}

TEST_F (Broadcast, UpdateCarriesPageTimeAndTheTimeOfThePlayHeadRead)
{
    BroadcastRig rig (db);
    rig.p.setOffset (12.0);
    rig.host (true, 95.25);
    rig.start();

    const auto r = rig.tick();
    ASSERT_TRUE (r.has_value());
    const auto [text, stamp] = splitBody (r->body);
    EXPECT_EQ (text, "{\"isPlaying\":true,\"position\":83.25,\"updatedAt\":");
    EXPECT_GE (stamp, rig.stampLow);
    EXPECT_LE (stamp, rig.stampHigh);

    // Without a play head the stamp is not refreshed: the heartbeat repeats the old read.
    const auto firstStamp = stamp;
    rig.p.setPlayHead (nullptr);
    // The sleep makes a fresh read get a different millisecond stamp, so an unchanged stamp in the
    // heartbeat proves that no read took place.
    std::this_thread::sleep_for (5ms);
    runBlock (rig.p, 64);
    rig.clockNow += 5001;
    const auto again = rig.tick();
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (again->body, "{\"isPlaying\":true,\"position\":83.25,\"updatedAt\":" + std::to_string (firstStamp) + "}");

    // Large host times keep six significant digits.
    rig.p.setPlayHead (&rig.head);
    rig.p.setOffset (0.0);
    // 1234567.5 and 100000.4 each need more than six significant digits, so they come out as
    // 1.23457e+06 and 100000.
    rig.host (true, 1234567.5);
    rig.clockNow += 5001;
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":1.23457e+06,\"updatedAt\":");
    rig.host (true, 100000.4);
    rig.clockNow += 5001;
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":100000,\"updatedAt\":");
}

TEST_F (Broadcast, StoppedMovementMustExceedFiveMilliseconds)
{
    BroadcastRig rig (db);
    rig.host (false, 0.0);
    rig.start();
    // The first tick sends the initial state, so the later comparisons are made against position
    // 0.
    ASSERT_TRUE (rig.tick().has_value());

    // A move of exactly 0.005 is not more than 0.005; 0.0051 is.
    rig.host (false, 0.005);
    EXPECT_EQ (rig.tickBody(), "none");
    rig.host (false, 0.0051);
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":0.0051,\"updatedAt\":");

    // A change of the offset alone moves nothing on the host.
    rig.p.setOffset (3.0);
    EXPECT_EQ (rig.tickBody(), "none");
    // The body carries the new offset: 0.02 - 3 = -2.98.
    rig.host (false, 0.02);
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":-2.98,\"updatedAt\":");
}

TEST_F (Broadcast, PlayBurstSendsMovementsOfTwentyMillisecondsFifteenTimes)
{
    BroadcastRig rig (db);
    rig.start();
    // The block comes after start, and the first tick sends playing at 0; per the rules table,
    // this change from stopped to playing arms the burst.
    rig.host (true, 0.0);
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":0,\"updatedAt\":");

    rig.host (true, 0.02);  // exactly 0.02: sent, counts down (14 left)
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":0.02,\"updatedAt\":");
    rig.host (true, 0.039); // 0.019: nothing, no count
    EXPECT_EQ (rig.tickBody(), "none");

    // sent counts the 0.02 send; the loop's 20 whole-second moves each qualify, but only the 14
    // left in the countdown are sent, giving 15.
    int sent = 1;
    for (int k = 1; k <= 20; ++k)
    {
        rig.host (true, (double) k);
        if (rig.tick().has_value())
            ++sent;
    }
    EXPECT_EQ (sent, 15);

    // Then only a stop, or the heartbeat, sends while playing.
    rig.host (true, 30.0);
    // The move from 20 to 30 would qualify, but the burst is used up.
    EXPECT_EQ (rig.tickBody(), "none");
    rig.host (false, 30.0);
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":30,\"updatedAt\":");

    // The next start arms a new burst of 15; a heartbeat that sees a burst movement uses one.
    rig.host (true, 30.0);
    // A stop followed by a play arms a fresh countdown of 15; this send is the change itself, not
    // one of the 15.
    ASSERT_TRUE (rig.tick().has_value());
    rig.host (true, 31.0);
    rig.clockNow += 5001;
    // Heartbeat and a 1.0 move at once: sent, and one of the burst is used, as in the rules case
    // "heartbeat with burst movement".
    ASSERT_TRUE (rig.tick().has_value());

    // Counts the heartbeat's send; the 19 moves that follow can send only the 14 left.
    sent = 1;
    for (int k = 32; k <= 50; ++k)
    {
        rig.host (true, (double) k);
        if (rig.tick().has_value())
            ++sent;
    }
    EXPECT_EQ (sent, 15);
}

TEST_F (Broadcast, HeartbeatCountsFromTheTimeTheUpdateWasRecorded)
{
    BroadcastRig rig (db);
    rig.host (false, 1.0);
    rig.start();

    // The tick decides at 1000000 and records a fresh reading, 1000100, as the update's time.
    rig.clockReadings = { 1000000, 1000100 };
    ASSERT_TRUE (rig.tick().has_value());

    // 1005000 is 4900 ms after the recorded 1000100, and 1005100 exactly 5000; only 1005101
    // exceeds the interval.
    rig.clockReadings = { 1005000 };
    EXPECT_EQ (rig.tickBody(), "none");
    rig.clockReadings = { 1005100 };  // exactly 5000 ms
    EXPECT_EQ (rig.tickBody(), "none");
    rig.clockReadings = { 1005101 };
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":1,\"updatedAt\":");
}

// A host that stops calling process while its transport runs: the last reading says playing.
TEST_F (Broadcast, HostThatStopsProcessingIsReportedStoppedAfterTheBound)
{
    BroadcastRig rig (db);
    rig.p.prepareToPlay (44100.0, 8192);  // blocks of 185.8 ms: a bound of 558 ms
    rig.host (true, 5.0);
    rig.start();

    // The reading's stamp is at least stampLow, so its age is at most 558 ms: still playing.
    rig.clockNow = rig.stampLow + 558;
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":5,\"updatedAt\":");

    // No block since: stopped at the next tick past the bound, where and when it was last read.
    rig.clockNow = rig.stampLow + 558;
    EXPECT_EQ (rig.tickBody(), "none");
    // stampHigh + 559 is more than 558 ms past any stamp the reading can have, so it now reads
    // stopped.
    rig.clockNow = rig.stampHigh + 559;
    const auto [stopped, stamp] = splitBody (rig.tickBody());
    EXPECT_EQ (stopped, "{\"isPlaying\":false,\"position\":5,\"updatedAt\":");
    EXPECT_GE (stamp, rig.stampLow);
    EXPECT_LE (stamp, rig.stampHigh);

    // The heartbeat repeats the stop, never the old "playing".
    rig.clockNow += 5001;
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":5,\"updatedAt\":");

    // Blocks come again, the transport moved on meanwhile: a play, reported at the next tick.
    rig.host (true, 9.0);
    // A clock at stampHigh makes the new reading fresh, so it reads playing, and the change from
    // stopped is sent.
    rig.clockNow = rig.stampHigh;
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":9,\"updatedAt\":");
}

TEST_F (Broadcast, BroadcastStartedWhileTheHostProcessesNothingReportsStopped)
{
    BroadcastRig rig (db);
    rig.p.prepareToPlay (48000.0, 480);
    rig.host (true, 3.0);
    // 480 samples at 48000 Hz give the floor as the bound; one millisecond past it, the first
    // reading is already stale.
    rig.clockNow = rig.stampHigh + velmarine::playheadStaleFloorMs + 1;
    rig.start();
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":false,\"position\":3,\"updatedAt\":");
}

TEST_F (Broadcast, PlayChangeDuringARequestIsSentWhenItEnds)
{
    BroadcastRig rig (db);
    rig.host (false, 4.0);
    rig.start();

    // The held request stays in the server, so the processor's request is still pending for the
    // checks that follow.
    db.hold();
    rig.p.timerCallback();
    ASSERT_TRUE (db.waitForCount (1, 10s));
    ASSERT_TRUE (rig.p.isBroadcastRequestPending());

    rig.host (true, 4.0);
    rig.clockNow += 6000;     // even the heartbeat waits
    rig.p.timerCallback();    // a request is running: nothing is decided
    EXPECT_EQ (db.count(), 1u);

    db.release();
    rig.waitUntilIdle();
    // The held request carried the state it was decided with; the change made meanwhile goes out
    // at the first tick after it ends.
    EXPECT_EQ (bodyWithoutStamp (db.all()[0].body), "{\"isPlaying\":false,\"position\":4,\"updatedAt\":");
    EXPECT_EQ (bodyWithoutStamp (rig.tickBody()), "{\"isPlaying\":true,\"position\":4,\"updatedAt\":");
    EXPECT_EQ (db.count(), 2u);
}

TEST_F (Broadcast, DisableQueuesNothingMoreButTheRunningRequestCompletes)
{
    BroadcastRig rig (db);
    rig.p.enableBackgroundBroadcast ("abc", "tok");
    EXPECT_TRUE (rig.p.isTimerRunning());
    // The real timer runs every 20 ms once enabled.
    EXPECT_EQ (rig.p.getTimerInterval(), 20);
    rig.p.stopTimer();

    rig.host (false, 0.0);
    db.hold();
    rig.p.timerCallback();
    ASSERT_TRUE (db.waitForCount (1, 10s));

    // Disabling stops the timer while the request is still held; the release after it lets that
    // request complete.
    rig.p.disableBackgroundBroadcast();
    EXPECT_FALSE (rig.p.isTimerRunning());
    db.release();
    rig.waitUntilIdle();

    rig.host (true, 50.0);
    rig.clockNow += 6000;
    // After disabling, a tick sends nothing, even with a play change and a heartbeat due.
    EXPECT_FALSE (rig.tick().has_value());
    EXPECT_EQ (db.count(), 1u);
    EXPECT_EQ (db.all()[0].target, "/sessions/abc.json?auth=tok");
}

TEST_F (Broadcast, EmptySessionKeepsTheTimerButSendsNothing)
{
    BroadcastRig rig (db);
    // An empty session identifier still starts the timer, but no tick sends anything.
    rig.p.enableBackgroundBroadcast ("", "tok");
    EXPECT_TRUE (rig.p.isTimerRunning());
    rig.p.stopTimer();
    EXPECT_FALSE (rig.tick().has_value());
}

TEST_F (Broadcast, NextSessionContinuesFromTheLastSentValues)
{
    BroadcastRig rig (db);
    rig.host (false, 7.0);
    rig.start ("first", "t1");
    ASSERT_TRUE (rig.tick().has_value());

    rig.p.disableBackgroundBroadcast();
    rig.start ("second", "t2");
    // The last-sent values survive disable and enable, so an unchanged state sends nothing, and
    // the heartbeat counts from the first session's update.
    EXPECT_FALSE (rig.tick().has_value());  // nothing changed, heartbeat not due

    rig.clockNow += 5001;
    const auto r = rig.tick();
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (r->target, "/sessions/second.json?auth=t2");
}

// What the database receives for identifiers and tokens a page might send: each stays one
// path segment and one query value, and decodes to exactly what the page gave. The query is
// written by juce::URL, not as built (round brackets raw, an empty token as a bare name).
TEST_F (Broadcast, IdentifierAndTokenArriveEncoded)
{
    struct Case { const char* id; const char* token; const char* target; };
    const Case cases[] = {
        { "abc", "tok", "/sessions/abc.json?auth=tok" },
        { "Ab-_.~9", "t0K.en-_~", "/sessions/Ab-_.~9.json?auth=t0K.en-_~" },
        { "../x", "t", "/sessions/..%2Fx.json?auth=t" },
        { "a?b", "t", "/sessions/a%3Fb.json?auth=t" },
        { "a#b", "t", "/sessions/a%23b.json?auth=t" },
        { "s", "a&auth=evil", "/sessions/s.json?auth=a%26auth%3Devil" },
        { "s", "p+q r/%", "/sessions/s.json?auth=p%2Bq%20r%2F%25" },
        { "\xc3\xa9", "\xc3\xbc", "/sessions/%C3%A9.json?auth=%C3%BC" },
        { "a(b)", "x(y)!*'", "/sessions/a%28b%29.json?auth=x(y)%21%2A%27" },
        // juce::URL writes a parameter with an empty value as its bare name.
        { "s", "", "/sessions/s.json?auth" },
    };

    // One rig serves every case; state never changes, so the 6000 ms step makes each tick a
    // heartbeat to the newly started address.
    BroadcastRig rig (db);
    rig.host (false, 0.0);
    for (const auto& c : cases)
    {
        rig.start (juce::String::fromUTF8 (c.id), juce::String::fromUTF8 (c.token));
        rig.clockNow += 6000;
        const auto r = rig.tick();
        ASSERT_TRUE (r.has_value()) << c.target;
        EXPECT_EQ (r->target, c.target);
        EXPECT_EQ (r->method, "PATCH");
        // The server's decoded path and auth parameter must equal the page's identifier and token,
        // byte for byte.
        EXPECT_EQ (r->path, std::string ("/sessions/") + c.id + ".json") << c.target;
        ASSERT_EQ (r->params.count ("auth"), 1u) << c.target;
        EXPECT_EQ (r->params.find ("auth")->second, c.token) << c.target;
    }
}

// The real 20 ms timer on the message thread and the real worker thread, with the play head
// read on a separate audio thread.
TEST_F (Broadcast, RealTimerSendsFirstUpdateAndThePlayChangeFromTheAudioThread)
{
    // false keeps the processor's own clock, so the real timer, pumped by pumpMessagesUntil,
    // decides everything.
    BroadcastRig rig (db, false);
    rig.host (false, 0.0);
    rig.p.enableBackgroundBroadcast ("live", "tok");

    ASSERT_TRUE (pumpMessagesUntil ([&] { return db.count() >= 1; }, 5000ms));
    EXPECT_EQ (splitBody (db.all()[0].body).first, "{\"isPlaying\":false,\"position\":0,\"updatedAt\":");
    EXPECT_EQ (db.all()[0].target, "/sessions/live.json?auth=tok");

    rig.head.playing = true;
    rig.head.seconds = 2.0;
    // Blocks of 64 samples about every millisecond on a thread of their own, reading the playing
    // state just set.
    AudioThread audio (rig.p, 64, 1ms);

    const auto played = pumpMessagesUntil ([&]
    {
        for (const auto& r : db.all())
            if (r.body.rfind ("{\"isPlaying\":true,\"position\":2,", 0) == 0)
                return true;
        return false;
    }, 5000ms);

    audio.stop();
    EXPECT_TRUE (played);

    // Stops the timer before the rig goes, and waits for any request still running.
    rig.p.disableBackgroundBroadcast();
    EXPECT_FALSE (rig.p.isTimerRunning());
    rig.waitUntilIdle();
}

// The whole processor with both threads at work: the audio thread's blocks, and on this
// thread the editor's position reads, the page's seeks and offsets and the broadcast ticks.
TEST_F (Broadcast, AudioAndMessageThreadsRunTheProcessorTogether)
{
    BroadcastRig rig (db);
    rig.head.seconds = 0.0;
    FollowingHost follower (rig.head);
    rig.p.setMmcSinkForTesting (&follower);
    rig.p.prepareToPlay (48000.0, 512);
    rig.start();

    // The callback flips the transport's playing state each block, so the ticks see many play
    // changes.
    AudioThread audio (rig.p, 512, 50us, [&rig] (int) { rig.head.playing = ! rig.head.playing; });

    const double targets[] = { 30.0, 8.0, 20.0, 5.0 };
    for (int i = 0; i < 400; ++i)
    {
        // Every 100 iterations the offset is set to i % 3 (0, 1, 2, 0) and a seek goes to the next
        // target.
        if (i % 100 == 0)
        {
            rig.p.setOffset ((double) (i % 3));
            rig.p.seekToTime (targets[i / 100]);
        }

        // Position reads on this thread, made while blocks run, must never see NaN.
        EXPECT_FALSE (std::isnan (rig.p.getTimecodePosition()));
        // 7 ms of driven clock per tick, 2800 ms over the 400 ticks.
        rig.clockNow += 7;
        rig.p.timerCallback();
        std::this_thread::sleep_for (1ms);
    }

    // Gives the last seek up to 10 s to settle before the audio thread stops.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rig.p.isSeekPending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (1ms);

    audio.stop();
    rig.waitUntilIdle();

    EXPECT_FALSE (rig.p.isSeekPending());
    EXPECT_GT (follower.commands, 0);
    EXPECT_GT (db.count(), 0u);
    // The last seek went to 5.0 plus an offset of 0: settled near its aim point of 4.0.
    EXPECT_NEAR (rig.p.getTimecodePosition(), 4.0, velmarine::seekTolerance + FollowingHost::step);
    // The follower is destroyed before the rig, so the processor must drop its pointer to it
    // first.
    rig.p.setMmcSinkForTesting (nullptr);
}
