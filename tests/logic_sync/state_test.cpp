// Finding the DAW and the window that show a project: canonicalDocument,
// projectState (Logic Pro) and dawState (Pro Tools, Ableton Live).
#include "desktop_reads.h"
#include "logic_pro_automation.h"
#include "pro_tools_and_live_automation.h"
#include "project_paths.h"
#include "support.h"

using namespace velmarine::logic_sync;
using namespace sync_test;
namespace dk = velmarine::desktop;

namespace {

// Each test installs a fresh fake Desktop and clears handoffCode. It then creates the paths it
// uses, since canonicalDocument rejects files that do not exist.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        // Tests compare handoffCode to the expected code after each call, so a value from an
        // earlier test must not remain.
        handoffCode().reset();
        logicProject = dir / "Song.logicx";
        otherLogic = dir / "Other.logicx";
        liveSet = dir / "Set.als";
        otherSet = dir / "Other Set.als";
        session = dir / "Mix.ptx";
        otherSession = dir / "Other.ptx";
        // Logic projects are package directories; Live sets and Pro Tools sessions are regular
        // files.
        for (auto* p : {&logicProject, &otherLogic}) std::filesystem::create_directories(*p);
        for (auto* p : {&liveSet, &otherSet, &session, &otherSession}) writeFile(*p, "data");
    }
    void TearDown() override {
        EXPECT_EQ(desk->elementLedgerProblems(), "");
        // Every timeout the code under test set on the desktop must be exactly 2.0.
        for (float t : desk->timeouts) EXPECT_FLOAT_EQ(t, 2.0f);
        // Ends the request scope before the desktop is uninstalled.
        endRequestScope();
        dk::installDesktop(nullptr);
    }
    // Result of one state call: the message (none means no failure), the pid (0 when no process
    // was reported) and the window reported.
    struct State { std::optional<std::string> message; int32_t pid; dk::Element* window; };
    State logic() {
        const dk::RunningApplication* p = nullptr;
        dk::Element* w = nullptr;
        // The process and window pointers stay null unless projectState fills them, so pid 0 means
        // no Logic process shows the project.
        auto m = projectState(logicProject, &p, &w);
        return {m, p ? p->processIdentifier : 0, w};
    }
    State daw(const std::string& path) {
        const dk::RunningApplication* p = nullptr;
        dk::Element* w = nullptr;
        // Same as logic(), for any project path through dawState.
        auto m = dawState(path, &p, &w);
        return {m, p ? p->processIdentifier : 0, w};
    }
    TempDir dir;
    std::shared_ptr<dk::Desktop> desk;
    std::string logicProject, otherLogic, liveSet, otherSet, session, otherSession;
};

const char* const kLogicDialog =
    "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.";
const char* const kLogicUnidentified =
    "Logic has a window whose project cannot be identified. Close that window or project in Logic, then try again.";

}  // namespace

