// What the web view's helper process tree (JUCE's helper and the WebKit processes it starts)
// costs while the plug-in window is shown with the transport stopped, shown with it playing,
// and hidden by the host (the host unmaps its window and keeps the editor, as Ardour does when
// the user closes a plug-in window): the tree's CPU time as a share of one core, from utime and
// stime in /proc over a measured interval, and its memory, PSS and RSS summed over the tree.
// The page stands in for a project page: it shows the position it is sent and redraws a
// waveform's play head on every timecode event.
//
// A host of its own (RunLoopHost) on a page served over HTTPS on 127.0.0.1, so it runs like the
// end-to-end tests: bash tests/plugin/webview/run-e2e.sh build/tests/plugin/host/plugin_helper_load_bench
// Optional arguments: seconds per measurement (default 10), and another build of the test
// bundle to load (a copy made before a change, to compare).
#include "../host/ProcessTree.h"
#include "../host/PageCommandService.h"
#include "../host/PrivateHome.h"
#include "../host/RunLoopHost.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmarine::standin;
using namespace velmarine::processes;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
  body { font-family: sans-serif; margin: 16px; }
  #time { font-size: 32px; font-variant-numeric: tabular-nums; }
  canvas { border: 1px solid #ccc; display: block; margin-top: 12px; }
</style></head><body>
<div id="time">0:00.000</div>
<canvas id="wave" width="1000" height="160"></canvas>
<ul id="comments"></ul>
<script>
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  const canvas = document.getElementById("wave"), g = canvas.getContext("2d");
  const bars = Array.from({ length: 500 }, (_, i) => 0.2 + 0.8 * Math.abs(Math.sin(i * 0.37) * Math.cos(i * 0.11)));
  const length = 300;
  const draw = (t) => {
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#5b8def";
    bars.forEach((b, i) => g.fillRect(i * 2, 80 - b * 70, 1.5, b * 140));
    g.fillStyle = "#e33";
    g.fillRect((t % length) / length * canvas.width, 0, 2, canvas.height);
  };
  const format = (t) => Math.floor(t / 60) + ":" + (t % 60).toFixed(3).padStart(6, "0");
  for (let i = 0; i < 40; ++i) {
    const li = document.createElement("li");
    li.textContent = "Comment " + i + " at " + format(i * 7.5);
    document.getElementById("comments").appendChild(li);
  }
  draw(0);
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => {
    document.getElementById("time").textContent = format(t);
    draw(t);
  });
  report("loaded", { href: location.href });
</script></body></html>)html";

    void measure (RunLoopHost& host, pid_t helper, const char* what, int seconds)
    {
        const auto before = usageOfTree (helper);
        const auto start = Clock::now();
        host.runFor (std::chrono::seconds (seconds));
        const auto after = usageOfTree (helper);
        const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();

        std::printf ("%-28s %6.2f %% of a core   PSS %5ld MB   RSS %5ld MB   (%zu processes, %.1f s)\n",
                     what, 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed,
                     after.pssKb / 1024, after.rssKb / 1024, after.processes, elapsed);
        std::fflush (stdout);
    }
}

int main (int argc, char** argv)
{
    XInitThreads();
    const int seconds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 10;

    const PrivateHome home;
    PageCommandService service (page);
    RunLoopHost host (argc > 2 ? argv[2] : VELMARINE_LOOPBACK_BUNDLE, "Benchmark DAW");

    if (! home.isReady() || ! service.isRunning() || ! host.isLoaded())
    {
        std::fprintf (stderr, "could not start: %s\n", host.loadError().c_str());
        return 1;
    }

    if (! host.openView()
        || ! host.runUntil ([&] { return ! service.reports ("loaded").empty(); }, std::chrono::seconds (60)))
    {
        std::fprintf (stderr, "the page did not load\n");
        return 1;
    }

    const auto helpers = helperProcesses();

    if (helpers.size() != 1)
    {
        std::fprintf (stderr, "%zu web view helpers\n", helpers.size());
        return 1;
    }

    // The page settles (WebKit's processes start, the page's resources load).
    host.runFor (std::chrono::seconds (3));

    std::printf ("web view helper process tree, one plug-in window, %d s each:\n", seconds);
    measure (host, helpers[0], "shown, transport stopped", seconds);

    host.audio().playing = true;
    measure (host, helpers[0], "shown, transport playing", seconds);

    host.hideWindow();
    host.runFor (std::chrono::seconds (2));
    measure (host, helpers[0], "hidden, transport playing", seconds);

    host.audio().playing = false;
    measure (host, helpers[0], "hidden, transport stopped", seconds);

    host.showWindow();
    host.audio().playing = true;
    host.runFor (std::chrono::seconds (2));
    measure (host, helpers[0], "shown again, playing", seconds);

    // Where the memory is: each process of the tree.
    std::printf ("memory by process, shown:\n");

    for (const auto pid : treeOf (helpers[0]))
    {
        auto name = procFile ("/proc/" + std::to_string (pid) + "/comm");
        name.erase (name.find_last_not_of ("\n") + 1);
        std::printf ("  %-24s PSS %5ld MB   RSS %5ld MB\n", pid == helpers[0] ? "helper (JUCE, GTK)" : name.c_str(),
                     memoryFieldKb (pid, "Pss") / 1024, memoryFieldKb (pid, "Rss") / 1024);
    }

    host.audio().playing = false;
    host.closeView();
    return 0;
}
