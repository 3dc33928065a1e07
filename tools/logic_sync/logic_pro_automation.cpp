/*
 * Finds running Logic Pro processes, reads their windows through the desktop accessibility layer,
 * and saves or closes the project's window by pressing menu items. projectState is the shared
 * check: it returns the one process and window showing the project, or a failure message when the
 * desktop is in a state it cannot trust. logicFocusProject builds on it to bring the window
 * forward and hand back an application element. logicSaveProject and logicCloseSavedProject
 * release that element through their finish lambdas. After pressing a menu item, both poll
 * projectState up to kWaitChecks times, kPollInterval apart, until the project reads clean or is
 * no longer shown.
 */
#include "logic_pro_automation.h"

#include "answers.h"
#include "project_paths.h"

#include <vector>

namespace velmarine::logic_sync {

namespace {

// ---- Bundle identifiers ------------------------------------------------------

bool isLogicProcess(const dk::RunningApplication& app) {
    // A process with no bundle identifier never counts as Logic. Because the comparison is
    // lowercased ASCII, "com.apple.Logic10" matches too.
    if (!app.bundleIdentifier) return false;
    const std::string id = lowerASCII(*app.bundleIdentifier);
    return id == "com.apple.logic10" || id == "com.apple.logicpro";
}

// True only when the focused window's canonical document equals projectPath byte for byte. A
// missing focused window or an unreadable document gives false.
bool logicFocusedWindowShows(dk::Element* app, const std::string& projectPath) {
    dk::Element* window = readElement(app, "AXFocusedWindow");
    if (!window) return false;
    auto document = canonicalDocument(readAttribute(window, "AXDocument"));
    return document && *document == projectPath;
}

}  // namespace

// ---- Logic Pro -----------------------------------------------------------------------

Message projectState(const std::string& projectPath, const dk::RunningApplication** process,
                     dk::Element** window) {
    *process = nullptr;
    *window = nullptr;
    // Pointers into the running-application list stay valid only while that list lives.
    // endRequestScope frees those records, so callers must be done with them before it runs.
    std::vector<const dk::RunningApplication*> logic;
    for (const auto& app : runningApplicationsInScope())
        if (isLogicProcess(app)) logic.push_back(&app);
    // When no Logic process is running, nothing can show the project: this is success with process
    // left null.
    if (logic.empty()) return std::nullopt;
    // Trust is asked for only once a Logic process exists, so a desktop without Logic answers
    // without accessibility rights.
    if (!dk::isProcessTrusted()) return logicFailure(1);
    for (const dk::RunningApplication* candidate : logic) {
        dk::Element* app = makeApplicationElement(candidate->processIdentifier);
        const std::vector<dk::Element*>* windows = readList(app, "AXWindows");
        dk::releaseApplicationElement(app);
        // One unreadable window list fails the whole check; it does not just skip that process.
        if (!windows) return logicFailure(2);
        for (dk::Element* w : *windows) {
            auto document = windowDocument(w);
            // Windows showing some other document are ignored.
            if (document && *document != projectPath) continue;
            if (document) {
                bool sheet = false;
                if (const auto* children = readList(w, "AXChildren"))
                    for (dk::Element* child : *children)
                        if (textEquals(child, "AXRole", "AXSheet")) sheet = true;
                // A sheet or modal state on the project's own window blocks any automated action,
                // so it is failure 3.
                if (sheet) return logicFailure(3);
                if (readTrue(w, "AXModal")) return logicFailure(3);
                // Two different processes showing the same project is failure 4. A second matching
                // window in the same process replaces the first, so the last match wins.
                if (*process && (*process)->processIdentifier != candidate->processIdentifier)
                    return logicFailure(4);
                *process = candidate;
                *window = w;
                continue;
            }
            // A window without a document must have a parent showing a different document. A
            // parentless window, or one whose parent has no document or shows this project, cannot
            // be placed and fails with 5.
            dk::Element* parent = readElement(w, "AXParent");
            if (!parent) return logicFailure(5);
            auto parentDocument = windowDocument(parent);
            if (!parentDocument || *parentDocument == projectPath) return logicFailure(5);
        }
    }
    return std::nullopt;
}

// Sets open when some window shows the project. When nothing is open, element stays null and the
// result is success, so callers must test element before using it.
Message logicFocusProject(const std::string& projectPath, dk::Element** element, bool* open) {
    *element = nullptr;
    *open = false;
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    if (Message m = projectState(projectPath, &process, &window)) return m;
    if (!process) return std::nullopt;
    *open = true;
    const auto focused = [&](dk::Element* app) { return logicFocusedWindowShows(app, projectPath); };
    // The focus check passed here lets bringWindowForward confirm that the focused window really
    // is the project. Failing to get there is failure 6.
    if (bringWindowForward(*process, window, focused, element)) return std::nullopt;
    return logicFailure(6);
}

// The edited flag comes from the AXEdited number on the focused window's close button, and any
// nonzero value counts as edited. A missing window, button or number, or a window showing another
// document, gives Undetermined rather than a guess.
EditedState logicDirty(dk::Element* application, const std::string& projectPath) {
    dk::Element* window = readElement(application, "AXFocusedWindow");
    if (!window) return EditedState::Undetermined;
    auto document = windowDocument(window);
    if (!document || *document != projectPath) return EditedState::Undetermined;
    dk::Element* button = readElement(window, "AXCloseButton");
    if (!button) return EditedState::Undetermined;
    auto edited = readNumber(button, "AXEdited");
    if (!edited) return EditedState::Undetermined;
    return *edited != 0 ? EditedState::Edited : EditedState::Clean;
}

// Depth-first search of the menu tree, limited to kMenuDepthLimit levels. The first match in child
// order wins. Save matches by the item's action identifier. Close needs the title, the command
// character W and a modifier value of exactly 2.
dk::Element* menuCommand(dk::Element* element, MenuMode mode, unsigned depth) {
    if (!element || depth > kMenuDepthLimit) return nullptr;
    if (textEquals(element, "AXRole", "AXMenuItem")) {
        if (mode == MenuMode::Save) {
            if (textEquals(element, "AXIdentifier", "saveDocument:")) return element;
        } else if (textEquals(element, "AXTitle", "Close Project") &&
                   textEquals(element, "AXMenuItemCmdChar", "W") && modifiersEqual(element, 2)) {
            return element;
        }
    }
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (dk::Element* found = menuCommand(child, mode, depth + 1)) return found;
    return nullptr;
}

Message logicSaveProject(const std::string& projectPath, bool* open) {
    dk::Element* app = nullptr;
    if (Message m = logicFocusProject(projectPath, &app, open)) return m;
    // The project is not open, so there is nothing to save and the call succeeds.
    if (!app) return std::nullopt;
    // finish releases the application element on every later return.
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    const EditedState state = logicDirty(app, projectPath);
    if (state == EditedState::Undetermined) return finish(logicFailure(7));
    if (state == EditedState::Clean) return finish(std::nullopt);
    dk::Element* item = menuCommand(readElement(app, "AXMenuBar"), MenuMode::Save, 0);
    // The item must exist and be enabled, and the project window must still be focused right
    // before the press.
    if (!item || !logicFocusedWindowShows(app, projectPath) || !readTrue(item, "AXEnabled"))
        return finish(logicFailure(8));
    if (dk::performAction(item, "AXPress") != dk::AXSuccess) return finish(logicFailure(9));
    // Two poll intervals pass before the first check, giving the save time to begin.
    dk::sleepSeconds(kPollInterval);
    dk::sleepSeconds(kPollInterval);
    // Each round reruns projectState, so a save sheet or modal window that appears ends the wait
    // with failure 3 instead of timing out.
    for (int i = 0; i < kWaitChecks; ++i) {
        const dk::RunningApplication* process = nullptr;
        dk::Element* window = nullptr;
        if (Message m = projectState(projectPath, &process, &window)) return finish(m);
        if (!process) return finish(logicFailure(10));
        if (!logicFocusedWindowShows(app, projectPath)) return finish(logicFailure(10));
        if (logicDirty(app, projectPath) == EditedState::Clean) return finish(std::nullopt);
        dk::sleepSeconds(kPollInterval);
    }
    // Still edited after kWaitChecks rounds: the save did not finish in time.
    return finish(logicFailure(10));
}

Message logicCloseSavedProject(const std::string& projectPath, bool* closed) {
    *closed = false;
    dk::Element* app = nullptr;
    bool open = false;
    if (Message m = logicFocusProject(projectPath, &app, &open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    // The close item is looked up first; only then is the edited state checked, and an edited
    // project is refused with 12 rather than closed unsaved.
    dk::Element* item = menuCommand(readElement(app, "AXMenuBar"), MenuMode::Close, 0);
    if (!item) return finish(logicFailure(11));
    const EditedState state = logicDirty(app, projectPath);
    if (state == EditedState::Undetermined) return finish(logicFailure(7));
    if (state == EditedState::Edited) return finish(logicFailure(12));
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    // The whole desktop is checked again just before the press, since a dialog or a second process
    // may have appeared.
    if (Message m = projectState(projectPath, &process, &window)) return finish(m);
    if (!process || !logicFocusedWindowShows(app, projectPath) || !readTrue(item, "AXEnabled"))
        return finish(logicFailure(13));
    const dk::AXResult pressed = dk::performAction(item, "AXPress");
    // The element is released right after the press, so the polling loop below returns without
    // finish.
    dk::releaseApplicationElement(app);
    if (pressed != dk::AXSuccess) return logicFailure(14);
    // The project counts as closed only when no Logic window shows it any longer.
    for (int i = 0; i < kWaitChecks; ++i) {
        dk::sleepSeconds(kPollInterval);
        if (Message m = projectState(projectPath, &process, &window)) return m;
        if (!process) {
            *closed = true;
            return std::nullopt;
        }
    }
    return logicFailure(15);
}

}  // namespace velmarine::logic_sync
