// A host made with JUCE's VST3 hosting loads the test bundle and opens its window on a page
// (HTTPS on 127.0.0.1) that sends what a hostile or broken page could: marker texts and
// native-function arguments nested 100,000 deep, arguments just over and just at the plug-in's
// nesting limit, and 2**64 as a time. The host must survive every call, later calls must be
// answered, and 2**64 must reach the processor as a huge number, not a wrapped small one.
// Run by webview/run-e2e.sh (display, trusted test certificate).
#include "LoopbackService.h"

using namespace velmarine::host;

namespace
{
    // NESTING_LIMIT is replaced by JUCE's nesting limit before the page is served.
    const char* const pageTemplate = R"html(<!doctype html>
<html><body>JSON limits page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  const limit = NESTING_LIMIT;
  const exportMarkers = getNativeFunction("exportMarkers");
  const seekToTime = getNativeFunction("seekToTime");
  const setOffset = getNativeFunction("setOffset");
  const startBroadcast = getNativeFunction("startBackgroundBroadcast");

  // A call that the plug-in drops never settles: each answer is raced with a timer.
  const within = (call, ms) =>
    Promise.race([call, new Promise((resolve) => setTimeout(() => resolve("no answer"), ms))]);
  const arrays = (depth) => "[".repeat(depth) + "]".repeat(depth);
  const objects = (depth) => '{"a":'.repeat(depth) + "0" + "}".repeat(depth);

  // Calls written as message text, as any page can post them: JSON.stringify may refuse a
  // value nested this deep. Their answers come as completion events with the ids used here.
  const rawAnswers = new Map();
  window.__JUCE__.backend.addEventListener("__juce__complete", ({ promiseId, result }) => {
    const resolve = rawAnswers.get(promiseId);
    if (resolve) { rawAnswers.delete(promiseId); resolve(result); }
  });
  let nextRawId = 1000000;
  const rawCall = (name, argumentText) => {
    const id = nextRawId++;
    const answer = new Promise((resolve) => rawAnswers.set(id, resolve));
    window.__JUCE__.postMessage('{"eventId":"__juce__invoke","payload":{"name":"' + name
                                + '","params":[' + argumentText + '],"resultId":' + id + '}}');
    return answer;
  };

  const answered = 30000, dropped = 3000;
  const answers = {};
  // The broadcast shows the offset that reached the processor: page time = host time - offset.
  answers.offsetHuge = await within(setOffset(2 ** 64), answered);
  answers.start = await within(startBroadcast("session-json", "token-json"), answered);
  answers.exportDeepArrays = await within(exportMarkers(arrays(100000)), answered);
  answers.exportDeepObjects = await within(exportMarkers(objects(100000)), answered);
  answers.seekHuge = await within(seekToTime(2 ** 64), answered);
  // The message adds three levels around the argument: {"payload":{"params":[argument]}}.
  answers.seekDeep = await within(rawCall("seekToTime", arrays(100000)), dropped);
  answers.seekOverLimit = await within(rawCall("seekToTime", arrays(limit + 1)), dropped);
  answers.seekOneOver = await within(rawCall("seekToTime", arrays(limit - 2)), dropped);
  answers.seekAtLimit = await within(rawCall("seekToTime", arrays(limit - 3)), answered);
  answers.offsetAfter = await within(setOffset(1), answered);
  answers.exportAfter = await within(exportMarkers('[{"position": 1, "value": "after"}]'), answered);
  await report("answers", answers);
</script></body></html>)html";
}

TEST (HostedPluginJsonLimits, DeepAndHugeInputFromThePageLeavesTheHostUpAndLaterCallsAnswered)
{
    const auto page = juce::String (pageTemplate).replace ("NESTING_LIMIT", juce::String (juce::JSON::maximumNestingDepth));
    LoopbackService service (page.toStdString());
    ASSERT_TRUE (service.isRunning());

    PlayingLoopbackPlugin plugin (95.25);
    ASSERT_NE (plugin.get(), nullptr);

    EXPECT_TRUE (plugin.playWithWindowOpenUntil ([&] { return ! service.reports ("answers").empty(); }, 120000));

    const auto answers = service.reports ("answers");
    ASSERT_EQ (answers.size(), 1u);
    const auto parsed = juce::JSON::parse (juce::String (answers[0]));
    const std::pair<const char*, const char*> expected[] = {
        { "offsetHuge",        "OK" },
        { "start",             "OK" },
        { "exportDeepArrays",  "Error: Invalid marker data" },
        { "exportDeepObjects", "Error: Invalid marker data" },
        { "seekHuge",          "OK" },
        { "seekDeep",          "no answer" },
        { "seekOverLimit",     "no answer" },
        { "seekOneOver",       "no answer" },
        { "seekAtLimit",       "Error: invalid argument" },
        { "offsetAfter",       "OK" },
        { "exportAfter",       "OK" },
    };
    for (const auto& [call, answer] : expected)
        EXPECT_EQ (parsed[call].toString(), answer) << call << " in " << answers[0];

    // The first update went out under the offset of 2**64: page time is 95.25 - 2^64, not the
    // 95.25 - 384 of a wrapped integer.
    const auto patches = service.patches();
    ASSERT_FALSE (patches.empty());
    EXPECT_EQ (patches.front().target, "/sessions/session-json.json?auth=token-json");
    const auto position = (double) juce::JSON::parse (juce::String (patches.front().body))["position"];
    EXPECT_LT (position, -1.8e19) << patches.front().body;
}
