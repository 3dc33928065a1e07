/*
 * Keeps an in-memory tree of accessibility-style elements (applications, windows with close
 * buttons and sheets, menus and items) and answers the free accessibility calls from the installed
 * Desktop. Callers get handle elements that resolve to a process's application node; the Desktop
 * counts their creation, release, time-outs and misuse, plus reads, actions, trust checks,
 * activations and sleeps. Scripted reactions to actions and effects due at a given sleep count
 * change the tree later, on a virtual or real clock. A Desktop is built from JSON text, or from
 * the file named by VELMARINE_DESKTOP.
 */
#include "velmarine/desktop.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velmarine::desktop {

namespace {

// The process-wide installed Desktop; while empty, the free functions fall back to their defaults.
std::shared_ptr<Desktop>& installed() {
    static std::shared_ptr<Desktop> desktop;
    return desktop;
}

// Reads go to the application node behind a handle; a released handle or a
// removed element answers like a dead element does.
Element* resolve(Element* element, AXResult& error) {
    error = AXSuccess;
    if (!element) { error = AXIllegalArgument; return nullptr; }
    if (element->handle) {
        Desktop* d = element->desktop;
        // Order matters for the ledger: a released handle counts only as a use after release,
        // while a live handle without a time-out is counted even when no application has its pid,
        // which then answers AXCannotComplete.
        if (element->released) { ++d->usesAfterRelease; error = AXInvalidElement; return nullptr; }
        if (!element->timeoutSet) ++d->usesWithoutTimeout;
        if (!element->target) { error = AXCannotComplete; return nullptr; }
        element = element->target;
    }
    if (element->detached) { error = AXInvalidElement; return nullptr; }
    return element;
}

// A copy of a list attribute; a missing or non-list attribute gives an empty list.
std::vector<Element*> listOf(const Element* e, const std::string& attribute) {
    auto it = e->attributes.find(attribute);
    if (it == e->attributes.end() || it->second.kind != ValueKind::List) return {};
    return it->second.elements;
}

// Removes every occurrence of item, not just the first; the erase-or-advance loop keeps the
// iterator valid.
void eraseFrom(Element* e, const std::string& attribute, Element* item) {
    auto it = e->attributes.find(attribute);
    if (it == e->attributes.end() || it->second.kind != ValueKind::List) return;
    auto& l = it->second.elements;
    for (auto i = l.begin(); i != l.end();) i = (*i == item) ? l.erase(i) : i + 1;
}

}  // namespace

// ---- Desktop ---------------------------------------------------------------

Desktop::Desktop() = default;
Desktop::~Desktop() = default;

// Nodes are owned by nodes_ for the Desktop's life, so returned pointers stay valid. An empty name
// becomes role plus a counter, e.g. "AXWindow#1" for the first unnamed node; names are not checked
// for uniqueness and find returns the first match.
Element* Desktop::addElement(const std::string& role, const std::string& name) {
    auto e = std::make_unique<Element>();
    e->desktop = this;
    e->name = name.empty() ? role + "#" + std::to_string(++unnamed_) : name;
    if (!role.empty()) e->attributes["AXRole"] = Value::ofText(role);
    nodes_.push_back(std::move(e));
    return nodes_.back().get();
}

// An unnamed application is called "app" plus its pid, e.g. "app42"; AXWindows exists as an empty
// list before any window is added.
Element* Desktop::addApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                 const std::string& name) {
    Element* app = addElement("AXApplication", name.empty() ? "app" + std::to_string(pid) : name);
    app->pid = pid;
    if (bundleIdentifier) app->attributes["bundleIdentifier"] = Value::ofText(*bundleIdentifier);
    app->attributes["AXWindows"] = Value::ofList({});
    apps_.push_back(app);
    return app;
}

