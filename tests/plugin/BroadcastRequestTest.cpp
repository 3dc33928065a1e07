// The broadcast request as JUCE's Linux HTTP client (libcurl) makes it, also in a process with
// many descriptors open, as a DAW is: the exact request reaches the database; the client waits
// only on curl's own sockets and time-outs, never a fixed sleep or select(); a request that the
// database never answers ends at its time-out, and the processor's destructor waits for it;
// cancel() still ends a request that has no time-out at all.

#include "BroadcastRequest.h"
#include "BroadcastServer.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

using namespace transport_test;
using namespace std::chrono_literals;

//==============================================================================================
// Every sleep and select() of the process passes through these; the calls of a thread that
// watches itself are counted. JUCE is compiled into this program, so its calls land here.

namespace
{
    thread_local bool watching = false;
    std::atomic<int> sleepCalls { 0 };
    std::atomic<int> selectCalls { 0 };

    template <typename Function>
    Function nextDefinition (const char* name)
    {
        return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
    }

    void noteSleep()  { if (watching) sleepCalls.fetch_add (1); }
    void noteSelect() { if (watching) selectCalls.fetch_add (1); }
}

extern "C"
{
    int nanosleep (const timespec* wanted, timespec* left)
    {
        noteSleep();
        static const auto next = nextDefinition<int (*) (const timespec*, timespec*)> ("nanosleep");
        return next (wanted, left);
    }

    int clock_nanosleep (clockid_t clock, int flags, const timespec* wanted, timespec* left)
    {
        noteSleep();
        static const auto next = nextDefinition<int (*) (clockid_t, int, const timespec*, timespec*)> ("clock_nanosleep");
        return next (clock, flags, wanted, left);
    }

    int usleep (useconds_t microseconds)
    {
        noteSleep();
        static const auto next = nextDefinition<int (*) (useconds_t)> ("usleep");
        return next (microseconds);
    }

    int select (int count, fd_set* reads, fd_set* writes, fd_set* errors, timeval* timeout)
    {
        noteSelect();
        static const auto next = nextDefinition<int (*) (int, fd_set*, fd_set*, fd_set*, timeval*)> ("select");
        return next (count, reads, writes, errors, timeout);
    }
}

namespace
{
    constexpr int manyDescriptors = 1100;

    // A host stopped at 0, read at this time.
    const std::string firstBodyWithoutStamp = "{\"isPlaying\":false,\"position\":0,\"updatedAt\":";
    const std::string firstBody = firstBodyWithoutStamp + "1700000000000}";

    // The request of a first update to session "abc" with token "tok", exactly: method,
    // address, headers and body (its time stamp as long as the one here).
    void expectFirstUpdate (const ReceivedRequest& r, const LoopbackDatabase& db)
    {
        EXPECT_EQ (r.method, "PATCH");
        EXPECT_EQ (r.target, "/sessions/abc.json?auth=tok");
        EXPECT_EQ (r.body.rfind (firstBodyWithoutStamp, 0), 0u) << r.body;
        EXPECT_EQ (r.body.size(), firstBody.size()) << r.body;
        EXPECT_EQ (r.body.back(), '}') << r.body;

        // Header names as sent (JUCE writes the length itself, in its own spelling); the
        // server's own entries left out.
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : r.headers)
            if (name.find ('_') == std::string::npos)
                headers.emplace (name, value);

        ASSERT_EQ (headers.size(), 5u);
        EXPECT_EQ (headers["Host"], db.baseUrl().substr (std::string ("http://").size()));
        EXPECT_EQ (headers["Accept"], "*/*");
        EXPECT_EQ (headers["User-Agent"].rfind ("curl/", 0), 0u);
        EXPECT_EQ (headers["Content-Type"], "application/json");
        EXPECT_EQ (headers["Content-length"], std::to_string (firstBody.size()));
    }

    // A processor whose host, stopped at 0, has processed one block: the broadcast has a
    // reading to send.
    struct ProcessedOnce
    {
        std::unique_ptr<VelmarinePluginAudioProcessor> p = std::make_unique<VelmarinePluginAudioProcessor>();
        FakePlayHead head;

        ProcessedOnce()
        {
            head.seconds = 0.0;
            p->setPlayHead (&head);
            runBlock (*p, 64);
            p->setPlayHead (nullptr);
        }
    };

    class BroadcastRequest : public ::testing::TestWithParam<int>  // descriptors held open
    {
    protected:
        void SetUp() override
        {
            velmarine::test::setDatabaseBaseUrl (db.baseUrl());
            held = std::make_unique<OpenDescriptors> (GetParam());
            ASSERT_EQ (held->size(), (size_t) GetParam());

            if (GetParam() > 0)
            {
                ASSERT_GE (OpenDescriptors::next(), 1024);
            }
        }

        void TearDown() override
        {
            held.reset();
            velmarine::test::resetBuildSettings();
        }

        LoopbackDatabase db;
        std::unique_ptr<OpenDescriptors> held;
    };
}

