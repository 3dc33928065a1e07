// Pro Tools and Ableton Live on in-memory desktops with a virtual clock, and
// the entry points that serve every kind of project: state, focus, menus,
// save, close and the bounded waits. Tests that run all three DAWs, or that
// set Logic Pro's answer beside the other DAWs', are here with the dispatch.
#include "automation_fixtures.h"
#include "project_paths.h"

using namespace velmarine::logic_sync;
using namespace sync_test;
namespace dk = velmarine::desktop;

// ---- Pro Tools and Ableton Live state --------------------------------------------------------

TEST_F(StateTest, DawProcessesByBundleIdentifier) {
    // counts says whether a process with this bundle identifier is taken as the DAW for this
    // project's kind.
    struct Case { std::string bundle; std::string project; bool counts; };
    // The table shows the matching. For Live, any identifier beginning with com.ableton.live
    // counts, in any case, but "lite" does not. For Pro Tools, com.avid.protools counts with a
    // dotted suffix or a "Developer" suffix, as does com.digidesign.protools, but not with "x" or
    // "2" appended. A bundle of the other DAW's kind never counts.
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
        // An empty bundle string stands for a process with no bundle identifier.
        desk->addWindow(desk->addApplication(4, c.bundle.empty() ? std::nullopt : std::optional<std::string>(c.bundle)),
                        c.project);
        State s = daw(c.project);
        EXPECT_EQ(s.message, std::nullopt);
        // The message stays null even when the process is not counted. Not counting is simply "not
        // open".
        EXPECT_EQ(s.pid, c.counts ? 4 : 0);
    }
}