// Appends to the parent's AXChildren, replacing any non-list value there, links the child back
// through AXParent and copies the parent's pid, which removeWindow and the focus rules use to find
// the application.
void Desktop::addChild(Element* parent, Element* child) {
    auto& children = parent->attributes["AXChildren"];
    if (children.kind != ValueKind::List) children = Value::ofList({});
    children.elements.push_back(child);
    child->attributes["AXParent"] = Value::ofElement(parent);
    child->pid = parent->pid;
}

// Adds the window as a child and to AXWindows, then builds a close button named after it, e.g.
// "w1.close", which carries the edited state as AXEdited; a document path is stored as a
// percent-encoded file URL.
Element* Desktop::addWindow(Element* app, const std::string& documentPath, const std::string& title,
                            int edited, const std::string& name) {
    Element* w = addElement("AXWindow", name);
    addChild(app, w);
    app->attributes["AXWindows"].elements.push_back(w);
    if (!documentPath.empty()) w->attributes["AXDocument"] = Value::ofText(fileURL(documentPath));
    w->attributes["AXTitle"] = Value::ofText(title);
    w->attributes["AXModal"] = Value::ofBool(false);
    w->attributes["AXSheets"] = Value::ofList({});
    Element* button = addElement("AXButton", w->name + ".close");
    addChild(w, button);
    button->attributes["AXSubrole"] = Value::ofText("AXCloseButton");
    button->attributes["AXEdited"] = Value::ofNumber(edited);
    w->attributes["AXCloseButton"] = Value::ofElement(button);
    return w;
}

// Null when the window has no AXCloseButton entry.
Element* Desktop::closeButton(Element* window) {
    auto it = window->attributes.find("AXCloseButton");
    return it == window->attributes.end() ? nullptr : it->second.element;
}

// A window without a close button ignores the call.
void Desktop::setEdited(Element* window, int edited) {
    if (Element* b = closeButton(window)) b->attributes["AXEdited"] = Value::ofNumber(edited);
}

// The sheet goes in as a child and into AXSheets, which is reset to an empty list if it held
// another kind of value.
Element* Desktop::addSheet(Element* window, const std::string& name) {
    Element* sheet = addElement("AXSheet", name);
    addChild(window, sheet);
    auto& sheets = window->attributes["AXSheets"];
    if (sheets.kind != ValueKind::List) sheets = Value::ofList({});
    sheets.elements.push_back(sheet);
    return sheet;
}

// A null window removes the attribute instead of storing a null element; setMainWindow follows the
// same rule.
void Desktop::setFocusedWindow(Element* app, Element* window) {
    if (window) app->attributes["AXFocusedWindow"] = Value::ofElement(window);
    else app->attributes.erase("AXFocusedWindow");
}

void Desktop::setMainWindow(Element* app, Element* window) {
    if (window) app->attributes["AXMainWindow"] = Value::ofElement(window);
    else app->attributes.erase("AXMainWindow");
}

// Finds the owning application through the window's pid, drops the window from its lists and any
// focus or main reference to it, and marks it detached so later reads answer AXInvalidElement; the
// node itself stays owned by the Desktop.
void Desktop::removeWindow(Element* window) {
    Element* app = application(window->pid);
    if (app) {
        eraseFrom(app, "AXWindows", window);
        eraseFrom(app, "AXChildren", window);
        for (const char* a : {"AXFocusedWindow", "AXMainWindow"}) {
            auto it = app->attributes.find(a);
            if (it != app->attributes.end() && it->second.element == window) app->attributes.erase(it);
        }
    }
    window->detached = true;
}

// Created on first request and reused afterwards; the bar hangs off AXMenuBar and is not listed
// among the application's children.
Element* Desktop::menuBar(Element* app) {
    auto it = app->attributes.find("AXMenuBar");
    if (it != app->attributes.end() && it->second.element) return it->second.element;
    Element* bar = addElement("AXMenuBar", app->name + ".menubar");
    bar->pid = app->pid;
    bar->attributes["AXParent"] = Value::ofElement(app);
    app->attributes["AXMenuBar"] = Value::ofElement(bar);
    return bar;
}