// The real 20 ms timer and the real worker: the first update arrives, byte for byte.
TEST_P (BroadcastRequest, ReachesTheDatabaseExactly)
{
    ProcessedOnce host;
    auto& p = *host.p;
    p.enableBackgroundBroadcast ("abc", "tok");
    ASSERT_TRUE (pumpMessagesUntil ([&] { return db.count() >= 1; }, 10000ms));
    p.disableBackgroundBroadcast();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! p.isBroadcastRequestPending(); }, 10000ms));

    ASSERT_EQ (db.count(), 1u);
    expectFirstUpdate (db.all()[0], db);
}

// Requests as the worker makes them, on a thread of their own (which keeps their connection
// until it ends): while one runs, JUCE's client neither sleeps a fixed time nor calls select(),
// whose fd_set cannot hold descriptors of 1024 and above. It waits on curl's sockets only, on
// a new connection and on a kept one alike.
TEST_P (BroadcastRequest, WaitsOnCurlsSocketsOnly)
{
    const juce::URL address (velmarine::broadcastAddress (db.baseUrl(), "abc", "tok"));

    std::thread worker ([&]
    {
        for (int i = 0; i < 3; ++i)
        {
            sleepCalls = 0;
            selectCalls = 0;
            watching = true;
            velmarine::sendBroadcastRequest (address, firstBody);
            watching = false;

            ASSERT_EQ (db.count(), (size_t) i + 1);
            expectFirstUpdate (db.all().back(), db);
            EXPECT_EQ (sleepCalls.load(), 0) << "request " << i;
            EXPECT_EQ (selectCalls.load(), 0) << "request " << i;
        }
    });

    worker.join();
}

// A database that takes the request and never answers: the request ends at its 3000 ms
// time-out, and the processor's destructor waits for that instead of leaving it running.
TEST_P (BroadcastRequest, DestructorWaitsForARequestThatIsNeverAnswered)
{
    db.hold();
    ProcessedOnce host;
    auto& p = host.p;
    p->enableBackgroundBroadcast ("abc", "tok");
    p->stopTimer();
    p->timerCallback();

    ASSERT_TRUE (db.waitForCount (1, 10s));
    EXPECT_TRUE (p->isBroadcastRequestPending());

    {
        HangGuard guard ("the processor's destructor", 60s);
        p.reset();
    }

    ASSERT_EQ (db.count(), 1u);
    expectFirstUpdate (db.all()[0], db);
}

INSTANTIATE_TEST_SUITE_P (Descriptors, BroadcastRequest, ::testing::Values (0, manyDescriptors),
                          [] (const auto& testInfo) { return testInfo.param == 0 ? std::string ("few")
                                                                         : std::to_string (testInfo.param) + "_open"; });

// JUCE's cancel() from another thread, against a database that never answers and a request
// without a time-out, which only the cancel can end.
TEST (BroadcastRequestCancel, EndsARequestThatHasNoTimeOut)
{
    LoopbackDatabase db;
    db.hold();
    OpenDescriptors held (manyDescriptors);

    juce::WebInputStream stream (juce::URL (db.baseUrl() + "/sessions/abc.json").withPOSTData (firstBody), false);
    stream.withCustomRequestCommand ("PATCH");

    std::atomic<int> connected { -1 };
    std::thread worker ([&] { connected = stream.connect (nullptr) ? 1 : 0; });

    const auto arrived = db.waitForCount (1, 10s);
    const auto beforeCancel = connected.load();

    {
        HangGuard guard ("WebInputStream::cancel", 60s);
        stream.cancel();
        worker.join();
    }

    ASSERT_TRUE (arrived);
    EXPECT_EQ (beforeCancel, -1);  // still waiting for the answer
    EXPECT_EQ (connected.load(), 0);
    EXPECT_TRUE (stream.isError());
    EXPECT_EQ (db.all()[0].method, "PATCH");
}
