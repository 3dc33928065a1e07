// Driving Logic Pro, Pro Tools and Ableton Live on in-memory desktops with a
// virtual clock: focus, save, close, menus and the bounded waits.
#include "logic_pro_automation.h"
#include "pro_tools_and_live_automation.h"
#include "project_paths.h"
#include "support.h"

using namespace velmarine::logic_sync;
using namespace sync_test;
namespace dk = velmarine::desktop;

namespace {

// The three DAWs a scene can put on screen; build switches on it twice, once for the files and
// application and once for the menu items.
enum class Daw { Logic, ProTools, Ableton };

// One DAW on screen with the project open in one window, its menus, and
// reactions: Save clears the edited flag after `saveAfter` sleeps, the close
// item removes the window after `closeAfter` sleeps (never when negative).
struct Scene {
    // A new Scene makes a new desktop, so build's assignment drops the previous scene's desktop
    // along with every count on it.
    std::shared_ptr<dk::Desktop> d = std::make_shared<dk::Desktop>();
    dk::Element* app = nullptr;
    dk::Element* window = nullptr;
    dk::Element* other = nullptr;     // a window of another project of the same kind
    dk::Element* saveItem = nullptr;
    dk::Element* closeItem = nullptr;
    std::string project;
};

class AutomationTest : public ::testing::Test {
protected:
    // Checks only the desktop of the last scene built, so tests that call build in a loop check
    // the ledger themselves before each rebuild.
    void TearDown() override {
        if (scene.d) {
            EXPECT_EQ(scene.d->elementLedgerProblems(), "");
            for (float t : scene.d->timeouts) EXPECT_FLOAT_EQ(t, 2.0f);
        }
        endRequestScope();
        dk::installDesktop(nullptr);
    }

    // With edited = 1 the project starts unsaved. saveAfter and closeAfter count the sleeps before
    // Save clears the edited flag or the close item removes the window, and a negative value never
    // does.
    Scene& build(Daw daw, int edited = 1, int saveAfter = 1, int closeAfter = 1) {
        scene = Scene{};
        Scene& s = scene;
        std::string otherPath;
        switch (daw) {
        case Daw::Logic:
            s.project = dir / "Song.logicx";
            otherPath = dir / "Other.logicx";
            std::filesystem::create_directories(s.project);
            std::filesystem::create_directories(otherPath);
            s.app = s.d->addApplication(100, "com.apple.logic10");
            break;
        case Daw::ProTools:
            s.project = dir / "Mix.ptx";
            otherPath = dir / "Other.ptx";
            writeFile(s.project, "x");
            writeFile(otherPath, "x");
            s.app = s.d->addApplication(200, "com.avid.ProTools");
            break;
        case Daw::Ableton:
            s.project = dir / "Set.als";
            otherPath = dir / "Other.als";
            writeFile(s.project, "x");
            writeFile(otherPath, "x");
            s.app = s.d->addApplication(300, "com.ableton.live");
            break;
        }
        // The other project holds focus and main status, so focusProject, save and close must
        // raise the project window before they can act on it.
        s.other = s.d->addWindow(s.app, otherPath, "other", 0, "other");
        s.window = s.d->addWindow(s.app, s.project, "project", edited, "project");
        s.d->setFocusedWindow(s.app, s.other);
        s.d->setMainWindow(s.app, s.other);
        dk::Element* file = s.d->addMenu(s.d->menuBar(s.app), "File", "file");
        switch (daw) {
        case Daw::Logic:
            // Logic's Save is found by its identifier alone. Close Project needs key W with mask
            // 2, Pro Tools' Close Session needs mask 1, and Live's New Live Set carries no mask at
            // all.
            s.saveItem = s.d->addMenuItem(file, "Save", "S", 0, "saveDocument:", true, "save");
            s.closeItem = s.d->addMenuItem(file, "Close Project", "W", 2, "", true, "close");
            break;
        case Daw::ProTools:
            s.saveItem = s.d->addMenuItem(file, "Save Session", "S", 0, "", true, "save");
            s.closeItem = s.d->addMenuItem(file, "Close Session", "W", 1, "", true, "close");
            break;
        case Daw::Ableton:
            s.saveItem = s.d->addMenuItem(file, "Save Live Set", "S", 0, "", true, "save");
            s.closeItem = s.d->addMenuItem(file, "New Live Set", "N", std::nullopt, "", true, "close");
            break;
        }
        // The reactions capture the window pointer by value, because the scene that holds it is
        // replaced on the next build.
        dk::Element* w = s.window;
        if (saveAfter >= 0)
            s.d->onAction(s.saveItem, "AXPress", 0, saveAfter, [w](dk::Desktop& d) { d.setEdited(w, 0); });
        if (closeAfter >= 0)
            s.d->onAction(s.closeItem, "AXPress", 0, closeAfter, [w](dk::Desktop& d) { d.removeWindow(w); });
        dk::installDesktop(s.d);
        // A handoff code left by a previous case in the same test is cleared, so each case checks
        // only its own code.
        handoffCode().reset();
        return s;
    }