TEST_F(StateTest, DawStateFailuresAndPasses) {
    // Each case: a DAW process for the project; the window list is built by the case.
    struct Case {
        const char* name;
        std::string project;
        // build receives the application element already created for pid 4, so cases add windows
        // to it or create further processes.
        std::function<void(dk::Desktop&, dk::Element*)> build;
        std::optional<std::string> message;
        std::optional<std::string> code;
        bool open;
    };
    // Chooses the bundle from the project's extension: .als gets Live, anything else Pro Tools. So
    // the process created for each case is always of the right kind.
    auto bundleFor = [&](const std::string& p) { return lowerExtension(p) == "als" ? "com.ableton.live" : "com.avid.protools"; };
    // Nests depth - 1 plain groups under the window, then places a group identified "Transport" at
    // the bottom. For example, depth 3 adds two groups and puts Transport at the third level below
    // the window.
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
    // Handoff codes here are "daw-access", "daw-dialog" and "daw-unavailable", as opposed to the
    // "logic-" codes.
    const Case cases[] = {
        {"untrusted Ableton Live", liveSet, [](dk::Desktop& d, dk::Element*) { d.trusted = false; },
         "Allow Velmarine in Accessibility settings to refresh the open Ableton Live project.", "daw-access", false},
        {"Pro Tools windows time out", session,
         [](dk::Desktop& d, dk::Element* app) { d.failRead(app, "AXWindows", dk::AXCannotComplete); },
         "Pro Tools is busy. Finish its current action, then try again.", "daw-unavailable", false},
        {"modal window of another set", liveSet,
         [&](dk::Desktop& d, dk::Element* app) {
             // Unlike Logic, a modal window showing another set still blocks Live.
             d.addWindow(app, liveSet);
             d.set(d.addWindow(app, otherSet), "AXModal", dk::Value::ofBool(true));
         },
         "Finish the open dialog in Ableton Live, then try again.", "daw-dialog", false},
        {"sheet on a window without document", session,
         [&](dk::Desktop& d, dk::Element* app) {
             // A sheet counts as a dialog even on a window with no document.
             d.addWindow(app, session);
             d.addSheet(d.addWindow(app, "", "Transport"));
         },
         "Finish the open dialog in Pro Tools, then try again.", "daw-dialog", false},
        {"modal Pro Tools dashboard is skipped", session,
         [&](dk::Desktop& d, dk::Element* app) {
             // A modal window with no document, holding a button identified as the dashboard's
             // cancel button one group down, is not treated as a dialog. With no project shown,
             // the state passes as not open.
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
             // A second Live process, pid 77, showing the same set makes the state unavailable.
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
             // The untitled window is excused because the same process shows another document of
             // the project's own kind.
             d.addWindow(app, "", "Untitled");
             d.addWindow(app, otherSession);
         },
         std::nullopt, std::nullopt, false},
        {"unidentified window beside a document of another type fails", session,
         [&](dk::Desktop& d, dk::Element* app) {
             // A .als document in a Pro Tools process does not excuse the untitled window, since
             // it is not a session.
             d.addWindow(app, "", "Untitled");
             d.addWindow(app, liveSet);
         },
         "The open project in Pro Tools could not be identified. Close its project window, then try again.",
         "daw-unavailable", false},
        {"Pro Tools auxiliary windows pass", session,
         [&](dk::Desktop& d, dk::Element* app) {
             // Windows without a document, titled Memory Locations, Transport, System Usage or Big
             // Counter, are passed as Pro Tools auxiliary windows.
             for (const char* t : {"Memory Locations", "Transport", "System Usage", "Big Counter"}) d.addWindow(app, "", t);
         },
         std::nullopt, std::nullopt, false},
        {"Ableton untitled window with Transport three levels down passes", liveSet,
         [&](dk::Desktop& d, dk::Element* app) { transportAt(d, d.addWindow(app, "", "Untitled"), 3); },
         std::nullopt, std::nullopt, false},
        {"a session in another process does not identify this one's window", session,
         [&](dk::Desktop& d, dk::Element* app) {
             // The excusing document must be in the same process. A session in another Pro Tools
             // process leaves process 78's untitled window unidentified.
             d.addWindow(app, otherSession);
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
        // Pid 4 with a bundle matching the project's kind is created before build, so every case
        // has at least this process.
        dk::Element* app = desk->addApplication(4, std::string(bundleFor(c.project)));
        c.build(*desk, app);
        State s = daw(c.project);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(handoffCode(), c.code);
        // For passing cases, any nonzero pid means the project was found open.
        if (!c.message) EXPECT_EQ(s.pid != 0, c.open);
        EXPECT_EQ(desk->elementLedgerProblems(), "");
    }
}

// Untrusted, with only a Pro Tools process, while a Live set is asked for. No process of Live's
// kind exists, so trust is never checked and the handoff code is kept.
TEST_F(StateTest, DawStateWithoutADawOfTheKindIsNotOpen) {
    desk->trusted = false;
    desk->addWindow(desk->addApplication(1, "com.avid.protools"), session);
    handoffCode() = "kept";
    State s = daw(liveSet);
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 0);
    EXPECT_EQ(desk->trustChecks, 0);
    EXPECT_EQ(handoffCode(), std::optional<std::string>("kept"));
}

// A session shown twice in pid 8 records the later window. Pid 9's beta identifier still counts as
// Pro Tools, so two application elements are created, and both are released.
TEST_F(StateTest, DawStateRecordsTheLastWindowAndReleasesEveryElement) {
    dk::Element* app = desk->addApplication(8, "com.avid.protools");
    desk->addWindow(app, session);
    dk::Element* last = desk->addWindow(app, session);
    desk->addWindow(desk->addApplication(9, "com.avid.protools.beta"), otherSession);
    State s = daw(session);
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pid, 8);
    EXPECT_EQ(s.window, last);
    EXPECT_EQ(desk->applicationElementsCreated, 2);
    EXPECT_EQ(desk->applicationElementsReleased, 2);
}

// ---- Focus -----------------------------------------------------------------------------------

