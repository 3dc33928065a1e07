// The plug-in's window in a host whose X error handler ends the process at any error that
// reaches it, as GTK's and Xlib's default do: Ardour and every GTK 2 host behave so, and Xlib's
// handler is one for the whole process, so the errors of the plug-in's own X connection reach
// it too unless the plug-in absorbs them. The host (RunLoopHost.h) lays out the window at zero
// size, closes it in each order that hosts use, and has the web view's helper die at several
// moments. The plug-in's own count of absorbed errors is reported; any that it did not expect
// fails the test. Run by webview/run-e2e.sh, with a window manager and without one.
#include "ChildProcesses.h"
#include "PageCommandService.h"
#include "PrivateHome.h"
#include "RunLoopHost.h"

#include "../../support/PluginXErrors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

using namespace velmarine::standin;
using velmarine::processes::helperProcesses;
using velmarine::processes::isGoneOrZombie;

namespace
{
    const std::string modulePath = VELMARINE_LOOPBACK_BUNDLE "/Contents/x86_64-linux/Velmarine Connect.so";

    const char* const page = R"html(<!doctype html>
<html><body style="margin:0">window lifecycle page
<script>
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  const size = () => report("size", { width: innerWidth, height: innerHeight });
  report("loaded", {});
  size();
  addEventListener("resize", size);
</script></body></html>)html";

    // The host's handler: like GTK's, it ends the process at the first error it receives.
    int endOnXError (Display* display, XErrorEvent* event)
    {
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        std::fprintf (stderr, "X error reached the host: %s (request %d.%d, resource 0x%lx)\n",
                      text, event->request_code, event->minor_code, event->resourceid);
        std::fflush (stderr);
        _exit (70);
    }

    // Where the host itself asks about windows that others own and may destroy: it traps, as
    // toolkits do, and lets an error there go by.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    class HostErrorTrap
    {
    public:
        explicit HostErrorTrap (Display* d) : display (d), previous (XSetErrorHandler (ignoreXError)) {}
        ~HostErrorTrap() { XSync (display, False); XSetErrorHandler (previous); }

    private:
        Display* display;
        XErrorHandler previous;
    };

    struct ViewableWindow
    {
        Window window = 0;
        int width = 0, height = 0, depth = 0;
    };

    // The viewable windows inside a window, at any depth (the plug-in's, its web view's).
    void collectViewable (Display* display, Window parent, std::vector<ViewableWindow>& found, int depth = 1)
    {
        Window root = 0, parentOut = 0, *children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, parent, &root, &parentOut, &children, &count) == 0)
            return;

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            {
                found.push_back ({ children[i], attributes.width, attributes.height, depth });
                collectViewable (display, children[i], found, depth + 1);
            }
        }

        if (children != nullptr)
            XFree (children);
    }

    std::vector<ViewableWindow> viewableInside (RunLoopHost& host)
    {
        std::vector<ViewableWindow> found;
        auto* display = host.hostDisplay();

        if (display != nullptr && host.hostWindow() != 0)
        {
            HostErrorTrap trap (display);
            collectViewable (display, host.hostWindow(), found);
        }

        return found;
    }

    // Waits, without handling any event, until the X server has destroyed a window.
    bool waitUntilGone (Display* display, Window window)
    {
        for (int i = 0; i < 1000; ++i)
        {
            XWindowAttributes attributes {};
            Status found = 0;

            {
                HostErrorTrap trap (display);
                found = XGetWindowAttributes (display, window, &attributes);
            }

            if (found == 0)
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        return false;
    }

    velmarine::test::AbsorbedXErrors absorbed()
    {
        return velmarine::test::absorbedXErrors (modulePath).value_or (velmarine::test::AbsorbedXErrors {});
    }

    void reportAbsorbed (const std::string& what, const velmarine::test::AbsorbedXErrors& before)
    {
        const auto now = absorbed();
        std::printf ("[ FIGURES  ] %s: the plug-in absorbed %d unexpected and %d expected X errors of its own connection\n",
                     what.c_str(), now.unexpected - before.unexpected, now.expected - before.expected);
    }

    // One host with the test bundle loaded and one page service, for all tests of the program.
    struct Session
    {
        PageCommandService service { page };
        RunLoopHost host { VELMARINE_LOOPBACK_BUNDLE, "Window lifecycle host" };

        bool isReady() const { return service.isRunning() && host.isLoaded(); }

        // The helpers of windows closed so far have all been reaped.
        bool helpersAreGone()
        {
            return host.runUntil ([] { return helperProcesses().empty(); }, std::chrono::seconds (10));
        }
    };

    std::unique_ptr<Session>& sessionSlot()
    {
        static std::unique_ptr<Session> slot;
        return slot;
    }

    Session& session()
    {
        if (sessionSlot() == nullptr)
            sessionSlot() = std::make_unique<Session>();

        return *sessionSlot();
    }

    class PluginWindow : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (session().isReady()) << session().host.loadError();
            ASSERT_FALSE (host().isViewOpen());
            before = absorbed();
        }

        void TearDown() override
        {
            host().closeView();
            EXPECT_TRUE (session().helpersAreGone()) << helperProcesses().size() << " helpers left";
        }

        RunLoopHost& host() { return session().host; }
        PageCommandService& service() { return session().service; }

        velmarine::test::AbsorbedXErrors before;
    };
}

