// Logic Pro on in-memory desktops with a virtual clock: the window that shows
// the project, and the save and close with their bounded waits.
#include "automation_fixtures.h"

using namespace velmarine::logic_sync;
using namespace sync_test;
namespace dk = velmarine::desktop;

namespace {

// Expected whenever a sheet or modal window on the project's own window blocks Logic, in the state
// check and during the save wait alike; it pairs with the handoff code "logic-dialog".
const char* const kLogicDialog =
    "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.";
// Expected when a Logic window has no usable document and nothing rules it out as this project's
// window; it pairs with "logic-unavailable".
const char* const kLogicUnidentified =
    "Logic has a window whose project cannot be identified. Close that window or project in Logic, then try again.";
// Expected when the save wait ends without seeing the project clean. That covers a timeout, the
// window vanishing and another window taking focus, and always pairs with "logic-save".
const char* const kLogicSaveWait = "Complete saving in Logic, then try again. Your save prompts are left for you to answer.";

}  // namespace

// ---- Logic Pro state -------------------------------------------------------------------------

TEST_F(StateTest, NoLogicRunningIsNotOpenWithoutConsultingTrust) {
    // Trust is switched off, yet the expectations below demand zero trust checks. Processes that
    // are not Logic must therefore be filtered out before trust is ever consulted.
    desk->trusted = false;
    // The ".helper" suffix keeps this process from counting as Logic, even though it shows the
    // project.
    desk->addWindow(desk->addApplication(5, "com.apple.logic10.helper"), logicProject);
    // A process with no bundle identifier at all never counts as Logic.
    desk->addWindow(desk->addApplication(6, std::nullopt), logicProject);
    desk->addWindow(desk->addApplication(7, "com.avid.protools"), logicProject);
    // A sentinel value: logic() must leave the handoff code alone when no Logic process is found.
    handoffCode() = "untouched";
    State s = logic();
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 0);
    EXPECT_EQ(desk->trustChecks, 0);
    EXPECT_EQ(handoffCode(), std::optional<std::string>("untouched"));
}

TEST_F(StateTest, LogicBundleIdentifiersCountInAnyCase) {
    // Bundle identifiers match without regard to case, and both the logic10 and LogicPro forms are
    // accepted.
    for (const char* id : {"com.apple.logic10", "COM.Apple.Logic10", "com.apple.LogicPro"}) {
        // Each identifier gets a fresh desktop, so pid 9 and the element counter below do not
        // carry over from the last pass.
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        dk::Element* w = desk->addWindow(desk->addApplication(9, std::string(id)), logicProject);
        State s = logic();
        EXPECT_EQ(s.message, std::nullopt) << id;
        EXPECT_EQ(s.pid, 9) << id;
        EXPECT_EQ(s.window, w) << id;
        // Only one application element is created per Logic process inspected.
        EXPECT_EQ(desk->applicationElementsCreated, 1);
    }
}