TEST_F(AutomationTest, FocusBringsTheProjectForwardForEveryDaw) {
    // The same call focuses the project for each of the three DAWs.
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        Scene& s = build(daw);
        dk::Element* element = nullptr;
        bool open = false;
        // When the window is already frontmost after raising, focusProject succeeds without
        // sleeping.
        EXPECT_EQ(focusProject(s.project, &element, &open), std::nullopt);
        EXPECT_TRUE(open);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(s.d->sleeps, 0) << "in front at the first look: no sleep";
        ASSERT_EQ(s.d->activations.size(), 1u);
        // Exactly one activation, made with ActivateIgnoringOtherApps.
        EXPECT_EQ(s.d->activations[0].second, dk::ActivateIgnoringOtherApps);
        // The project window is made main once and raised once.
        EXPECT_EQ(s.d->countActions("project", "set AXMain"), 1);
        EXPECT_EQ(s.d->countActions("project", "AXRaise"), 1);
        // On success, one application element stays unreleased and is handed back through element.
        // The caller must release it, as the next line does, or the ledger check fails.
        EXPECT_EQ(s.d->applicationElementsCreated - s.d->applicationElementsReleased, 1) << "handed to the caller";
        dk::releaseApplicationElement(element);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

TEST_F(AutomationTest, FocusWaitIsTwentySleepsThenOneLastLook) {
    // comesAt is the sleep at which focus reaches the project window, with -1 meaning never. The
    // wait allows 20 sleeps with a look after each, so focus at sleep 20 still succeeds, but at
    // sleep 21 it is never seen.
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
        // Raising no longer focuses the window, so only the atSleep hook below can bring the
        // project forward.
        s.d->setFocusOnRaise(s.app, false);
        dk::Element* w = s.window;
        dk::Element* app = s.app;
        if (c.comesAt > 0) s.d->atSleep(c.comesAt, [w, app](dk::Desktop& d) { d.setFocusedWindow(app, w); });
        dk::Element* element = nullptr;
        bool open = false;
        auto m = focusProject(s.project, &element, &open);
        EXPECT_TRUE(open) << "open as soon as the state test found it";
        if (c.succeeds) {
            EXPECT_EQ(m, std::nullopt);
            EXPECT_EQ(s.d->sleeps, c.comesAt);
            ASSERT_NE(element, nullptr);
            dk::releaseApplicationElement(element);
        } else {
            EXPECT_EQ(m, std::optional<std::string>(c.message));
            // Focus failures use "logic-unavailable" for Logic and "daw-unavailable" for the other
            // DAWs.
            EXPECT_EQ(handoffCode(), std::optional<std::string>(c.daw == Daw::Logic ? "logic-unavailable" : "daw-unavailable"));
            EXPECT_EQ(s.d->sleeps, 20);
            // On failure no element is handed back, so the caller has nothing to release.
            EXPECT_EQ(element, nullptr);
        }
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// Cases are indexed into pick: 0 is none, 1 the project window, 2 the other project and 3 the bare
// window.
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
        // A window titled Transport with no document, used as the focused window that has no
        // document.
        dk::Element* bare = s.d->addWindow(s.app, "", "Transport");
        dk::Element* pick[] = {nullptr, s.window, s.other, bare};
        s.d->setFocusedWindow(s.app, pick[c.focused]);
        s.d->setMainWindow(s.app, pick[c.main]);
        // The check is given its own application element with a two-second messaging timeout,
        // released once the check is done.
        dk::Element* app = dk::createApplicationElement(s.app->pid);
        dk::setMessagingTimeout(app, 2.0f);
        EXPECT_EQ(dawFocusedProject(app, s.project), c.expected) << c.name;
        dk::releaseApplicationElement(app);
        endRequestScope();
    }
}

