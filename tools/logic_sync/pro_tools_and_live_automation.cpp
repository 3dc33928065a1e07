/*
 * Handles Pro Tools sessions and Ableton Live sets, chosen by path extension. The public
 * focusProject, saveProject and closeSavedProject pass any other path on to the Logic Pro
 * functions. dawState is the shared desktop check; unlike projectState, it blocks on a modal
 * window or sheet in any DAW window, not only the project's. It also accepts unidentified windows
 * as long as the same process shows some document of the project's kind. Menu items are matched by
 * the title, command character and modifiers that dawMenuItem picks for the project kind. Save and
 * close then poll dawState within kWaitChecks rounds.
 */
#include "pro_tools_and_live_automation.h"

#include "answers.h"
#include "logic_pro_automation.h"
#include "project_paths.h"

#include <vector>

namespace velmarine::logic_sync {

namespace {

// ---- Bundle identifiers ------------------------------------------------------

bool isDawProcess(const dk::RunningApplication& app, const std::string& projectPath) {
    // A missing bundle identifier becomes the empty string, which matches no DAW.
    const std::string id = lowerASCII(app.bundleIdentifier.value_or(""));
    // For .als paths only Live identifiers count; every other path looks for the Pro Tools
    // identifiers, including any under "com.avid.protools.".
    if (isAbleton(projectPath)) return startsWith(id, "com.ableton.live");
    return id == "com.avid.protools" || id == "com.avid.protoolsdeveloper" || id == "com.digidesign.protools" ||
           startsWith(id, "com.avid.protools.");
}

// Both texts name the same project kind.
bool sameExtension(const std::string& a, const std::string& b) { return lowerExtension(a) == lowerExtension(b); }

// Windows without a document that may stay open. For Live, this is an "Untitled" window holding a
// Transport element within three levels. For Pro Tools, it is a window whose title matches one of
// four names exactly.
bool isKnownAuxiliaryWindow(dk::Element* window, const std::string& projectPath) {
    if (isAbleton(projectPath))
        return textEquals(window, "AXTitle", "Untitled") && containsAX(window, "Transport", 3);
    const dk::Value* title = readAttribute(window, "AXTitle");
    if (!title || title->kind != dk::ValueKind::Text) return false;
    for (const char* known : {"Memory Locations", "Transport", "System Usage", "Big Counter"})
        if (title->text == known) return true;
    return false;
}

// Items of the DAW menus, by project kind: the save item, or the close item.
void dawMenuItem(const std::string& projectPath, bool close, const char** title, const char** cmdChar,
                 long* modifiers) {
    // Live has no close item, so its close action is "New Live Set" on N, which replaces the
    // current set. Pro Tools closes with "Close Session" on W with modifier value 1. Both save
    // items use S with modifier value 0.
    const bool ableton = isAbleton(projectPath);
    if (!close) {
        *title = ableton ? "Save Live Set" : "Save Session";
        *cmdChar = "S";
        *modifiers = 0;
    } else {
        *title = ableton ? "New Live Set" : "Close Session";
        *cmdChar = ableton ? "N" : "W";
        *modifiers = ableton ? 0 : 1;
    }
}

// The search starts at the menu bar with depth 0; a missing menu bar gives null.
dk::Element* findDawMenuItem(dk::Element* app, const std::string& projectPath, bool close) {
    const char* title = nullptr;
    const char* cmdChar = nullptr;
    long modifiers = 0;
    dawMenuItem(projectPath, close, &title, &cmdChar, &modifiers);
    return dawMenu(readElement(app, "AXMenuBar"), title, cmdChar, modifiers, 0);
}

}  // namespace

// ---- Pro Tools and Ableton Live ----------------------------------------------------------

Message dawState(const std::string& projectPath, const dk::RunningApplication** process, dk::Element** window) {
    *process = nullptr;
    *window = nullptr;
    std::vector<const dk::RunningApplication*> daws;
    for (const auto& app : runningApplicationsInScope())
        if (isDawProcess(app, projectPath)) daws.push_back(&app);
    if (daws.empty()) return std::nullopt;
    // Trust is asked for only when a matching DAW process runs.
    if (!dk::isProcessTrusted()) return dawFailure(1, projectPath);
    const bool ableton = isAbleton(projectPath);
    for (const dk::RunningApplication* candidate : daws) {
        dk::Element* app = makeApplicationElement(candidate->processIdentifier);
        // finish releases this candidate's element on early returns; the normal path releases it
        // after the window loop.
        auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
        const std::vector<dk::Element*>* windows = readList(app, "AXWindows");
        if (!windows) return finish(dawFailure(2, projectPath));
        // Both flags are reset for each candidate process, so the check in the next step weighs
        // one process's windows alone.
        bool unidentifiedSeen = false;
        bool projectTypeSeen = false;
        for (dk::Element* w : *windows) {
            auto document = windowDocument(w);
            // A Pro Tools window holding the dashboard cancel button within two levels is skipped
            // before the modal checks.
            if (!ableton && containsAX(w, "QGuiApplication.DashboardWnd.cancelButton", 2)) continue;
            // Unlike the Logic check, a modal window or a non-empty sheet list in any DAW window
            // fails with 3.
            if (readTrue(w, "AXModal")) return finish(dawFailure(3, projectPath));
            if (const auto* sheets = readList(w, "AXSheets"); sheets && !sheets->empty())
                return finish(dawFailure(3, projectPath));
            if (document) {
                // Any document whose extension matches the project's, case-insensitively, shows
                // that this process holds projects of this kind.
                if (sameExtension(*document, projectPath)) projectTypeSeen = true;
                if (*document == projectPath) {
                    // Two processes showing the same project is failure 4. Within one process the
                    // last matching window wins.
                    if (*process && (*process)->processIdentifier != candidate->processIdentifier)
                        return finish(dawFailure(4, projectPath));
                    *process = candidate;
                    *window = w;
                }
            } else if (!isKnownAuxiliaryWindow(w, projectPath)) {
                // A window with no document that is not a known auxiliary window.
                unidentifiedSeen = true;
            }
        }
        dk::releaseApplicationElement(app);
        // Failure 5 comes only when the process has an unidentified window and no document of the
        // project's kind. For example, Pro Tools with one unknown window and no .ptx open fails,
        // but the same window beside any open .ptx session is accepted.
        if (unidentifiedSeen && !projectTypeSeen) return dawFailure(5, projectPath);
    }
    return std::nullopt;
}

// Checks the element itself, then its descendants up to depth levels below it. Depth 2 covers
// children and grandchildren; depth 0 checks the element alone.
bool containsAX(dk::Element* element, const std::string& identifier, int depth) {
    if (textEquals(element, "AXIdentifier", identifier)) return true;
    if (depth <= 0) return false;
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (containsAX(child, identifier, depth - 1)) return true;
    return false;
}

// Depth-first search like menuCommand, but title, command character and modifiers must all match.
// The first match in child order wins.
dk::Element* dawMenu(dk::Element* element, const std::string& title, const std::string& cmdChar, long modifiers,
                     unsigned depth) {
    if (!element || depth > kMenuDepthLimit) return nullptr;
    if (textEquals(element, "AXRole", "AXMenuItem") && textEquals(element, "AXTitle", title) &&
        textEquals(element, "AXMenuItemCmdChar", cmdChar) && modifiersEqual(element, modifiers))
        return element;
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (dk::Element* found = dawMenu(child, title, cmdChar, modifiers, depth + 1)) return found;
    return nullptr;
}

// Prefers the main window and falls back to the focused one. The edited state is read from the
// close button's AXEdited number, and any missing piece or other document gives Undetermined.
EditedState dawDirty(dk::Element* application, const std::string& projectPath) {
    dk::Element* window = readElement(application, "AXMainWindow");
    if (!window) window = readElement(application, "AXFocusedWindow");
    if (!window) return EditedState::Undetermined;
    auto document = windowDocument(window);
    if (!document || *document != projectPath) return EditedState::Undetermined;
    dk::Element* button = readElement(window, "AXCloseButton");
    if (!button) return EditedState::Undetermined;
    auto edited = readNumber(button, "AXEdited");
    if (!edited) return EditedState::Undetermined;
    return *edited != 0 ? EditedState::Edited : EditedState::Clean;
}

// If the focused window has a document, that document alone decides. Only a focused window without
// one lets the main window decide.
bool dawFocusedProject(dk::Element* application, const std::string& projectPath) {
    if (dk::Element* focused = readElement(application, "AXFocusedWindow"))
        if (auto document = windowDocument(focused)) return *document == projectPath;
    dk::Element* window = readElement(application, "AXMainWindow");
    if (!window) window = readElement(application, "AXFocusedWindow");
    if (!window) return false;
    auto document = windowDocument(window);
    return document && *document == projectPath;
}

Message focusProject(const std::string& projectPath, dk::Element** element, bool* open) {
    // Non-DAW paths go to Logic Pro. For DAW projects, element stays null and the result is
    // success when no window shows the project.
    if (!isDawProject(projectPath)) return logicFocusProject(projectPath, element, open);
    *element = nullptr;
    *open = false;
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    if (Message m = dawState(projectPath, &process, &window)) return m;
    if (!process) return std::nullopt;
    *open = true;
    const auto focused = [&](dk::Element* app) { return dawFocusedProject(app, projectPath); };
    // Failing to bring the window forward with the project focused is failure 6.
    if (bringWindowForward(*process, window, focused, element)) return std::nullopt;
    return dawFailure(6, projectPath);
}

Message saveProject(const std::string& projectPath, bool* open) {
    if (!isDawProject(projectPath)) return logicSaveProject(projectPath, open);
    dk::Element* app = nullptr;
    if (Message m = focusProject(projectPath, &app, open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    dk::Element* item = findDawMenuItem(app, projectPath, false);
    const EditedState state = dawDirty(app, projectPath);
    // A missing save item and an unreadable edited state share failure 7, and both are checked
    // before a clean project returns success.
    if (!item || state == EditedState::Undetermined) return finish(dawFailure(7, projectPath));
    if (state == EditedState::Clean) return finish(std::nullopt);
    // The press happens only if the item is enabled and the project still has focus; any of the
    // three failing is 8.
    if (!readTrue(item, "AXEnabled") || !dawFocusedProject(app, projectPath) ||
        dk::performAction(item, "AXPress") != dk::AXSuccess)
        return finish(dawFailure(8, projectPath));
    // Each round sleeps first, then rechecks the desktop. A new modal window or sheet ends the
    // wait through dawState's failure 3.
    for (int i = 0; i < kWaitChecks; ++i) {
        dk::sleepSeconds(kPollInterval);
        const dk::RunningApplication* process = nullptr;
        dk::Element* window = nullptr;
        if (Message m = dawState(projectPath, &process, &window)) return finish(m);
        if (!process) return finish(dawFailure(9, projectPath));
        if (!dawFocusedProject(app, projectPath)) return finish(dawFailure(9, projectPath));
        if (dawDirty(app, projectPath) == EditedState::Clean) return finish(std::nullopt);
    }
    return finish(dawFailure(9, projectPath));
}

Message closeSavedProject(const std::string& projectPath, bool* closed) {
    if (!isDawProject(projectPath)) return logicCloseSavedProject(projectPath, closed);
    *closed = false;
    dk::Element* app = nullptr;
    bool open = false;
    if (Message m = focusProject(projectPath, &app, &open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    // Edited and Undetermined are both refused with 10, so only a project known to be clean is
    // closed.
    if (dawDirty(app, projectPath) != EditedState::Clean) return finish(dawFailure(10, projectPath));
    dk::Element* item = findDawMenuItem(app, projectPath, true);
    if (!item || !readTrue(item, "AXEnabled") || !dawFocusedProject(app, projectPath))
        return finish(dawFailure(11, projectPath));
    if (dk::performAction(item, "AXPress") != dk::AXSuccess) return finish(dawFailure(12, projectPath));
    // Released right after the press; the loop below returns without finish.
    dk::releaseApplicationElement(app);
    // Closed once no DAW window shows the project. For Live, "New Live Set" replacing the window's
    // document is enough.
    for (int i = 0; i < kWaitChecks; ++i) {
        dk::sleepSeconds(kPollInterval);
        const dk::RunningApplication* process = nullptr;
        dk::Element* window = nullptr;
        if (Message m = dawState(projectPath, &process, &window)) return m;
        if (!process) {
            *closed = true;
            return std::nullopt;
        }
    }
    return dawFailure(13, projectPath);
}

}  // namespace velmarine::logic_sync