    // Counts the AXPress actions on the element with this name, for example "save" or "close" as
    // given in build.
    int presses(const std::string& name) const { return scene.d->countActions(name, "AXPress"); }
    int stateChecks() const {
        auto it = scene.d->reads.find("AXWindows");
        return it == scene.d->reads.end() ? 0 : it->second;
    }

    TempDir dir;
    Scene scene;
};

// Message Logic's save gives when the edited flag never clears, or when the project window stops
// being the focused project during the wait.
const char* const kLogicSaveWait = "Complete saving in Logic, then try again. Your save prompts are left for you to answer.";

}  // namespace

// ---- Focus -------------------------------------------------------------------------------

TEST_F(AutomationTest, FocusBringsTheProjectForwardForEveryDaw) {
    // In every DAW the project is found open, raised and focused at the first look. The caller
    // receives an application element, which it must release itself to keep the ledger balanced.
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        Scene& s = build(daw);
        dk::Element* element = nullptr;
        bool open = false;
        EXPECT_EQ(focusProject(s.project, &element, &open), std::nullopt);
        EXPECT_TRUE(open);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(s.d->sleeps, 0) << "in front at the first look: no sleep";
        ASSERT_EQ(s.d->activations.size(), 1u);
        // Exactly one activation is made, and it ignores other applications, so that the DAW comes
        // to the front even when another application is active.
        EXPECT_EQ(s.d->activations[0].second, dk::ActivateIgnoringOtherApps);
        EXPECT_EQ(s.d->countActions("project", "set AXMain"), 1);
        EXPECT_EQ(s.d->countActions("project", "AXRaise"), 1);
        EXPECT_EQ(s.d->applicationElementsCreated - s.d->applicationElementsReleased, 1) << "handed to the caller";
        dk::releaseApplicationElement(element);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// Raising does not focus here, and the focus arrives only at sleep comesAt. The wait is 20 sleeps
// followed by one last look: focus at sleep 20 is seen by that look, while focus at sleep 21 never
// comes, because no 21st sleep is taken.
TEST_F(AutomationTest, FocusWaitIsTwentySleepsThenOneLastLook) {
    struct Case { Daw daw; int comesAt; bool succeeds; std::string message; };
    const Case cases[] = {
        {Daw::Logic, 3, true, ""},
        {Daw::Logic, 20, true, ""},
        {Daw::Logic, 21, false,
         "Velmarine could not select the connected project in Logic. Bring that project forward and try again."},
        {Daw::ProTools, 20, true, ""},
        {Daw::ProTools, -1, false, "Bring the connected project forward in Pro Tools, then try again."},
        {Daw::Ableton, -1, false, "Bring the connected project forward in Ableton Live, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comesAt);
        Scene& s = build(c.daw);
        s.d->setFocusOnRaise(s.app, false);
        dk::Element* w = s.window;
        dk::Element* app = s.app;
        // A comesAt of -1 schedules nothing, so focus never arrives and the case must fail.
        if (c.comesAt > 0) s.d->atSleep(c.comesAt, [w, app](dk::Desktop& d) { d.setFocusedWindow(app, w); });
        dk::Element* element = nullptr;
        bool open = false;
        auto m = focusProject(s.project, &element, &open);
        // Even a failed focus reports the project as open, because the state test found it before
        // the wait began.
        EXPECT_TRUE(open) << "open as soon as the state test found it";
        if (c.succeeds) {
            EXPECT_EQ(m, std::nullopt);
            EXPECT_EQ(s.d->sleeps, c.comesAt);
            ASSERT_NE(element, nullptr);
            dk::releaseApplicationElement(element);
        } else {
            EXPECT_EQ(m, std::optional<std::string>(c.message));
            // Logic and the other DAWs report different codes for the same failure:
            // logic-unavailable versus daw-unavailable.
            EXPECT_EQ(handoffCode(), std::optional<std::string>(c.daw == Daw::Logic ? "logic-unavailable" : "daw-unavailable"));
            EXPECT_EQ(s.d->sleeps, 20);
            EXPECT_EQ(element, nullptr);
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// The Transport window has an empty path and stands for a window without a document. Index 0 of
// pick is null, meaning no focused or main window.
TEST_F(AutomationTest, DawFocusTestFallsBackToTheMainWindow) {
    // Focused window with a document decides alone; without one the main window decides.
    struct Case { const char* name; int focused; int main; bool expected; };
    // 0: none, 1: project window, 2: other project, 3: window without document
    const Case cases[] = {
        {"focused shows project", 1, 2, true},
        {"focused shows another project", 2, 1, false},
        {"focused without document, main shows project", 3, 1, true},
        {"no focused window, main shows project", 0, 1, true},
        {"focused without document, main another", 3, 2, false},
        {"focused without document, no main window", 3, 0, false},
        {"neither", 0, 0, false},
    };
    for (const Case& c : cases) {
        Scene& s = build(Daw::ProTools);
        dk::Element* bare = s.d->addWindow(s.app, "", "Transport");
        dk::Element* pick[] = {nullptr, s.window, s.other, bare};
        s.d->setFocusedWindow(s.app, pick[c.focused]);
        s.d->setMainWindow(s.app, pick[c.main]);
        dk::Element* app = dk::createApplicationElement(s.app->pid);
        // The 2-second messaging timeout matches what TearDown demands of every recorded timeout.
        dk::setMessagingTimeout(app, 2.0f);
        EXPECT_EQ(dawFocusedProject(app, s.project), c.expected) << c.name;
        dk::releaseApplicationElement(app);
        endRequestScope();
    }
}

// Logic reads the edited flag of the focused window. Pro Tools and Live read it from the main
// window and fall back to the focused window only when there is no main window.
TEST_F(AutomationTest, EditedStateComesFromTheFocusedWindowForLogicAndTheMainWindowForDaws) {
    for (Daw daw : {Daw::Logic, Daw::Ableton}) {
        Scene& s = build(daw, 1);
        s.d->setFocusedWindow(s.app, s.window);   // edited project in focus
        s.d->setMainWindow(s.app, s.other);       // clean other project as main window
        dk::Element* app = dk::createApplicationElement(s.app->pid);
        dk::setMessagingTimeout(app, 2.0f);
        if (daw == Daw::Logic) {
            EXPECT_EQ(logicDirty(app, s.project), EditedState::Edited);
        } else {
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Undetermined) << "main window shows another project";
            s.d->setMainWindow(s.app, nullptr);
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Edited) << "no main window: the focused one";
            s.d->setMainWindow(s.app, s.window);
            // The value is read from the close button's AXEdited. Text is undetermined; false
            // reads as 0 and so as clean; any non-zero number, however small or large, reads as
            // edited.
            s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofText("1"));
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Undetermined) << "not a number";
            s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofBool(false));
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Clean) << "a boolean is a number object";
            for (double edited : {0.5, 1e300}) {
                s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofNumber(edited));
                EXPECT_EQ(dawDirty(app, s.project), EditedState::Edited) << edited << " is not zero";
            }
        }
        dk::releaseApplicationElement(app);
        endRequestScope();
    }
}

