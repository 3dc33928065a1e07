// The broadcast of one processor to an HTTPS database that the system's trust store vouches
// for, as a real one is: its updates go over one kept connection; a connection that the
// database closes between two updates, or just as an update arrives, costs no update and sends
// none twice; and a request that is never answered on a kept connection still ends, and the
// processor's destructor with it. Run by tests/support/with-test-ca.sh, which makes the
// database's certificate trusted.

#include "BroadcastServer.h"
#include "LoopbackRelay.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

using namespace transport_test;
using namespace std::chrono_literals;

namespace
{
    // A processor whose ticks the test runs, sending to the given database address. Each
    // update() moves the stopped host on by 0.01 s, so that the tick sends an update, and
    // returns once the worker has finished with it.
    struct Broadcaster
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        int updates = 0;

        explicit Broadcaster (const std::string& databaseUrl)
        {
            velmarine::test::setDatabaseBaseUrl (databaseUrl);
            head.seconds = 0.0;
            p.setPlayHead (&head);
            p.enableBackgroundBroadcast ("abc", "tok");
            p.stopTimer();
        }

        ~Broadcaster()
        {
            p.setPlayHead (nullptr);
            velmarine::test::resetBuildSettings();
        }

        void startUpdate()
        {
            head.seconds = position (updates++);
            runBlock (p, 64);
            p.timerCallback();
        }

        void update()
        {
            startUpdate();
            ASSERT_TRUE (pumpMessagesUntil ([this] { return ! p.isBroadcastRequestPending(); }, 30s));
        }

        static double position (int update) { return update * 0.01; }
    };

    // The bodies that the database received, each without its time stamp.
    std::vector<std::string> receivedPositions (const LoopbackDatabase& db)
    {
        std::vector<std::string> bodies;
        for (const auto& r : db.all())
            bodies.push_back (r.body.substr (0, r.body.rfind (",\"updatedAt\":")));
        return bodies;
    }

    // The bodies of the first n updates, each without its time stamp.
    std::vector<std::string> expectedPositions (int n)
    {
        std::vector<std::string> bodies;
        for (int i = 0; i < n; ++i)
            bodies.push_back ("{\"isPlaying\":false,\"position\":" + juce::String (Broadcaster::position (i)).toStdString());
        return bodies;
    }

    // Sockets of this process connected to the given port on 127.0.0.1.
    size_t openConnectionsTo (int port)
    {
        size_t count = 0;

        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
        {
            sockaddr_in peer {};
            socklen_t length = sizeof (peer);
            const auto fd = std::stoi (entry.path().filename().string());

            if (::getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &length) == 0
                && peer.sin_family == AF_INET && ntohs (peer.sin_port) == port)
                ++count;
        }

        return count;
    }

    class BroadcastConnection : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (db.isRunning()) << "no HTTPS database: run under tests/support/with-test-ca.sh";
        }

        LoopbackDatabase db { DatabaseOptions { true } };
    };
}

// The connection stays open between updates, and closes when the processor goes (its worker
// thread ends a moment after the processor's destructor has returned).
TEST_F (BroadcastConnection, FiftyUpdatesGoOverOneConnection)
{
    {
        Broadcaster b (db.baseUrl());

        for (int i = 0; i < 50; ++i)
            b.update();

        EXPECT_EQ (openConnectionsTo (db.listenPort()), 1u);
    }

    EXPECT_EQ (receivedPositions (db), expectedPositions (50));
    EXPECT_EQ (db.connections(), 1u);
    EXPECT_TRUE (pumpMessagesUntil ([this] { return openConnectionsTo (db.listenPort()) == 0; }, 30s));
}

// The database (here the network in front of it) drops the kept connection after five
// updates: while it is idle, or just as the sixth update arrives on it, before any answer. The
// sixth update goes out on a new connection, and the database receives every update once.
TEST_F (BroadcastConnection, AConnectionClosedByTheDatabaseCostsNoUpdate)
{
    struct Case { const char* name; void (*close) (LoopbackRelay&); };
    const Case cases[] = {
        { "closed while idle",                 [] (LoopbackRelay& r) { r.closeAll(); } },
        { "closed as the next update arrives", [] (LoopbackRelay& r) { r.dropNextRequest(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackDatabase database { DatabaseOptions { true } };
        LoopbackRelay relay (database.listenPort());
        ASSERT_GT (relay.port(), 0);

        {
            Broadcaster b ("https://127.0.0.1:" + std::to_string (relay.port()));

            for (int i = 0; i < 5; ++i)
                b.update();

            c.close (relay);

            for (int i = 0; i < 5; ++i)
                b.update();
        }

        EXPECT_EQ (receivedPositions (database), expectedPositions (10));
        EXPECT_EQ (relay.accepted(), 2u);
    }
}

// On a kept connection, the database takes an update and never answers: the request ends at
// its time-out, and the processor's destructor, which waits for it, returns.
TEST_F (BroadcastConnection, ARequestNeverAnsweredOnAKeptConnectionEndsWithTheProcessor)
{
    auto b = std::make_unique<Broadcaster> (db.baseUrl());
    b->update();
    b->update();

    db.hold();
    b->startUpdate();
    ASSERT_TRUE (db.waitForCount (3, 30s));
    EXPECT_TRUE (b->p.isBroadcastRequestPending());

    {
        HangGuard guard ("the processor's destructor", 60s);
        b.reset();
    }

    db.release();
    EXPECT_EQ (receivedPositions (db), expectedPositions (3));
    EXPECT_EQ (db.connections(), 1u);
}
