// A host made with JUCE's VST3 hosting loads the test bundle and opens its window on a page
// (HTTPS on 127.0.0.1) that posts, by hand instead of through JUCE's frontend library,
// native-function calls and other messages of every wrong shape a page can give them: "params"
// that is no array, a name or result id of the wrong kind or missing, messages that are not
// events, not objects, not JSON or not text. It also answers the host's scripts with errors
// and odd values and asks for resources of JUCE's own scheme. The host must stay up, drop
// every malformed call unanswered and answer the calls that follow. Run by webview/run-e2e.sh
// (display, trusted test certificate).
#include "LoopbackService.h"

using namespace velmarine::host;

namespace
{
    const char* const page = R"html(<!doctype html>
<html><body>malformed calls page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const within = (call, ms) => Promise.race([call, sleep(ms).then(() => "no answer")]);
  const backend = window.__JUCE__.backend;

  // Completion events of the calls posted by hand, under the result ids given here (JUCE's
  // library numbers its own calls from 0).
  const rawAnswers = new Map();
  backend.addEventListener("__juce__complete", ({ promiseId, result }) => rawAnswers.set(promiseId, result));
  const answerTo = (id) => new Promise((resolve) => {
    const look = () => rawAnswers.has(id) ? resolve(rawAnswers.get(id)) : setTimeout(look, 20);
    look();
  });

  const invoke = (payload) => JSON.stringify({ eventId: "__juce__invoke", payload });
  const call = (name, params, id) => invoke({ name, params, resultId: id });

  // name: what is posted, made from the result id that the case may use.
  const cases = {
    paramsNumber:     (id) => call("setOffset", 5, id),
    paramsText:       (id) => call("setOffset", "5", id),
    paramsObject:     (id) => call("setOffset", { 0: 5, length: 1 }, id),
    paramsNull:       (id) => call("setOffset", null, id),
    paramsBoolean:    (id) => call("stopBackgroundBroadcast", true, id),
    paramsMissing:    (id) => invoke({ name: "setOffset", resultId: id }),
    nameNumber:       (id) => call(5, [5], id),
    nameNull:         (id) => call(null, [5], id),
    nameMissing:      (id) => invoke({ params: [5], resultId: id }),
    nameEmpty:        (id) => call("", [5], id),
    nameUnknown:      (id) => call("noSuchFunction", [5], id),
    resultIdMissing:  (id) => invoke({ name: "setOffset", params: [5] }),
    resultIdText:     (id) => call("setOffset", [5], String(id)),
    resultIdFraction: (id) => call("setOffset", [5], id + 0.5),
    resultIdNull:     (id) => call("setOffset", [5], null),
    resultIdObject:   (id) => call("setOffset", [5], { id }),
    payloadNumber:    (id) => JSON.stringify({ eventId: "__juce__invoke", payload: 5 }),
    payloadArray:     (id) => JSON.stringify({ eventId: "__juce__invoke", payload: ["setOffset", [5], id] }),
    payloadNull:      (id) => JSON.stringify({ eventId: "__juce__invoke", payload: null }),
    payloadMissing:   (id) => JSON.stringify({ eventId: "__juce__invoke" }),
    eventIdNumber:    (id) => JSON.stringify({ eventId: 5, payload: { name: "setOffset", params: [5], resultId: id } }),
    eventIdMissing:   (id) => JSON.stringify({ payload: { name: "setOffset", params: [5], resultId: id } }),
    eventIdEmpty:     (id) => JSON.stringify({ eventId: "", payload: { name: "setOffset", params: [5], resultId: id } }),
    eventIdUnknown:   (id) => JSON.stringify({ eventId: "noSuchEvent", payload: { name: "setOffset", params: [5], resultId: id } }),
    notJson:          (id) => "setOffset(5)",
    emptyText:        (id) => "",
    cutShort:         (id) => call("setOffset", [5], id).slice(0, -2),
    jsonNumber:       (id) => "5",
    jsonNull:         (id) => "null",
    jsonArray:        (id) => "[]",
    jsonText:         (id) => JSON.stringify(call("setOffset", [5], id)),
    valueObject:      (id) => ({ eventId: "__juce__invoke", payload: { name: "setOffset", params: 5, resultId: id } }),
    valueNumber:      (id) => 5,
    valueNull:        (id) => null,
    valueUndefined:   (id) => undefined,
    valueArray:       (id) => [call("setOffset", 5, id)],
  };

  let nextId = 1000000;
  const ids = {};
  const posted = {};
  for (const [name, make] of Object.entries(cases)) {
    ids[name] = nextId++;
    try { window.__JUCE__.postMessage(make(ids[name])); posted[name] = true; }
    catch (e) { posted[name] = String(e); }
  }