// ---- Menus ---------------------------------------------------------------------------------

TEST_F(AutomationTest, MenuSearchReachesFiveLevelsBelowTheMenuBar) {
    // The depth argument is the depth of the element the search starts from. The search stops at
    // depth 5, so an item one level deeper than that is not found.
    Scene& s = build(Daw::Logic);
    // menu bar (0) > bar item (1) > menu (2) > item (3) > submenu (4) > item (5) > submenu (6) > item (7)
    dk::Element* bar = s.d->menuBar(s.app);
    dk::Element* menu = s.d->addMenu(bar, "Deep");
    dk::Element* sub = s.d->addMenu(menu, "Level 4");
    dk::Element* level5 = s.d->addMenuItem(sub, "Close Project", "W", 2, "saveDocument:", true, "level5");
    dk::Element* sub2 = s.d->addMenu(sub, "Level 6");
    dk::Element* level7 = s.d->addMenuItem(sub2, "Save Live Set", "S", 0, "", true, "level7");
    dk::Element* level6bar = s.d->addMenu(bar, "Other");
    dk::Element* level6menu = s.d->addMenu(level6bar, "Sub");
    dk::Element* deep = s.d->addMenu(level6menu, "Deeper");
    dk::Element* tooDeep = s.d->addMenuItem(deep, "Close Session", "W", 1, "", true, "too-deep");
    (void)level7; (void)tooDeep;
    // Searching from the Deep menu's owner first finds level 5.
    EXPECT_EQ(menuCommand(menu, MenuMode::Save, 2), level5);
    EXPECT_EQ(menuCommand(sub, MenuMode::Close, 4), level5);
    // The same start one level deeper puts level5 at depth 6, beyond the limit.
    EXPECT_EQ(menuCommand(sub, MenuMode::Close, 5), nullptr) << "the item would be at depth 6";
    EXPECT_EQ(dawMenu(bar, "Save Live Set", "S", 0, 0), nullptr) << "an item at depth 7 is not found";
    EXPECT_EQ(dawMenu(sub2, "Save Live Set", "S", 0, 4), level7);
    EXPECT_EQ(dawMenu(bar, "Close Session", "W", 1, 0), nullptr) << "an item at depth 6 is not found";
    // A null start finds nothing, and so does a start that is already at depth 6 on the item
    // itself.
    EXPECT_EQ(dawMenu(nullptr, "Save Live Set", "S", 0, 0), nullptr);
    EXPECT_EQ(dawMenu(level7, "Save Live Set", "S", 0, 6), nullptr);
}

