#pragma once

// A TCP relay on 127.0.0.1 in front of a server on 127.0.0.1: it stands in for the network
// between the plug-in and its database. It can delay each direction by a fixed time, the set-up
// of each connection included (as a connection's handshake costs a round trip before the
// client's first bytes can leave), and it can drop the connections it carries, as a server or
// the network does.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace transport_test
{
    class LoopbackRelay
    {
    public:
        using Clock = std::chrono::steady_clock;

        // Relays every connection made to port() to targetPort. Bytes in either direction
        // arrive oneWayDelay after they were sent, and a client's first bytes no earlier than
        // three one-way delays after it connected (the TCP handshake's round trip, then the
        // way there).
        explicit LoopbackRelay (int targetPort, std::chrono::milliseconds oneWayDelay = std::chrono::milliseconds (0))
            : target (targetPort), delay (oneWayDelay)
        {
            listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

            auto address = loopback (0);
            socklen_t length = sizeof (address);

            if (listener < 0
                || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
                || ::listen (listener, 64) != 0
                || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
                return;

            listenPort = ntohs (address.sin_port);
            stopAccepting = ::eventfd (0, EFD_CLOEXEC);
            acceptor = std::thread ([this] { acceptLoop(); });
        }

        ~LoopbackRelay()
        {
            if (acceptor.joinable())
            {
                wake (stopAccepting);
                acceptor.join();
            }

            closeAll();

            for (auto& c : connections)
                c->thread.join();

            for (const auto fd : { listener, stopAccepting })
                if (fd >= 0)
                    ::close (fd);
        }

        // 0 when the relay could not listen.
        int port() const noexcept { return listenPort; }

        // Connections accepted so far.
        size_t accepted() const
        {
            std::lock_guard<std::mutex> l (lock);
            return acceptedCount;
        }

        // Closes every open connection on both sides at once, as a server that drops idle
        // connections does; returns when they are closed.
        void closeAll()
        {
            std::unique_lock<std::mutex> l (lock);

            for (auto& c : connections)
                if (! c->done)
                    wake (c->control);

            closed.wait (l, [this] { return std::all_of (connections.begin(), connections.end(),
                                                          [] (const auto& c) { return c->done; }); });
        }

        // The next bytes that a client sends on a connection that has already carried some
        // are not passed on: the relay closes that connection instead, on both sides, as a
        // server does that closes a kept connection just as a request arrives.
        void dropNextRequest() { dropArmed = true; }

    private:
        struct Connection
        {
            int client = -1, server = -1, control = -1;
            Clock::time_point acceptedAt;
            bool done = false;  // guarded by the relay's lock
            std::thread thread;
        };

        struct Chunk
        {
            Clock::time_point due;
            std::string bytes;  // empty: the end of the stream
        };

        static sockaddr_in loopback (int port)
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            address.sin_port = htons ((uint16_t) port);
            return address;
        }

        static void wake (int fd)
        {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
        }

        static bool sendAll (int fd, const std::string& bytes)
        {
            for (size_t sent = 0; sent < bytes.size();)
            {
                const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

                if (n < 0 && errno == EINTR)
                    continue;

                if (n <= 0)
                    return false;

                sent += (size_t) n;
            }

            return true;
        }

        void acceptLoop()
        {
            for (;;)
            {
                pollfd fds[] = { { listener, POLLIN, 0 }, { stopAccepting, POLLIN, 0 } };

                if (::poll (fds, 2, -1) < 0 && errno != EINTR)
                    return;

                if (fds[1].revents != 0)
                    return;

                if ((fds[0].revents & POLLIN) == 0)
                    continue;

                const auto client = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);

                if (client < 0)
                    continue;

                const auto acceptedAt = Clock::now();
                const auto server = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                auto address = loopback (target);

                if (server < 0 || ::connect (server, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
                {
                    ::close (client);
                    if (server >= 0)
                        ::close (server);
                    continue;
                }

                // Bytes leave when they are due, not when an acknowledgement comes back.
                const int yes = 1;
                for (const auto fd : { client, server })
                    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof (yes));

                std::lock_guard<std::mutex> l (lock);
                ++acceptedCount;
                auto c = std::make_unique<Connection>();
                c->client = client;
                c->server = server;
                c->control = ::eventfd (0, EFD_CLOEXEC);
                c->acceptedAt = acceptedAt;
                auto* raw = c.get();
                connections.push_back (std::move (c));
                raw->thread = std::thread ([this, raw] { relay (*raw); });
            }
        }

        // Both directions of one connection, until both have ended or the connection is
        // dropped.
        void relay (Connection& c)
        {
            std::deque<Chunk> toServer, toClient;
            bool clientEnded = false, serverEnded = false;       // read sides
            bool serverShut = false, clientShut = false;         // write sides, ended on delivery
            bool carried = false;
            const auto firstDeparture = c.acceptedAt + 2 * delay;
            char buffer[16384];

            while (! (serverShut && clientShut))
            {
                const auto now = Clock::now();
                int timeoutMs = -1;

                for (const auto* queue : { &toServer, &toClient })
                    if (! queue->empty())
                    {
                        const auto wait = std::chrono::ceil<std::chrono::milliseconds> (queue->front().due - now).count();
                        timeoutMs = timeoutMs < 0 ? (int) std::max<long long> (0, wait)
                                                  : std::min (timeoutMs, (int) std::max<long long> (0, wait));
                    }

                pollfd fds[] = { { clientEnded ? -1 : c.client, POLLIN, 0 },
                                 { serverEnded ? -1 : c.server, POLLIN, 0 },
                                 { c.control, POLLIN, 0 } };

                if (::poll (fds, 3, timeoutMs) < 0 && errno != EINTR)
                    break;

                if (fds[2].revents != 0)
                    break;

                if (fds[0].revents != 0)
                {
                    const auto n = ::recv (c.client, buffer, sizeof (buffer), 0);

                    if (n > 0 && carried && dropArmed.exchange (false))
                        break;

                    const auto sentAt = std::max (Clock::now(), firstDeparture);
                    if (n > 0)
                        toServer.push_back ({ sentAt + delay, std::string (buffer, (size_t) n) });
                    else
                    {
                        clientEnded = true;
                        toServer.push_back ({ sentAt + delay, {} });
                    }
                }

                if (fds[1].revents != 0)
                {
                    const auto n = ::recv (c.server, buffer, sizeof (buffer), 0);

                    if (n > 0)
                    {
                        carried = true;
                        toClient.push_back ({ Clock::now() + delay, std::string (buffer, (size_t) n) });
                    }
                    else
                    {
                        serverEnded = true;
                        toClient.push_back ({ Clock::now() + delay, {} });
                    }
                }

                if (! deliver (toServer, c.server, serverShut) || ! deliver (toClient, c.client, clientShut))
                    break;
            }

            // Under the lock, so that closeAll() never signals a descriptor closed meanwhile.
            std::lock_guard<std::mutex> l (lock);
            ::close (c.client);
            ::close (c.server);
            ::close (c.control);
            c.done = true;
            closed.notify_all();
        }

        // Sends what is due; false when the other side is gone.
        static bool deliver (std::deque<Chunk>& queue, int fd, bool& shut)
        {
            while (! queue.empty() && queue.front().due <= Clock::now())
            {
                if (queue.front().bytes.empty())
                {
                    ::shutdown (fd, SHUT_WR);
                    shut = true;
                }
                else if (! sendAll (fd, queue.front().bytes))
                {
                    return false;
                }

                queue.pop_front();
            }

            return true;
        }

        const int target;
        const std::chrono::milliseconds delay;
        int listener = -1, stopAccepting = -1, listenPort = 0;
        std::atomic<bool> dropArmed { false };
        mutable std::mutex lock;
        std::condition_variable closed;
        std::list<std::unique_ptr<Connection>> connections;
        size_t acceptedCount = 0;
        std::thread acceptor;

        LoopbackRelay (const LoopbackRelay&) = delete;
        LoopbackRelay& operator= (const LoopbackRelay&) = delete;
    };
}