  // The host handles the page's messages in order: once a well-formed call posted after all
  // of them is answered, every one before it has been handled.
  const controlId = nextId++;
  window.__JUCE__.postMessage(call("seekToTime", [2], controlId));
  const control = await within(answerTo(controlId), 30000);

  // The host's scripts (the timecode events, 30 a second, and the completions) return what
  // the page makes of them: an exception, nesting beyond JSON's limit, a promise, a function,
  // a long text.
  const emitByBackend = backend.emitByBackend.bind(backend);
  const deep = () => { let v = 0; for (let i = 0; i < 100; ++i) v = [v]; return v; };
  const returned = [() => { throw new Error("refused"); }, deep, () => Promise.resolve(1),
                    () => () => 1, () => "x".repeat(1 << 20)];
  for (const value of returned) {
    backend.emitByBackend = (eventId, object) => { emitByBackend(eventId, object); return value(); };
    await sleep(300);
  }
  backend.emitByBackend = emitByBackend;

  // Images from JUCE's own scheme, whose requests JUCE hands to the host (the plug-in serves
  // none of them): odd paths, a long one.
  const image = (path) => within(new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("failed");
    img.src = "juce://juce.backend/" + path;
  }), 10000);
  const resources = [];
  for (const path of ["index.html", "", "%00%FF%C3%28", "..%2F..%2Fetc%2Fpasswd", "a/".repeat(50000)])
    resources.push(await image(path));

  const answers = { control, resources, posted };
  for (const name of Object.keys(cases))
    answers[name] = rawAnswers.has(ids[name]) ? rawAnswers.get(ids[name]) : "no answer";
  // Answers under ids of no case (JUCE's library has made no call yet): a malformed call
  // answered under an id that it did not give.
  answers.stray = [...rawAnswers.keys()].filter((id) => id !== controlId && !Object.values(ids).includes(id));
  answers.offsetAfter = await within(getNativeFunction("setOffset")(1), 30000);
  answers.startAfter = await within(getNativeFunction("startBackgroundBroadcast")("session-shape", "token-shape"), 30000);
  await report("answers", answers);
</script></body></html>)html";
}

TEST (HostedPluginMalformedCalls, CallsOfTheWrongShapeAreDroppedAndTheHostAnswersLaterCalls)
{
    LoopbackService service (page);
    ASSERT_TRUE (service.isRunning());

    PlayingLoopbackPlugin plugin (95.25);
    ASSERT_NE (plugin.get(), nullptr);

    // Longer than the page's own worst case (30 s for the control call, 10 s for each of five
    // images, 30 s for each of the two calls after them), so that a slow machine is not a failure.
    EXPECT_TRUE (plugin.playWithWindowOpenUntil ([&] { return ! service.reports ("answers").empty()
                                                              && ! service.patches().empty(); },
                                                 200000));

    const auto answers = service.reports ("answers");
    ASSERT_EQ (answers.size(), 1u);
    std::cout << "page's answers: " << answers[0] << std::endl;
    const auto parsed = juce::JSON::parse (juce::String (answers[0]));

    EXPECT_EQ (parsed["control"].toString(), "OK");
    EXPECT_EQ (parsed["offsetAfter"].toString(), "OK");
    EXPECT_EQ (parsed["startAfter"].toString(), "OK");
    EXPECT_EQ (parsed["stray"].size(), 0);
    EXPECT_EQ (juce::JSON::toString (parsed["resources"], true), R"(["failed", "failed", "failed", "failed", "failed"])");

    const char* const dropped[] = {
        "paramsNumber", "paramsText", "paramsObject", "paramsNull", "paramsBoolean", "paramsMissing",
        "nameNumber", "nameNull", "nameMissing", "nameEmpty", "nameUnknown",
        "resultIdMissing", "resultIdText", "resultIdFraction", "resultIdNull", "resultIdObject",
        "payloadNumber", "payloadArray", "payloadNull", "payloadMissing",
        "eventIdNumber", "eventIdMissing", "eventIdEmpty", "eventIdUnknown",
        "notJson", "emptyText", "cutShort", "jsonNumber", "jsonNull", "jsonArray", "jsonText",
        "valueObject", "valueNumber", "valueNull", "valueUndefined", "valueArray",
    };
    for (const auto* name : dropped)
    {
        EXPECT_TRUE (parsed["posted"][name].isBool()) << name << " was not posted: " << parsed["posted"][name].toString();
        EXPECT_EQ (parsed[name].toString(), "no answer") << name;
    }

    // The broadcast started after all that runs under the offset of the later call: page time
    // is host time minus 1 s.
    const auto patches = service.patches();
    ASSERT_FALSE (patches.empty());
    EXPECT_EQ (patches.front().target, "/sessions/session-shape.json?auth=token-shape");
    const auto body = juce::String (patches.front().body);
    EXPECT_TRUE (body.startsWith (R"({"isPlaying":true,"position":94.25,"updatedAt":)")) << body;
}