// Logic reads the edited flag from the focused window. The other DAWs prefer the main window and
// fall back to the focused one only when there is no main window.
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
            // The main window shows another project, so the answer is Undetermined rather than a
            // fallback to focus.
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Undetermined) << "main window shows another project";
            s.d->setMainWindow(s.app, nullptr);
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Edited) << "no main window: the focused one";
            s.d->setMainWindow(s.app, s.window);
            // The edited flag is read from the window's close button. Text, even "1", is
            // Undetermined.
            s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofText("1"));
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Undetermined) << "not a number";
            // Boolean false is accepted as the number zero, so the project is Clean.
            s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofBool(false));
            EXPECT_EQ(dawDirty(app, s.project), EditedState::Clean) << "a boolean is a number object";
            // Any nonzero number counts as edited, including fractions and very large values.
            for (double edited : {0.5, 1e300}) {
                s.d->set(s.d->closeButton(s.window), "AXEdited", dk::Value::ofNumber(edited));
                EXPECT_EQ(dawDirty(app, s.project), EditedState::Edited) << edited << " is not zero";
            }
        }
        dk::releaseApplicationElement(app);
        endRequestScope();
    }
}

// ---- Menus -----------------------------------------------------------------------------------

TEST_F(AutomationTest, MenuSearchReachesFiveLevelsBelowTheMenuBar) {
    // Depths are counted from the menu bar at 0. The last argument of each search is the depth of
    // the element the search starts from.
    Scene& s = build(Daw::Logic);
    // menu bar (0) > bar item (1) > menu (2) > item (3) > submenu (4) > item (5) > submenu (6) > item (7)
    dk::Element* bar = s.d->menuBar(s.app);
    dk::Element* menu = s.d->addMenu(bar, "Deep");
    dk::Element* sub = s.d->addMenu(menu, "Level 4");
    // The level5 item carries both the "saveDocument:" identifier and the Close Project title,
    // shortcut and modifiers, so it can be found in either mode.
    dk::Element* level5 = s.d->addMenuItem(sub, "Close Project", "W", 2, "saveDocument:", true, "level5");
    dk::Element* sub2 = s.d->addMenu(sub, "Level 6");
    dk::Element* level7 = s.d->addMenuItem(sub2, "Save Live Set", "S", 0, "", true, "level7");
    dk::Element* level6bar = s.d->addMenu(bar, "Other");
    dk::Element* level6menu = s.d->addMenu(level6bar, "Sub");
    dk::Element* deep = s.d->addMenu(level6menu, "Deeper");
    // This item sits at depth 6 below the bar, past the search limit.
    dk::Element* tooDeep = s.d->addMenuItem(deep, "Close Session", "W", 1, "", true, "too-deep");
    (void)level7; (void)tooDeep;
    // Searching from the Deep menu's owner first finds level 5.
    EXPECT_EQ(menuCommand(menu, MenuMode::Save, 2), level5);
    // Starting at depth 4, the item is found at depth 5. Starting at depth 5, the same item would
    // lie at depth 6 and is not found, so items deeper than 5 are never returned.
    EXPECT_EQ(menuCommand(sub, MenuMode::Close, 4), level5);
    EXPECT_EQ(menuCommand(sub, MenuMode::Close, 5), nullptr) << "the item would be at depth 6";
    EXPECT_EQ(dawMenu(bar, "Save Live Set", "S", 0, 0), nullptr) << "an item at depth 7 is not found";
    // Starting from the Level 6 submenu at depth 4, level7 lies at depth 5 and is found.
    EXPECT_EQ(dawMenu(sub2, "Save Live Set", "S", 0, 4), level7);
    EXPECT_EQ(dawMenu(bar, "Close Session", "W", 1, 0), nullptr) << "an item at depth 6 is not found";
    // A null start element returns null.
    EXPECT_EQ(dawMenu(nullptr, "Save Live Set", "S", 0, 0), nullptr);
    // Starting at depth 6 leaves no depth to search.
    EXPECT_EQ(dawMenu(level7, "Save Live Set", "S", 0, 6), nullptr);
}

