#pragma once

// One run-loop host (RunLoopHost.h) with the test bundle loaded and one page service
// (PageCommandService.h), shared by the tests of the program: loading the plug-in and starting
// the web view cost seconds, so they are paid once. Each test leaves the host as it found it:
// processing, stopped, at its own pace (run loop serviced at once), window open or not as the
// test needs (openWindow).
//
// The page counts the timecode events by thousands of seconds (a "group"): the host moves its
// transport to another thousand to start a new count, and the page reports the count of the
// group it leaves. It reports each change of its visibility, and when asked, its visibility and
// the events it has had since it loaded. It runs commands that it long-polls from the service (native function
// calls, a navigation) and reports each answer.
#include "PageCommandService.h"
#include "RunLoopHost.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace velmarine::standin
{
    inline const char* const page = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>run loop host page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, data) => fetch("/report/" + name, { method: "POST", body: JSON.stringify(data) });

  let group = null, count = 0, total = 0;
  window.__JUCE__.backend.addEventListener("timecodeUpdate", (t) => {
    ++total;
    const g = Math.floor(t / 1000);
    if (g !== group) {
      if (group !== null) report("group", { group: group, count: count });
      group = g;
      count = 0;
    }
    ++count;
  });

  document.addEventListener("visibilitychange", () =>
    report("visibility", { state: document.visibilityState, events: total }));

  await report("loaded", { href: location.href, daw: new URLSearchParams(location.search).getAll("daw"),
                           state: document.visibilityState });

  for (;;) {
    let command = {};
    try {
      command = await (await fetch("/command", { cache: "no-store" })).json();
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      continue;
    }
    if (command.call) {
      const answer = await getNativeFunction(command.call)(...command.args);
      await report("answer", { id: command.id, answer: answer });
    } else if (command.counts) {
      await report("counts", { id: command.id, events: total, state: document.visibilityState });
    } else if (command.navigate) {
      location.href = command.navigate;
      break;
    }
  }
</script></body></html>)html";

    // The name the stand-in reports as its own: one that JUCE does not know.
    inline const std::string standInHostName = "Stand-in DAW 2.1 \xc3\xa9";

    class RunLoopHostSession
    {
    public:
        RunLoopHostSession() : service (page), host (VELMARINE_LOOPBACK_BUNDLE, standInHostName) {}

        PageCommandService service;
        RunLoopHost host;

        bool isReady() const { return service.isRunning() && host.isLoaded(); }

        // For a window that did not open as expected.
        std::string describeWindow()
        {
            return std::string ("view ") + (host.isViewOpen() ? "open" : "not open") + ", pages served "
                 + std::to_string (service.pagesServedCount()) + ", pages loaded "
                 + std::to_string (service.reports ("loaded").size());
        }

        // Opens the plug-in's window, if it is not open, and waits until the page has loaded.
        bool openWindow()
        {
            if (host.isViewOpen())
                return true;

            const auto before = service.reports ("loaded").size();
            return host.openView()
                && host.runUntil ([&] { return service.reports ("loaded").size() > before; }, std::chrono::seconds (60));
        }

        // Has the page call a native function; its answer, if it came within the time.
        std::optional<std::string> call (const std::string& function, const nlohmann::json& args)
        {
            const auto id = ++lastId;
            service.command (nlohmann::json { { "id", id }, { "call", function }, { "args", args } }.dump());

            std::optional<std::string> answer;
            host.runUntil ([&]
            {
                for (const auto& text : service.reports ("answer"))
                {
                    const auto report = nlohmann::json::parse (text, nullptr, false);

                    if (report.is_object() && report.value ("id", 0) == id)
                    {
                        answer = report["answer"].is_string() ? report["answer"].get<std::string>() : report["answer"].dump();
                        return true;
                    }
                }
                return false;
            }, std::chrono::seconds (30));
            return answer;
        }

        // Puts the host back to what each test starts from.
        void reset()
        {
            host.setPace (0);
            host.audio().playing = false;
            host.audio().processing = true;
        }

    private:
        int lastId = 0;
    };

    // The program's one session, made on first use; main() ends it after the tests.
    std::unique_ptr<RunLoopHostSession>& sessionSlot();

    inline RunLoopHostSession& session()
    {
        auto& slot = sessionSlot();

        if (slot == nullptr)
            slot = std::make_unique<RunLoopHostSession>();

        return *slot;
    }

    // A test that uses the shared session, from the state that each test starts from.
    class RunLoopHostTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (session().isReady()) << session().host.loadError();
            session().reset();
        }

        void TearDown() override
        {
            session().reset();
        }

        RunLoopHostSession& s() { return session(); }
        RunLoopHost& host() { return session().host; }
        PageCommandService& service() { return session().service; }
    };
}
