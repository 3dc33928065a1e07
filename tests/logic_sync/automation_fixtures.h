// Fixtures of the automation tests, shared by the files that test each
// automation and the desktop reads: a desktop with projects of every kind
// (StateTest), and one DAW on screen with its menus and reactions (Scene).
#pragma once

#include "logic_pro_automation.h"
#include "pro_tools_and_live_automation.h"
#include "support.h"

#include <functional>
#include <memory>

// Named, not file-local: a test suite spread over several files must see one
// fixture type, or GoogleTest refuses to run it.
namespace sync_test {

namespace dk = velmarine::desktop;

// Fixture for the state reads: one fake desktop installed for the whole test and six project paths
// of three kinds in a temporary folder. No application or window is added here, so each test puts
// on desk the running applications and windows it needs.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        desk = std::make_shared<dk::Desktop>();
        // The desktop is installed before any read so that projectState and dawState see desk, and
        // handoffCode is cleared so that a code left by an earlier test cannot pass for one set
        // now.
        dk::installDesktop(desk);
        velmarine::logic_sync::handoffCode().reset();
        logicProject = dir / "Song.logicx";
        otherLogic = dir / "Other.logicx";
        liveSet = dir / "Set.als";
        otherSet = dir / "Other Set.als";
        session = dir / "Mix.ptx";
        otherSession = dir / "Other.ptx";
        // The two Logic projects are created as folders, the Live sets and Pro Tools sessions as
        // files holding "data".
        for (auto* p : {&logicProject, &otherLogic}) std::filesystem::create_directories(*p);
        for (auto* p : {&liveSet, &otherSet, &session, &otherSession}) writeFile(*p, "data");
    }
    void TearDown() override {
        // Every test must leave no problem in the desktop's element ledger and every recorded
        // messaging timeout at 2 seconds. The desktop is uninstalled last so that no later test
        // reads it.
        EXPECT_EQ(desk->elementLedgerProblems(), "");
        for (float t : desk->timeouts) EXPECT_FLOAT_EQ(t, 2.0f);
        velmarine::logic_sync::endRequestScope();
        dk::installDesktop(nullptr);
    }
    // Result of one state read: the message (empty when there is none), the process identifier of
    // the application found or 0, and the window found or null.
    struct State { std::optional<std::string> message; int32_t pid; dk::Element* window; };
    State logic() {
        const dk::RunningApplication* p = nullptr;
        dk::Element* w = nullptr;
        auto m = velmarine::logic_sync::projectState(logicProject, &p, &w);
        // The application pointer stays null when no running application matches, which gives pid
        // 0.
        return {m, p ? p->processIdentifier : 0, w};
    }
    State daw(const std::string& path) {
        const dk::RunningApplication* p = nullptr;
        dk::Element* w = nullptr;
        // Same read for a Pro Tools or Live path, through dawState rather than projectState.
        auto m = velmarine::logic_sync::dawState(path, &p, &w);
        return {m, p ? p->processIdentifier : 0, w};
    }
    TempDir dir;
    std::shared_ptr<dk::Desktop> desk;
    std::string logicProject, otherLogic, liveSet, otherSet, session, otherSession;
};

enum class Daw { Logic, ProTools, Ableton };

// One DAW on screen with the project open in one window, its menus, and
// reactions: Save clears the edited flag after `saveAfter` sleeps, the close
// item removes the window after `closeAfter` sleeps (never when negative).
struct Scene {
    // Each Scene constructs its own desktop, so assigning a new Scene starts from a desktop with
    // no sleeps, actions or reads.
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
    void TearDown() override {
        if (scene.d) {
            EXPECT_EQ(scene.d->elementLedgerProblems(), "");
            for (float t : scene.d->timeouts) EXPECT_FLOAT_EQ(t, 2.0f);
        }
        velmarine::logic_sync::endRequestScope();
        dk::installDesktop(nullptr);
    }

    // Replaces the scene with a fresh one for the chosen DAW. The defaults give an edited project
    // whose Save finishes after one sleep and whose close finishes after one sleep; a negative
    // delay leaves that item without a reaction.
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
        // The other project's window is added first and is made both focused and main, so every
        // operation has to bring the project window forward itself.
        s.other = s.d->addWindow(s.app, otherPath, "other", 0, "other");
        s.window = s.d->addWindow(s.app, s.project, "project", edited, "project");
        s.d->setFocusedWindow(s.app, s.other);
        s.d->setMainWindow(s.app, s.other);
        // Save and close items differ per DAW: Logic's Save carries the saveDocument: identifier,
        // and the close items differ in key and modifier mask, with none given for Live's "New
        // Live Set". The last argument is the name that countActions uses.
        dk::Element* file = s.d->addMenu(s.d->menuBar(s.app), "File", "file");
        switch (daw) {
        case Daw::Logic:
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
        dk::Element* w = s.window;
        if (saveAfter >= 0)
            s.d->onAction(s.saveItem, "AXPress", 0, saveAfter, [w](dk::Desktop& d) { d.setEdited(w, 0); });
        if (closeAfter >= 0)
            s.d->onAction(s.closeItem, "AXPress", 0, closeAfter, [w](dk::Desktop& d) { d.removeWindow(w); });
        // Installed only after every element and reaction exists, so the code under test never
        // sees a half-built desktop.
        dk::installDesktop(s.d);
        velmarine::logic_sync::handoffCode().reset();
        return s;
    }

    int presses(const std::string& name) const { return scene.d->countActions(name, "AXPress"); }
    int stateChecks() const {
        // Each read of AXWindows counts as one state test; before any read the map has no entry
        // and the count is 0.
        auto it = scene.d->reads.find("AXWindows");
        return it == scene.d->reads.end() ? 0 : it->second;
    }

    TempDir dir;
    Scene scene;
};

}  // namespace sync_test
