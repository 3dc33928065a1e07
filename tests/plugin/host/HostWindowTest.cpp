// The plug-in's window in a host that tolerates no X error (a host with Xlib's default handler
// would exit at the first): the page exports its markers and the user drags the tile out with a
// real mouse (XTest); the web view's helper process dies under an open window. Run by
// webview/run-e2e.sh, with a window manager and without one (the plug-in must not rely on atoms
// that a window manager creates).
#include "LoopbackService.h"
#include "../EditorTestSupport.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <fstream>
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

    // The web view's helper: the child of this process that JUCE started with its marker argument.
    pid_t findWebViewHelper()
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
            char state = 0;
            int parent = 0;

            if (end != std::string::npos && std::sscanf (line.c_str() + end + 1, " %c %d", &state, &parent) == 2
                && parent == getpid() && state != 'Z'
                && readFile ("/proc/" + name.toStdString() + "/cmdline").find ("--juce-gtkwebkitfork-child") != std::string::npos)
                return (pid_t) name.getIntValue();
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

    const char* const loadedPage = R"html(<!doctype html>
<html><body>loaded page
<script>fetch("/report/loaded", { method: "POST", body: "1" });</script></body></html>)html";
}

TEST (HostedPluginWindow, MarkerTileDragsOutWithoutAnyXError)
{
    velmarine::test::IsolatedUserFolders folders; // the marker file goes to TMPDIR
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
        const auto helper = findWebViewHelper();
        ASSERT_NE (helper, 0);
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

int main (int argc, char** argv)
{
    return runTests (argc, argv);
}
