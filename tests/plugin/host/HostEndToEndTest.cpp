// A host made with JUCE's VST3 hosting loads the test bundle (the plug-in's shared code with
// loopback build settings), opens its window on a page served over HTTPS on 127.0.0.1 and
// plays: the page must see the host's play head, and the database must receive the
// broadcast in page time. Run by webview/run-e2e.sh (display, trusted test certificate).
#include "LoopbackService.h"

#include <algorithm>

using namespace velmarine::host;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>host end-to-end page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  let reported = 0;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => {
    if (reported < 10) { ++reported; report("timecode", { t: t }); }
  });
  const offset = await getNativeFunction("setOffset")(12);
  const start = await getNativeFunction("startBackgroundBroadcast")("session-1", "token-1");
  await report("answers", { offset: offset, start: start });
  await report("location", { href: location.href });
</script></body></html>)html";
}

TEST (HostedPluginEndToEnd, PageSeesTheHostPlayHeadAndTheDatabaseReceivesPageTime)
{
    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    PlayingLoopbackPlugin plugin (95.25);
    ASSERT_NE (plugin.get(), nullptr);

    // The page's last report is its location: the window stays open until every report is in.
    EXPECT_TRUE (plugin.playWithWindowOpenUntil ([&] { return service.reports ("timecode").size() >= 3
                                                              && ! service.patches().empty()
                                                              && ! service.reports ("location").empty(); },
                                                 60000));

    // The page's calls were answered.
    const auto answers = service.reports ("answers");
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0], R"({"offset":"OK","start":"OK"})");

    // timecodeUpdate carries host time, straight from the host's play head.
    const auto timecodes = service.reports ("timecode");
    ASSERT_FALSE (timecodes.empty());
    EXPECT_EQ ((double) juce::JSON::parse (juce::String (timecodes.back()))["t"], 95.25);

    // The broadcast carries page time: host time minus the page's offset of 12 s.
    const auto patches = service.patches();
    ASSERT_FALSE (patches.empty());
    EXPECT_EQ (patches.front().target, "/sessions/session-1.json?auth=token-1");
    const auto body = juce::String (patches.front().body);
    EXPECT_TRUE (body.startsWith (R"({"isPlaying":true,"position":83.25,"updatedAt":)")) << body;
    EXPECT_TRUE (body.endsWith ("}"));

    // The page was opened with the host's description in one "daw" parameter. JUCE does not know
    // this program, so that is the name that the host reports, which JUCE's VST3 hosting takes
    // from the program's file.
    const auto location = service.reports ("location");
    ASSERT_EQ (location.size(), 1u);
    const juce::URL opened (juce::JSON::parse (juce::String (location[0]))["href"].toString());
    const auto names = opened.getParameterNames();
    ASSERT_EQ (std::count (names.begin(), names.end(), juce::String ("daw")), 1) << opened.toString (true);
    ASSERT_EQ (juce::String (juce::PluginHostType().getHostDescription()), "Unknown");
    EXPECT_EQ (opened.getParameterValues()[names.indexOf ("daw")],
               juce::File::getSpecialLocation (juce::File::currentApplicationFile).getFileNameWithoutExtension());

    // The page shown is the stored project page: the host's description, added at the opening,
    // is not stored with it.
    EXPECT_EQ (savedUrl (*plugin.get()), juce::String (service.pageOrigin()) + "/plugintest");
}

int main (int argc, char** argv)
{
    return runTests (argc, argv);
}