// Items directly under a menu bar get role AXMenuBarItem, all others AXMenuItem; the item is named
// name plus ".item", or left unnamed. Returns the menu, not the item, so further entries go inside
// it.
Element* Desktop::addMenu(Element* parent, const std::string& title, const std::string& name) {
    const bool top = parent->attributes.count("AXRole") &&
                     parent->attributes["AXRole"].text == "AXMenuBar";
    Element* item = addElement(top ? "AXMenuBarItem" : "AXMenuItem", name.empty() ? "" : name + ".item");
    item->attributes["AXTitle"] = Value::ofText(title);
    addChild(parent, item);
    Element* menu = addElement("AXMenu", name);
    addChild(item, menu);
    return menu;
}

// Shortcut and identifier attributes are stored only when given; AXEnabled is set in every case.
Element* Desktop::addMenuItem(Element* menu, const std::string& title, const std::string& cmdChar,
                              std::optional<int> modifiers, const std::string& identifier, bool enabled,
                              const std::string& name) {
    Element* item = addElement("AXMenuItem", name);
    item->attributes["AXTitle"] = Value::ofText(title);
    if (!cmdChar.empty()) item->attributes["AXMenuItemCmdChar"] = Value::ofText(cmdChar);
    if (modifiers) item->attributes["AXMenuItemCmdModifiers"] = Value::ofNumber(*modifiers);
    if (!identifier.empty()) item->attributes["AXIdentifier"] = Value::ofText(identifier);
    item->attributes["AXEnabled"] = Value::ofBool(enabled);
    addChild(menu, item);
    return item;
}

// Replaces the attribute outright; the JSON loader and effects write through this.
void Desktop::set(Element* element, const std::string& attribute, Value value) {
    element->attributes[attribute] = std::move(value);
}

void Desktop::unset(Element* element, const std::string& attribute) { element->attributes.erase(attribute); }

// Later reads of that attribute return error instead of the value, even when the attribute is set,
// until clearFailure.
void Desktop::failRead(Element* element, const std::string& attribute, AXResult error) {
    element->failingReads[attribute] = error;
}

void Desktop::clearFailure(Element* element, const std::string& attribute) {
    element->failingReads.erase(attribute);
}

// Per process; a pid never configured counts as true in focusOnRaise.
void Desktop::setFocusOnRaise(Element* app, bool on) { focusOnRaise_[app->pid] = on; }

bool Desktop::focusOnRaise(int32_t pid) const {
    auto it = focusOnRaise_.find(pid);
    return it == focusOnRaise_.end() || it->second;
}

// One reaction per element and action; a second call replaces the first.
void Desktop::onAction(Element* element, const std::string& action, int result, int afterSleeps,
                       Effect effect) {
    reactions_[{element, action}] = Reaction{result, afterSleeps, std::move(effect)};
}

// Kept until sleeps reaches sleepCount, when runDueEffects runs it.
void Desktop::atSleep(int sleepCount, Effect effect) { pending_.push_back({sleepCount, std::move(effect)}); }

const Desktop::Reaction* Desktop::reaction(Element* e, const std::string& action) const {
    auto it = reactions_.find({e, action});
    return it == reactions_.end() ? nullptr : &it->second;
}

// Linear search by name over nodes_; handles live in handles_, so find never returns one.
Element* Desktop::find(const std::string& name) const {
    for (auto& n : nodes_)
        if (n->name == name) return n.get();
    return nullptr;
}

Element* Desktop::application(int32_t pid) const {
    for (Element* a : apps_)
        if (a->pid == pid) return a;
    return nullptr;
}