TEST_F(StateTest, LogicStateFailures) {
    // build shapes the desktop. message and code are the expected state message and handoff code,
    // and pid is compared only when no message is expected.
    struct Case {
        const char* name;
        std::function<void(dk::Desktop&)> build;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int32_t pid;
    };
    // Handoff codes split the failures: "logic-access" for trust, "logic-dialog" for blocking
    // dialogs, and "logic-unavailable" for unreadable, duplicated or unidentifiable windows.
    const Case cases[] = {
        {"untrusted, project not open",
         [&](dk::Desktop& d) { d.trusted = false; d.addApplication(1, "com.apple.logic10"); },
         "Allow Velmarine in Accessibility settings to refresh the open Logic project.", "logic-access", 0},
        {"first process's windows time out though a later one shows the project",
         [&](dk::Desktop& d) {
             // A window-list timeout in one Logic process fails the whole check, even though
             // process 2 shows the project. Failed reads are not skipped.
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
             // AXModal set to true on the project window counts as a dialog, just as a sheet does.
             d.set(d.addWindow(d.addApplication(1, "com.apple.logic10"), logicProject), "AXModal", dk::Value::ofBool(true));
         },
         std::string(kLogicDialog), "logic-dialog", 0},
        {"sheet and modal window of another project are ignored",
         [&](dk::Desktop& d) {
             // Sheets and modal windows count only on the project's own windows. Here they sit on
             // otherLogic windows, so the state passes with pid 1.
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             d.addSheet(d.addWindow(app, otherLogic));
             d.set(d.addWindow(app, otherLogic), "AXModal", dk::Value::ofBool(true));
             d.addWindow(app, logicProject);
         },
         std::nullopt, std::nullopt, 1},
        {"two processes show the project",
         [&](dk::Desktop& d) {
             // Two processes showing the project fail even though their bundle identifiers differ,
             // because both identifiers count as Logic.
             d.addWindow(d.addApplication(1, "com.apple.logic10"), logicProject);
             d.addWindow(d.addApplication(2, "com.apple.logicpro"), logicProject);
         },
         "This project is open in more than one Logic process. Close the extra instance first.", "logic-unavailable", 0},
        {"window without document whose parent shows another project is skipped",
         [&](dk::Desktop& d) {
             // A window without a document is excused only when its AXParent shows a different
             // project. Because the project itself is not shown here, pid stays 0.
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             dk::Element* other = d.addWindow(app, otherLogic);
             dk::Element* floating = d.addWindow(app, "");
             d.set(floating, "AXParent", dk::Value::ofElement(other));
         },
         std::nullopt, std::nullopt, 0},
        {"window without document whose parent has none",
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(1, "com.apple.logic10"), ""); },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"window without document whose parent shows this project",
         [&](dk::Desktop& d) {
             // A parent that shows this very project does not excuse the window. The result is
             // still "unidentified".
             dk::Element* app = d.addApplication(1, "com.apple.logic10");
             dk::Element* mine = d.addWindow(app, logicProject);
             d.set(d.addWindow(app, ""), "AXParent", dk::Value::ofElement(mine));
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"window whose parent cannot be read",
         [&](dk::Desktop& d) {
             // An AXParent read failure is reported as an unidentified window, not as a busy one.
             d.failRead(d.addWindow(d.addApplication(1, "com.apple.logic10"), ""), "AXParent", dk::AXCannotComplete);
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"document that is a URL value counts as none",
         [&](dk::Desktop& d) {
             // AXDocument holding a URL value instead of text is read as no document at all.
             d.set(d.addWindow(d.addApplication(1, "com.apple.logic10"), ""), "AXDocument",
                   dk::Value::ofUrl("file://" + logicProject));
         },
         std::string(kLogicUnidentified), "logic-unavailable", 0},
        {"empty window list",
         [&](dk::Desktop& d) { d.addApplication(1, "com.apple.logic10"); }, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh desktop and a cleared handoff code, so a null expected code
        // really means none was set.
        desk = std::make_shared<dk::Desktop>();
        dk::installDesktop(desk);
        handoffCode().reset();
        c.build(*desk);
        State s = logic();
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(handoffCode(), c.code);
        if (!c.message) EXPECT_EQ(s.pid, c.pid);
        // Failure paths must leave the element ledger as clean as passing ones.
        EXPECT_EQ(desk->elementLedgerProblems(), "");
    }
}

// With two windows showing the project in one process, the state records the later one. The
// otherLogic window between them changes nothing.
TEST_F(StateTest, LogicRecordsTheLastWindowOfTheProcessThatShowsTheProject) {
    dk::Element* app = desk->addApplication(3, "com.apple.logic10");
    desk->addWindow(app, logicProject);
    desk->addWindow(app, otherLogic);
    dk::Element* last = desk->addWindow(app, logicProject);
    State s = logic();
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 3);
    EXPECT_EQ(s.window, last);
    // Three windows are scanned, but only one application element is created for the process.
    EXPECT_EQ(desk->applicationElementsCreated, 1);
}

// ---- Logic Pro save --------------------------------------------------------------------------

