// Desktop layer of the sync tool: running applications, the accessibility
// trust check, application elements and their attributes, actions,
// activation and the poll sleep.
//
// Behind these calls sits an in-memory model of a desktop (class Desktop).
// Tests build one in code and install it; the tool binary loads one from the
// JSON file named by VELMARINE_DESKTOP (format described at
// loadDesktopJSON below). Without a model the desktop is empty and trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmarine::desktop {

// Result of an accessibility call; 0 is success.
enum AXResult : int {
    AXSuccess = 0,
    AXFailure = 1,              // the application refused the request
    AXCannotComplete = 2,       // no answer within the messaging time-out
    AXNoValue = 3,              // the attribute exists but holds nothing
    AXAttributeUnsupported = 4,
    AXActionUnsupported = 5,
    AXInvalidElement = 6,       // the element is gone (window closed, element released)
    AXIllegalArgument = 7,
};

struct Element;

enum class ValueKind { Nothing, Text, Boolean, Number, Url, Element, List };

struct Value {
    ValueKind kind = ValueKind::Nothing;
    std::string text;                // Text and Url
    bool boolean = false;            // Boolean
    double number = 0;               // Number
    Element* element = nullptr;      // Element
    std::vector<Element*> elements;  // List

    static Value nothing() { return {}; }
    static Value ofText(std::string t) { Value v; v.kind = ValueKind::Text; v.text = std::move(t); return v; }
    static Value ofUrl(std::string t) { Value v; v.kind = ValueKind::Url; v.text = std::move(t); return v; }
    static Value ofBool(bool b) { Value v; v.kind = ValueKind::Boolean; v.boolean = b; return v; }
    static Value ofNumber(double n) { Value v; v.kind = ValueKind::Number; v.number = n; return v; }
    static Value ofElement(Element* e) { Value v; v.kind = ValueKind::Element; v.element = e; return v; }
    static Value ofList(std::vector<Element*> l) { Value v; v.kind = ValueKind::List; v.elements = std::move(l); return v; }
};

struct RunningApplication {
    int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
};

// Activation option: bring the application forward even when another is active.
constexpr unsigned ActivateIgnoringOtherApps = 2;

// ---- What the tool calls -------------------------------------------------

std::vector<RunningApplication> runningApplications();
bool isProcessTrusted();
// With prompt true an untrusted process asks the user (counted by the model);
// the result is the state at the moment of the call.
bool isProcessTrustedWithOptions(bool prompt);
// Never null. The caller releases it exactly once.
Element* createApplicationElement(int32_t processIdentifier);
void releaseApplicationElement(Element* applicationElement);
AXResult setMessagingTimeout(Element* element, float seconds);
AXResult copyAttributeValue(Element* element, const std::string& attribute, Value& out);
AXResult setAttributeValue(Element* element, const std::string& attribute, const Value& value);
AXResult performAction(Element* element, const std::string& action);
bool activateApplication(int32_t processIdentifier, unsigned options);
void sleepSeconds(double seconds);

// ---- The model -------------------------------------------------------------

class Desktop;

// One node of the model: an application, window, button, menu... An
// application element made by createApplicationElement is a separate handle
// whose target is the application's node.
struct Element {
    Desktop* desktop = nullptr;
    std::string name;                 // id in JSON desktops, for messages
    int32_t pid = 0;                  // owning application
    bool handle = false;              // made by createApplicationElement
    Element* target = nullptr;        // handle: the application node (null: no such process)
    bool released = false;            // handle only
    bool timeoutSet = false;          // handle only
    float timeout = 0;                // handle only
    bool detached = false;            // removed from the desktop (closed window)
    std::map<std::string, Value> attributes;
    std::map<std::string, AXResult> failingReads;
};

struct ActionRecord {
    std::string element;   // name of the element acted on
    std::string action;
    int sleepsBefore;      // sleeps made before the action
};

class Desktop {
public:
    using Effect = std::function<void(Desktop&)>;

    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // -- settings
    bool trusted = true;
    bool virtualClock = true;   // false: sleepSeconds really sleeps (seconds * sleepScale)
    double sleepScale = 1.0;
    std::string traceFile;      // when set, actions and sleeps are appended as "<pid> <event>" lines

