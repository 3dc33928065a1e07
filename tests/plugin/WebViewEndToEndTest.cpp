// The web view component in a real WebKit (JUCE's Linux web view) under Xvfb: a page served
// over HTTPS on 127.0.0.1, using JUCE's own frontend library, drives the plug-in through the
// six native functions and listens to timecodeUpdate; foreign pages, frames and new windows
// are refused. Run through webview/run-e2e.sh, which provides the display and a trusted
// certificate.
//
// This file is built into a shared library, as the plug-in's code is: JUCE's web view helper
// process loads the module that holds the web view code, which an executable cannot be.

// cpp-httplib's pkg-config flags turn on its OpenSSL support (and the rest of the options
// Debian's library was built with).
#include <httplib.h>

#include "TestBuildSettings.h"
#include "NavigationRule.h"
#include "WebBrowser.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "../support/XErrorLog.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace
{
    using namespace std::chrono_literals;

    //==============================================================================
    // Runs a function on the JUCE message thread and waits for it.
    template <typename Fn>
    auto onMessageThread (Fn&& fn) -> decltype (fn())
    {
        using Result = decltype (fn());
        std::packaged_task<Result()> task (std::forward<Fn> (fn));
        auto future = task.get_future();
        juce::MessageManager::callAsync ([&task] { task(); });
        return future.get();
    }

    template <typename Condition>
    bool waitFor (Condition&& condition, std::chrono::milliseconds timeout = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;

        while (std::chrono::steady_clock::now() < end)
        {
            if (condition())
                return true;

            std::this_thread::sleep_for (10ms);
        }

        return condition();
    }

    std::string readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    //==============================================================================
    // HTTPS server on 127.0.0.1 that serves the test page for the service's pages, JUCE's
    // frontend library, the scenario of the current test, and takes the page's reports. The
    // same server answers for "localhost", which the tests use as a foreign host.
    class PageServer
    {
    public:
        struct Request
        {
            std::string host, path, target;
        };

        PageServer()
            : server (std::getenv ("VELMARINE_TEST_CERT"), std::getenv ("VELMARINE_TEST_KEY"))
        {
            page = readFile (VELMARINE_WEBVIEW_PAGE);

            server.set_logger ([this] (const httplib::Request& req, const httplib::Response&)
            {
                const std::scoped_lock l (lock);
                requests.push_back ({ req.get_header_value ("Host"), req.path, req.target });
            });

            server.Get ("/scenario.json", [this] (const httplib::Request&, httplib::Response& res)
            {
                const std::scoped_lock l (lock);
                res.set_header ("Cache-Control", "no-store");
                res.set_content (scenario, "application/json");
            });

            server.Get (R"(/juce/([A-Za-z0-9_.-]+\.js))", [] (const httplib::Request& req, httplib::Response& res)
            {
                const auto text = readFile (std::string (VELMARINE_JUCE_JAVASCRIPT_DIR) + "/" + req.matches[1].str());

                if (text.empty())
                    res.status = 404;
                else
                    res.set_content (text, "text/javascript");
            });

            server.Post ("/report", [this] (const httplib::Request& req, httplib::Response& res)
            {
                const auto report = juce::JSON::parse (juce::String::fromUTF8 (req.body.data(), (int) req.body.size()));
                const std::scoped_lock l (lock);
                reports.push_back (report);
                res.set_content ("{}", "application/json");
            });

            // Every other page is the test page; the tests tell pages apart by their paths.
            server.Get (".*", [this] (const httplib::Request&, httplib::Response& res)
            {
                res.set_header ("Cache-Control", "no-store");
                res.set_content (page, "text/html; charset=utf-8");
            });

            port = server.bind_to_any_port ("127.0.0.1");
            thread = std::thread ([this] { server.listen_after_bind(); });
        }

        ~PageServer()
        {
            server.stop();
            thread.join();
        }

        bool isRunning() const { return port > 0 && server.is_valid(); }

        juce::String origin (const juce::String& host = "127.0.0.1") const
        {
            return "https://" + host + ":" + juce::String (port);
        }

        void reset (const juce::var& newScenario)
        {
            const std::scoped_lock l (lock);
            scenario = juce::JSON::toString (newScenario, true).toStdString();
            requests.clear();
            reports.clear();
        }

        std::vector<Request> requestsFor (const std::string& pathPart) const
        {
            const std::scoped_lock l (lock);
            std::vector<Request> found;

            for (const auto& r : requests)
                if (r.path.find (pathPart) != std::string::npos)
                    found.push_back (r);

            return found;
        }

        // The reports of one kind, in arrival order.
        std::vector<juce::var> reportsOf (const juce::String& kind) const
        {
            const std::scoped_lock l (lock);
            std::vector<juce::var> found;

            for (const auto& r : reports)
                if (r["kind"].toString() == kind)
                    found.push_back (r);

            return found;
        }

        std::optional<juce::var> waitForReport (const juce::String& kind, std::chrono::milliseconds timeout = 20s) const
        {
            if (! waitFor ([&] { return ! reportsOf (kind).empty(); }, timeout))
                return std::nullopt;

            return reportsOf (kind).front();
        }

    private:
        httplib::SSLServer server;
        std::thread thread;
        int port = -1;
        std::string page;

        mutable std::mutex lock;
        std::string scenario { "{}" };
        std::vector<Request> requests;
        std::vector<juce::var> reports;
    };

    PageServer* server = nullptr;

    //==============================================================================
    // What the owner of the web view saw through the six callbacks.
    struct Owner
    {
        std::mutex lock;
        std::vector<juce::String> projectUrls, exports;
        std::vector<double> seeks, offsets;
        std::vector<std::pair<juce::String, juce::String>> starts;
        int stops = 0;

        void attach (WebBrowser& browser)
        {
            browser.onProjectUrlChanged = [this] (const juce::String& s) { const std::scoped_lock l (lock); projectUrls.push_back (s); };
            browser.onSeekToTime = [this] (double d) { const std::scoped_lock l (lock); seeks.push_back (d); };
            browser.onSetOffset = [this] (double d) { const std::scoped_lock l (lock); offsets.push_back (d); };
            browser.onExportMarkers = [this] (const juce::String& s)
            {
                const std::scoped_lock l (lock);
                exports.push_back (s);
                return s == "fail" ? juce::Result::fail ("Invalid marker data") : juce::Result::ok();
            };
            browser.onStartBroadcast = [this] (const juce::String& a, const juce::String& b) { const std::scoped_lock l (lock); starts.emplace_back (a, b); };
            browser.onStopBroadcast = [this] { const std::scoped_lock l (lock); ++stops; };
        }
    };

    // The web view component in a window on the display, as the editor shows it.
    class Window : public juce::Component
    {
    public:
        Window()
        {
            setOpaque (true);
            addAndMakeVisible (browser);
            setBounds (0, 0, 800, 600);
            addToDesktop (0);
            setVisible (true);
        }

        // No removeFromDesktop() here: the web view goes first, while the window it is embedded
        // in still exists, as in a plug-in's editor (JUCE's base class takes the window down).

        void resized() override { browser.setBounds (getLocalBounds()); }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }

        WebBrowser browser;
    };

    //==============================================================================
    class WebViewEndToEnd : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE (server, nullptr);
            ASSERT_TRUE (server->isRunning());
            velmarine::test::setServiceDomain ("127.0.0.1");
        }

        void TearDown() override
        {
            onMessageThread ([this] { window.reset(); return 0; });
            velmarine::test::resetBuildSettings();
        }

        void open (const juce::var& scenario, bool withOwner = true)
        {
            server->reset (scenario);
            onMessageThread ([&]
            {
                window = std::make_unique<Window>();

                if (withOwner)
                    owner.attach (window->browser);

                return 0;
            });
            ASSERT_TRUE (onMessageThread ([this] { return window->browser.hasWebView(); }));
        }

        void goToUserPage (const juce::String& url)
        {
            onMessageThread ([&] { window->browser.goToUserPage (url); return 0; });
        }

        juce::String currentURL()
        {
            return onMessageThread ([this] { return window->browser.getCurrentURL(); });
        }

        juce::String projectPage (const juce::String& path = "plugintest") const
        {
            return server->origin() + "/" + path;
        }

        static juce::var scenario (std::initializer_list<std::pair<const char*, juce::var>> properties)
        {
            auto* object = new juce::DynamicObject();

            for (const auto& [name, value] : properties)
                object->setProperty (name, value);

            return juce::var (object);
        }

        std::unique_ptr<Window> window;
        Owner owner;
    };

    // The answers the page got, each of which must be a string.
    juce::StringArray textsOf (const juce::var& answers)
    {
        juce::StringArray texts;

        if (auto* array = answers.getArray())
            for (const auto& a : *array)
                texts.add (a.isString() ? a.toString() : "<not a string: " + juce::JSON::toString (a) + ">");

        return texts;
    }

    juce::var call (const char* name, const char* jsonArgs)
    {
        juce::Array<juce::var> pair;
        pair.add (juce::String (name));
        pair.add (juce::JSON::parse (juce::String (jsonArgs)));
        return pair;
    }

    //==============================================================================
    TEST_F (WebViewEndToEnd, PageDrivesThePlugInThroughTheSixFunctions)
    {
        const auto projectUrl = projectPage ("plugin/project-42?p=1#frag");
        const juce::Array<juce::var> calls {
            call ("setProjectUrl", ("[\"" + projectUrl + "\"]").toRawUTF8()),
            call ("setProjectUrl", ("[\"" + projectPage ("plugintestx") + "\"]").toRawUTF8()),
            call ("setProjectUrl", ("[\"" + projectUrl + "\", \"extra\"]").toRawUTF8()),
            call ("setProjectUrl", "[\"https://localhost/plugintest\"]"),
            call ("seekToTime", "[12]"),
            call ("seekToTime", "[12.5, \"ignored\"]"),
            call ("seekToTime", "[\"12\"]"),
            call ("seekToTime", "[true]"),
            call ("seekToTime", "[2147483648]"),
            call ("seekToTime", "[]"),
            call ("setOffset", "[-1.5]"),
            call ("setOffset", "[null]"),
            call ("exportMarkers", "[\"[{\\\"position\\\":1,\\\"value\\\":\\\"a\\\"}]\"]"),
            call ("exportMarkers", "[[{\"position\":1,\"value\":\"a\"}]]"),
            call ("exportMarkers", "[\"fail\"]"),
            call ("startBackgroundBroadcast", "[\"session\", \"token\"]"),
            call ("startBackgroundBroadcast", "[\"session\"]"),
            call ("startBackgroundBroadcast", "[\"session\", 5]"),
            call ("stopBackgroundBroadcast", "[1, \"x\", null]")
        };
        const juce::StringArray expectedAnswers {
            "OK", "Error: invalid project URL", "Error: invalid project URL", "Error: invalid project URL",
            "OK", "OK", "Error: invalid argument", "Error: invalid argument", "Error: invalid argument", "Error: invalid argument",
            "OK", "Error: invalid argument",
            "OK", "Error: invalid argument", "Error: Invalid marker data",
            "OK", "Error: invalid argument", "Error: invalid argument",
            "OK"
        };

        open (scenario ({ { "calls", calls } }));
        goToUserPage (projectPage ("plugintest?daw=Old&x=1"));

        const auto loaded = server->waitForReport ("loaded");
        ASSERT_TRUE (loaded.has_value()) << "the page did not load";

        // The page was loaded with the host's description in place of the old daw value.
        const auto expectedPage = projectPage ("plugintest?x=1&daw=")
                                + juce::URL::addEscapeChars (velmarine::currentHostDescription(), true);
        EXPECT_EQ ((*loaded)["page"].toString(), expectedPage);

        juce::StringArray functions;
        for (const auto& f : *(*loaded)["data"]["functions"].getArray())
            functions.add (f.toString());
        functions.sort (false);
        EXPECT_EQ (functions.joinIntoString (","),
                   "exportMarkers,seekToTime,setOffset,setProjectUrl,startBackgroundBroadcast,stopBackgroundBroadcast");

        const auto answers = server->waitForReport ("calls");
        ASSERT_TRUE (answers.has_value());
        ASSERT_TRUE ((*answers)["data"].isArray());

        EXPECT_EQ (textsOf ((*answers)["data"]), expectedAnswers);

        const std::scoped_lock l (owner.lock);
        EXPECT_EQ (owner.projectUrls, std::vector<juce::String> { projectUrl });
        EXPECT_EQ (owner.seeks, (std::vector<double> { 12.0, 12.5 }));
        EXPECT_EQ (owner.offsets, std::vector<double> { -1.5 });
        EXPECT_EQ (owner.exports, (std::vector<juce::String> { "[{\"position\":1,\"value\":\"a\"}]", "fail" }));
        ASSERT_EQ (owner.starts.size(), 1u);
        EXPECT_EQ (owner.starts[0].first, "session");
        EXPECT_EQ (owner.starts[0].second, "token");
        EXPECT_EQ (owner.stops, 1);

        // setProjectUrl records the page's project URL as the current address but loads nothing.
        EXPECT_EQ (currentURL(), projectUrl);
        EXPECT_TRUE (server->requestsFor ("project-42").empty());
    }

    TEST_F (WebViewEndToEnd, EmptyCallbacksStillAnswerAndOnlyExportIsUnavailable)
    {
        const juce::Array<juce::var> calls {
            call ("setProjectUrl", ("[\"" + projectPage ("plugin/x") + "\"]").toRawUTF8()),
            call ("seekToTime", "[1]"),
            call ("setOffset", "[1]"),
            call ("exportMarkers", "[\"[]\"]"),
            call ("startBackgroundBroadcast", "[\"a\", \"b\"]"),
            call ("stopBackgroundBroadcast", "[]")
        };

        open (scenario ({ { "calls", calls } }), false);
        goToUserPage (projectPage());

        const auto answers = server->waitForReport ("calls");
        ASSERT_TRUE (answers.has_value());
        EXPECT_EQ (textsOf ((*answers)["data"]),
                   juce::StringArray ({ "OK", "OK", "OK", "Error: marker export is unavailable", "OK", "OK" }));
        EXPECT_EQ (currentURL(), projectPage ("plugin/x"));
    }

    TEST_F (WebViewEndToEnd, AddressBoxFollowsLoadsAndServiceFrames)
    {
        open (scenario ({ { "frames", juce::Array<juce::var> { projectPage ("plugin/service-frame") } } }));
        EXPECT_EQ (currentURL(), juce::String());

        goToUserPage (projectPage ("plugin/main"));
        ASSERT_TRUE (server->waitForReport ("loaded").has_value());

        // The frame of the service loads and becomes the current address, like a main page.
        ASSERT_TRUE (waitFor ([&] { return ! server->requestsFor ("service-frame").empty(); }));
        EXPECT_TRUE (waitFor ([&] { return currentURL().contains ("service-frame"); })) << currentURL();
    }

    TEST_F (WebViewEndToEnd, ForeignPagesAndFramesNeverLoad)
    {
        const auto foreign = server->origin ("localhost");
        const juce::Array<juce::var> frames { foreign + "/foreign-frame", "http://127.0.0.1:1/plain-frame" };

        open (scenario ({ { "frames", frames }, { "navigate", foreign + "/foreign-page" } }));
        goToUserPage (projectPage ("plugin/start"));

        ASSERT_TRUE (server->waitForReport ("loaded").has_value());
        const auto mainPage = currentURL();
        EXPECT_TRUE (mainPage.startsWith (projectPage ("plugin/start"))) << mainPage;

        // The page is still there after its navigation was refused, and nothing foreign was asked for.
        ASSERT_TRUE (server->waitForReport ("stillHere").has_value());
        EXPECT_TRUE (server->requestsFor ("foreign-page").empty());
        EXPECT_TRUE (server->requestsFor ("foreign-frame").empty());
        EXPECT_EQ (currentURL(), mainPage);
        EXPECT_EQ (server->reportsOf ("loaded").size(), 1u);
    }

    TEST_F (WebViewEndToEnd, AddressWithUserInformationIsRefusedThoughJuceReadsTheServiceHost)
    {
        // juce::URL::getDomain reads "127.0.0.1" here; WebKit would load the page from localhost.
        const auto tricky = "https://127.0.0.1:" + juce::String (server->origin().fromLastOccurrenceOf (":", false, false))
                          + "@localhost:" + server->origin().fromLastOccurrenceOf (":", false, false) + "/userinfo-page";
        ASSERT_EQ (juce::URL (tricky).getDomain(), "127.0.0.1");

        open (scenario ({ { "navigate", tricky } }));
        goToUserPage (projectPage ("plugin/start"));

        ASSERT_TRUE (server->waitForReport ("stillHere").has_value());
        EXPECT_TRUE (server->requestsFor ("userinfo-page").empty());
        EXPECT_EQ (server->reportsOf ("loaded").size(), 1u);
    }

    int openPipeCount()
    {
        int pipes = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFiles))
            if (entry.getFile().getLinkedTarget().getFileName().startsWith ("pipe:"))
                ++pipes;

        return pipes;
    }

    TEST_F (WebViewEndToEnd, OpeningAndClosingTheWebViewAgainAndAgain)
    {
        // The first web view sets up what lives as long as the process.
        open (scenario ({}));
        onMessageThread ([this] { window.reset(); return 0; });

        const auto before = openPipeCount();
        constexpr int cycles = 3;

        for (int i = 0; i < cycles; ++i)
        {
            open (scenario ({}));
            goToUserPage (projectPage());
            ASSERT_TRUE (server->waitForReport ("loaded").has_value());
            onMessageThread ([this] { window.reset(); return 0; });
        }

        // Every pipe of a closed web view is closed: JUCE's four and WebKit's alike.
        EXPECT_EQ (openPipeCount(), before);
    }

    TEST_F (WebViewEndToEnd, RefusedStartPageLoadsNothingAndAnswersNothing)
    {
        const juce::Array<juce::var> calls { call ("stopBackgroundBroadcast", "[]") };
        open (scenario ({ { "calls", calls } }));

        goToUserPage (server->origin ("localhost") + "/plugintest");
        goToUserPage ("http://127.0.0.1:1/plugintest");
        std::this_thread::sleep_for (2s);

        EXPECT_TRUE (server->requestsFor ("plugintest").empty());
        EXPECT_TRUE (server->reportsOf ("calls").empty());
        EXPECT_EQ ((std::scoped_lock (owner.lock), owner.stops), 0);
        EXPECT_EQ (currentURL(), juce::String());
    }

    TEST_F (WebViewEndToEnd, ForeignHostLoadsWhenItIsTheServiceDomain)
    {
        // The control for the refusals above: "localhost" pages are served and trusted, so
        // they are refused only because of their host.
        velmarine::test::setServiceDomain ("localhost");
        open (scenario ({}));
        goToUserPage (server->origin ("localhost") + "/plugintest");
        ASSERT_TRUE (server->waitForReport ("loaded").has_value());
        EXPECT_TRUE (currentURL().startsWith (server->origin ("localhost") + "/plugintest")) << currentURL();
    }

    // A click for real, through the XTest extension, as a person's mouse makes it (WebKit
    // opens target=_blank links only on a user gesture).
    void clickAt (juce::Point<int> p)
    {
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        XTestFakeMotionEvent (display, -1, p.x, p.y, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (100ms);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XSync (display, False);
        std::this_thread::sleep_for (50ms);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XSync (display, False);
        XCloseDisplay (display);
    }

    TEST_F (WebViewEndToEnd, NewWindowRequestsLoadServicePagesInPlaceAndOnlyRecordForeignOnes)
    {
        const auto foreign = server->origin ("localhost") + "/foreign-new-window";
        open (scenario ({ { "foreignWindow", foreign } }));
        goToUserPage (projectPage ("plugin/links"));
        ASSERT_TRUE (server->waitForReport ("loaded").has_value());
        std::this_thread::sleep_for (500ms);

        const auto origin = onMessageThread ([this] { return window->browser.getScreenPosition(); });

        // Foreign page: recorded as the current address, nothing loads.
        clickAt (origin + juce::Point<int> (100, 140 + 60));
        EXPECT_TRUE (waitFor ([&] { return currentURL() == foreign; }, 10s)) << currentURL();
        std::this_thread::sleep_for (1s);
        EXPECT_TRUE (server->requestsFor ("foreign-new-window").empty());

        // Service page: loads in the same view.
        clickAt (origin + juce::Point<int> (100, 60));
        EXPECT_TRUE (waitFor ([&] { return ! server->requestsFor ("opened-in-new-window").empty(); }, 10s));
        EXPECT_TRUE (waitFor ([&] { return currentURL() == projectPage ("plugin/opened-in-new-window"); }, 10s)) << currentURL();
        EXPECT_TRUE (waitFor ([&] { return server->reportsOf ("loaded").size() == 2; }, 10s));
    }

    TEST_F (WebViewEndToEnd, WindowOpenFromScriptIsNotSeenOnLinux)
    {
        // Recorded as a fact of JUCE's Linux web view, not as a wish: window.open() from script
        // never reaches newWindowAttemptingToLoad there, so nothing is recorded or loaded.
        open (scenario ({ { "windowOpen", projectPage ("plugin/window-open") } }));
        goToUserPage (projectPage ("plugin/opener"));
        ASSERT_TRUE (server->waitForReport ("loaded").has_value());
        std::this_thread::sleep_for (2s);

        EXPECT_TRUE (server->requestsFor ("window-open").empty());
        EXPECT_TRUE (currentURL().contains ("plugin/opener")) << currentURL();
    }

    //==============================================================================
    // 30 Hz timecode events for 10 s, as the editor sends them, and the round trip of a
    // native call. Only delivery is asserted; the figures are printed.
    class Emitter : public juce::Timer
    {
    public:
        explicit Emitter (WebBrowser& b) : browser (b) {}
        void timerCallback() override { browser.emitEventToFrontend ("timecodeUpdate", ++ticks / 30.0); }

        WebBrowser& browser;
        int ticks = 0;
    };

    TEST_F (WebViewEndToEnd, TimecodeEventsAt30HzAllReachThePage)
    {
        open (scenario ({ { "roundTrips", 200 } }));
        goToUserPage (projectPage());
        const auto roundTrips = server->waitForReport ("roundTrips", 60s);
        ASSERT_TRUE (roundTrips.has_value());

        std::unique_ptr<Emitter> emitter;
        const auto start = std::chrono::steady_clock::now();
        onMessageThread ([&] { emitter = std::make_unique<Emitter> (window->browser); emitter->startTimerHz (30); return 0; });
        std::this_thread::sleep_for (10s);
        const auto sent = onMessageThread ([&] { emitter->stopTimer(); return emitter->ticks; });
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        onMessageThread ([&] { window->browser.emitEventToFrontend ("testEnd", {}); emitter.reset(); return 0; });

        const auto events = server->waitForReport ("events");
        ASSERT_TRUE (events.has_value());
        const auto data = (*events)["data"];
        const auto received = (int) data["count"];

        EXPECT_EQ (received, sent);
        EXPECT_TRUE ((bool) data["inOrder"]);
        EXPECT_NEAR ((double) data["first"], 1.0 / 30.0, 1e-9);
        EXPECT_NEAR ((double) data["last"], sent / 30.0, 1e-9);

        const auto rt = (*roundTrips)["data"];
        std::printf ("[ FIGURES  ] timecode events at 30 Hz: %d sent, %d received (ratio %.3f) in %.2f s = %.2f events/s "
                     "received (page-side span %.0f ms)\n",
                     sent, received, sent > 0 ? (double) received / sent : 0.0, seconds, received / seconds,
                     (double) data["spanMs"]);
        std::printf ("[ FIGURES  ] native call round trip over %d calls: mean %.3f ms, median %.3f ms, max %.3f ms\n",
                     (int) rt["count"], (double) rt["meanMs"], (double) rt["medianMs"], (double) rt["maxMs"]);
        RecordProperty ("eventsPerSecond", juce::String (received / seconds, 2).toStdString());
        RecordProperty ("roundTripMedianMs", juce::String ((double) rt["medianMs"], 3).toStdString());
    }

    //==============================================================================
    // A dead helper process must not take the host down. The host here is a child process of
    // the test (the same binary, see helperDeathChild below); the test only watches its end.
    TEST (WebViewHelperProcess, HostSurvivesTheDeathOfTheHelper)
    {
        const auto self = juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFullPathName().toStdString();
        std::vector<char*> argv { const_cast<char*> (self.c_str()), const_cast<char*> ("--helper-death-child"), nullptr };

        posix_spawnattr_t attr;
        posix_spawnattr_init (&attr);
        // The host starts with SIGPIPE at its default action (this test process may ignore it).
        sigset_t defaults;
        sigemptyset (&defaults);
        sigaddset (&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault (&attr, &defaults);
        posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup (&attr, 0);

        pid_t child = 0;
        ASSERT_EQ (posix_spawn (&child, self.c_str(), nullptr, &attr, argv.data(), environ), 0);
        posix_spawnattr_destroy (&attr);

        int status = 0;
        const auto ended = waitFor ([&] { return waitpid (child, &status, WNOHANG) == child; }, 60s);

        if (! ended)
        {
            kill (-child, SIGKILL);
            waitpid (child, &status, 0);
        }

        // Whatever WebKit left in the child's process group goes with it.
        kill (-child, SIGKILL);

        ASSERT_TRUE (ended) << "the host hung after its helper died";
        ASSERT_FALSE (WIFSIGNALED (status)) << "the host was killed by signal " << WTERMSIG (status);
        EXPECT_EQ (WEXITSTATUS (status), 0);
    }
}

//==============================================================================
namespace
{
    pid_t findHelperChild()
    {
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto name = entry.getFile().getFileName();

            if (! name.containsOnly ("0123456789"))
                continue;

            std::ifstream stat ("/proc/" + name.toStdString() + "/stat");
            std::string line;
            std::getline (stat, line);
            const auto end = line.rfind (')');

            if (end == std::string::npos)
                continue;

            char state = 0;
            int parent = 0;

            if (std::sscanf (line.c_str() + end + 1, " %c %d", &state, &parent) == 2 && parent == getpid()
                && readFile ("/proc/" + name.toStdString() + "/cmdline").find ("--juce-gtkwebkitfork-child") != std::string::npos)
                return name.getIntValue();
        }

        return 0;
    }

    bool isGoneOrZombie (pid_t pid)
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string line;

        if (! std::getline (stat, line))
            return true;

        const auto end = line.rfind (')');
        return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
    }

    bool sigpipeIsDefault()
    {
        struct sigaction current {};
        sigaction (SIGPIPE, nullptr, &current);
        return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    }

    // The host side of HostSurvivesTheDeathOfTheHelper: opens the web view, kills its helper,
    // then uses the component as an editor would and closes it. Exit status 0 when all went as
    // it should; a SIGPIPE or a hang is seen by the parent.
    int helperDeathChild()
    {
        if (! sigpipeIsDefault())
            return 10;

        std::unique_ptr<Window> window;

        // JUCE components go on the message thread, on every way out.
        struct CloseOnMessageThread
        {
            std::unique_ptr<Window>& w;
            ~CloseOnMessageThread() { onMessageThread ([this] { w.reset(); return 0; }); }
        } closer { window };

        onMessageThread ([&] { window = std::make_unique<Window>(); return 0; });

        if (! onMessageThread ([&] { return window->browser.hasWebView(); }))
            return 11;

        // The host's own signal dispositions are never touched.
        if (! sigpipeIsDefault())
            return 12;

        const auto helper = findHelperChild();

        if (helper == 0)
            return 13;

        // The helper dies once it is up and its window is embedded, as a helper that crashes
        // in use does. (Dying in its first moments, before JUCE has embedded the window it
        // announced, is another case: JUCE then asks about a window that is already gone.)
        std::this_thread::sleep_for (2s);
        kill (helper, SIGKILL);

        if (! waitFor ([&] { return isGoneOrZombie (helper); }, 10s))
            return 14;

        for (int i = 0; i < 20; ++i)
        {
            onMessageThread ([&]
            {
                window->browser.goToUserPage ("https://127.0.0.1/plugintest");
                window->browser.emitEventToFrontend ("timecodeUpdate", i / 30.0);
                return 0;
            });
            std::this_thread::sleep_for (20ms);
        }

        onMessageThread ([&] { window.reset(); return 0; });

        if (! sigpipeIsDefault())
            return 15;

        std::puts ("host survived its helper");
        return 0;
    }
}

// Entry point of the test binary: the message loop runs on the main thread, the tests (or the
// child's scenario) on a thread of their own.
extern "C" __attribute__ ((visibility ("default"))) int velmarine_webview_e2e_main (int argc, char** argv)
{
    const bool helperChild = argc > 1 && std::string (argv[1]) == "--helper-death-child";

    if (! helperChild)
        ::testing::InitGoogleTest (&argc, argv);

    // Any X error fails the run: a host that keeps Xlib's default handler would end at it.
    XSetErrorHandler (velmarine::test::recordXError);

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<PageServer> pageServer;

    if (! helperChild && std::getenv ("VELMARINE_TEST_CERT") != nullptr)
    {
        pageServer = std::make_unique<PageServer>();
        server = pageServer.get();
    }

    int result = 1;
    std::thread worker ([&]
    {
        result = helperChild ? helperDeathChild() : RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();

    server = nullptr;
    pageServer.reset();

    if (velmarine::test::reportXErrors (std::cerr))
        result = 1;

    return result;
}