TEST_F(AutomationTest, LogicSaveSleepsTwiceThenChecksBeforeEachSleep) {
    // saveAfter is the sleep count after which the scene turns clean, with -1 meaning never. The
    // first check follows two sleeps, and each later check follows one more. For example,
    // saveAfter 5 fails the checks after sleeps 2, 3 and 4, then passes after sleep 5, which is
    // check 4. A wait that never sees a clean project gives up after 100 checks, by which time 102
    // sleeps have passed.
    struct Case { int saveAfter; int sleeps; std::optional<std::string> message; };
    const Case cases[] = {
        {1, 2, std::nullopt},      // clean at the first check
        {2, 2, std::nullopt},
        {5, 5, std::nullopt},
        {101, 101, std::nullopt},  // clean at the hundredth check
        {102, 102, std::string(kLogicSaveWait)},
        {-1, 102, std::string(kLogicSaveWait)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveAfter);
        // The scene starts edited, so Save is pressed once before any waiting.
        Scene& s = build(Daw::Logic, 1, c.saveAfter);
        bool open = false;
        EXPECT_EQ(logicSaveProject(s.project, &open), c.message);
        // open is true even when the wait times out, because the state check found the project
        // before the press.
        EXPECT_TRUE(open);
        EXPECT_EQ(s.d->sleeps, c.sleeps);
        EXPECT_EQ(presses("save"), 1);
        // The code is checked only on timeout. Successful saves set no handoff code.
        if (c.message) EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-save"));
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// The save paths that stop before, at or after the press of Logic's Save item.
TEST_F(AutomationTest, LogicSaveFailures) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int savePresses;
    };
    // Shared by the absent-identifier and disabled cases. Both are found before any press.
    const char* unavailable = "Logic's Save command is unavailable. Finish any open dialog in Logic, then try again.";
    // Both clean cases succeed without a press. The edited state is read first, so a clean project
    // never needs the Save item.
    const Case cases[] = {
        {"clean project: nothing pressed", [](Scene& s) { s.d->setEdited(s.window, 0); }, std::nullopt, std::nullopt, 0},
        {"clean project without a save item still succeeds",
         [](Scene& s) { s.d->setEdited(s.window, 0); s.d->unset(s.saveItem, "AXIdentifier"); },
         std::nullopt, std::nullopt, 0},
        {"edited state unreadable",
         [](Scene& s) { s.d->failRead(s.d->closeButton(s.window), "AXEdited", dk::AXCannotComplete); },
         "Logic's saved state could not be checked. Save and close this project in Logic, then try again.",
         "logic-unavailable", 0},
        {"no save item", [](Scene& s) { s.d->unset(s.saveItem, "AXIdentifier"); }, unavailable, "logic-unavailable", 0},
        {"save item disabled", [](Scene& s) { s.d->set(s.saveItem, "AXEnabled", dk::Value::ofBool(false)); },
         unavailable, "logic-unavailable", 0},
        {"press fails",
         [](Scene& s) { s.d->onAction(s.saveItem, "AXPress", dk::AXCannotComplete, 0); },
         "Logic could not save this project. Save it in Logic, then try again.", "logic-save", 1},
        {"sheet opens during the wait",
         [](Scene& s) {
             // The hook fires on the Save press, adding a sheet to the project window partway
             // through the wait. The wait reports the dialog instead of timing out.
             dk::Element* w = s.window;
             s.d->onAction(s.saveItem, "AXPress", 0, 3, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.",
         "logic-dialog", 1},
        {"project disappears during the wait",
         [](Scene& s) {
             // A project window that disappears mid-wait counts as an unfinished save, not as
             // success.
             dk::Element* w = s.window;
             s.d->onAction(s.saveItem, "AXPress", 0, 4, [w](dk::Desktop& d) { d.removeWindow(w); });
         },
         std::string(kLogicSaveWait), "logic-save", 1},
        {"another window comes to the front during the wait",
         [](Scene& s) {
             // The wait also requires the project window to stay focused. Once otherLogic is
             // brought forward, the wait times out.
             dk::Element* o = s.other;
             dk::Element* a = s.app;
             s.d->onAction(s.saveItem, "AXPress", 0, 3, [o, a](dk::Desktop& d) { d.setFocusedWindow(a, o); });
         },
         std::string(kLogicSaveWait), "logic-save", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene is edited and never turns clean on its own, so each outcome comes from the
        // case's arrange step.
        Scene& s = build(Daw::Logic, 1, -1);
        c.arrange(s);
        bool open = false;
        EXPECT_EQ(logicSaveProject(s.project, &open), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_TRUE(open);
        // The count shows whether a failure came before the press (0) or at or after it (1).
        EXPECT_EQ(presses("save"), c.savePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// ---- Logic Pro close -------------------------------------------------------------------------

TEST_F(AutomationTest, LogicCloseWaitsAtMostAHundredChecks) {
    // closeAfter is the sleep count after which the project closes, with -1 meaning never. There
    // is one check after each sleep and at most 100 sleeps. So closeAfter 101 behaves like never:
    // 100 sleeps and no close.
    struct Case { int closeAfter; bool closed; int sleeps; };
    const Case cases[] = {{5, true, 5}, {1, true, 1}, {100, true, 100}, {101, false, 100}, {-1, false, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeAfter);
        // The scene starts clean, since only a saved project is closed.
        Scene& s = build(Daw::Logic, 0, -1, c.closeAfter);
        bool closed = false;
        const int checksBefore = stateChecks();
        auto m = logicCloseSavedProject(s.project, &closed);
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(s.d->sleeps, c.sleeps);
        // One state test to focus, one before the press, one per check.
        EXPECT_EQ(stateChecks() - checksBefore, 2 + c.sleeps);
        EXPECT_EQ(presses("close"), 1);
        if (c.closed) {
            EXPECT_EQ(m, std::nullopt);
        } else {
            // The timeout message is matched literally rather than through kLogicDialog, because
            // its wording differs.
            EXPECT_EQ(m, std::optional<std::string>(
                             "Finish the open dialog in Logic, then try again. Velmarine has not replaced your project data."));
            EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-dialog"));
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// edited sets the scene's starting edited state, so the order of the checks before the press can
// be observed.
TEST_F(AutomationTest, LogicCloseFailures) {
    struct Case {
        const char* name;
        int edited;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int closePresses;
    };
    // Returned both for a disabled Close Project item and for a project that is gone by the check
    // just before the press.
    const char* notReady = "Logic is not ready to refresh this project. Finish the current action, then try again.";
    // Each failure before the press leaves zero close presses. The press failure and the dialog
    // during the wait leave one.
    const Case cases[] = {
        {"unsaved edits", 1, [](Scene&) {},
         "The project was edited while markers were being prepared. Velmarine will use the latest saved edits.",
         "logic-changed", 0},
        {"no Close Project item: searched before the edited state", 1,
         [](Scene& s) { s.d->set(s.closeItem, "AXMenuItemCmdModifiers", dk::Value::ofNumber(0)); },
         "This version or language of Logic does not expose the supported project commands. Save and close just "
         "this project, then try again. Logic can stay running.",
         "logic-unavailable", 0},
        {"edited state unreadable", 0,
         [](Scene& s) { s.d->unset(s.d->closeButton(s.window), "AXEdited"); },
         "Logic's saved state could not be checked. Save and close this project in Logic, then try again.",
         "logic-unavailable", 0},
        {"item disabled", 0, [](Scene& s) { s.d->set(s.closeItem, "AXEnabled", dk::Value::ofBool(false)); }, notReady,
         "logic-unavailable", 0},
        {"project gone at the check before the press", 0,
         [](Scene& s) {
             // The window leaves the window list as it comes forward, but stays focused.
             dk::Element* w = s.window;
             // The window list is emptied only when the window is raised. Focusing succeeds, but
             // the state check before the press no longer finds the project.
             dk::Element* a = s.app;
             s.d->onAction(w, "AXRaise", 0, 0, [w, a](dk::Desktop& d) {
                 d.setFocusedWindow(a, w);
                 d.set(a, "AXWindows", dk::Value::ofList({}));
             });
         },
         notReady, "logic-unavailable", 0},
        {"press fails", 0, [](Scene& s) { s.d->onAction(s.closeItem, "AXPress", dk::AXFailure, 0); },
         "Logic could not refresh the connected project. Close just that project in Logic, then try again.",
         "logic-unavailable", 1},
        {"dialog opens during the wait", 0,
         [](Scene& s) {
             // The sheet appears partway through the close wait, after the single press.
             dk::Element* w = s.window;
             s.d->onAction(s.closeItem, "AXPress", 0, 2, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.",
         "logic-dialog", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window never closes on its own, so each case's arrange step alone decides the
        // result.
        Scene& s = build(Daw::Logic, c.edited, -1, -1);
        c.arrange(s);
        // closed starts true, so the expectation below proves every failure writes false.
        bool closed = true;
        EXPECT_EQ(logicCloseSavedProject(s.project, &closed), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_FALSE(closed);
        EXPECT_EQ(presses("close"), c.closePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}
