// The plug-in's window in a host that tolerates no X error (a host with Xlib's default handler
// would exit at the first): the page exports its markers, the user drags the tile out with a
// real mouse (XTest) and the window closes. Run by webview/run-e2e.sh, with a window manager
// and without one (the plug-in must not rely on atoms that a window manager creates).
#include "LoopbackService.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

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

    // A private home and temporary folder: the marker file goes to TMPDIR.
    class PrivateFolders
    {
    public:
        PrivateFolders()
            : root (juce::File::createTempFile ("velmarine-host-drag"))
        {
            root.createDirectory();
            root.getChildFile ("tmp").createDirectory();
            setenv ("HOME", root.getFullPathName().toRawUTF8(), 1);
            setenv ("TMPDIR", temp().getFullPathName().toRawUTF8(), 1);
        }

        ~PrivateFolders() { root.deleteRecursively(); }

        juce::File temp() const { return root.getChildFile ("tmp"); }

        juce::Array<juce::File> markerFiles() const
        {
            return temp().findChildFiles (juce::File::findFiles, false, "velmarine_markers_*.wav");
        }

    private:
        juce::File root;
    };

    // The mouse of a person at the screen, through the XTest extension on a connection of its own.
    class Mouse
    {
    public:
        Mouse() : display (XOpenDisplay (nullptr)) {}
        ~Mouse() { if (display != nullptr) XCloseDisplay (display); }

        bool isReady() const { return display != nullptr; }

        void moveTo (juce::Point<int> p) { XTestFakeMotionEvent (display, -1, p.x, p.y, CurrentTime); settle(); }
        void press()                     { XTestFakeButtonEvent (display, 1, True, CurrentTime); settle(); }
        void release()                   { XTestFakeButtonEvent (display, 1, False, CurrentTime); settle(); }

        // The window that owns the drag-and-drop selection while a drag runs.
        Window dragSource() const
        {
            return XGetSelectionOwner (display, XInternAtom (display, "XdndSelection", False));
        }

    private:
        // The plug-in reads its X events on the host's message thread.
        void settle()
        {
            XSync (display, False);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (60);
        }

        Display* display;
    };
}

TEST (HostedPluginWindow, MarkerTileDragsOutWithoutAnyXError)
{
    PrivateFolders folders;
    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());
    Mouse mouse;
    ASSERT_TRUE (mouse.isReady());

    auto instance = loadLoopbackPlugin (48000.0, 512);
    ASSERT_NE (instance, nullptr);

    {
        HostedEditorWindow window (*instance);
        ASSERT_NE (window.get(), nullptr);
        window.getWindow().setTopLeftPosition (40, 40);

        ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("export").empty(); }, 60000));
        EXPECT_EQ (service.reports ("export").front(), "OK");
        ASSERT_EQ (folders.markerFiles().size(), 1);
        pumpUntil ([] { return false; }, 500);

        // The tile sits in the middle of the strip along the bottom of the window.
        auto* editor = window.get();
        const auto tile = editor->getScreenPosition() + juce::Point<int> (editor->getWidth() / 2, editor->getHeight() - 40);

        mouse.moveTo (tile);
        mouse.press();

        auto draggedFrom = (Window) None;

        for (int step = 1; step <= 10 && draggedFrom == None; ++step)
        {
            mouse.moveTo (tile + juce::Point<int> (0, -12 * step));
            draggedFrom = mouse.dragSource();
        }

        mouse.moveTo (tile + juce::Point<int> (0, -200));
        mouse.release();

        EXPECT_NE (draggedFrom, (Window) None) << "a system file drag started from the plug-in";
        pumpUntil ([] { return false; }, 500);
    }

    // Handed over: the file outlives the window (a tile closed before a drag deletes it).
    EXPECT_EQ (folders.markerFiles().size(), 1);

    instance = nullptr;
    pumpUntil ([] { return false; }, 300);
    EXPECT_TRUE (xErrors().empty()) << xErrors().size() << " X errors, the first: " << xErrors().front();
}

int main (int argc, char** argv)
{
    return runTests (argc, argv);
}
