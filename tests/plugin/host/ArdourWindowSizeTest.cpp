// The plug-in window's size in Debian's Ardour 7 GUI, as a user sizes it through the window
// manager. Ardour makes the size that the plug-in's view has when Ardour embeds it the
// smallest size of its window (the WM_NORMAL_HINTS minimum): a view that opened at a large
// remembered size could then never be made smaller again. The window opens here at a remembered
// size well above the plug-in's smallest; the user asks the window manager for a tiny window and
// gets the plug-in's smallest, 500 x 370, plus Ardour's own toolbar above it; then makes it
// larger again and drags the plug-in's own resize corner inwards, as far as it goes. Run by
// webview/run-e2e.sh (display with openbox, trusted test certificate).
#include "ArdourSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/prctl.h>

using namespace velmarine::host;
using namespace velmarine::ardour;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>ardour size page
<script>
  fetch("/report/loaded", { method: "POST", body: JSON.stringify({ href: location.href }) });
</script></body></html>)html";

    constexpr int rememberedWidth = 1000, rememberedHeight = 750;
    constexpr int smallestWidth = 500, smallestHeight = 370;

    // The plug-in's settings file (under XDG_CONFIG_HOME, which the Ardour home sets to its own
    // .config), where a window of an earlier run left its size.
    void rememberSize (const juce::File& home, int width, int height)
    {
        const auto file = home.getChildFile (".config/Brightcoil/Brightcoil_Velmarine_Plugin.settings");
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"globalWidth\" val=\"" + juce::String (width) + "\"/>\n"
                              "  <VALUE name=\"globalHeight\" val=\"" + juce::String (height) + "\"/>\n</PROPERTIES>\n");
    }

    // What the plug-in stored last: the newest settings file under the home, read as text.
    std::pair<int, int> storedSize (const juce::File& home)
    {
        juce::File newest;

        for (const auto& entry : juce::RangedDirectoryIterator (home, true, "Brightcoil_Velmarine_Plugin.settings"))
            if (newest == juce::File() || entry.getModificationTime() > newest.getLastModificationTime())
                newest = entry.getFile();

        std::pair<int, int> size { 0, 0 };

        if (auto xml = juce::parseXML (newest))
            for (auto* v : xml->getChildWithTagNameIterator ("VALUE"))
            {
                if (v->getStringAttribute ("name") == "globalWidth")  size.first = v->getIntAttribute ("val");
                if (v->getStringAttribute ("name") == "globalHeight") size.second = v->getIntAttribute ("val");
            }

        return size;
    }

    int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

    // The test's own look at Ardour's windows, as a window manager sees them.
    class WindowProbe
    {
    public:
        WindowProbe() : display (XOpenDisplay (nullptr)) { XSetErrorHandler (ignoreXErrors); }
        ~WindowProbe() { if (display != nullptr) XCloseDisplay (display); }

        bool isOpen() const { return display != nullptr; }

        // The top-level client window whose name holds the text (Ardour names the plug-in
        // window after the track and the plug-in), or 0.
        Window findByName (const std::string& text) const
        {
            return search (DefaultRootWindow (display), text, 0);
        }

        struct Size
        {
            int width = 0, height = 0;
            bool operator== (const Size& o) const { return width == o.width && height == o.height; }
            std::string toString() const { return std::to_string (width) + " x " + std::to_string (height); }
            friend void PrintTo (const Size& s, std::ostream* os) { *os << s.toString(); }
        };

        Size sizeOf (Window w) const
        {
            XWindowAttributes a {};

            if (XGetWindowAttributes (display, w, &a) == 0)
                return {};

            return { a.width, a.height };
        }

        // Where the window's bottom-right pixel is on the screen.
        struct Point { int x = 0, y = 0; };

        Point bottomRightOf (Window w) const
        {
            const auto size = sizeOf (w);
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates (display, w, DefaultRootWindow (display), size.width - 1, size.height - 1, &x, &y, &child);
            return { x, y };
        }

        // The smallest size in the window's WM_NORMAL_HINTS (0 x 0 when it names none).
        Size minimumOf (Window w) const
        {
            XSizeHints hints {};
            long supplied = 0;

            if (XGetWMNormalHints (display, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0)
                return {};

            return { hints.min_width, hints.min_height };
        }

    private:
        Window search (Window w, const std::string& text, int depth) const
        {
            char* name = nullptr;

            if (XFetchName (display, w, &name) != 0 && name != nullptr)
            {
                const bool found = std::string (name).find (text) != std::string::npos;
                XFree (name);

                if (found)
                    return w;
            }

            if (depth >= 3)
                return 0;

            Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;

            if (XQueryTree (display, w, &root, &parent, &children, &count) == 0)
                return 0;

            Window found = 0;

            for (unsigned int i = 0; i < count && found == 0; ++i)
                found = search (children[i], text, depth + 1);

            if (children != nullptr)
                XFree (children);

            return found;
        }

        Display* display;
    };
}

