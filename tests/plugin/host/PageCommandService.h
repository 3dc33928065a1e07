#pragma once

// The web service and its realtime database on 127.0.0.1, for the hosts that load the test
// bundle (it needs no JUCE, so a host without JUCE, RunLoopHost.h, can use it too): the page,
// served over HTTPS with the certificate that webview/run-e2e.sh made trusted, JUCE's frontend
// library under "/juce/", reports that the page POSTs to "/report/<name>", and commands for
// the page, which it long-polls at "/command" one at a time. The database records every PATCH
// with the moment it arrived. The test bundle's build settings point at both.
#include <httplib.h> // with OpenSSL, as its pkg-config flags say

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmarine::standin
{
    using Clock = std::chrono::steady_clock;

    inline std::string readTextFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    inline int64_t wallClockMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
    }

    struct ReceivedPatch
    {
        std::string target, body;
        Clock::time_point arrived;
        int64_t arrivedWallMs = 0;
    };

    class PageCommandService
    {
    public:
        // The page served at "/plugintest" and under "/plugin/" (the service's project pages).
        explicit PageCommandService (std::string pageHtml)
            : page (std::move (pageHtml)),
              pages (std::getenv ("VELMARINE_TEST_CERT") != nullptr ? std::getenv ("VELMARINE_TEST_CERT") : "",
                     std::getenv ("VELMARINE_TEST_KEY") != nullptr ? std::getenv ("VELMARINE_TEST_KEY") : "")
        {
            pages.Get (R"(/juce/([A-Za-z0-9_.-]+\.js))", [] (const httplib::Request& req, httplib::Response& res)
            {
                const auto text = readTextFile (std::string (VELMARINE_JUCE_JAVASCRIPT_DIR) + "/" + req.matches[1].str());

                if (text.empty())
                    res.status = 404;
                else
                    res.set_content (text, "text/javascript");
            });
            pages.Get (R"(/plugintest|/plugin/.*)", [this] (const httplib::Request&, httplib::Response& res)
            {
                ++pagesServed;
                res.set_content (page, "text/html; charset=utf-8");
            });
            pages.Post (R"(/report/([A-Za-z0-9_-]+))", [this] (const httplib::Request& req, httplib::Response& res)
            {
                {
                    const std::scoped_lock l (lock);
                    reported[req.matches[1].str()].push_back (req.body);
                }
                changed.notify_all();
                res.set_content ("{}", "application/json");
            });
            // The next command, or an empty object after a while: the page asks again at once.
            // Only the latest request takes a command: an earlier one may be the poll of a page
            // that has gone with its window, which would take the command to nobody.
            pages.Get ("/command", [this] (const httplib::Request&, httplib::Response& res)
            {
                std::unique_lock l (lock);
                const auto poll = ++latestPoll;
                changed.notify_all();
                changed.wait_for (l, std::chrono::seconds (5), [&]
                {
                    return stopping || poll != latestPoll || ! commands.empty();
                });

                if (commands.empty() || poll != latestPoll)
                {
                    res.set_content ("{}", "application/json");
                    return;
                }

                res.set_content (commands.front(), "application/json");
                commands.pop_front();
            });

            database.Patch (".*", [this] (const httplib::Request& req, httplib::Response& res)
            {
                {
                    const std::scoped_lock l (lock);
                    patched.push_back ({ req.target, req.body, Clock::now(), wallClockMs() });
                }
                changed.notify_all();
                res.set_content ("null", "application/json");
            });

            // A long poll holds a worker: more than the page will ever hold at once.
            pages.new_task_queue = [] { return new httplib::ThreadPool (8); };

            pagePort = pages.is_valid() ? pages.bind_to_any_port ("127.0.0.1") : -1;
            databasePort = database.bind_to_any_port ("127.0.0.1");

            if (pagePort > 0)
                pageThread = std::thread ([this] { pages.listen_after_bind(); });

            if (databasePort > 0)
                databaseThread = std::thread ([this] { database.listen_after_bind(); });

            // Read by the test bundle's build settings when the plug-in asks for them.
            setenv ("VELMARINE_TEST_SERVICE_DOMAIN", "127.0.0.1", 1);
            setenv ("VELMARINE_TEST_PROJECT_PAGE", (pageOrigin() + "/plugintest").c_str(), 1);
            setenv ("VELMARINE_TEST_DATABASE_URL", ("http://127.0.0.1:" + std::to_string (databasePort)).c_str(), 1);
        }

        ~PageCommandService()
        {
            {
                const std::scoped_lock l (lock);
                stopping = true;
            }
            changed.notify_all();
            pages.stop();
            database.stop();

            if (pageThread.joinable())
                pageThread.join();

            if (databaseThread.joinable())
                databaseThread.join();
        }

        PageCommandService (const PageCommandService&) = delete;
        PageCommandService& operator= (const PageCommandService&) = delete;

        bool isRunning() const { return pagePort > 0 && databasePort > 0; }

        std::string pageOrigin() const { return "https://127.0.0.1:" + std::to_string (pagePort); }

        // Queues a command (a JSON object) for the page.
        void command (const std::string& json)
        {
            {
                const std::scoped_lock l (lock);
                commands.push_back (json);
            }
            changed.notify_all();
        }

        std::vector<std::string> reports (const std::string& name)
        {
            const std::scoped_lock l (lock);
            const auto found = reported.find (name);
            return found != reported.end() ? found->second : std::vector<std::string>();
        }

        std::vector<ReceivedPatch> patches()
        {
            const std::scoped_lock l (lock);
            return patched;
        }

        // How often a page was served: none when the web view never asked (or the TLS
        // handshake failed), some when the page came but never reported.
        int pagesServedCount() const { return pagesServed.load(); }

    private:
        std::mutex lock;
        std::condition_variable changed;
        std::atomic<int> pagesServed { 0 };
        bool stopping = false;
        std::string page;
        std::deque<std::string> commands;
        int latestPoll = 0;
        std::map<std::string, std::vector<std::string>> reported;
        std::vector<ReceivedPatch> patched;

        httplib::SSLServer pages;
        httplib::Server database;
        int pagePort = -1, databasePort = -1;
        std::thread pageThread, databaseThread;
    };
}
