#pragma once

// A realtime database stand-in on 127.0.0.1: records every request exactly as it arrives
// (method, raw target, headers, body, time of receipt) and can hold requests back.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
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

    class LoopbackDatabase
    {
    public:
        LoopbackDatabase()
        {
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
            port = server.bind_to_any_port ("127.0.0.1");
            thread = std::thread ([this] { server.listen_after_bind(); });
        }

        ~LoopbackDatabase()
        {
            release();
            server.stop();
            thread.join();
        }

        std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string (port); }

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
        httplib::Server server;
        std::thread thread;
        int port = 0;
        mutable std::mutex lock;
        mutable std::condition_variable changed;
        std::vector<ReceivedRequest> received;
        bool holding = false;
    };
}
