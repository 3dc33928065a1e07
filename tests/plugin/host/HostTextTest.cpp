// A host made with JUCE's VST3 hosting loads the test bundle and opens its window on pages
// (HTTPS on 127.0.0.1, served as UTF-8) that pass text outside ASCII across the web view's
// bridge in both directions: the page exports markers labelled in several scripts and declares
// a project page whose path is not ASCII, and the host opens a project page whose path is not
// ASCII. The labels must reach the marker file byte for byte, and the addresses the host's
// saved state. Run by webview/run-e2e.sh (display, trusted test certificate).
#include "LoopbackService.h"
#include "../MarkerWavSupport.h"

#include <string>
#include <vector>

using namespace velmarine::host;

namespace
{
    // Marker labels as UTF-8 bytes: accented Latin, a label of two bytes (even: the label
    // chunk gets a pad byte), Japanese, mixed, emoji outside the Basic Multilingual Plane
    // (surrogate pairs in the page), Hebrew and Arabic (right to left), typographic marks.
    const std::vector<std::string> labels {
        "Caf\xc3\xa9 cr\xc3\xa8me",
        "\xc3\xa9",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xb3\xe3\x83\xa1\xe3\x83\xb3\xe3\x83\x88",
        "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
        "\xf0\x9f\x8e\xb5 take 2 \xf0\x9f\x8e\xb8",
        "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d",
        "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85",
        "na\xc3\xafve \xe2\x80\x94 \xe2\x80\x98" "draft\xe2\x80\x99 \xc2\xbd",
    };

    // A project page path outside ASCII (two, three and four bytes a character), as the page
    // and the saved state hold it, and as a browser writes it in an address.
    const std::string projectPath = "/plugin/\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\xb5";
    const std::string projectPathEscaped = "/plugin/%C3%A9%E6%97%A5%F0%9F%8E%B5";

    // LABELS and PROJECT_PATH are filled in before the page is served.
    const char* const exportPageTemplate = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>text page
<script type="module">
  import { getNativeFunction } from "/juce/index.js";
  const report = (name, body) => fetch("/report/" + name, { method: "POST", body });
  // A call that the plug-in drops never settles: each answer is raced with a timer.
  const within = (call, ms) =>
    Promise.race([call, new Promise((resolve) => setTimeout(() => resolve("no answer"), ms))]);

  const labels = [LABELS];
  await report("labels", labels.join("\n"));

  const answers = {};
  const comments = labels.map((value, i) => ({ position: i + 1, value }));
  answers.exportMarkers = await within(getNativeFunction("exportMarkers")(JSON.stringify(comments)), 20000);
  answers.setProjectUrl = await within(getNativeFunction("setProjectUrl")(location.origin + "PROJECT_PATH"), 20000);
  // Every message after those still arrives whole.
  answers.setOffset = await within(getNativeFunction("setOffset")(1), 20000);
  await report("answers", JSON.stringify(answers));
</script></body></html>)html";

    const char* const loadedPage = R"html(<!doctype html>
<html><body>loaded page
<script>fetch("/report/loaded", { method: "POST", body: location.href });</script></body></html>)html";

    std::string exportPage()
    {
        std::string quoted;

        for (const auto& label : labels)
            quoted += (quoted.empty() ? "\"" : ", \"") + label + "\"";

        return juce::String (exportPageTemplate)
                   .replace ("LABELS", juce::String::fromUTF8 (quoted.c_str()))
                   .replace ("PROJECT_PATH", juce::String::fromUTF8 (projectPath.c_str()))
                   .toStdString();
    }

    juce::String fromUtf8 (const std::string& bytes)
    {
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }
}

TEST (HostedPluginText, MarkerLabelsAndProjectAddressOutsideAsciiArriveByteForByte)
{
    velmarine::test::IsolatedUserFolders folders; // the marker file goes to TMPDIR
    LoopbackService service (exportPage());
    ASSERT_TRUE (service.isRunning());

    auto instance = loadLoopbackPlugin (48000.0, 512);
    ASSERT_NE (instance, nullptr);
    const auto projectUrl = fromUtf8 (service.pageOrigin() + projectPath);

    {
        HostedEditorWindow window (*instance);
        ASSERT_NE (window.get(), nullptr);
        EXPECT_TRUE (pumpUntil ([&] { return ! service.reports ("answers").empty(); }, 120000));

        // The page had the labels right; what the plug-in makes of them is checked below.
        const auto sent = service.reports ("labels");
        ASSERT_EQ (sent.size(), 1u);
        std::string expectedSent;
        for (const auto& label : labels)
            expectedSent += (expectedSent.empty() ? "" : "\n") + label;
        EXPECT_EQ (sent[0], expectedSent);

        const auto answers = service.reports ("answers");
        ASSERT_EQ (answers.size(), 1u);
        EXPECT_EQ (answers[0], R"({"exportMarkers":"OK","setProjectUrl":"OK","setOffset":"OK"})");

        // The declared project page reached the processor as the page wrote it.
        EXPECT_EQ (savedUrl (*instance), projectUrl);

        // The marker file (deleted with the window, as no drag took it) carries every label in
        // its exact UTF-8 bytes, after the "start" label.
        const auto files = folders.markerFiles();
        ASSERT_EQ (files.size(), 1) << "the export reached the plug-in";
        const auto written = velmarine::test::readLabels (velmarine::test::readBytes (files.getFirst()));
        ASSERT_EQ (written.size(), labels.size() + 1);
        EXPECT_EQ (written[0].text, "start");

        for (size_t i = 0; i < labels.size(); ++i)
        {
            EXPECT_EQ (written[i + 1].id, i + 2);
            EXPECT_EQ (written[i + 1].text, labels[i]) << "label " << i + 1;
        }
    }

    // Closing the window hands the address that the page declared back to the processor.
    EXPECT_EQ (savedUrl (*instance), projectUrl);
}

TEST (HostedPluginText, ProjectPageWithAPathOutsideAsciiOpensAndIsRecorded)
{
    LoopbackService service (loadedPage);
    ASSERT_TRUE (service.isRunning());

    auto instance = loadLoopbackPlugin (48000.0, 512);
    ASSERT_NE (instance, nullptr);
    const auto state = hostStateWithComponent (velmarineState (fromUtf8 (service.pageOrigin() + projectPath)));
    instance->setStateInformation (state.getData(), (int) state.getSize());

    {
        HostedEditorWindow window (*instance);
        ASSERT_NE (window.get(), nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return ! service.reports ("loaded").empty(); }, 60000))
            << "the project page did not load";
    }

    // The page that loaded is the project page, escaped, with the host's description appended:
    // the same page as the one stored, which stays as it was.
    const auto loaded = service.reports ("loaded");
    ASSERT_EQ (loaded.size(), 1u);
    const auto href = fromUtf8 (loaded[0]);
    EXPECT_TRUE (href.startsWith (juce::String (service.pageOrigin() + projectPathEscaped + "?daw="))) << href;
    EXPECT_EQ (savedUrl (*instance), fromUtf8 (service.pageOrigin() + projectPath));
}
