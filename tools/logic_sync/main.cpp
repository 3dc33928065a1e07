// velmarine_logic_sync: hands a DAW project over to the Velmarine desktop
// application. Reads one JSON request per line on standard input, answers
// each with one JSON line, drives Logic Pro, Pro Tools and Ableton Live
// through the desktop layer and swaps a prepared project file into place.
#include "request_loop.h"

#include <velmarine/desktop.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    // The desktop a test put on screen; without one the desktop is empty.
    const std::string error = velmarine::desktop::installDesktopFromEnvironment();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    return velmarine::logic_sync::runTool(argc, argv, stdin, stdout);
}