//==============================================================================================
// Hosts give the view no size while they put their window on screen (a VST3 onSize with an
// empty rectangle), then its real size: X refuses windows of no width or height.
TEST_F (PluginWindow, EmptySizesWhileTheHostLaysOutItsWindowRaiseNoXErrorAndThePageTakesTheFinalSize)
{
    const auto loadedBefore = service().reports ("loaded").size();
    ASSERT_TRUE (host().openView());
    ASSERT_TRUE (host().runUntil ([&] { return service().reports ("loaded").size() > loadedBefore; }, std::chrono::seconds (60)));

    for (const auto& [width, height] : { std::pair { 0, 0 }, { 0, 600 }, { 800, 0 }, { 1, 1 }, { 0, 0 } })
    {
        SCOPED_TRACE (std::to_string (width) + " x " + std::to_string (height));
        EXPECT_TRUE (host().resizeView (width, height));
        host().runFor (std::chrono::milliseconds (200));
    }

    constexpr int width = 900, height = 700, margin = 10;
    ASSERT_TRUE (host().resizeView (width, height));

    // The web view is back, at the size of the editor less its margins, and so is the page.
    const auto pageSize = [&]
    {
        const auto sizes = service().reports ("size");
        const auto last = nlohmann::json::parse (sizes.empty() ? "{}" : sizes.back());
        return std::pair { last.value ("width", 0), last.value ("height", 0) };
    };
    const auto webViewShown = [&]
    {
        for (const auto& w : viewableInside (host()))
            if (w.width == width - 2 * margin && w.height == height - 2 * margin)
                return true;

        return false;
    };

    EXPECT_TRUE (host().runUntil ([&] { return webViewShown() && pageSize() == std::pair { width - 2 * margin, height - 2 * margin }; },
                                  std::chrono::seconds (20)))
        << "page " << pageSize().first << " x " << pageSize().second;

    host().closeView();
    reportAbsorbed ("empty sizes, then the final size", before);
    EXPECT_EQ (absorbed().unexpected, before.unexpected);
}

//==============================================================================================
// A hundred windows in each of the orders in which hosts close them.
enum class CloseOrder
{
    editorThenWindow,   // the editor is deleted, then the host's window destroyed
    windowThenEditor,   // the host's window is destroyed first (and every window inside)
    hiddenAndShown      // the window is hidden and shown again, the editor kept (Ardour)
};

class PluginWindowCloseOrder : public PluginWindow,
                               public ::testing::WithParamInterface<CloseOrder>
{
};

TEST_P (PluginWindowCloseOrder, AHundredCyclesEndNothingAndRaiseNoUnexpectedXError)
{
    constexpr int cycles = 100;
    const auto order = GetParam();
    Clock::duration openTime {}, closeTime {};

    if (order == CloseOrder::hiddenAndShown)
        ASSERT_TRUE (host().openView());

    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE ("cycle " + std::to_string (cycle));

        if (order == CloseOrder::hiddenAndShown)
        {
            host().hideWindow();
            host().runFor (std::chrono::milliseconds (30));
            host().showWindow();
            host().runFor (std::chrono::milliseconds (30));
            continue;
        }

        const auto opening = Clock::now();
        ASSERT_TRUE (host().openView());
        openTime += Clock::now() - opening;
        host().runFor (std::chrono::milliseconds (100));

        const auto closing = Clock::now();

        if (order == CloseOrder::windowThenEditor)
            host().destroyWindowThenCloseView();
        else
            host().closeView();

        closeTime += Clock::now() - closing;
        host().runFor (std::chrono::milliseconds (20));
    }

    host().closeView();

    if (order != CloseOrder::hiddenAndShown)
        std::printf ("[ FIGURES  ] opening a window took %.0f ms, closing it %.0f ms (mean of %d)\n",
                     std::chrono::duration<double, std::milli> (openTime).count() / cycles,
                     std::chrono::duration<double, std::milli> (closeTime).count() / cycles, cycles);

    reportAbsorbed (std::to_string (cycles) + " cycles", before);
    EXPECT_EQ (absorbed().unexpected, before.unexpected);
}