// An application without a bundleIdentifier attribute leaves that field at its default.
std::vector<RunningApplication> Desktop::runningApplications() const {
    std::vector<RunningApplication> list;
    for (Element* a : apps_) {
        RunningApplication r;
        r.processIdentifier = a->pid;
        auto it = a->attributes.find("bundleIdentifier");
        if (it != a->attributes.end()) r.bundleIdentifier = it->second.text;
        list.push_back(r);
    }
    return list;
}

// Each call makes a new handle, even for the same pid; it targets the application with that pid at
// this moment, or none, and stays in handles_ so the ledger can report it unreleased. Names count
// from 1, e.g. "application-element#3" for the third.
Element* Desktop::newHandle(int32_t pid) {
    auto h = std::make_unique<Element>();
    h->desktop = this;
    h->handle = true;
    h->pid = pid;
    h->target = application(pid);
    h->name = "application-element#" + std::to_string(handles_.size() + 1);
    handles_.push_back(std::move(h));
    ++applicationElementsCreated;
    return handles_.back().get();
}

void Desktop::runDueEffects() {
    // Effects may schedule further effects, so take the due ones out first.
    for (;;) {
        std::vector<Effect> due;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->dueSleep <= sleeps) { due.push_back(std::move(it->effect)); it = pending_.erase(it); }
            else ++it;
        }
        // Looping again picks up effects that the batch scheduled at or before the current sleep
        // count; a pass that finds none ends it.
        if (due.empty()) return;
        for (auto& e : due)
            if (e) e(*this);
    }
}

