#pragma once

// A realtime database stand-in on 127.0.0.1: records every request exactly as it arrives
// (method, raw target, headers, body, time of receipt), counts the connections it accepts and
// can hold requests back. It speaks HTTP, or HTTPS with the certificate that
// tests/support/with-test-ca.sh made trusted (VELMARINE_TEST_CERT, VELMARINE_TEST_KEY). Like a
// real database it keeps a connection open for further requests (it closes one that has been
// idle for a while), unless told to close each one after its answer.

#include <httplib.h> // with OpenSSL, as its pkg-config flags say

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace transport_test
{
    struct ReceivedRequest
    {
        std::string method;
        std::string target;  // path and query as sent, still encoded
        std::string path;    // the path, decoded
        httplib::Params params;  // the query, decoded
        std::string body;
        std::vector<std::string> contentTypes;
        httplib::Headers headers;
        std::chrono::steady_clock::time_point receivedAt;
    };

    struct DatabaseOptions
    {
        bool https = false;
        bool closeAfterEachAnswer = false;
        int idleSeconds = 5;  // a kept connection idle for longer is closed
    };

    class LoopbackDatabase
    {
    public:
        LoopbackDatabase() : LoopbackDatabase (DatabaseOptions {}) {}

        explicit LoopbackDatabase (const DatabaseOptions& options) : https (options.https)
        {
            if (https)
            {
                const auto* cert = std::getenv ("VELMARINE_TEST_CERT");
                const auto* key = std::getenv ("VELMARINE_TEST_KEY");
                serverOwner = std::make_unique<httplib::SSLServer> (cert != nullptr ? cert : "", key != nullptr ? key : "");
            }
            else
            {
                serverOwner = std::make_unique<httplib::Server>();
            }

            auto& server = *serverOwner;
            server.set_keep_alive_max_count (options.closeAfterEachAnswer ? 1 : 1000000);
            server.set_keep_alive_timeout (options.idleSeconds);
            // An answer's header and body leave at once, as from a real database; with Nagle's
            // algorithm the body would wait for the client's delayed acknowledgement (40 ms)
            // on every kept connection.
            server.set_tcp_nodelay (true);
            server.new_task_queue = [this] { return new CountingPool (accepted); };

            // Every method lands in the same recorder, so a wrong method shows as itself.
            const auto record = [this] (const httplib::Request& req, httplib::Response& res)
            {
                ReceivedRequest r;
                r.receivedAt = std::chrono::steady_clock::now();
                r.method = req.method;
                r.target = req.target;
                r.path = req.path;
                r.params = req.params;
                r.body = req.body;
                r.headers = req.headers;

                const auto n = req.get_header_value_count ("Content-Type");
                for (size_t i = 0; i < n; ++i)
                    r.contentTypes.push_back (req.get_header_value ("Content-Type", i));

                std::unique_lock<std::mutex> l (lock);
                received.push_back (std::move (r));
                changed.notify_all();
                changed.wait (l, [this] { return ! holding; });

                res.set_content ("{}", "application/json");
            };

            server.Get (".*", record);
            server.Post (".*", record);
            server.Put (".*", record);
            server.Patch (".*", record);
            server.Delete (".*", record);

            // Bound and listening from here on: connections wait in the backlog until the
            // accept loop runs.
            if (server.is_valid())
            {
                port = server.bind_to_any_port ("127.0.0.1");
                thread = std::thread ([this] { serverOwner->listen_after_bind(); });
            }
        }

        ~LoopbackDatabase()
        {
            release();
            serverOwner->stop();

            if (thread.joinable())
                thread.join();
        }

        // False when it does not listen (HTTPS without a certificate).
        bool isRunning() const { return port > 0; }
        int listenPort() const { return port; }

        std::string baseUrl() const { return std::string (https ? "https" : "http") + "://127.0.0.1:" + std::to_string (port); }

        // Connections accepted so far.
        size_t connections() const { return accepted.load(); }

        // Requests that arrive while held wait in the server until release().
        void hold()
        {
            std::lock_guard<std::mutex> l (lock);
            holding = true;
        }

        void release()
        {
            std::lock_guard<std::mutex> l (lock);
            holding = false;
            changed.notify_all();
        }

        size_t count() const
        {
            std::lock_guard<std::mutex> l (lock);
            return received.size();
        }

        std::vector<ReceivedRequest> all() const
        {
            std::lock_guard<std::mutex> l (lock);
            return received;
        }

        // Waits until at least n requests have arrived.
        bool waitForCount (size_t n, std::chrono::milliseconds timeout) const
        {
            std::unique_lock<std::mutex> l (lock);
            return changed.wait_for (l, timeout, [&] { return received.size() >= n; });
        }

    private:
        // The server's pool of connection handlers, which it hands each connection it accepts.
        struct CountingPool final : httplib::ThreadPool
        {
            explicit CountingPool (std::atomic<size_t>& counter) : httplib::ThreadPool (8), count (counter) {}

            void enqueue (std::function<void()> handler) override
            {
                count.fetch_add (1);
                httplib::ThreadPool::enqueue (std::move (handler));
            }

            std::atomic<size_t>& count;
        };

        const bool https;
        std::atomic<size_t> accepted { 0 };
        std::unique_ptr<httplib::Server> serverOwner;
        std::thread thread;
        int port = 0;
        mutable std::mutex lock;
        mutable std::condition_variable changed;
        std::vector<ReceivedRequest> received;
        bool holding = false;
    };
}