TEST_F(StateTest, CanonicalDocumentResolvesFileUrlsOnly) {
    std::filesystem::create_directory_symlink(dir.path(), dir / "alias");
    // The space and the percent sign must both be escaped by dk::fileURL and decoded back by
    // canonicalDocument.
    writeFile(dir / "with space%.als", "x");
    struct Case { const char* name; dk::Value value; std::optional<std::string> expected; };
    // Only text values with the file scheme resolve. Any host is ignored, escapes are decoded and
    // symlinks resolved. The "./x/../" case fails because the folder x does not exist.
    const Case cases[] = {
        {"plain file URL", dk::Value::ofText("file://" + liveSet), liveSet},
        {"percent escapes", dk::Value::ofText(dk::fileURL(dir / "with space%.als")), dir / "with space%.als"},
        {"localhost", dk::Value::ofText("file://localhost" + liveSet), liveSet},
        {"another host", dk::Value::ofText("file://server" + liveSet), liveSet},
        {"through a link", dk::Value::ofText("file://" + dir.path() + "/alias/Set.als"), liveSet},
        {"trailing slash of a package", dk::Value::ofText("file://" + logicProject + "/"), logicProject},
        {"dot components", dk::Value::ofText("file://" + dir.path() + "/./x/../Set.als"), std::nullopt},
        {"missing file", dk::Value::ofText("file://" + dir.path() + "/None.als"), std::nullopt},
        {"not a file URL", dk::Value::ofText("https://example.com" + liveSet), std::nullopt},
        {"bare path", dk::Value::ofText(liveSet), std::nullopt},
        {"broken escape", dk::Value::ofText("file://" + dir.path() + "/Set%2.als"), std::nullopt},
        {"a URL value, not a text", dk::Value::ofUrl("file://" + liveSet), std::nullopt},
        {"a number", dk::Value::ofNumber(1), std::nullopt},
        {"nothing", dk::Value::nothing(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalDocument(&c.value), c.expected) << c.name;
    // A null value pointer yields no document rather than a failure.
    EXPECT_EQ(canonicalDocument(nullptr), std::nullopt);
    // ".." through an existing folder resolves like the file system does.
    dk::Value dots = dk::Value::ofText("file://" + logicProject + "/../Set.als");
    EXPECT_EQ(canonicalDocument(&dots), liveSet);
}

TEST_F(StateTest, NoLogicRunningIsNotOpenWithoutConsultingTrust) {
    desk->trusted = false;
    // None of these three processes counts as Logic: a helper bundle, one with no bundle
    // identifier, and Pro Tools. Their windows showing the project are therefore ignored.
    desk->addWindow(desk->addApplication(5, "com.apple.logic10.helper"), logicProject);
    desk->addWindow(desk->addApplication(6, std::nullopt), logicProject);
    desk->addWindow(desk->addApplication(7, "com.avid.protools"), logicProject);
    handoffCode() = "untouched";
    State s = logic();
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 0);
    // Trust is only checked once a Logic process is found, so the untrusted desktop causes no
    // message here.
    EXPECT_EQ(desk->trustChecks, 0);
    EXPECT_EQ(handoffCode(), std::optional<std::string>("untouched"));
}

TEST_F(StateTest, LogicBundleIdentifiersCountInAnyCase) {
    for (const char* id : {"com.apple.logic10", "COM.Apple.Logic10", "com.apple.LogicPro"}) {
        // A fresh desktop per identifier keeps applicationElementsCreated at 1 for each case.
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        dk::Element* w = desk->addWindow(desk->addApplication(9, std::string(id)), logicProject);
        State s = logic();
        EXPECT_EQ(s.message, std::nullopt) << id;
        EXPECT_EQ(s.pid, 9) << id;
        EXPECT_EQ(s.window, w) << id;
        EXPECT_EQ(desk->applicationElementsCreated, 1);
    }
}

TEST_F(StateTest, LogicStateFailures) {
    struct Case {
        const char* name;
        std::function<void(dk::Desktop&)> build;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int32_t pid;
    };
    // Failures of one process or read end the whole check. The second case fails even though a
    // later process shows the project.
    const Case cases[] = {
        {"untrusted, project not open",
         [&](dk::Desktop& d) { d.trusted = false; d.addApplication(1, "com.apple.logic10"); },
         "Allow Velmarine in Accessibility settings to refresh the open Logic project.", "logic-access", 0},
        {"first process's windows time out though a later one shows the project",
         [&](dk::Desktop& d) {
             d.failRead(d.addApplication(1, "com.apple.logic10"), "AXWindows", dk::AXCannotComplete);
             d.addWindow(d.addApplication(2, "com.apple.logic10"), logicProject);
         },
         "Logic is busy or its open projects could not be checked. Finish any dialog in Logic, then try again.",
         "logic-unavailable", 0},
        {"windows not a list",
         [&](dk::Desktop& d) { d.set(d.addApplication(1, "com.apple.logicpro"), "AXWindows", dk::Value::ofText("x")); },
         "Logic is busy or its open projects could not be checked. Finish any dialog in Logic, then try again.",
         "logic-unavailable", 0},
        {"sheet on the project's window",
         [&](dk::Desktop& d) { d.addSheet(d.addWindow(d.addApplication(1, "com.apple.logic10"), logicProject)); },
         std::string(kLogicDialog), "logic-dialog", 0},
        {"modal project window",
         [&](dk::Desktop& d) {
             d.set(d.addWindow(d.addApplication(1, "com.apple.logic10"), logicProject), "AXModal", dk::Value::ofBool(true));
         },
         std::string(kLogicDialog), "logic-dialog", 0},
        {"sheet and modal window of another project are ignored",
         [&](dk::Desktop& d) {
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             d.addSheet(d.addWindow(app, otherLogic));
             d.set(d.addWindow(app, otherLogic), "AXModal", dk::Value::ofBool(true));
             // The sheet and the modal window belong to otherLogic, so they do not block this
             // project and pid 1 is reported.
             d.addWindow(app, logicProject);
         },
         std::nullopt, std::nullopt, 1},
        {"two processes show the project",
         [&](dk::Desktop& d) {
             d.addWindow(d.addApplication(1, "com.apple.logic10"), logicProject);
             d.addWindow(d.addApplication(2, "com.apple.logicpro"), logicProject);
         },
         "This project is open in more than one Logic process. Close the extra instance first.", "logic-unavailable", 0},
        {"window without document whose parent shows another project is skipped",
         [&](dk::Desktop& d) {
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             dk::Element* other = d.addWindow(app, otherLogic);
             dk::Element* floating = d.addWindow(app, "");
             // A window without a document whose AXParent shows another project is skipped. With
             // no other window, the project counts as not open.
             d.set(floating, "AXParent", dk::Value::ofElement(other));
         },
         std::nullopt, std::nullopt, 0},
        {"window without document whose parent has none",
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(1, "com.apple.logic10"), ""); },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"window without document whose parent shows this project",
         [&](dk::Desktop& d) {
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             dk::Element* mine = d.addWindow(app, logicProject);
             // A parent showing this very project does not identify the window either; it is still
             // reported as unidentified.
             d.set(d.addWindow(app, ""), "AXParent", dk::Value::ofElement(mine));
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"window whose parent cannot be read",
         [&](dk::Desktop& d) {
             d.failRead(d.addWindow(d.addApplication(1, "com.apple.logic10"), ""), "AXParent", dk::AXCannotComplete);
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"document that is a URL value counts as none",
         [&](dk::Desktop& d) {
             // Only a text document counts. A URL-typed value is treated like no document, as in
             // canonicalDocument.
             d.set(d.addWindow(d.addApplication(1, "com.apple.logic10"), ""), "AXDocument",
                   dk::Value::ofUrl("file://" + logicProject));
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"empty window list",
         [&](dk::Desktop& d) { d.addApplication(1, "com.apple.logic10"); }, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        handoffCode().reset();
        c.build(*desk);
        State s = logic();
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(handoffCode(), c.code);
        // The pid is only checked when there is no message, since the cases do not fix it on
        // failure.
        if (!c.message) EXPECT_EQ(s.pid, c.pid);
        EXPECT_EQ(desk->elementLedgerProblems(), "");
    }
}

TEST_F(StateTest, LogicRecordsTheLastWindowOfTheProcessThatShowsTheProject) {
    dk::Element* app = desk->addApplication(3, "com.apple.logic10");
    desk->addWindow(app, logicProject);
    desk->addWindow(app, otherLogic);
    // With two matching windows in one process, the later one is the one reported.
    dk::Element* last = desk->addWindow(app, logicProject);
    State s = logic();
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 3);
    EXPECT_EQ(s.window, last);
    EXPECT_EQ(desk->applicationElementsCreated, 1);
}

TEST_F(StateTest, DawProcessesByBundleIdentifier) {
    struct Case { std::string bundle; std::string project; bool counts; };
    // The kind of DAW looked for follows the project: a .als file matches Live bundles and a .ptx
    // file matches Pro Tools bundles. The table fixes which identifiers count, for example
    // protools.2024 does but protools2 does not.
    const Case cases[] = {
        {"com.ableton.live", liveSet, true},
        {"COM.Ableton.Live11", liveSet, true},
        {"com.ableton.livesuite.beta", liveSet, true},
        {"com.ableton.lite", liveSet, false},
        {"com.avid.protools", liveSet, false},
        {"com.avid.protools", session, true},
        {"com.Avid.ProToolsDeveloper", session, true},
        {"com.digidesign.protools", session, true},
        {"com.avid.protools.2024", session, true},
        {"com.avid.protoolsx", session, false},
        {"com.avid.protools2", session, false},
        {"com.ableton.live", session, false},
        {"", session, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle + " for " + c.project);
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        // An empty bundle text in the table stands for a process with no bundle identifier.
        desk->addWindow(desk->addApplication(4, c.bundle.empty() ? std::nullopt : std::optional<std::string>(c.bundle)),
                        c.project);
        State s = daw(c.project);
        EXPECT_EQ(s.message, std::nullopt);
        EXPECT_EQ(s.pid, c.counts ? 4 : 0);
    }
}

TEST_F(StateTest, DawStateFailuresAndPasses) {
    // Each case: a DAW process for the project; the window list is built by the case.
    struct Case {
        const char* name;
        std::string project;
        std::function<void(dk::Desktop&, dk::Element*)> build;
        std::optional<std::string> message;
        std::optional<std::string> code;
        bool open;
    };
    // Gives each case a process of the kind its project needs, so the case's windows are examined.
    auto bundleFor = [&](const std::string& p) { return lowerExtension(p) == "als" ? "com.ableton.live" : "com.avid.protools"; };
    // Nests a group identified as Transport under the window at the given depth. Depth 1 puts it
    // directly in the window; depth 3 puts it under two plain groups. The cases show depth 3 is
    // still found and depth 4 is not.
    auto transportAt = [](dk::Desktop& d, dk::Element* w, int depth) {
        dk::Element* parent = w;
        for (int i = 1; i < depth; ++i) {
            dk::Element* g = d.addElement("AXGroup");
            d.addChild(parent, g);
            parent = g;
        }
        dk::Element* t = d.addElement("AXGroup");
        d.set(t, "AXIdentifier", dk::Value::ofText("Transport"));
        d.addChild(parent, t);
    };
    // Unlike Logic, a modal window of another set still blocks with daw-dialog. A modal dashboard
    // holding that cancel button is skipped, and auxiliary titles pass only in Pro Tools.
    const Case cases[] = {
        {"untrusted Ableton Live", liveSet, [](dk::Desktop& d, dk::Element*) { d.trusted = false; },
         "Allow Velmarine in Accessibility settings to refresh the open Ableton Live project.", "daw-access", false},
        {"Pro Tools windows time out", session,
         [](dk::Desktop& d, dk::Element* app) { d.failRead(app, "AXWindows", dk::AXCannotComplete); },
         "Pro Tools is busy. Finish its current action, then try again.", "daw-unavailable", false},
        {"modal window of another set", liveSet,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, liveSet);
             d.set(d.addWindow(app, otherSet), "AXModal", dk::Value::ofBool(true));
         },
         "Finish the open dialog in Ableton Live, then try again.", "daw-dialog", false},
        {"sheet on a window without document", session,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, session);
             d.addSheet(d.addWindow(app, "", "Transport"));
         },
         "Finish the open dialog in Pro Tools, then try again.", "daw-dialog", false},
        {"modal Pro Tools dashboard is skipped", session,
         [&](dk::Desktop& d, dk::Element* app) {
             dk::Element* dash = d.addWindow(app, "", "Dashboard");
             d.set(dash, "AXModal", dk::Value::ofBool(true));
             dk::Element* g = d.addElement("AXGroup");
             d.addChild(dash, g);
             dk::Element* cancel = d.addElement("AXButton");
             d.set(cancel, "AXIdentifier", dk::Value::ofText("QGuiApplication.DashboardWnd.cancelButton"));
             d.addChild(g, cancel);
         },
         std::nullopt, std::nullopt, false},
        {"two processes show the set", liveSet,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, liveSet);
             d.addWindow(d.addApplication(77, "com.ableton.live"), liveSet);
         },
         "This project is open in multiple DAW instances. Close the extra instance, then try again.",
         "daw-unavailable", false},
        {"unidentified Pro Tools window", session,
         [&](dk::Desktop& d, dk::Element* app) { d.addWindow(app, "", "Untitled"); },
         "The open project in Pro Tools could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"unidentified window beside another session passes", session,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, "", "Untitled");
             d.addWindow(app, otherSession);
         },
         std::nullopt, std::nullopt, false},
        {"unidentified window beside a document of another type fails", session,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, "", "Untitled");
             d.addWindow(app, liveSet);
         },
         "The open project in Pro Tools could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"Pro Tools auxiliary windows pass", session,
         [&](dk::Desktop& d, dk::Element* app) {
             for (const char* t : {"Memory Locations", "Transport", "System Usage", "Big Counter"}) d.addWindow(app, "", t);
         },
         std::nullopt, std::nullopt, false},
        {"Ableton untitled window with Transport three levels down passes", liveSet,
         [&](dk::Desktop& d, dk::Element* app) { transportAt(d, d.addWindow(app, "", "Untitled"), 3); },
         std::nullopt, std::nullopt, false},
        {"a session in another process does not identify this one's window", session,
         [&](dk::Desktop& d, dk::Element* app) {
             d.addWindow(app, otherSession);
             // The session in process 4 does not vouch for the untitled window of process 78,
             // which fails on its own.
             d.addWindow(d.addApplication(78, "com.avid.protools"), "", "Untitled");
         },
         "The open project in Pro Tools could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"Ableton untitled window with Transport four levels down", liveSet,
         [&](dk::Desktop& d, dk::Element* app) { transportAt(d, d.addWindow(app, "", "Untitled"), 4); },
         "The open project in Ableton Live could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"Ableton window titled Transport is not auxiliary", liveSet,
         [&](dk::Desktop& d, dk::Element* app) { d.addWindow(app, "", "Transport"); },
         "The open project in Ableton Live could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"open set recorded", liveSet, [&](dk::Desktop& d, dk::Element* app) { d.addWindow(app, liveSet); },
         std::nullopt, std::nullopt, true},
        {"another set is not this project", liveSet,
         [&](dk::Desktop& d, dk::Element* app) { d.addWindow(app, otherSet); }, std::nullopt, std::nullopt, false},
        {"empty window list", session, [](dk::Desktop&, dk::Element*) {}, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        handoffCode().reset();
        // Process 4 of the right kind. Cases may add more processes, like 77 and 78 above.
        dk::Element* app = desk->addApplication(4, std::string(bundleFor(c.project)));
        c.build(*desk, app);
        State s = daw(c.project);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(handoffCode(), c.code);
        // On success, a nonzero pid is the only sign that the project counted as open.
        if (!c.message) EXPECT_EQ(s.pid != 0, c.open);
        EXPECT_EQ(desk->elementLedgerProblems(), "");
    }
}

TEST_F(StateTest, DawStateWithoutADawOfTheKindIsNotOpen) {
    desk->trusted = false;
    // Only Pro Tools runs while a Live set is asked about, so no process of the kind exists. The
    // check stops before trust, and handoffCode keeps its earlier value.
    desk->addWindow(desk->addApplication(1, "com.avid.protools"), session);
    handoffCode() = "kept";
    State s = daw(liveSet);
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 0);
    EXPECT_EQ(desk->trustChecks, 0);
    EXPECT_EQ(handoffCode(), std::optional<std::string>("kept"));
}

TEST_F(StateTest, DawStateRecordsTheLastWindowAndReleasesEveryElement) {
    dk::Element* app = desk->addApplication(8, "com.avid.protools");
    desk->addWindow(app, session);
    dk::Element* last = desk->addWindow(app, session);
    // The beta Pro Tools process shows another session and is still examined. Both application
    // elements are created and both released.
    desk->addWindow(desk->addApplication(9, "com.avid.protools.beta"), otherSession);
    State s = daw(session);
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 8);
    EXPECT_EQ(s.window, last);
    EXPECT_EQ(desk->applicationElementsCreated, 2);
    EXPECT_EQ(desk->applicationElementsReleased, 2);
}