// Each case gets its own menu, so each search can find only that case's item. Logic's Save is
// recognised by the exact identifier saveDocument: whatever its title; Close Project needs the
// exact title, an upper-case W and mask 2.
TEST_F(AutomationTest, MenuItemsAreRecognisedByTheirMarks) {
    Scene& s = build(Daw::Logic);
    dk::Element* menu = s.d->addMenu(s.d->menuBar(s.app), "Edit");
    struct Case { const char* title; const char* cmd; std::optional<int> mods; const char* id; MenuMode mode; bool found; };
    const Case cases[] = {
        {"Sichern", "S", 0, "saveDocument:", MenuMode::Save, true},
        {"Save", "S", 0, "saveDocument", MenuMode::Save, false},
        {"Close Project", "W", 2, "", MenuMode::Close, true},
        {"Close Project", "W", 0, "", MenuMode::Close, false},
        {"Close Project", "W", std::nullopt, "", MenuMode::Close, false},
        {"Close Project", "w", 2, "", MenuMode::Close, false},
        {"Close project", "W", 2, "", MenuMode::Close, false},
    };
    for (const Case& c : cases) {
        dk::Element* m = s.d->addMenu(menu, "box");
        dk::Element* item = s.d->addMenuItem(m, c.title, c.cmd, c.mods, c.id, true);
        EXPECT_EQ(menuCommand(m, c.mode, 0) == item, c.found) << c.title << " " << c.cmd << " " << c.id;
    }
    // For Pro Tools and Live the mask must equal wanted exactly. For Live's New Live Set, which
    // has no mask, a wanted value of 0 matches, while a mask of 1 does not.
    struct DawCase { const char* title; const char* cmd; std::optional<int> mods; long wanted; bool found; };
    const DawCase dawCases[] = {
        {"Close Session", "W", 1, 1, true},
        {"Close Session", "W", 0, 1, false},
        {"Close Session", "W", 3, 1, false},
        {"New Live Set", "N", std::nullopt, 0, true},
        {"New Live Set", "N", 1, 0, false},
    };
    for (const DawCase& c : dawCases) {
        dk::Element* m = s.d->addMenu(menu, "box");
        dk::Element* item = s.d->addMenuItem(m, c.title, c.cmd, c.mods);
        EXPECT_EQ(dawMenu(m, c.title, c.cmd, c.wanted, 0) == item, c.found) << c.title << " " << c.wanted;
    }
    dk::Element* m = s.d->addMenu(menu, "box");
    // A mask read as 1e300 cannot be turned into an integer, so the item matches nothing, not even
    // wanted = 1.
    s.d->set(s.d->addMenuItem(m, "Close Session", "W", 1), "AXMenuItemCmdModifiers", dk::Value::ofNumber(1e300));
    EXPECT_EQ(dawMenu(m, "Close Session", "W", 1, 0), nullptr) << "a number beyond any integer is no modifier mask";
}

