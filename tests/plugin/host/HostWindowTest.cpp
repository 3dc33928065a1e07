// The plug-in's window in a host that tolerates no X error (a host with Xlib's default handler
// would exit at the first): the page exports its markers and the user drags the tile with a real
// mouse (XTest) onto a window that takes file drops; the web view's helper process dies under an
// open window. Run by
// webview/run-e2e.sh, with a window manager and without one (the plug-in must not rely on atoms
// that a window manager creates).
#include "LoopbackService.h"
#include "ProcessProbe.h"
#include "../EditorTestSupport.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace velmarine::host;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>drag page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const answer = await getNativeFunction("exportMarkers")(JSON.stringify([{ position: 2, value: "Verse" }]));
  await fetch("/report/export", { method: "POST", body: answer });
</script></body></html>)html";

    // The mouse of a person at the screen, through the XTest extension on a connection of its own.
    class Mouse
    {
    public:
        Mouse() : display (XOpenDisplay (nullptr)) {}
        ~Mouse() { if (display != nullptr) XCloseDisplay (display); }

        bool isReady() const { return display != nullptr; }

        void moveTo (juce::Point<int> p) { XTestFakeMotionEvent (display, -1, p.x, p.y, CurrentTime); XSync (display, False); }
        void press()                     { XTestFakeButtonEvent (display, 1, True, CurrentTime); XSync (display, False); }
        void release()                   { XTestFakeButtonEvent (display, 1, False, CurrentTime); XSync (display, False); }

    private:
        Display* display;
    };

    // A window that takes file drops as a DAW's track area does (the XDND protocol, version 5),
    // on a connection of its own: it accepts a copy, fetches the dropped list and finishes.
    class DropTarget
    {
    public:
        explicit DropTarget (juce::Rectangle<int> area)
            : display (XOpenDisplay (nullptr))
        {
            if (display == nullptr)
                return;

            XSetWindowAttributes attributes {};
            attributes.override_redirect = True; // exactly where it is put, with a window manager too
            window = XCreateWindow (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                    (unsigned int) area.getWidth(), (unsigned int) area.getHeight(), 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
            const long version = 5;
            XChangeProperty (display, window, atom ("XdndAware"), XA_ATOM, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (&version), 1);
            XMapRaised (display, window);
            XSync (display, False);
        }

        ~DropTarget()
        {
            if (display == nullptr)
                return;

            XDestroyWindow (display, window);
            XCloseDisplay (display);
        }

        bool isReady() const { return display != nullptr; }

        // Answers what the drag source sent since the last call.
        void process()
        {
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);

                if (event.type == ClientMessage)
                    handleMessage (event.xclient);
                else if (event.type == SelectionNotify && event.xselection.property != None)
                    takeDroppedList();
            }
        }

        std::vector<juce::String> offeredActions;  // the action of every position message
        juce::String droppedList;                  // text/uri-list of the drop
        bool finished = false;

    private:
        Atom atom (const char* name) { return XInternAtom (display, name, False); }

        juce::String atomName (Atom a)
        {
            auto* name = XGetAtomName (display, a);
            const juce::String text (name);
            XFree (name);
            return text;
        }

        void send (const char* type, std::initializer_list<long> data)
        {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = source;
            event.xclient.message_type = atom (type);
            event.xclient.format = 32;
            event.xclient.data.l[0] = (long) window;
            std::copy (data.begin(), data.end(), event.xclient.data.l + 1);
            XSendEvent (display, source, False, NoEventMask, &event);
            XFlush (display);
        }

        void handleMessage (const XClientMessageEvent& message)
        {
            source = (Window) message.data.l[0];

            if (message.message_type == atom ("XdndPosition"))
            {
                offeredActions.push_back (atomName ((Atom) message.data.l[4]));
                send ("XdndStatus", { 1 | 2, 0, 0, (long) atom ("XdndActionCopy") });
            }
            else if (message.message_type == atom ("XdndDrop"))
            {
                XConvertSelection (display, atom ("XdndSelection"), atom ("text/uri-list"), atom ("VELMARINE_DROP"),
                                   window, CurrentTime);
                XFlush (display);
            }
        }

        void takeDroppedList()
        {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, remaining = 0;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (display, window, atom ("VELMARINE_DROP"), 0, 65536, True, AnyPropertyType,
                                    &type, &format, &items, &remaining, &data) == Success && data != nullptr)
            {
                droppedList = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) items);
                XFree (data);
            }

            send ("XdndFinished", { 1, (long) atom ("XdndActionCopy") });
            finished = true;
        }

        Display* display;
        Window window = None, source = None;
    };

    const char* const loadedPage = R"html(<!doctype html>