    // -- building
    Element* addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                            const std::string& name = "");
    Element* addElement(const std::string& role, const std::string& name = "");
    // Appends child to parent's AXChildren and sets its AXParent.
    void addChild(Element* parent, Element* child);
    // A window of app showing documentPath ("" for none: no AXDocument), with
    // a close button whose AXEdited is `edited`, AXModal false and an empty
    // AXSheets list. It goes last in AXWindows.
    Element* addWindow(Element* app, const std::string& documentPath, const std::string& title = "",
                       int edited = 0, const std::string& name = "");
    Element* closeButton(Element* window);
    void setEdited(Element* window, int edited);
    // A sheet child (role AXSheet) that also appears in AXSheets.
    Element* addSheet(Element* window, const std::string& name = "");
    void setFocusedWindow(Element* app, Element* window);   // null: no focused window
    void setMainWindow(Element* app, Element* window);
    // Removes the window from its application (AXWindows, AXChildren, focused
    // and main window); the element stays allocated and reads of it fail.
    void removeWindow(Element* window);
    Element* menuBar(Element* app);
    // A menu bar item (or submenu item) titled `title` with its menu below it; returns the menu.
    Element* addMenu(Element* parent, const std::string& title, const std::string& name = "");
    // modifiers: nullopt leaves AXMenuItemCmdModifiers unset.
    Element* addMenuItem(Element* menu, const std::string& title, const std::string& cmdChar,
                         std::optional<int> modifiers, const std::string& identifier = "",
                         bool enabled = true, const std::string& name = "");
    void set(Element* element, const std::string& attribute, Value value);
    void unset(Element* element, const std::string& attribute);
    void failRead(Element* element, const std::string& attribute, AXResult error);
    void clearFailure(Element* element, const std::string& attribute);
    // AXRaise and AXMain=true make the window the application's focused and
    // main window unless this is switched off for the application.
    void setFocusOnRaise(Element* app, bool on);

    // -- reactions
    // The action gives `result`; effect runs after `afterSleeps` more sleeps
    // (0: at once). Without a reaction an action succeeds and does nothing.
    void onAction(Element* element, const std::string& action, int result, int afterSleeps,
                  Effect effect = nullptr);
    // effect runs when the sleep count reaches `sleepCount` (checked after each sleep).
    void atSleep(int sleepCount, Effect effect);

    // -- lookup and observation
    Element* find(const std::string& name) const;
    Element* application(int32_t pid) const;
    int sleeps = 0;
    double now = 0;               // virtual seconds slept
    int trustChecks = 0;
    int prompts = 0;
    std::vector<ActionRecord> actions;
    std::vector<std::pair<int32_t, unsigned>> activations;
    std::map<std::string, int> reads;   // reads per attribute name
    int applicationElementsCreated = 0;
    int applicationElementsReleased = 0;
    int doubleReleases = 0;
    int usesAfterRelease = 0;
    int usesWithoutTimeout = 0;
    std::vector<float> timeouts;        // time-out given to each application element
    // Empty when every application element was released exactly once and
    // never used after its release; else what went wrong.
    std::string elementLedgerProblems() const;
    int countActions(const std::string& elementName, const std::string& action) const;

    // -- used by the free functions
    std::vector<RunningApplication> runningApplications() const;
    Element* newHandle(int32_t pid);
    void runDueEffects();
    void trace(int32_t pid, const std::string& event) const;

private:
    struct Pending { int dueSleep; Effect effect; };
    struct Reaction { int result; int afterSleeps; Effect effect; };
    std::vector<std::unique_ptr<Element>> nodes_;
    std::vector<std::unique_ptr<Element>> handles_;
    std::vector<Element*> apps_;
    std::map<std::pair<Element*, std::string>, Reaction> reactions_;
    std::map<int32_t, bool> focusOnRaise_;
    std::vector<Pending> pending_;
    int unnamed_ = 0;
    friend AXResult performAction(Element*, const std::string&);
    friend AXResult setAttributeValue(Element*, const std::string&, const Value&);
    const Reaction* reaction(Element* e, const std::string& action) const;
    bool focusOnRaise(int32_t pid) const;
};

// The desktop the free functions work on. Null (the default) is an empty,
// trusted desktop.
void installDesktop(std::shared_ptr<Desktop> desktop);
std::shared_ptr<Desktop> currentDesktop();

// A file URL ("file://" + percent-encoded path) as applications report a document.
std::string fileURL(const std::string& path);

// JSON desktop:
// {
//   "trusted": true,                 // default true
//   "clock": "virtual" | "real",     // default virtual: sleeps take no time
//   "sleepScale": 1.0,               // real clock: seconds actually slept per second asked
//   "trace": "/path/file",           // optional: "<pid> sleep" / "<pid> <action> <element>" lines
//   "applications": [ {
//       "pid": 501, "bundleId": "com.apple.logic10",   // bundleId may be absent or null
//       "id": "logic", "focusOnRaise": true,
//       "windows": [ { "id": "w1", "document": "/abs/path", "title": "T", "edited": 1,
//                      "modal": false, "sheet": false, "children": [ <node> ... ] } ],
//       "focusedWindow": "w1", "mainWindow": "w1",
//       "menuBar": [ <node> ... ]      // children of the menu bar
//   } ],
//   "reactions": [ { "element": "id", "action": "AXPress", "result": 0,
//                    "afterSleeps": 2, "effects": [ <effect> ... ] } ],
//   "events": [ { "atSleep": 5, "effects": [ <effect> ... ] } ]
// }
// <node>: { "id": "...", "role": "AXMenuItem", "title": "...", "identifier": "...",
//           "cmdChar": "S", "modifiers": 0, "enabled": true,
//           "attributes": { "AXName": <value> }, "children": [ <node> ... ] }
//   A node with a "title" and children but no role becomes a menu bar item /
//   menu item holding an AXMenu with those children.
// <value>: null, string (text), boolean, number, {"url": "..."}, {"element": "id"},
//          {"elements": ["id", ...]}
// <effect>: {"set": {"element": "id", "attribute": "AXEdited", "value": <value>}}
//           {"edited": {"window": "id", "value": 0}}
//           {"removeWindow": "id"}
//           {"focus": "windowId"}                        // focused and main window
//           {"sheet": "windowId"}                        // a sheet opens on it
//           {"failRead": {"element": "id", "attribute": "AXWindows", "error": "timeout"|"failure"}}
std::shared_ptr<Desktop> loadDesktopJSON(const std::string& text, std::string& error);
// Installs the desktop named by VELMARINE_DESKTOP; without it installs
// nothing (empty, trusted). Returns an error text, or "" on success.
std::string installDesktopFromEnvironment();

}  // namespace velmarine::desktop