TEST (ArdourWindowSize, AWindowOpenedAtALargeRememberedSizeShrinksToThePluginsSmallest)
{
    prctl (PR_SET_CHILD_SUBREAPER, 1);

    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    ArdourHome home;
    rememberSize (home.root, rememberedWidth, rememberedHeight);
    ASSERT_TRUE (prepareSessionWithWindowOpen (home));

    WindowProbe probe;
    ASSERT_TRUE (probe.isOpen());

    const auto ardourProcess = startArdour (home, [&] { return ! service.reports ("loaded").empty(); });
    ASSERT_NE (ardourProcess, nullptr);
    auto& ardour = *ardourProcess;

    // Ardour calls the window "<track>: Velmarine Connect (by <maker>) [VST3]" (the plug-in's own
    // windows inside it are named "Velmarine Connect").
    Window window = 0;
    ASSERT_TRUE (pumpUntil ([&] { return (window = probe.findByName (": Velmarine Connect (by ")) != 0; }, 20000));

    // It opens at the remembered size: as wide as the plug-in's view, as high as the view plus
    // Ardour's toolbar above it.
    WindowProbe::Size opened;
    EXPECT_TRUE (pumpUntil ([&]
    {
        opened = probe.sizeOf (window);
        return opened.width == rememberedWidth && opened.height > rememberedHeight;
    }, 20000)) << "opened at " << opened.toString();
    const int toolbar = opened.height - rememberedHeight;
    const auto minimumAtOpening = probe.minimumOf (window);
    std::printf ("[ FIGURES  ] opened at %s (toolbar %d px high), smallest size hint %s\n",
                 opened.toString().c_str(), toolbar, minimumAtOpening.toString().c_str());

    const WindowProbe::Size smallest { smallestWidth, smallestHeight + toolbar };
    EXPECT_EQ (minimumAtOpening, smallest) << minimumAtOpening.toString();

    // The user asks the window manager for a window far smaller than the plug-in allows: the
    // window takes the plug-in's smallest size, and the plug-in lays itself out and stores it.
    Process shrink ({ "xdotool", "windowsize", std::to_string (window), "120", "90" }, home.log());
    EXPECT_TRUE (exitedCleanly (shrink.waitFor (10000)));

    WindowProbe::Size shrunk;
    EXPECT_TRUE (pumpUntil ([&]
    {
        shrunk = probe.sizeOf (window);
        return shrunk == smallest && storedSize (home.root) == std::make_pair (smallestWidth, smallestHeight);
    }, 20000)) << "shrunk to " << shrunk.toString() << ", stored " << storedSize (home.root).first << " x "
               << storedSize (home.root).second;
    std::printf ("[ FIGURES  ] shrunk through the window manager to %s, smallest size hint %s\n",
                 shrunk.toString().c_str(), probe.minimumOf (window).toString().c_str());

    // The user makes it larger again through the window manager, then drags the plug-in's own
    // resize corner far inwards: the plug-in asks the host for a window of its smallest size,
    // and gets it.
    const auto stored = [&] (int width, int height)
    {
        return pumpUntil ([&] { return storedSize (home.root) == std::make_pair (width, height); }, 20000);
    };

    Process grow ({ "xdotool", "windowsize", std::to_string (window), "800", std::to_string (600 + toolbar) }, home.log());
    EXPECT_TRUE (exitedCleanly (grow.waitFor (10000)));
    EXPECT_TRUE (stored (800, 600)) << "stored " << storedSize (home.root).first << " x " << storedSize (home.root).second;
    EXPECT_TRUE (pumpUntil ([&] { return probe.sizeOf (window) == WindowProbe::Size { 800, 600 + toolbar }; }, 20000))
        << probe.sizeOf (window).toString();

    const auto corner = probe.bottomRightOf (window);
    const std::vector<std::string> x { std::to_string (corner.x - 4), std::to_string (corner.x - 4 - 500) };
    const std::vector<std::string> y { std::to_string (corner.y - 4), std::to_string (corner.y - 4 - 400) };
    Process drag ({ "xdotool", "mousemove", x[0], y[0], "mousedown", "1", "mousemove", x[1], y[1], "mouseup", "1" }, home.log());
    EXPECT_TRUE (exitedCleanly (drag.waitFor (10000)));
    EXPECT_TRUE (stored (smallestWidth, smallestHeight))
        << "stored " << storedSize (home.root).first << " x " << storedSize (home.root).second;
    EXPECT_TRUE (pumpUntil ([&] { return probe.sizeOf (window) == smallest; }, 20000)) << probe.sizeOf (window).toString();

    ASSERT_TRUE (ardour.isRunning()) << describe (ardour.waitFor (0)) << "\n" << home.log().loadFileAsString();

    const auto status = quitArdour (ardour, "^" + std::string (sessionName) + " - Ardour$", home.log());
    EXPECT_TRUE (exitedCleanly (status)) << describe (status) << "\n" << home.log().loadFileAsString();

    while (waitpid (-1, nullptr, WNOHANG) > 0) {}
}