// ---- Logic Pro save -------------------------------------------------------------------

TEST_F(AutomationTest, LogicSaveSleepsTwiceThenChecksBeforeEachSleep) {
    // Logic's save sleeps twice after the press, then makes up to 100 checks, each followed by a
    // sleep if the project is still edited. For example, saveAfter 5 gives checks at sleeps 2, 3,
    // 4 and 5, and the last is clean: 5 sleeps. saveAfter 102 gives a last edited check at sleep
    // 101, one more sleep, then the failure.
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
        Scene& s = build(Daw::Logic, 1, c.saveAfter);
        bool open = false;
        // The save is pressed exactly once whatever the outcome; waiting never presses again.
        EXPECT_EQ(logicSaveProject(s.project, &open), c.message);
        EXPECT_TRUE(open);
        EXPECT_EQ(s.d->sleeps, c.sleeps);
        EXPECT_EQ(presses("save"), 1);
        if (c.message) EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-save"));
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// Save never clears the edited flag by itself here (saveAfter -1), so each case's arrange decides
// the outcome. open stays true throughout, because the project was found before anything failed.
TEST_F(AutomationTest, LogicSaveFailures) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int savePresses;
    };
    const char* unavailable = "Logic's Save command is unavailable. Finish any open dialog in Logic, then try again.";
    // For Logic the edited state is read before the Save item is needed: a clean project succeeds
    // even without the item, while an unreadable state stops the save before any press.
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
             // A sheet added to the project window after 3 sleeps ends the wait with logic-dialog,
             // ahead of the edited check.
             dk::Element* w = s.window;
             s.d->onAction(s.saveItem, "AXPress", 0, 3, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.",
         "logic-dialog", 1},
        {"project disappears during the wait",
         [](Scene& s) {
             dk::Element* w = s.window;
             s.d->onAction(s.saveItem, "AXPress", 0, 4, [w](dk::Desktop& d) { d.removeWindow(w); });
         },
         std::string(kLogicSaveWait), "logic-save", 1},
        {"another window comes to the front during the wait",
         [](Scene& s) {
             // Focus moving to another project during the wait ends it with the same message as a
             // timeout.
             dk::Element* o = s.other;
             dk::Element* a = s.app;
             s.d->onAction(s.saveItem, "AXPress", 0, 3, [o, a](dk::Desktop& d) { d.setFocusedWindow(a, o); });
         },
         std::string(kLogicSaveWait), "logic-save", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene& s = build(Daw::Logic, 1, -1);
        c.arrange(s);
        bool open = false;
        EXPECT_EQ(logicSaveProject(s.project, &open), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_TRUE(open);
        EXPECT_EQ(presses("save"), c.savePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// ---- Logic Pro close -------------------------------------------------------------------

TEST_F(AutomationTest, LogicCloseWaitsAtMostAHundredChecks) {
    struct Case { int closeAfter; bool closed; int sleeps; };
    const Case cases[] = {{5, true, 5}, {1, true, 1}, {100, true, 100}, {101, false, 100}, {-1, false, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeAfter);
        // The project starts clean (edited 0) and Save never reacts, so only the close item can
        // change the outcome.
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
            EXPECT_EQ(m, std::optional<std::string>(
                             "Finish the open dialog in Logic, then try again. Velmarine has not replaced your project data."));
            EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-dialog"));
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// closed starts true so that each case proves the call sets it to false. The close item never
// removes the window here.
TEST_F(AutomationTest, LogicCloseFailures) {
    struct Case {
        const char* name;
        int edited;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int closePresses;
    };
    const char* notReady = "Logic is not ready to refresh this project. Finish the current action, then try again.";
    // Unsaved edits stop the close with logic-changed before any press.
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
             // The sheet arrives after the press, during the wait, so exactly one press is
             // counted.
             dk::Element* w = s.window;
             s.d->onAction(s.closeItem, "AXPress", 0, 2, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.",
         "logic-dialog", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene& s = build(Daw::Logic, c.edited, -1, -1);
        c.arrange(s);
        bool closed = true;
        EXPECT_EQ(logicCloseSavedProject(s.project, &closed), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_FALSE(closed);
        EXPECT_EQ(presses("close"), c.closePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// ---- Pro Tools and Ableton Live save and close -----------------------------------------------

TEST_F(AutomationTest, DawSaveSleepsBeforeEachCheck) {
    struct Case { Daw daw; int saveAfter; int sleeps; bool ok; };
    const Case cases[] = {
        {Daw::ProTools, 1, 1, true}, {Daw::Ableton, 5, 5, true}, {Daw::ProTools, 100, 100, true},
        {Daw::Ableton, 101, 100, false}, {Daw::ProTools, -1, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveAfter);
        Scene& s = build(c.daw, 1, c.saveAfter);
        bool open = false;
        auto m = saveProject(s.project, &open);
        EXPECT_TRUE(open);
        EXPECT_EQ(s.d->sleeps, c.sleeps);
        EXPECT_EQ(presses("save"), 1);
        if (c.ok) EXPECT_EQ(m, std::nullopt);
        else {
            EXPECT_EQ(m, std::optional<std::string>("Complete saving in the DAW, then try again."));
            EXPECT_EQ(handoffCode(), std::optional<std::string>("daw-save"));
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// Every case builds with saveAfter -1, so Save itself never clears the flag.
TEST_F(AutomationTest, DawSaveFailures) {
    struct Case {
        const char* name;
        Daw daw;
        int edited;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int savePresses;
    };
    const char* noState = "This DAW version does not expose its saved state. Save and close this project, then try again.";
    const char* cannotSave = "The project could not be saved. Save it in the DAW, then try again.";
    // For these DAWs the Save item is searched even when the project is clean: renaming it yields
    // noState although nothing needs saving.
    const Case cases[] = {
        {"clean: nothing chosen", Daw::Ableton, 0, [](Scene&) {}, std::nullopt, std::nullopt, 0},
        {"clean but no save item", Daw::Ableton, 0,
         [](Scene& s) { s.d->set(s.saveItem, "AXTitle", dk::Value::ofText("Save Live Set As...")); }, noState,
         "daw-unavailable", 0},
        {"save item with other modifiers", Daw::ProTools, 1,
         [](Scene& s) { s.d->set(s.saveItem, "AXMenuItemCmdModifiers", dk::Value::ofNumber(1)); }, noState,
         "daw-unavailable", 0},
        {"edited state undetermined", Daw::ProTools, 1,
         [](Scene& s) { s.d->failRead(s.d->closeButton(s.window), "AXEdited", dk::AXFailure); }, noState,
         "daw-unavailable", 0},
        {"save item disabled", Daw::Ableton, 1,
         [](Scene& s) { s.d->set(s.saveItem, "AXEnabled", dk::Value::ofBool(false)); }, cannotSave, "daw-save", 0},
        {"press fails", Daw::ProTools, 1, [](Scene& s) { s.d->onAction(s.saveItem, "AXPress", dk::AXFailure, 0); },
         cannotSave, "daw-save", 1},
        {"dialog opens during the wait", Daw::Ableton, 1,
         [](Scene& s) {
             // A modal window of the same application, even one that is not the project window,
             // counts as an open dialog; the message then names Ableton Live.
             dk::Element* o = s.other;
             s.d->onAction(s.saveItem, "AXPress", 0, 3,
                           [o](dk::Desktop& d) { d.set(o, "AXModal", dk::Value::ofBool(true)); });
         },
         "Finish the open dialog in Ableton Live, then try again.", "daw-dialog", 1},
        {"another document comes to the front during the wait", Daw::ProTools, 1,
         [](Scene& s) {
             dk::Element* o = s.other;
             dk::Element* a = s.app;
             s.d->onAction(s.saveItem, "AXPress", 0, 2, [o, a](dk::Desktop& d) { d.setFocusedWindow(a, o); });
         },
         "Complete saving in the DAW, then try again.", "daw-save", 1},
        {"project disappears during the wait", Daw::Ableton, 1,
         [](Scene& s) {
             dk::Element* w = s.window;
             s.d->onAction(s.saveItem, "AXPress", 0, 2, [w](dk::Desktop& d) { d.removeWindow(w); });
         },
         "Complete saving in the DAW, then try again.", "daw-save", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene& s = build(c.daw, c.edited, -1);
        c.arrange(s);
        bool open = false;
        EXPECT_EQ(saveProject(s.project, &open), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_TRUE(open);
        EXPECT_EQ(presses("save"), c.savePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// Clean project and no save reaction, so the close item alone decides. As with saving, each check
// follows a sleep and at most 100 are made.
TEST_F(AutomationTest, DawCloseWaitsAtMostAHundredChecks) {
    struct Case { Daw daw; int closeAfter; bool closed; int sleeps; };
    const Case cases[] = {
        {Daw::ProTools, 5, true, 5}, {Daw::Ableton, 100, true, 100}, {Daw::ProTools, 101, false, 100},
        {Daw::Ableton, -1, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeAfter);
        Scene& s = build(c.daw, 0, -1, c.closeAfter);
        bool closed = false;
        const int checksBefore = stateChecks();
        auto m = closeSavedProject(s.project, &closed);
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(s.d->sleeps, c.sleeps);
        EXPECT_EQ(stateChecks() - checksBefore, 1 + c.sleeps) << "no state test before the press";
        EXPECT_EQ(presses("close"), 1);
        if (c.closed) EXPECT_EQ(m, std::nullopt);
        else {
            EXPECT_EQ(m, std::optional<std::string>("Finish the open dialog in the DAW, then try again."));
            EXPECT_EQ(handoffCode(), std::optional<std::string>("daw-dialog"));
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// closed starts true so that each case proves it is reset to false. The close item never removes
// the window here.
TEST_F(AutomationTest, DawCloseFailures) {
    struct Case {
        const char* name;
        Daw daw;
        int edited;
        std::function<void(Scene&)> arrange;
        std::optional<std::string> message;
        std::optional<std::string> code;
        int closePresses;
    };
    const char* changed = "The project changed during preparation. Velmarine will use its latest edits.";
    const char* notReady = "The DAW is not ready to refresh this project. Finish its current action, then try again.";
    // An edited flag that cannot be determined, because the close button is missing, is treated
    // like unsaved edits and reported as changed.
    const Case cases[] = {
        {"unsaved edits", Daw::ProTools, 1, [](Scene&) {}, changed, "daw-changed", 0},
        {"edited state undetermined is reported as changed", Daw::Ableton, 0,
         [](Scene& s) { s.d->unset(s.window, "AXCloseButton"); }, changed, "daw-changed", 0},
        {"unsaved edits stop the close before any menu search", Daw::ProTools, 1,
         [](Scene& s) { s.d->unset(s.closeItem, "AXTitle"); }, changed, "daw-changed", 0},
        {"close item with wrong modifiers", Daw::ProTools, 0,
         [](Scene& s) { s.d->set(s.closeItem, "AXMenuItemCmdModifiers", dk::Value::ofNumber(0)); }, notReady,
         "daw-unavailable", 0},
        {"close item disabled", Daw::Ableton, 0,
         [](Scene& s) { s.d->set(s.closeItem, "AXEnabled", dk::Value::ofBool(false)); }, notReady,
         "daw-unavailable", 0},
        {"press fails", Daw::Ableton, 0, [](Scene& s) { s.d->onAction(s.closeItem, "AXPress", dk::AXFailure, 0); },
         "The DAW could not release this project. Close the project, then try again.", "daw-unavailable", 1},
        {"sheet opens during the wait", Daw::ProTools, 0,
         [](Scene& s) {
             dk::Element* w = s.window;
             s.d->onAction(s.closeItem, "AXPress", 0, 4, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Pro Tools, then try again.", "daw-dialog", 1},
        {"windows time out during the wait", Daw::Ableton, 0,
         [](Scene& s) {
             // After one sleep the window list can no longer be read; the wait ends at once with a
             // busy message naming Live, not with the dialog message.
             dk::Element* a = s.app;
             s.d->onAction(s.closeItem, "AXPress", 0, 1,
                           [a](dk::Desktop& d) { d.failRead(a, "AXWindows", dk::AXCannotComplete); });
         },
         "Ableton Live is busy. Finish its current action, then try again.", "daw-unavailable", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene& s = build(c.daw, c.edited, -1, -1);
        c.arrange(s);
        bool closed = true;
        EXPECT_EQ(closeSavedProject(s.project, &closed), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_FALSE(closed);
        EXPECT_EQ(presses("close"), c.closePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// ---- Dispatch and projects that are not open ----------------------------------------------------

TEST_F(AutomationTest, ExtensionDecidesTheDawInAnyCase) {
    // The extension is compared without regard to case and only at the end of the last path
    // component; a bare "als" without a dot is no project.
    struct Case { std::string name; bool daw; };
    const Case cases[] = {{"a.als", true}, {"a.ALS", true}, {"a.Ptx", true}, {"a.logicx", false},
                          {"a", false},     {"a.als.bak", false}, {"als", false}, {"x.als/b.logicx", false}};
    for (const Case& c : cases) EXPECT_EQ(isDawProject("/p/" + c.name), c.daw) << c.name;

    // A mixed-case set goes to Ableton Live, which names itself in the message.
    Scene& s = build(Daw::Ableton);
    // An upper-case .ALS set must still be dispatched to the Live path. With accessibility not
    // trusted, the message names Ableton Live, which shows the dispatch chose it.
    const std::string upper = dir / "Loud.ALS";
    writeFile(upper, "x");
    s.d->addWindow(s.app, upper, "loud");
    s.d->set(s.app, "AXWindows", dk::Value::ofList({}));
    s.d->trusted = false;
    dk::Element* element = nullptr;
    bool open = false;
    EXPECT_EQ(focusProject(upper, &element, &open),
              std::optional<std::string>("Allow Velmarine in Accessibility settings to refresh the open Ableton Live project."));
}

// With the project window removed, focus, save and close each succeed without a message, report
// the project as not open or not closed, and perform no action, sleep or handoff code.
TEST_F(AutomationTest, NothingIsPressedForAProjectThatIsNotOpen) {
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        Scene& s = build(daw);
        s.d->removeWindow(s.window);
        bool open = true, closed = true;
        dk::Element* element = nullptr;
        EXPECT_EQ(focusProject(s.project, &element, &open), std::nullopt);
        EXPECT_FALSE(open);
        EXPECT_EQ(element, nullptr);
        EXPECT_EQ(saveProject(s.project, &open), std::nullopt);
        EXPECT_FALSE(open);
        EXPECT_EQ(closeSavedProject(s.project, &closed), std::nullopt);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(s.d->actions.empty());
        EXPECT_EQ(s.d->sleeps, 0);
        EXPECT_FALSE(handoffCode());
        endRequestScope();
    }
}

// Save clears the flag after 3 sleeps and close removes the window after 4. Logic's save checks
// first after its two initial sleeps, so it too totals 3, giving 7 sleeps for every DAW.
TEST_F(AutomationTest, SaveThenCloseOfAnEditedProject) {
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        Scene& s = build(daw, 1, 3, 4);
        bool open = false, closed = false;
        EXPECT_EQ(saveProject(s.project, &open), std::nullopt);
        EXPECT_TRUE(open);
        EXPECT_EQ(closeSavedProject(s.project, &closed), std::nullopt);
        EXPECT_TRUE(closed);
        EXPECT_EQ(presses("save"), 1);
        EXPECT_EQ(presses("close"), 1);
        EXPECT_EQ(s.d->sleeps, 3 + 4);
        // Seven sleeps at 0.15 seconds each put the virtual clock at 1.05 seconds.
        EXPECT_NEAR(s.d->now, (3 + 4) * 0.15, 1e-9) << "0.15 s between checks";
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}
