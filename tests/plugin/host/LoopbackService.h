#pragma once

// A stand-in for the web service and its realtime database on 127.0.0.1, for tests in which a
// JUCE host loads the test bundle (the plug-in's shared code with build settings read from
// the environment, see LoopbackBuildSettings.cpp) and opens its window on a real page.
//
// Pages are served over HTTPS with the certificate that webview/run-e2e.sh made trusted
// (VELMARINE_TEST_CERT, VELMARINE_TEST_KEY); JUCE's frontend library is served under
// "/juce/". A page reports what it saw by POSTing to "/report/<name>"; the database records
// every PATCH it receives.
#include <httplib.h> // with OpenSSL, as its pkg-config flags say

#include "HostSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmarine::host
{
    inline std::string readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    inline std::string environment (const char* name)
    {
        const char* value = std::getenv (name);
        return value != nullptr ? value : "";
    }

    // Runs the message loop until done() holds or the time is up; tells whether done() held.
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }

        return true;
    }

    class LoopbackService
    {
    public:
        // The page served at "/plugintest" (the test bundle's default project page) and at
        // every address under "/plugin/", where the service's other project pages are.
        explicit LoopbackService (std::string pageHtml)
            : page (std::move (pageHtml)),
              pages (environment ("VELMARINE_TEST_CERT").c_str(), environment ("VELMARINE_TEST_KEY").c_str())
        {
            pages.Get (R"(/juce/([A-Za-z0-9_.-]+\.js))", [] (const httplib::Request& req, httplib::Response& res)
            {
                const auto text = readFile (std::string (VELMARINE_JUCE_JAVASCRIPT_DIR) + "/" + req.matches[1].str());

                if (text.empty())
                    res.status = 404;
                else
                    res.set_content (text, "text/javascript");
            });
            pages.Post (R"(/report/([A-Za-z0-9_-]+))", [this] (const httplib::Request& req, httplib::Response& res)
            {
                const std::scoped_lock l (lock);
                reported[req.matches[1].str()].push_back (req.body);
                res.set_content ("{}", "application/json");
            });
            pages.Get (R"(/plugintest|/plugin/.*)", [this] (const httplib::Request&, httplib::Response& res)
            {
                const std::scoped_lock l (lock);
                res.set_content (page, "text/html; charset=utf-8");
            });

            database.Patch (".*", [this] (const httplib::Request& req, httplib::Response& res)
            {
                const std::scoped_lock l (lock);
                patched.emplace_back (req.target, req.body);
                res.set_content ("null", "application/json");
            });

            pagePort = pages.is_valid() ? pages.bind_to_any_port ("127.0.0.1") : -1;
            databasePort = database.bind_to_any_port ("127.0.0.1");

            if (pagePort > 0)
                pageThread = std::thread ([this] { pages.listen_after_bind(); });

            if (databasePort > 0)
                databaseThread = std::thread ([this] { database.listen_after_bind(); });

            setenv ("VELMARINE_TEST_SERVICE_DOMAIN", "127.0.0.1", 1);
            setenv ("VELMARINE_TEST_PROJECT_PAGE", (pageOrigin() + "/plugintest").c_str(), 1);
            setenv ("VELMARINE_TEST_DATABASE_URL", ("http://127.0.0.1:" + std::to_string (databasePort)).c_str(), 1);
        }

        ~LoopbackService()
        {
            pages.stop();
            database.stop();

            if (pageThread.joinable())
                pageThread.join();

            if (databaseThread.joinable())
                databaseThread.join();
        }

        LoopbackService (const LoopbackService&) = delete;
        LoopbackService& operator= (const LoopbackService&) = delete;

        bool isRunning() const { return pagePort > 0 && databasePort > 0; }

        std::string pageOrigin() const { return "https://127.0.0.1:" + std::to_string (pagePort); }

        // What the page POSTed to "/report/<name>", in order.
        std::vector<std::string> reports (const std::string& name)
        {
            const std::scoped_lock l (lock);
            const auto found = reported.find (name);
            return found != reported.end() ? found->second : std::vector<std::string>();
        }

        // Every PATCH the database received: request target and body.
        std::vector<std::pair<std::string, std::string>> patches()
        {
            const std::scoped_lock l (lock);
            return patched;
        }

    private:
        std::mutex lock;
        std::string page;
        std::map<std::string, std::vector<std::string>> reported;
        std::vector<std::pair<std::string, std::string>> patched;

        httplib::SSLServer pages;
        httplib::Server database;
        int pagePort = -1, databasePort = -1;
        std::thread pageThread, databaseThread;
    };

    // The test bundle, loaded as a DAW loads a VST3 plug-in.
    inline std::unique_ptr<juce::AudioPluginInstance> loadLoopbackPlugin (double sampleRate, int blockSize)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, VELMARINE_LOOPBACK_BUNDLE);

        if (found.size() != 1)
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // A test with the page service running and the test bundle loaded, whose plug-in windows
    // come and go within the test. Base is the GoogleTest fixture class (TestWithParam<...>
    // for a table of cases).
    template <typename Base = ::testing::Test>
    class LoopbackPluginTest : public Base
    {
    protected:
        explicit LoopbackPluginTest (std::string pageHtml) : service (std::move (pageHtml)) {}

        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            instance = loadLoopbackPlugin (48000.0, 480);
            ASSERT_NE (instance, nullptr);
        }

        void TearDown() override
        {
            instance = nullptr;
        }

        LoopbackService service;
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };

    // A transport that plays at a fixed position; a VST3 host hands it over in samples too.
    class FixedPlayHead : public juce::AudioPlayHead
    {
    public:
        FixedPlayHead (double secondsIn, double sampleRateIn) : seconds (secondsIn), sampleRate (sampleRateIn) {}

        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSamples ((juce::int64) (seconds * sampleRate));
            info.setTimeInSeconds (seconds);
            info.setIsPlaying (true);
            return info;
        }

    private:
        double seconds, sampleRate;
    };

    // The host's audio thread: a block every 10 ms until the object goes.
    class AudioThread
    {
    public:
        AudioThread (juce::AudioPluginInstance& instance, int blockSize)
            : thread ([this, &instance, blockSize]
              {
                  juce::AudioBuffer<float> buffer (2, blockSize);
                  juce::MidiBuffer midi;
                  while (playing)
                  {
                      buffer.clear();
                      instance.processBlock (buffer, midi);
                      std::this_thread::sleep_for (std::chrono::milliseconds (10));
                  }
              })
        {
        }

        ~AudioThread()
        {
            playing = false;
            thread.join();
        }

        AudioThread (const AudioThread&) = delete;
        AudioThread& operator= (const AudioThread&) = delete;

    private:
        std::atomic<bool> playing { true };
        std::thread thread;
    };

    // The plug-in's editor in a window of the host's, as a DAW shows it.
    class HostedEditorWindow
    {
    public:
        explicit HostedEditorWindow (juce::AudioPluginInstance& instance)
            : editor (instance.createEditorIfNeeded()),
              window ("host", juce::Colours::black, 0)
        {
            if (editor != nullptr)
            {
                window.setContentNonOwned (editor.get(), true);
                window.setVisible (true);
            }
        }

        ~HostedEditorWindow()
        {
            window.clearContentComponent();
        }

        juce::AudioProcessorEditor* get() const noexcept { return editor.get(); }
        juce::DocumentWindow& getWindow() noexcept { return window; }

    private:
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::DocumentWindow window;
    };

    // The test bundle loaded and playing at a fixed position, as in a DAW during playback.
    class PlayingLoopbackPlugin
    {
    public:
        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 480;

        explicit PlayingLoopbackPlugin (double seconds)
            : playHead (seconds, sampleRate), instance (loadLoopbackPlugin (sampleRate, blockSize))
        {
            if (instance != nullptr)
            {
                instance->setPlayHead (&playHead);
                instance->prepareToPlay (sampleRate, blockSize);
            }
        }

        ~PlayingLoopbackPlugin()
        {
            if (instance != nullptr)
                instance->releaseResources();
        }

        juce::AudioPluginInstance* get() const noexcept { return instance.get(); }

        // Opens the plug-in's window while the audio thread plays, runs the message loop until
        // done() holds or the time is up, then closes the window; tells whether done() held.
        bool playWithWindowOpenUntil (const std::function<bool()>& done, int timeoutMs)
        {
            AudioThread audio (*instance, blockSize);
            HostedEditorWindow window (*instance);
            return window.get() != nullptr && pumpUntil (done, timeoutMs);
        }

    private:
        FixedPlayHead playHead;   // outlives the instance that points at it
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };
}
