// A host made with JUCE's VST3 hosting loads the test bundle (the plug-in's shared code with
// loopback build settings), opens its window on a page served over HTTPS on 127.0.0.1 and
// plays: the page must see the host's play head, and the database must receive the
// broadcast in page time. Run by webview/run-e2e.sh (display, trusted test certificate).
#include <httplib.h> // with OpenSSL, as its pkg-config flags say

#include "HostSupport.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>host end-to-end page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const post = (path, data) => fetch(path, { method: "POST", body: JSON.stringify(data) });
  let reported = 0;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => {
    if (reported < 10) { ++reported; post("/timecode", { t: t }); }
  });
  const offset = await getNativeFunction("setOffset")(12);
  const start = await getNativeFunction("startBackgroundBroadcast")("session-1", "token-1");
  await post("/answers", { offset: offset, start: start });
</script></body></html>)html";

    std::string readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string environment (const char* name)
    {
        const char* value = std::getenv (name);
        return value != nullptr ? value : "";
    }

    struct Recorded
    {
        std::mutex lock;
        std::vector<double> timecodes;
        std::vector<std::string> answers;
        std::vector<std::pair<std::string, std::string>> patches; // target, body

        template <typename T>
        T read (T Recorded::* field)
        {
            const std::scoped_lock l (lock);
            return this->*field;
        }
    };

    class FixedPlayHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            // A VST3 host hands the position over in samples.
            info.setTimeInSamples ((juce::int64) (95.25 * 48000.0));
            info.setTimeInSeconds (95.25);
            info.setIsPlaying (true);
            return info;
        }
    };

    bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        }
        return true;
    }
}

TEST (HostedPluginEndToEnd, PageSeesTheHostPlayHeadAndTheDatabaseReceivesPageTime)
{
    const auto cert = environment ("VELMARINE_TEST_CERT");
    const auto key = environment ("VELMARINE_TEST_KEY");
    ASSERT_FALSE (cert.empty());
    ASSERT_FALSE (key.empty());

    Recorded recorded;

    httplib::SSLServer pages (cert.c_str(), key.c_str());
    pages.Get (R"(/juce/([A-Za-z0-9_.-]+\.js))", [] (const httplib::Request& req, httplib::Response& res)
    {
        const auto text = readFile (std::string (VELMARINE_JUCE_JAVASCRIPT_DIR) + "/" + req.matches[1].str());
        if (text.empty())
            res.status = 404;
        else
            res.set_content (text, "text/javascript");
    });
    pages.Post ("/timecode", [&] (const httplib::Request& req, httplib::Response& res)
    {
        const auto json = juce::JSON::parse (juce::String (req.body));
        const std::scoped_lock l (recorded.lock);
        recorded.timecodes.push_back ((double) json["t"]);
        res.set_content ("{}", "application/json");
    });
    pages.Post ("/answers", [&] (const httplib::Request& req, httplib::Response& res)
    {
        const std::scoped_lock l (recorded.lock);
        recorded.answers.push_back (req.body);
        res.set_content ("{}", "application/json");
    });
    pages.Get ("/plugintest", [] (const httplib::Request&, httplib::Response& res)
    {
        res.set_content (page, "text/html; charset=utf-8");
    });
    const int pagePort = pages.bind_to_any_port ("127.0.0.1");
    ASSERT_GT (pagePort, 0);
    std::thread pageThread ([&] { pages.listen_after_bind(); });

    httplib::Server database;
    database.Patch (".*", [&] (const httplib::Request& req, httplib::Response& res)
    {
        const std::scoped_lock l (recorded.lock);
        recorded.patches.emplace_back (req.target, req.body);
        res.set_content ("null", "application/json");
    });
    const int databasePort = database.bind_to_any_port ("127.0.0.1");
    ASSERT_GT (databasePort, 0);
    std::thread databaseThread ([&] { database.listen_after_bind(); });

    const auto pageOrigin = "https://127.0.0.1:" + std::to_string (pagePort);
    setenv ("VELMARINE_TEST_SERVICE_DOMAIN", "127.0.0.1", 1);
    setenv ("VELMARINE_TEST_PROJECT_PAGE", (pageOrigin + "/plugintest").c_str(), 1);
    setenv ("VELMARINE_TEST_DATABASE_URL", ("http://127.0.0.1:" + std::to_string (databasePort)).c_str(), 1);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, VELMARINE_LOOPBACK_BUNDLE);
    ASSERT_EQ (found.size(), 1);
    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 480, error);
    ASSERT_NE (instance, nullptr) << error;

    FixedPlayHead playHead;
    instance->setPlayHead (&playHead);
    instance->prepareToPlay (48000.0, 480);

    std::atomic<bool> playing { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 480);
        juce::MidiBuffer midi;
        while (playing)
        {
            buffer.clear();
            instance->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        juce::DocumentWindow window ("host", juce::Colours::black, 0);
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);

        EXPECT_TRUE (pumpUntil ([&] { return recorded.read (&Recorded::timecodes).size() >= 3
                                             && ! recorded.read (&Recorded::patches).empty(); },
                                60000));

        window.clearContentComponent();
    }

    playing = false;
    audio.join();

    // The page's calls were answered.
    const auto answers = recorded.read (&Recorded::answers);
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0], R"({"offset":"OK","start":"OK"})");

    // timecodeUpdate carries host time, straight from the host's play head.
    const auto timecodes = recorded.read (&Recorded::timecodes);
    ASSERT_FALSE (timecodes.empty());
    EXPECT_EQ (timecodes.back(), 95.25);

    // The broadcast carries page time: host time minus the page's offset of 12 s.
    const auto patches = recorded.read (&Recorded::patches);
    ASSERT_FALSE (patches.empty());
    EXPECT_EQ (patches.front().first, "/sessions/session-1.json?auth=token-1");
    const auto body = juce::String (patches.front().second);
    EXPECT_TRUE (body.startsWith (R"({"isPlaying":true,"position":83.25,"updatedAt":)")) << body;
    EXPECT_TRUE (body.endsWith ("}"));

    // Closing the window handed the page's address back as the project page URL.
    const auto url = velmarine::host::savedUrl (*instance);
    EXPECT_TRUE (url.startsWith (juce::String (pageOrigin) + "/plugintest?daw=")) << url;

    instance->releaseResources();
    instance = nullptr;
    pages.stop();
    database.stop();
    pageThread.join();
    databaseThread.join();
}

int main (int argc, char** argv)
{
    return velmarine::host::runTests (argc, argv);
}