// Opens the file in append mode for each line, so lines add to whatever is there; open and write
// failures are ignored.
void Desktop::trace(int32_t pid, const std::string& event) const {
    if (traceFile.empty()) return;
    int fd = ::open(traceFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = std::to_string(pid) + " " + event + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// One text naming each unreleased handle and the nonzero misuse counters; empty means nothing was
// recorded.
std::string Desktop::elementLedgerProblems() const {
    std::ostringstream out;
    for (auto& h : handles_)
        if (!h->released) out << h->name << " (pid " << h->pid << ") never released; ";
    if (doubleReleases) out << doubleReleases << " double release(s); ";
    if (usesAfterRelease) out << usesAfterRelease << " use(s) after release; ";
    if (usesWithoutTimeout) out << usesWithoutTimeout << " use(s) before the messaging time-out was set; ";
    return out.str();
}

// Matches recorded actions by element name; attribute writes are recorded as "set " plus the
// attribute name.
int Desktop::countActions(const std::string& elementName, const std::string& action) const {
    int n = 0;
    for (auto& a : actions)
        if (a.element == elementName && a.action == action) ++n;
    return n;
}

// ---- Free functions ----------------------------------------------------------

void installDesktop(std::shared_ptr<Desktop> desktop) { installed() = std::move(desktop); }
std::shared_ptr<Desktop> currentDesktop() { return installed(); }

// With no Desktop installed, no applications are reported.
std::vector<RunningApplication> runningApplications() {
    auto d = installed();
    return d ? d->runningApplications() : std::vector<RunningApplication>{};
}

// With no Desktop, the process counts as trusted and nothing is recorded.
bool isProcessTrusted() {
    auto d = installed();
    if (!d) return true;
    ++d->trustChecks;
    return d->trusted;
}

// A prompt is counted only when one was asked for and the process is not trusted.
bool isProcessTrustedWithOptions(bool prompt) {
    auto d = installed();
    if (!d) return true;
    ++d->trustChecks;
    if (prompt && !d->trusted) ++d->prompts;
    return d->trusted;
}

// Every handle belongs to some Desktop, so release and time-out calls can update its counters even
// when none is installed.
Element* createApplicationElement(int32_t processIdentifier) {
    auto d = installed();
    if (!d) {
        // An empty desktop still hands out elements, which lead nowhere.
        static Desktop empty;
        return empty.newHandle(processIdentifier);
    }
    return d->newHandle(processIdentifier);
}

// Non-handles are ignored; a second release only raises doubleReleases.
void releaseApplicationElement(Element* e) {
    if (!e || !e->handle) return;
    if (e->released) { ++e->desktop->doubleReleases; return; }
    e->released = true;
    ++e->desktop->applicationElementsReleased;
}

// Plain elements accept the call without effect; only handles record the time-out, on the handle
// and in the Desktop's list.
AXResult setMessagingTimeout(Element* e, float seconds) {
    if (!e) return AXIllegalArgument;
    if (e->handle) {
        if (e->released) { ++e->desktop->usesAfterRelease; return AXInvalidElement; }
        e->timeoutSet = true;
        e->timeout = seconds;
        e->desktop->timeouts.push_back(seconds);
    }
    return AXSuccess;
}

// Counts the read by attribute even when it then fails; the output is reset first so a failed read
// leaves it empty. A scripted read failure wins over a stored value, and a missing attribute gives
// AXNoValue.
AXResult copyAttributeValue(Element* element, const std::string& attribute, Value& out) {
    out = Value{};
    if (element) ++element->desktop->reads[attribute];
    AXResult error;
    Element* e = resolve(element, error);
    if (!e) return error;
    auto f = e->failingReads.find(attribute);
    if (f != e->failingReads.end()) return f->second;
    auto it = e->attributes.find(attribute);
    if (it == e->attributes.end()) return AXNoValue;
    out = it->second;
    return AXSuccess;
}

// Records the write as an action stamped with the current sleep count before applying it; setting
// AXMain to true also makes the element its application's main window when focusOnRaise allows.
AXResult setAttributeValue(Element* element, const std::string& attribute, const Value& value) {
    AXResult error;
    Element* e = resolve(element, error);
    if (!e) return error;
    Desktop* d = e->desktop;
    d->actions.push_back({e->name, "set " + attribute, d->sleeps});
    e->attributes[attribute] = value;
    if (attribute == "AXMain" && value.kind == ValueKind::Boolean && value.boolean && d->focusOnRaise(e->pid))
        if (Element* app = d->application(e->pid)) d->setMainWindow(app, e);
    return AXSuccess;
}

// A scripted reaction replaces the default behaviour: its result is returned as is, and its effect
// runs now or afterSleeps sleeps ahead, e.g. at sleep 3 with afterSleeps 2 it runs on reaching 5.
// Without one, AXRaise makes the element focused and main if the process allows; other actions
// just succeed.
AXResult performAction(Element* element, const std::string& action) {
    AXResult error;
    Element* e = resolve(element, error);
    if (!e) return error;
    Desktop* d = e->desktop;
    d->actions.push_back({e->name, action, d->sleeps});
    d->trace(getpid(), action + " " + e->name);
    if (const Desktop::Reaction* r = d->reaction(e, action)) {
        const int result = r->result;
        if (r->effect) {
            if (r->afterSleeps <= 0) r->effect(*d);
            else d->atSleep(d->sleeps + r->afterSleeps, r->effect);
        }
        return static_cast<AXResult>(result);
    }
    if (action == "AXRaise" && d->focusOnRaise(e->pid))
        if (Element* app = d->application(e->pid)) {
            d->setFocusedWindow(app, e);
            d->setMainWindow(app, e);
        }
    return AXSuccess;
}

// Records every request; succeeds only when a Desktop is installed and has an application with
// that pid.
bool activateApplication(int32_t processIdentifier, unsigned options) {
    auto d = installed();
    if (!d) return false;
    d->activations.push_back({processIdentifier, options});
    return d->application(processIdentifier) != nullptr;
}

// On a virtual clock no time passes: the counters move and due effects run. Otherwise the real
// wait is scaled by sleepScale, e.g. 2 s at 0.1 waits 0.2 s, resumes with the remaining time after
// a signal, and now still advances by the unscaled seconds.
void sleepSeconds(double seconds) {
    auto d = installed();
    if (d && d->virtualClock) {
        ++d->sleeps;
        d->now += seconds;
        d->trace(getpid(), "sleep");
        d->runDueEffects();
        return;
    }
    const double real = seconds * (d ? d->sleepScale : 1.0);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(real);
    ts.tv_nsec = static_cast<long>((real - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    if (d) {
        ++d->sleeps;
        d->now += seconds;
        d->trace(getpid(), "sleep");
        d->runDueEffects();
    }
}

std::string fileURL(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') url += static_cast<char>(c);
        else { url += '%'; url += hex[c >> 4]; url += hex[c & 15]; }
    }
    return url;
}

// ---- JSON desktops -----------------------------------------------------------

namespace {

using nlohmann::json;

// Builds a Desktop from parsed JSON, keeping only the first error. Values that name elements are
// deferred until every node exists, so ids may point forward.
struct Loader {
    Desktop& d;
    std::string error;
    std::vector<std::pair<Element*, std::pair<std::string, json>>> deferred;   // values naming elements

    // Records the first unknown id as the error and returns null.
    Element* byId(const std::string& id) {
        Element* e = d.find(id);
        if (!e && error.empty()) error = "unknown element id \"" + id + "\"";
        return e;
    }

    bool needsElements(const json& v) {
        return v.is_object() && (v.contains("element") || v.contains("elements"));
    }

    // Accepts null, text, boolean, number, {"url"}, {"element"} or {"elements"}; anything else
    // sets the error. Numbers are read as double.
    Value value(const json& v) {
        if (v.is_null()) return Value::nothing();
        if (v.is_string()) return Value::ofText(v.get<std::string>());
        if (v.is_boolean()) return Value::ofBool(v.get<bool>());
        if (v.is_number()) return Value::ofNumber(v.get<double>());
        if (v.is_object() && v.contains("url")) return Value::ofUrl(v["url"].get<std::string>());
        if (v.is_object() && v.contains("element")) return Value::ofElement(byId(v["element"].get<std::string>()));
        if (v.is_object() && v.contains("elements")) {
            std::vector<Element*> l;
            for (auto& id : v["elements"]) l.push_back(byId(id.get<std::string>()));
            return Value::ofList(l);
        }
        if (error.empty()) error = "unsupported value " + v.dump();
        return Value::nothing();
    }

    // Element-valued attributes wait in deferred; the rest are set at once.
    void attributes(Element* e, const json& node) {
        if (!node.contains("attributes")) return;
        for (auto& [k, v] : node["attributes"].items()) {
            if (needsElements(v)) deferred.push_back({e, {k, v}});
            else d.set(e, k, value(v));
        }
    }

    // A node with a title and children but no role becomes a submenu via addMenu, its id naming
    // the menu; otherwise an element of the given role, AXUnknown by default, with its listed
    // fields. Children are built depth-first before the node's own attributes, which may override
    // fields set here.
    Element* node(Element* parent, const json& n) {
        const std::string id = n.value("id", "");
        Element* e;
        if (!n.contains("role") && n.contains("title") && n.contains("children")) {
            Element* menu = d.addMenu(parent, n["title"].get<std::string>(), id);
            for (auto& c : n["children"]) node(menu, c);
            e = menu;
        } else {
            e = d.addElement(n.value("role", std::string("AXUnknown")), id);
            if (n.contains("title")) d.set(e, "AXTitle", Value::ofText(n["title"].get<std::string>()));
            if (n.contains("identifier")) d.set(e, "AXIdentifier", Value::ofText(n["identifier"].get<std::string>()));
            if (n.contains("cmdChar")) d.set(e, "AXMenuItemCmdChar", Value::ofText(n["cmdChar"].get<std::string>()));
            if (n.contains("modifiers")) d.set(e, "AXMenuItemCmdModifiers", Value::ofNumber(n["modifiers"].get<double>()));
            if (n.contains("enabled")) d.set(e, "AXEnabled", Value::ofBool(n["enabled"].get<bool>()));
            d.addChild(parent, e);
            if (n.contains("children"))
                for (auto& c : n["children"]) node(e, c);
        }
        attributes(e, n);
        return e;
    }

    // Each effect captures only JSON and ids and looks elements up when it runs, so a missing
    // element then makes it do nothing. An unknown kind sets the error and returns an empty
    // effect.
    Desktop::Effect effect(const json& fx) {
        if (fx.contains("set")) {
            const json s = fx["set"];
            return [s](Desktop& dd) {
                Element* e = dd.find(s["element"].get<std::string>());
                if (e) dd.set(e, s["attribute"].get<std::string>(), valueIn(dd, s["value"]));
            };
        }
        if (fx.contains("edited")) {
            const json s = fx["edited"];
            return [s](Desktop& dd) {
                if (Element* w = dd.find(s["window"].get<std::string>())) dd.setEdited(w, s["value"].get<int>());
            };
        }
        if (fx.contains("removeWindow")) {
            const std::string id = fx["removeWindow"].get<std::string>();
            return [id](Desktop& dd) { if (Element* w = dd.find(id)) dd.removeWindow(w); };
        }
        if (fx.contains("focus")) {
            const std::string id = fx["focus"].get<std::string>();
            return [id](Desktop& dd) {
                Element* w = dd.find(id);
                Element* app = w ? dd.application(w->pid) : nullptr;
                if (app) { dd.setFocusedWindow(app, w); dd.setMainWindow(app, w); }
            };
        }
        if (fx.contains("sheet")) {
            const std::string id = fx["sheet"].get<std::string>();
            return [id](Desktop& dd) { if (Element* w = dd.find(id)) dd.addSheet(w); };
        }
        if (fx.contains("failRead")) {
            const json s = fx["failRead"];
            return [s](Desktop& dd) {
                Element* e = dd.find(s["element"].get<std::string>());
                // "timeout" maps to AXCannotComplete; any other or missing error maps to
                // AXFailure.
                const AXResult r = s.value("error", std::string("failure")) == "timeout" ? AXCannotComplete : AXFailure;
                if (e) dd.failRead(e, s["attribute"].get<std::string>(), r);
            };
        }
        if (error.empty()) error = "unsupported effect " + fx.dump();
        return nullptr;
    }

    // Effects run after loading, when the loader is gone: resolve ids then.
    static Value valueIn(Desktop& dd, const json& v) {
        // Unlike value, an unknown id becomes a null element and an unsupported value becomes
        // nothing, with no error.
        if (v.is_object() && v.contains("element")) return Value::ofElement(dd.find(v["element"].get<std::string>()));
        if (v.is_object() && v.contains("elements")) {
            std::vector<Element*> l;
            for (auto& id : v["elements"]) l.push_back(dd.find(id.get<std::string>()));
            return Value::ofList(l);
        }
        if (v.is_null()) return Value::nothing();
        if (v.is_string()) return Value::ofText(v.get<std::string>());
        if (v.is_boolean()) return Value::ofBool(v.get<bool>());
        if (v.is_number()) return Value::ofNumber(v.get<double>());
        if (v.is_object() && v.contains("url")) return Value::ofUrl(v["url"].get<std::string>());
        return Value::nothing();
    }

    // Joins the list into one effect that runs them in order, skipping empty ones.
    Desktop::Effect effects(const json& list) {
        std::vector<Desktop::Effect> all;
        for (auto& fx : list) all.push_back(effect(fx));
        return [all](Desktop& dd) { for (auto& f : all) if (f) f(dd); };
    }

    // Defaults are trusted, a virtual clock unless "clock" is "real", scale 1 and no trace.
    // Applications load in order with their windows, menu bar, focus, main window and attributes;
    // reactions and timed events come after, so they may name any element.
    void load(const json& root) {
        d.trusted = root.value("trusted", true);
        d.virtualClock = root.value("clock", std::string("virtual")) != "real";
        d.sleepScale = root.value("sleepScale", 1.0);
        d.traceFile = root.value("trace", std::string());
        if (root.contains("applications"))
            for (auto& a : root["applications"]) {
                std::optional<std::string> bundle;
                if (a.contains("bundleId") && a["bundleId"].is_string()) bundle = a["bundleId"].get<std::string>();
                // "pid" is required: at throws when it is missing, and loadDesktopJSON turns that
                // into the error.
                Element* app = d.addApplication(a.at("pid").get<int32_t>(), bundle, a.value("id", ""));
                if (a.contains("focusOnRaise")) d.setFocusOnRaise(app, a["focusOnRaise"].get<bool>());
                if (a.contains("windows"))
                    for (auto& w : a["windows"]) {
                        Element* win = d.addWindow(app, w.value("document", ""), w.value("title", ""),
                                                   w.value("edited", 0), w.value("id", ""));
                        if (w.value("modal", false)) d.set(win, "AXModal", Value::ofBool(true));
                        if (w.value("sheet", false)) d.addSheet(win);
                        if (w.contains("children"))
                            for (auto& c : w["children"]) node(win, c);
                        attributes(win, w);
                    }
                if (a.contains("menuBar")) {
                    Element* bar = d.menuBar(app);
                    for (auto& n : a["menuBar"]) node(bar, n);
                }
                // These ids are resolved immediately, so the windows must already exist; an
                // unknown one sets the error and clears the attribute.
                if (a.contains("focusedWindow")) d.setFocusedWindow(app, byId(a["focusedWindow"].get<std::string>()));
                if (a.contains("mainWindow")) d.setMainWindow(app, byId(a["mainWindow"].get<std::string>()));
                attributes(app, a);
            }
        // Runs after every application is built, so attribute values may name nodes created later
        // in the file.
        for (auto& [e, kv] : deferred) d.set(e, kv.first, value(kv.second));
        if (root.contains("reactions"))
            for (auto& r : root["reactions"]) {
                // An unknown element skips the reaction but leaves the error set, so loading still
                // fails.
                Element* e = byId(r.at("element").get<std::string>());
                if (!e) continue;
                d.onAction(e, r.value("action", std::string("AXPress")), r.value("result", 0),
                           r.value("afterSleeps", 0), r.contains("effects") ? effects(r["effects"]) : nullptr);
            }
        if (root.contains("events"))
            for (auto& ev : root["events"])
                d.atSleep(ev.at("atSleep").get<int>(), effects(ev.at("effects")));
    }
};

}  // namespace

// Parses without exceptions and requires an object, then loads inside a try so a JSON type or
// missing-key error becomes the message; on any error the partly built Desktop is discarded and
// null returned.
std::shared_ptr<Desktop> loadDesktopJSON(const std::string& text, std::string& error) {
    error.clear();
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) { error = "desktop: not a JSON object"; return nullptr; }
    auto desktop = std::make_shared<Desktop>();
    Loader loader{*desktop, {}, {}};
    try {
        loader.load(root);
    } catch (const json::exception& e) {
        loader.error = e.what();
    }
    if (!loader.error.empty()) { error = "desktop: " + loader.error; return nullptr; }
    return desktop;
}

// Empty means success, or that VELMARINE_DESKTOP is unset or empty and nothing was installed;
// otherwise the text is the error and the current installation is kept.
std::string installDesktopFromEnvironment() {
    const char* path = std::getenv("VELMARINE_DESKTOP");
    if (!path || !*path) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("desktop: cannot read ") + path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string error;
    auto desktop = loadDesktopJSON(buffer.str(), error);
    if (!desktop) return error;
    installDesktop(desktop);
    return "";
}

}  // namespace velmarine::desktop