<html><body>loaded page
<script>fetch("/report/loaded", { method: "POST", body: "1" });</script></body></html>)html";
}

TEST (HostedPluginWindow, MarkerFileIsDraggedOutAndDroppedAsACopyWithoutAnyXError)
{
    velmarine::test::IsolatedUserFolders folders; // the marker file goes to TMPDIR
    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());
    Mouse mouse;
    ASSERT_TRUE (mouse.isReady());

    auto instance = loadLoopbackPlugin (48000.0, 512);
    ASSERT_NE (instance, nullptr);
    juce::File markerFile;

    {
        HostedEditorWindow window (*instance);
        auto* editor = window.get();
        ASSERT_NE (editor, nullptr);
        window.getWindow().setTopLeftPosition (20, 20);

        ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("export").empty(); }, 60000));
        EXPECT_EQ (service.reports ("export").front(), "OK");
        ASSERT_EQ (folders.markerFiles().size(), 1);
        markerFile = folders.markerFiles().getFirst();
        pumpUntil ([] { return false; }, 500);

        // The drop target beside the window; the tile in the middle of the window's bottom strip.
        const auto windowArea = window.getWindow().getScreenBounds();
        const juce::Rectangle<int> targetArea (windowArea.getRight() + 20, windowArea.getY() + 100, 100, 100);
        ASSERT_LE (targetArea.getRight(), juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea.getRight());
        DropTarget target (targetArea);
        ASSERT_TRUE (target.isReady());

        const auto tile = editor->getScreenPosition() + juce::Point<int> (editor->getWidth() / 2, editor->getHeight() - 40);
        auto pump = [&target] (int ms) { return pumpUntil ([&target] { target.process(); return target.finished; }, ms); };

        mouse.moveTo (tile);
        pump (100);
        mouse.press();
        pump (100);

        for (int step = 1; step <= 20; ++step)
        {
            mouse.moveTo (tile + (targetArea.getCentre() - tile) * step / 20);
            pump (60);
        }

        mouse.release();
        EXPECT_TRUE (pump (5000)) << "the drop completed";

        ASSERT_FALSE (target.offeredActions.empty()) << "the drag reached the target";
        for (const auto& action : target.offeredActions)
            EXPECT_EQ (action, "XdndActionCopy");

        EXPECT_EQ (target.droppedList.trim(), juce::URL (markerFile).toString (false)) << target.droppedList;
        pumpUntil ([] { return false; }, 300);
    }

    // Handed over: the file outlives the window (a tile closed before a drag deletes it).
    EXPECT_TRUE (markerFile.existsAsFile());

    instance = nullptr;
    pumpUntil ([] { return false; }, 300);
    EXPECT_TRUE (xErrors().empty()) << xErrors().size() << " X errors, the first: " << xErrors().front();
}

TEST (HostedPluginWindow, DeathOfTheWebViewHelperRaisesNoXError)
{
    LoopbackService service (loadedPage);
    ASSERT_TRUE (service.isRunning());

    auto instance = loadLoopbackPlugin (48000.0, 512);
    ASSERT_NE (instance, nullptr);

    {
        HostedEditorWindow window (*instance);
        ASSERT_NE (window.get(), nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("loaded").empty(); }, 60000));

        // WebKit crashing, or killed for its memory, under an open window.
        const auto helpers = helperProcesses();
        ASSERT_EQ (helpers.size(), 1u);
        const auto helper = helpers.front();
        ASSERT_EQ (kill (helper, SIGKILL), 0);
        EXPECT_TRUE (pumpUntil ([&] { return isGoneOrZombie (helper); }, 10000));

        // The window is still used, moved and resized before it closes.
        pumpUntil ([] { return false; }, 300);
        window.getWindow().setBounds (60, 60, 900, 700);
        pumpUntil ([] { return false; }, 300);
    }

    instance = nullptr;
    pumpUntil ([] { return false; }, 300);
    EXPECT_TRUE (xErrors().empty()) << xErrors().size() << " X errors, the first: " << xErrors().front();
}