INSTANTIATE_TEST_SUITE_P (Orders, PluginWindowCloseOrder,
                          ::testing::Values (CloseOrder::editorThenWindow, CloseOrder::windowThenEditor,
                                             CloseOrder::hiddenAndShown),
                          [] (const auto& info)
                          {
                              switch (info.param)
                              {
                                  case CloseOrder::editorThenWindow: return "EditorThenWindow";
                                  case CloseOrder::windowThenEditor: return "WindowThenEditor";
                                  case CloseOrder::hiddenAndShown:   return "HiddenAndShown";
                              }
                              return "";
                          });

//==============================================================================================
// The web view's helper dies (a WebKit crash, an out-of-memory kill) at several moments: while
// it starts, before or after it has handed its window over; just after its window has been
// embedded; as the window closes. The plug-in expects its helper's window to vanish at any
// moment: no error it did not expect.
struct HelperDeath
{
    const char* name;
    int afterStartMs;       // the helper is killed this long after it appears; -1: not while it starts
    bool afterOpen;         // killed once the view is open
    bool beforeClose;       // killed just before the view closes, once the X server has destroyed
                            // its window, with no event handled between
};

class HelperKilled : public PluginWindow,
                     public ::testing::WithParamInterface<HelperDeath>
{
};

TEST_P (HelperKilled, TheHostSurvivesAndNothingIsLeftBehind)
{
    constexpr int repetitions = 5;
    const auto death = GetParam();

    for (int repetition = 0; repetition < repetitions; ++repetition)
    {
        SCOPED_TRACE ("repetition " + std::to_string (repetition));
        std::atomic<bool> watching { death.afterStartMs >= 0 };

        // Kills each helper that appears, as soon as it appears and the delay has passed.
        std::thread watcher ([&]
        {
            std::set<pid_t> killed;

            while (watching)
            {
                for (const auto pid : helperProcesses())
                {
                    if (killed.insert (pid).second)
                    {
                        std::this_thread::sleep_for (std::chrono::milliseconds (death.afterStartMs));
                        kill (pid, SIGKILL);
                    }
                }

                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });

        host().openView();
        watching = false;
        watcher.join();

        const auto killAll = [] { for (const auto pid : helperProcesses()) kill (pid, SIGKILL); };

        if (death.afterOpen)
            killAll();

        host().runFor (std::chrono::milliseconds (300));

        if (death.beforeClose)
        {
            // The helper's window, the innermost that the host sees inside its own, goes with
            // it: the view closes after that, before the plug-in has read of it.
            const auto inside = viewableInside (host());
            const auto innermost = std::max_element (inside.begin(), inside.end(),
                                                     [] (const auto& a, const auto& b) { return a.depth < b.depth; });
            killAll();

            if (innermost != inside.end())
                EXPECT_TRUE (waitUntilGone (host().hostDisplay(), innermost->window));
        }

        host().closeView();
        host().runFor (std::chrono::milliseconds (50));
        EXPECT_TRUE (session().helpersAreGone());
    }

    reportAbsorbed (std::string (death.name) + ", " + std::to_string (repetitions) + " times", before);
    EXPECT_EQ (absorbed().unexpected, before.unexpected);
}

INSTANTIATE_TEST_SUITE_P (Moments, HelperKilled,
                          ::testing::Values (HelperDeath { "AtItsStart", 0, false, false },
                                             HelperDeath { "FiftyMillisecondsIntoItsStart", 50, false, false },
                                             HelperDeath { "TwoHundredMillisecondsIntoItsStart", 200, false, false },
                                             HelperDeath { "JustAfterItsWindowIsEmbedded", -1, true, false },
                                             HelperDeath { "AsTheWindowCloses", -1, false, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

int main (int argc, char** argv)
{
    // Before any other Xlib call: the plug-in's JUCE and this host share the library.
    XInitThreads();
    ::testing::InitGoogleTest (&argc, argv);

    const PrivateHome home;

    if (! home.isReady())
        return 1;

    XSetErrorHandler (endOnXError);
    const auto result = RUN_ALL_TESTS();
    sessionSlot().reset();
    return result;
}