TEST_F(AutomationTest, MenuItemsAreRecognisedByTheirMarks) {
    Scene& s = build(Daw::Logic);
    dk::Element* menu = s.d->addMenu(s.d->menuBar(s.app), "Edit");
    struct Case { const char* title; const char* cmd; std::optional<int> mods; const char* id; MenuMode mode; bool found; };
    // Save is recognised by the "saveDocument:" identifier alone, whatever the title; without the
    // colon it does not match. Close needs the exact title "Close Project", an uppercase W and
    // modifiers of exactly 2. Modifiers that are not set do not match.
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
    struct DawCase { const char* title; const char* cmd; std::optional<int> mods; long wanted; bool found; };
    // dawMenu matches the wanted modifier mask exactly. Modifiers that are not set count as 0, so
    // New Live Set matches wanted 0 but not 1.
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
    // A modifier value of 1e300 cannot be read as an integer mask, so it never equals 1.
    s.d->set(s.d->addMenuItem(m, "Close Session", "W", 1), "AXMenuItemCmdModifiers", dk::Value::ofNumber(1e300));
    EXPECT_EQ(dawMenu(m, "Close Session", "W", 1, 0), nullptr) << "a number beyond any integer is no modifier mask";
}

// ---- Pro Tools and Ableton Live save and close -----------------------------------------------

TEST_F(AutomationTest, DawSaveSleepsBeforeEachCheck) {
    // DAW saves sleep before every check and stop after 100 checks. A failed wait therefore takes
    // 100 sleeps, compared with Logic's 102.
    struct Case { Daw daw; int saveAfter; int sleeps; bool ok; };
    const Case cases[] = {
        {Daw::ProTools, 1, 1, true}, {Daw::Ableton, 5, 5, true}, {Daw::ProTools, 100, 100, true},
        {Daw::Ableton, 101, 100, false}, {Daw::ProTools, -1, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveAfter);
        // The scene starts edited, so Save is pressed once in every case.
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
    // Returned for three cases: no Save item found, a Save item with the wrong modifiers, and an
    // edited state that cannot be determined. Unlike Logic, a clean Live project without a Save
    // item fails here.
    const char* noState = "This DAW version does not expose its saved state. Save and close this project, then try again.";
    // Returned when the Save item is disabled, which leaves no press, or when the press itself
    // fails.
    const char* cannotSave = "The project could not be saved. Save it in the DAW, then try again.";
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
             // The hook makes the other project's window modal partway through the wait. Any modal
             // window in the process ends the wait as a dialog.
             dk::Element* o = s.other;
             s.d->onAction(s.saveItem, "AXPress", 0, 3,
                           [o](dk::Desktop& d) { d.set(o, "AXModal", dk::Value::ofBool(true)); });
         },
         "Finish the open dialog in Ableton Live, then try again.", "daw-dialog", 1},
        {"another document comes to the front during the wait", Daw::ProTools, 1,
         [](Scene& s) {
             // Focus moving to the other document mid-wait counts as an unfinished save, not as a
             // dialog.
             dk::Element* o = s.other;
             dk::Element* a = s.app;
             s.d->onAction(s.saveItem, "AXPress", 0, 2, [o, a](dk::Desktop& d) { d.setFocusedWindow(a, o); });
         },
         "Complete saving in the DAW, then try again.", "daw-save", 1},
        {"project disappears during the wait", Daw::Ableton, 1,
         [](Scene& s) {
             // A project window removed mid-wait also ends as an unfinished save.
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

TEST_F(AutomationTest, DawCloseWaitsAtMostAHundredChecks) {
    // Closing checks once after each sleep, up to 100 sleeps. closeAfter 101 behaves like never.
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
        // For example, closeAfter 5 gives 1 + 5 = 6 checks. The check before the press that Logic
        // makes is absent here.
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
    // Returned both for real edits and for an edited state that cannot be read. Neither leads to a
    // press.
    const char* changed = "The project changed during preparation. Velmarine will use its latest edits.";
    // Returned for a Close item with the wrong modifiers or a disabled one, before any press.
    const char* notReady = "The DAW is not ready to refresh this project. Finish its current action, then try again.";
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
             // A sheet added partway through the wait is reported as a Pro Tools dialog after the
             // one press.
             dk::Element* w = s.window;
             s.d->onAction(s.closeItem, "AXPress", 0, 4, [w](dk::Desktop& d) { d.addSheet(w); });
         },
         "Finish the open dialog in Pro Tools, then try again.", "daw-dialog", 1},
        {"windows time out during the wait", Daw::Ableton, 0,
         [](Scene& s) {
             // A window-list read that times out during the wait reports Live as busy, with
             // "daw-unavailable".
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
        // closed starts true, so the expectation below proves each failure writes false.
        bool closed = true;
        EXPECT_EQ(closeSavedProject(s.project, &closed), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        EXPECT_FALSE(closed);
        EXPECT_EQ(presses("close"), c.closePresses);
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}

// ---- Dispatch and projects that are not open -------------------------------------------------

TEST_F(AutomationTest, ExtensionDecidesTheDawInAnyCase) {
    struct Case { std::string name; bool daw; };
    // Only the final extension of the last path component counts, in any case. So "a.als.bak", a
    // bare "als" and an .als directory holding a .logicx file are not DAW projects.
    const Case cases[] = {{"a.als", true}, {"a.ALS", true}, {"a.Ptx", true}, {"a.logicx", false},
                          {"a", false},     {"a.als.bak", false}, {"als", false}, {"x.als/b.logicx", false}};
    for (const Case& c : cases) EXPECT_EQ(isDawProject("/p/" + c.name), c.daw) << c.name;

    // A mixed-case set goes to Ableton Live, which names itself in the message.
    Scene& s = build(Daw::Ableton);
    // An uppercase .ALS file written to disk and shown in a Live window. The window list is then
    // emptied and trust switched off.
    const std::string upper = dir / "Loud.ALS";
    writeFile(upper, "x");
    s.d->addWindow(s.app, upper, "loud");
    s.d->set(s.app, "AXWindows", dk::Value::ofList({}));
    s.d->trusted = false;
    dk::Element* element = nullptr;
    bool open = false;
    // The trust message names Ableton Live, which shows the uppercase extension was routed to
    // Live's handling.
    EXPECT_EQ(focusProject(upper, &element, &open),
              std::optional<std::string>("Allow Velmarine in Accessibility settings to refresh the open Ableton Live project."));
}

// With the project window removed, all three entry points return no message and report not open or
// not closed. No action, sleep or handoff code follows.
TEST_F(AutomationTest, NothingIsPressedForAProjectThatIsNotOpen) {
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        Scene& s = build(daw);
        s.d->removeWindow(s.window);
        // Both flags start true so the expectations prove each call writes false.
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

TEST_F(AutomationTest, SaveThenCloseOfAnEditedProject) {
    for (Daw daw : {Daw::Logic, Daw::ProTools, Daw::Ableton}) {
        // The scene starts edited, turns clean after 3 sleeps and closes after 4. The save wait
        // therefore takes 3 sleeps for every DAW, including Logic's two-sleep start.
        Scene& s = build(daw, 1, 3, 4);
        bool open = false, closed = false;
        EXPECT_EQ(saveProject(s.project, &open), std::nullopt);
        EXPECT_TRUE(open);
        EXPECT_EQ(closeSavedProject(s.project, &closed), std::nullopt);
        EXPECT_TRUE(closed);
        EXPECT_EQ(presses("save"), 1);
        EXPECT_EQ(presses("close"), 1);
        EXPECT_EQ(s.d->sleeps, 3 + 4);
        // The virtual clock advances 0.15 s per sleep, so 7 sleeps give 1.05 s.
        EXPECT_NEAR(s.d->now, (3 + 4) * 0.15, 1e-9) << "0.15 s between checks";
        EXPECT_EQ(s.d->elementLedgerProblems(), "");
        endRequestScope();
    }
}
