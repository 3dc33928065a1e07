// velmarine_logic_sync: hands a DAW project over to the Velmarine desktop
// application. Reads one JSON request per line on standard input, answers
// each with one JSON line, drives Logic Pro, Pro Tools and Ableton Live
// through the desktop layer and swaps a prepared project file into place.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "logic_sync.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmarine::logic_sync {

using nlohmann::json;

namespace {

// Upper bound, in bytes, on one request line as getline counts it, trailing newline included. A
// longer line gets the invalid-command answer and ends the run.
constexpr size_t kLineLimit = 32768;
// Largest size in bytes that commit accepts for either the source or the staged file. A larger one
// fails with the unsafe-open message before any digest is taken.
constexpr off_t kSizeLimit = 67108864;
// Bytes asked for per read while hashing. digestFD keeps one buffer of this size for every call.
constexpr size_t kDigestChunk = 65536;
// Seconds each application element may wait on the desktop layer per query. It is set once in
// makeApplicationElement, so a stalled application fails a read instead of stalling the run while
// it holds the handoff lock.
constexpr float kMessagingTimeout = 2.0f;
// Seconds slept between polls. With the counts below, focusing waits at most about 20 × 0.15 = 3
// seconds, and a save or close waits about 100 × 0.15 = 15 seconds of sleep.
constexpr double kPollInterval = 0.15;
// Number of focus polls in both focus functions before the project counts as not brought forward.
constexpr int kFocusChecks = 20;
// Number of polls while waiting for a save to finish or for a closed project to disappear.
constexpr int kWaitChecks = 100;
// The menu searches start at depth 0 on the menu bar and stop past 5, so levels 0 through 5 are
// examined and anything nested deeper is never found.
constexpr unsigned kMenuDepthLimit = 5;

// ---- Release scope: what a request reads lives until its answer is written.

std::deque<dk::Value>& scopeValues() {
    // Every value read during a request is kept here. A deque is used because push_back keeps
    // references to earlier elements valid, so pointers handed out by readAttribute and readList
    // stay usable until endRequestScope clears it.
    static std::deque<dk::Value> values;
    return values;
}

// Holds one running-application snapshot per call. projectState and dawState return pointers into
// a snapshot. Those pointers survive later snapshots in the same request because deque push_back
// does not move existing elements.
std::deque<std::vector<dk::RunningApplication>>& scopeApplications() {
    static std::deque<std::vector<dk::RunningApplication>> applications;
    return applications;
}

// Takes a fresh snapshot on every call, so each state check sees the processes running at that
// moment. Earlier snapshots stay alive for callers still holding pointers into them.
const std::vector<dk::RunningApplication>& runningApplicationsInScope() {
    scopeApplications().push_back(dk::runningApplications());
    return scopeApplications().back();
}

// A read that fails counts as a missing value.
const dk::Value* readAttribute(dk::Element* element, const char* attribute) {
    // A null element also reads as missing, so reads can be chained: a failed readElement passes
    // null on and the next read yields null too.
    if (!element) return nullptr;
    dk::Value value;
    if (dk::copyAttributeValue(element, attribute, value) != dk::AXSuccess) return nullptr;
    // The returned address points into the request scope and stays valid until endRequestScope.
    scopeValues().push_back(std::move(value));
    return &scopeValues().back();
}

dk::Element* readElement(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    // A value of any other kind, text for example, reads as no element.
    return v && v->kind == dk::ValueKind::Element ? v->element : nullptr;
}

bool readTrue(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    // Only a value of boolean kind that is true counts; a number 1 or a missing value reads false.
    return v && v->kind == dk::ValueKind::Boolean && v->boolean;
}

bool textEquals(dk::Element* element, const char* attribute, const std::string& expected) {
    const dk::Value* v = readAttribute(element, attribute);
    // Exact byte comparison, case included. A value of any kind other than text never matches.
    return v && v->kind == dk::ValueKind::Text && v->text == expected;
}

// Numbers and booleans both read as numbers, as number objects do on the platform.
// Kept as read: a fraction is not zero, and no value is cast to an integer type
// that it may not fit.
std::optional<double> readNumber(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    if (!v) return std::nullopt;
    if (v->kind == dk::ValueKind::Number) return v->number;
    if (v->kind == dk::ValueKind::Boolean) return v->boolean ? 1.0 : 0.0;
    return std::nullopt;
}

// A missing modifiers value reads as 0; one that is not exactly the asked integer differs.
bool modifiersEqual(dk::Element* item, long modifiers) {
    // Compared as doubles. A missing value becomes 0, so an item without modifiers matches a
    // request for 0, while a read of 2.5 never equals 2.
    return readNumber(item, "AXMenuItemCmdModifiers").value_or(0.0) == static_cast<double>(modifiers);
}

const std::vector<dk::Element*>* readList(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    // Returns a pointer into the scoped value, not a copy. An empty list is still returned, so
    // callers can tell "no list" from "no items".
    return v && v->kind == dk::ValueKind::List ? &v->elements : nullptr;
}

dk::Element* makeApplicationElement(int32_t pid) {
    // The caller owns the returned element and must pair it with releaseApplicationElement. The
    // timeout is applied before any query is made on it.
    dk::Element* app = dk::createApplicationElement(pid);
    dk::setMessagingTimeout(app, kMessagingTimeout);
    return app;
}

Message fail(const char* code, std::string message) {
    // Stores the failure's code in the shared slot that failureAnswer reads and returns the text
    // as a Message. A failure returned as a bare string leaves the slot empty, so the answer falls
    // back to the caller's default code.
    handoffCode() = code;
    return message;
}

std::string lowerASCII(std::string s) {
    // Only A–Z change. Every other byte, including those of multibyte UTF-8 sequences, is left as
    // is.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lastComponent(const std::string& path) {
    // "/a/b.als" gives "b.als", a path without a slash comes back whole, and a trailing slash
    // gives "".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryPart(const std::string& path) {
    // "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives "". commitOperation
    // compares these texts, so source and staged must be spelt with the same directory.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// realpath with a buffer of the system's own path maximum.
std::optional<std::string> resolvedPath(const std::string& path) {
    // c_str would stop at an embedded NUL and resolve a shorter path than the text, so such a path
    // is refused. A NUL can arrive from a "%00" escape in a document URL.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char buffer[PATH_MAX];
    // realpath resolves symbolic links, "." and "..", and needs every component to exist, so a
    // missing file yields none.
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

bool isCanonical(const std::string& path) {
    // True only when the text already is its own resolved form. That means an absolute path to an
    // existing file with no symbolic link, no "." or "..", and no doubled or trailing slash;
    // "/P/x/../ProjectData" fails.
    auto resolved = resolvedPath(path);
    return resolved && *resolved == path;
}

void closeFD(int& fd) {
    // Resetting to -1 makes a second call on the same variable do nothing. It also lets code test
    // fd < 0 after closing, to treat a rejected descriptor like a failed open.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// ---- Messages --------------------------------------------------------------

const char* const kInvalidInvocation = R"({"error":"Invalid transaction invocation."})";
const char* const kProjectLockBusy =
    R"({"error":"Another Velmarine marker update is already running for this project."})";
const char* const kHandoffLockUnsafe = R"({"error":"The Logic handoff lock could not be opened safely."})";
const char* const kLocked = R"({"locked":true})";
const char* const kInvalidCommand = R"({"error":"Invalid transaction command."})";
const char* const kHandoffBusy = R"({"error":"Logic is busy with another Velmarine request. Try again."})";
const char* const kUnknownCommand = R"({"error":"Unknown transaction command."})";
const char* const kOk = R"({"ok":true})";

const char* const kDawOpen =
    "The project reopened during the update. Close it and try again; its recovery files have been kept.";
const char* const kLogicOpen =
    "This project reopened in Logic during the update. Close this project and try again; your saved data has been retained.";

// Indexed by the number passed to logicFailure, with entry 0 unused. kLogicCode must keep the same
// order and length, 16 entries each; for example logicFailure(3) answers the dialog text with code
// "logic-dialog".
const char* const kLogicFailure[] = {
    "",
    "Allow Velmarine in Accessibility settings to refresh the open Logic project.",
    "Logic is busy or its open projects could not be checked. Finish any dialog in Logic, then try again.",
    "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data.",
    "This project is open in more than one Logic process. Close the extra instance first.",
    "Logic has a window whose project cannot be identified. Close that window or project in Logic, then try again.",
    "Velmarine could not select the connected project in Logic. Bring that project forward and try again.",
    "Logic's saved state could not be checked. Save and close this project in Logic, then try again.",
    "Logic's Save command is unavailable. Finish any open dialog in Logic, then try again.",
    "Logic could not save this project. Save it in Logic, then try again.",
    "Complete saving in Logic, then try again. Your save prompts are left for you to answer.",
    "This version or language of Logic does not expose the supported project commands. Save and close just this project, then try again. Logic can stay running.",
    "The project was edited while markers were being prepared. Velmarine will use the latest saved edits.",
    "Logic is not ready to refresh this project. Finish the current action, then try again.",
    "Logic could not refresh the connected project. Close just that project in Logic, then try again.",
    "Finish the open dialog in Logic, then try again. Velmarine has not replaced your project data.",
};

const char* const kLogicCode[] = {
    "", "logic-access", "logic-unavailable", "logic-dialog", "logic-unavailable", "logic-unavailable",
    "logic-unavailable", "logic-unavailable", "logic-unavailable", "logic-save", "logic-save",
    "logic-unavailable", "logic-changed", "logic-unavailable", "logic-unavailable", "logic-dialog",
};

// Callers pass 1 through 15. The text and code come from the same index, and fail records the code
// for the answer.
Message logicFailure(int n) { return fail(kLogicCode[n], kLogicFailure[n]); }

// "%@" stands for the application name.
const char* const kDawFailure[] = {
    "",
    "Allow Velmarine in Accessibility settings to refresh the open %@ project.",
    "%@ is busy. Finish its current action, then try again.",
    "Finish the open dialog in %@, then try again.",
    "This project is open in multiple DAW instances. Close the extra instance, then try again.",
    "The open project in %@ could not be identified. Close its project window, then try again.",
    "Bring the connected project forward in %@, then try again.",
    "This DAW version does not expose its saved state. Save and close this project, then try again.",
    "The project could not be saved. Save it in the DAW, then try again.",
    "Complete saving in the DAW, then try again.",
    "The project changed during preparation. Velmarine will use its latest edits.",
    "The DAW is not ready to refresh this project. Finish its current action, then try again.",
    "The DAW could not release this project. Close the project, then try again.",
    "Finish the open dialog in the DAW, then try again.",
};

// Parallel to kDawFailure, 14 entries each, with entry 0 unused. For example dawFailure(8, …)
// answers with code "daw-save".
const char* const kDawCode[] = {
    "", "daw-access", "daw-unavailable", "daw-dialog", "daw-unavailable", "daw-unavailable",
    "daw-unavailable", "daw-unavailable", "daw-save", "daw-save", "daw-changed",
    "daw-unavailable", "daw-unavailable", "daw-dialog",
};

// The extension is lowercased first, so "Set.ALS" counts as Ableton too.
bool isAbleton(const std::string& projectPath) { return lowerExtension(projectPath) == "als"; }

std::string applicationName(const std::string& projectPath) {
    // Any other path reads as Pro Tools. Only the DAW branches reach dawFailure, and those run
    // only for .als and .ptx paths.
    return isAbleton(projectPath) ? "Ableton Live" : "Pro Tools";
}

Message dawFailure(int n, const std::string& projectPath) {
    // Only the first "%@" is replaced, and each entry holds at most one. For example dawFailure(2,
    // "/m/Set.als") gives "Ableton Live is busy. Finish its current action, then try again." with
    // code "daw-unavailable".
    std::string message = kDawFailure[n];
    const size_t at = message.find("%@");
    if (at != std::string::npos) message.replace(at, 2, applicationName(projectPath));
    return fail(kDawCode[n], message);
}

// ---- Bundle identifiers ------------------------------------------------------

bool isLogicProcess(const dk::RunningApplication& app) {
    if (!app.bundleIdentifier) return false;
    // Identifiers are matched case-insensitively, so "com.apple.Logic10" counts as Logic.
    const std::string id = lowerASCII(*app.bundleIdentifier);
    return id == "com.apple.logic10" || id == "com.apple.logicpro";
}

bool isDawProcess(const dk::RunningApplication& app, const std::string& projectPath) {
    // A missing identifier becomes "" and matches nothing. For Ableton, any identifier beginning
    // "com.ableton.live" counts. Pro Tools needs one of three exact identifiers or the
    // "com.avid.protools." prefix.
    const std::string id = lowerASCII(app.bundleIdentifier.value_or(""));
    if (isAbleton(projectPath)) return startsWith(id, "com.ableton.live");
    return id == "com.avid.protools" || id == "com.avid.protoolsdeveloper" || id == "com.digidesign.protools" ||
           startsWith(id, "com.avid.protools.");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a non-hex character, which filePathOfURL treats as a malformed escape and refuses
    // the whole URL.
    return -1;
}

// The path of a file URL, percent escapes decoded; none for anything else.
std::optional<std::string> filePathOfURL(const std::string& url) {
    // The scheme is compared case-insensitively, so "FILE:" is accepted. Text shorter than
    // "file:", or any other scheme, gives none.
    if (url.size() < 5 || lowerASCII(url.substr(0, 5)) != "file:") return std::nullopt;
    std::string rest = url.substr(5);
    // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the path.
    const size_t end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.resize(end);
    // Whatever the host, the path is what the platform's URL gives as the file's path.
    if (startsWith(rest, "//")) {
        const size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            // A "%" needs two characters after it. In "/a%2" the escape runs past the end, so the
            // whole URL is refused.
            if (i + 2 >= rest.size()) return std::nullopt;
            const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%20" adds a space. "%00" adds a NUL, which resolvedPath refuses later.
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;   // not a valid URL character
        } else {
            path += static_cast<char>(c);
        }
    }
    return path;
}

bool logicFocusedWindowShows(dk::Element* app, const std::string& projectPath) {
    // Only the focused window counts, so a project that is open but behind another window reads
    // false.
    dk::Element* window = readElement(app, "AXFocusedWindow");
    if (!window) return false;
    auto document = canonicalDocument(readAttribute(window, "AXDocument"));
    return document && *document == projectPath;
}

std::optional<std::string> windowDocument(dk::Element* window) {
    return canonicalDocument(readAttribute(window, "AXDocument"));
}

// Both texts name the same project kind.
bool sameExtension(const std::string& a, const std::string& b) { return lowerExtension(a) == lowerExtension(b); }

// For Ableton, a window qualifies when it is titled "Untitled" and has the Transport identifier
// within three levels below it. For Pro Tools, its title must be exactly one of the four names,
// case included.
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
    // Ableton saves with "Save Live Set"/S and leaves its set with "New Live Set"/N, both with
    // modifiers 0. Pro Tools uses "Save Session"/S with 0 and "Close Session"/W with 1.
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

dk::Element* findDawMenuItem(dk::Element* app, const std::string& projectPath, bool close) {
    const char* title = nullptr;
    const char* cmdChar = nullptr;
    long modifiers = 0;
    dawMenuItem(projectPath, close, &title, &cmdChar, &modifiers);
    // The search starts at the menu bar. A menu bar that cannot be read is null, so dawMenu
    // returns null at once.
    return dawMenu(readElement(app, "AXMenuBar"), title, cmdChar, modifiers, 0);
}

// Project state of either kind: "guard" and "commit".
Message stateOfProject(const std::string& projectPath, bool* open) {
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    Message m = isDawProject(projectPath) ? dawState(projectPath, &process, &window)
                                          : projectState(projectPath, &process, &window);
    *open = process != nullptr;
    return m;
}

Message openProjectFailure(const std::string& projectPath) {
    // Used when the project is still open although no check failed; the code tells Logic from the
    // DAWs.
    return isDawProject(projectPath) ? fail("daw-open", kDawOpen) : fail("logic-open", kLogicOpen);
}

// Source-path rule of release and commit.
bool sourcePathAllowed(const std::string& source, const std::string& projectPath) {
    // For .als and .ptx the source must be the project file itself. For other projects it must be
    // a file named ProjectData somewhere under the project directory; project "/P/Song.logicx"
    // allows "/P/Song.logicx/Alternatives/000/ProjectData". The test is only textual; resolution
    // checks follow in the callers.
    if (isDawProject(projectPath)) return source == projectPath;
    return startsWith(source, projectPath + "/") && lastComponent(source) == "ProjectData";
}

const char* const kReleaseInvalid = "Invalid project release paths.";
const char* const kReleaseChanged =
    "The saved project changed during preparation. Velmarine will prepare its latest state.";
const char* const kCommitInvalid = "Invalid project transaction.";
const char* const kCommitInvalidPaths = "Invalid project transaction paths.";
const char* const kCommitLinked = "Linked project data cannot be updated.";
const char* const kCommitUnsafe = "Project data could not be safely opened.";
const char* const kCommitDigest =
    "The project changed during preparation. No marker update was applied. Try again after saving the project.";
const char* const kCommitMoved = "The project changed during preparation. Try again.";
const char* const kCommitFlush = "Could not flush the prepared project to disk.";
const char* const kCommitUnverified =
    "The project changed at the moment of update. Both versions have been retained for recovery; Velmarine did not open the DAW. Open marker recovery in Velmarine.";
const char* const kCommitUnconfirmed = "The update could not be confirmed on disk. Recovery is available in Velmarine.";

int realFsync(int fd) { return ::fsync(fd); }
int realExchange(const char* first, const char* second) {
    // RENAME_EXCHANGE swaps the two existing names in one step and fails if either name is
    // missing, so neither path is ever left without a file.
    return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}
void noStep(int) {}

// Passes a progress number to the current step hook. With the default FileCalls this does nothing.
void step(int finished) { fileCalls().step(finished); }

// ---- Answers -------------------------------------------------------------

void writeLine(std::FILE* out, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    // Flushing after each line lets the reader on the other end see the answer before this run
    // waits for the next request.
    std::fflush(out);
}

std::string failureAnswer(const std::string& message, const char* defaultCode) {
    json answer = json::object();
    answer["error"] = message;
    answer["code"] = handoffCode() ? *handoffCode() : std::string(defaultCode);
    // The output is compact. The replace handler substitutes invalid UTF-8 in the message, which
    // can come from a path or from strerror, instead of throwing while the handoff lock is held.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string okAnswer(const char* key, bool flag) {
    json answer = json::object();
    answer["ok"] = true;
    answer[key] = flag;
    // Only fixed keys and booleans go in, so the plain dump cannot meet invalid text.
    return answer.dump();
}

// Opens a lock file without following a final symbolic link; -1 on failure.
int openLockFile(const char* path, bool requireSingleLink) {
    // O_CREAT makes the file with mode 0600 if it is absent. O_NOFOLLOW makes open fail when the
    // final component is a symbolic link, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    // Only regular files pass. With requireSingleLink, a file that has a second hard link is
    // refused as well, so the lock file has just one name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (requireSingleLink && st.st_nlink != 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sameFile(int a, int b) {
    // Same device and inode means the same file, whatever the two paths were.
    struct stat first, second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string handleRequest(const json& request, const json* operation, const std::string& projectPath) {
    // A missing or non-string operation leaves op empty and known false, which falls through every
    // branch to the unknown-command answer.
    const std::string op = operation && operation->is_string() ? operation->get<std::string>() : std::string();
    const bool known = operation && operation->is_string();
    if (known && (op == "guard" || op == "handoff")) {
        Message m;
        if (op == "guard") {
            bool open = false;
            m = stateOfProject(projectPath, &open);
            // guard succeeds only when no DAW shows the project. An open project with no other
            // failure becomes the daw-open or logic-open failure.
            if (!m && open) m = openProjectFailure(projectPath);
        } else if (isDawProject(projectPath)) {
            bool open = false, closed = false;
            // For handoff, the close runs only when the save produced no failure. The open and
            // closed flags are not reported, only {"ok":true}.
            m = saveProject(projectPath, &open);
            if (!m) m = closeSavedProject(projectPath, &closed);
        } else {
            bool open = false, closed = false;
            m = logicSaveProject(projectPath, &open);
            if (!m) m = logicCloseSavedProject(projectPath, &closed);
        }
        // "logic-unavailable" is used only when no fail() set a code during this request.
        return m ? failureAnswer(*m, "logic-unavailable") : kOk;
    }
    if (known && (op == "prepare" || op == "activate")) {
        bool open = false;
        Message m;
        if (op == "prepare") {
            // prepare saves the project if it is open and edited, then reports whether it was
            // open; {"ok":true,"open":false} means no DAW has it.
            m = saveProject(projectPath, &open);
        } else {
            dk::Element* app = nullptr;
            // activate only brings the project forward. The element handed back is released at
            // once because nothing further is done with it.
            m = focusProject(projectPath, &app, &open);
            if (app) dk::releaseApplicationElement(app);
        }
        return m ? failureAnswer(*m, "logic-unavailable") : okAnswer("open", open);
    }
    if (known && op == "release") {
        bool closed = false;
        // release answers {"ok":true,"closed":…}. closed stays false when the project was not open
        // to begin with.
        Message m = releaseOperation(request, projectPath, &closed);
        return m ? failureAnswer(*m, "logic-unavailable") : okAnswer("closed", closed);
    }
    if (known && op == "commit") {
        Message m = commitOperation(request, projectPath);
        // commit has its own default. Bare-string failures such as kCommitDigest answer with
        // "logic-transaction", unless a DAW check inside set a code.
        return m ? failureAnswer(*m, "logic-transaction") : kOk;
    }
    return kUnknownCommand;
}

int transactionRun(const char* projectLockPath, const char* projectPathArg, const char* handoffLockPath,
                   std::FILE* in, std::FILE* out) {
    const std::string projectPath = projectPathArg;

    int projectLock = openLockFile(projectLockPath, false);
    // LOCK_NB makes a second run for the same project fail at once instead of queueing. A failed
    // open and a lock held elsewhere give the same busy answer.
    if (projectLock >= 0 && ::flock(projectLock, LOCK_EX | LOCK_NB) != 0) closeFD(projectLock);
    if (projectLock < 0) {
        writeLine(out, kProjectLockBusy);
        return 1;
    }
    // The handoff lock is shared with other runs and is taken per request below, not held for the
    // whole run.
    int handoffLock = openLockFile(handoffLockPath, true);
    if (handoffLock < 0) {
        writeLine(out, kHandoffLockUnsafe);
        closeFD(projectLock);
        return 1;
    }
    // flock locks open files, not paths: one file under both names would have the
    // first request wait for the run's own project lock. Such a command line is wrong.
    if (sameFile(projectLock, handoffLock)) {
        writeLine(out, kInvalidInvocation);
        closeFD(handoffLock);
        closeFD(projectLock);
        return 1;
    }
    // Written only after the project lock is held and the handoff lock file is open, so the reader
    // can wait for it before sending requests.
    writeLine(out, kLocked);

    char* line = nullptr;
    size_t capacity = 0;
    for (;;) {
        // getline grows the buffer as needed and counts the newline in the length.
        const ssize_t length = ::getline(&line, &capacity, in);
        // End of input or a read error ends the run with status 0.
        if (length < 0) break;
        // The line has already been read whole; the limit only decides whether it is answered.
        // This and every other invalid line end the loop, and later lines are left unread.
        if (static_cast<size_t>(length) > kLineLimit) {
            writeLine(out, kInvalidCommand);
            break;
        }
        // The reader would take a NUL for the end of the text; JSON allows none anywhere.
        const bool nul = std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr;
        // With exceptions off, malformed JSON gives a discarded value instead of throwing.
        json request = nul ? json(json::value_t::discarded) : json::parse(line, line + length, nullptr, false);
        // A valid value that is not an object, such as [] or "guard", is treated like malformed
        // text.
        if (request.is_discarded() || !request.is_object()) {
            writeLine(out, kInvalidCommand);
            break;
        }
        auto found = request.find("operation");
        const json* operation = found == request.end() ? nullptr : &*found;
        // Blocks while any other run holds the handoff lock, so requests from all runs sharing
        // that file reach the DAWs one at a time. If flock itself fails, the request is answered
        // busy and skipped, not retried.
        if (::flock(handoffLock, LOCK_EX) != 0) {
            writeLine(out, kHandoffBusy);
            endRequestScope();
            continue;
        }
        // Cleared before each request so that a code set by an earlier failure cannot label this
        // answer.
        handoffCode().reset();
        // The answer is written while the lock is still held, so another run cannot begin its
        // request before this answer is out.
        writeLine(out, handleRequest(request, operation, projectPath));
        ::flock(handoffLock, LOCK_UN);
        // Frees every value and snapshot read during the request; pointers from readAttribute and
        // readList are invalid after this.
        endRequestScope();
    }
    std::free(line);
    endRequestScope();
    closeFD(handoffLock);
    closeFD(projectLock);
    return 0;
}

}  // namespace

// ---- Shared state --------------------------------------------------------------

std::optional<std::string>& handoffCode() {
    // One slot for the whole process. fail sets it, failureAnswer reads it, and transactionRun
    // resets it before each request.
    static std::optional<std::string> code;
    return code;
}

void endRequestScope() {
    scopeValues().clear();
    scopeApplications().clear();
}

// Real fsync and exchange calls, with a step hook that ignores its number.
FileCalls defaultFileCalls() { return FileCalls{realFsync, realExchange, noStep}; }

FileCalls& fileCalls() {
    // Built on first use and returned by reference, so whoever replaces its calls changes them for
    // the rest of the process.
    static FileCalls calls = defaultFileCalls();
    return calls;
}

std::string lowerExtension(const std::string& path) {
    // Uses only the text after the last dot of the last component, lowercased. "/a/Song.PTX" gives
    // "ptx", "/a.b/Song" gives "", and ".als" gives "als".
    const std::string last = lastComponent(path);
    const size_t dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : lowerASCII(last.substr(dot + 1));
}

bool isDawProject(const std::string& projectPath) {
    const std::string ext = lowerExtension(projectPath);
    // Only .als and .ptx take the DAW path. Every other path, whatever its extension, goes the
    // Logic way.
    return ext == "als" || ext == "ptx";
}

// ---- Transaction -------------------------------------------------------------------

std::optional<std::string> digestFD(int fd) {
    // Rewinds first so the whole file is hashed even if the descriptor was read before. A
    // descriptor that cannot seek gives none.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return std::nullopt;
    std::optional<std::string> result;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
        // The buffer is static, so it is one buffer shared by every call.
        static unsigned char buffer[kDigestChunk];
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Any read error abandons the digest, and the result is none.
            if (n < 0) { ok = false; break; }
            if (n == 0) break;
            if (EVP_DigestUpdate(context, buffer, static_cast<size_t>(n)) != 1) { ok = false; break; }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Only a 32-byte SHA-256 result is turned into text: 64 lowercase hex digits. beforeHash
        // and afterHash must match this form exactly, so uppercase hex in a request never matches.
        if (ok && EVP_DigestFinal_ex(context, digest, &size) == 1 && size == 32) {
            static const char* hex = "0123456789abcdef";
            std::string text;
            for (unsigned i = 0; i < size; ++i) {
                text += hex[digest[i] >> 4];
                text += hex[digest[i] & 15];
            }
            result = text;
        }
    }
    // Freed on every path once the context was created, whether or not a digest was produced.
    EVP_MD_CTX_free(context);
    return result;
}

Message releaseOperation(const json& request, const std::string& projectPath, bool* closed) {
    *closed = false;
    auto source = request.find("source");
    auto before = request.find("beforeHash");
    // Both fields must be present and be strings. Otherwise the answer is the invalid-paths text
    // with no code of its own.
    if (source == request.end() || !source->is_string() || before == request.end() || !before->is_string())
        return std::string(kReleaseInvalid);
    const std::string sourcePath = source->get<std::string>();
    if (!sourcePathAllowed(sourcePath, projectPath)) return std::string(kReleaseInvalid);
    // Checked after the textual rule: the source must be its own resolved path, so no component of
    // it may be a symbolic link.
    if (!isCanonical(sourcePath)) return std::string(kReleaseInvalid);
    // O_NONBLOCK: a FIFO in the source's place must not hang the run while it
    // holds the handoff lock; it makes no difference to regular files. Nor may
    // a digest over an endless device: anything but a regular file counts as
    // a source that cannot be opened.
    int fd = ::open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) closeFD(fd);
    // A failed open, a failed fstat and a non-regular file all answer as a changed project with
    // code logic-changed.
    if (fd < 0) return fail("logic-changed", kReleaseChanged);
    auto digest = digestFD(fd);
    closeFD(fd);
    // The digest must equal beforeHash exactly. Only when the saved data is the data the caller
    // prepared from is the project closed.
    if (!digest || *digest != before->get<std::string>()) return fail("logic-changed", kReleaseChanged);
    // closed reports whether the project disappeared from every DAW within the wait.
    return closeSavedProject(projectPath, closed);
}

Message commitOperation(const json& request, const std::string& projectPath) {
    const char* keys[] = {"source", "staged", "beforeHash", "afterHash"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        auto it = request.find(keys[i]);
        // All four fields must be strings, read in the order source, staged, beforeHash,
        // afterHash.
        if (it == request.end() || !it->is_string()) return std::string(kCommitInvalid);
        values[i] = it->get<std::string>();
    }
    const std::string& source = values[0];
    const std::string& staged = values[1];
    const std::string& beforeHash = values[2];
    const std::string& afterHash = values[3];

    if (!sourcePathAllowed(source, projectPath)) return std::string(kCommitInvalidPaths);
    // Same directory by text, so the swap stays within one directory. "/P/S.ptx" with
    // "/P/.velmarine-1.tmp" passes; "/Q/.velmarine-1.tmp" does not.
    if (directoryPart(source) != directoryPart(staged)) return std::string(kCommitInvalidPaths);
    const std::string stagedName = lastComponent(staged);
    // The staged name needs this prefix and the ".tmp" suffix, for example ".velmarine-abc.tmp".
    if (!startsWith(stagedName, ".velmarine-")) return std::string(kCommitInvalidPaths);
    if (!endsWith(stagedName, ".tmp")) return std::string(kCommitInvalidPaths);

    auto sourceResolved = resolvedPath(source);
    // staged is resolved only when source resolved. Both must equal their resolved forms, so
    // neither path passes through a symbolic link or a "..".
    auto stagedResolved = sourceResolved ? resolvedPath(staged) : std::nullopt;
    if (!sourceResolved || !stagedResolved || *sourceResolved != source || *stagedResolved != staged)
        return std::string(kCommitLinked);

    // Both are opened before the remaining checks, so the stat tests and digests below all apply
    // to these exact files. O_NONBLOCK keeps a FIFO at either path from blocking the open.
    int sourceFD = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int stagedFD = ::open(staged.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    Message message;
    struct stat sourceStat {}, stagedStat {};
    bool exchanged = false;
    bool verified = false;
    if (sourceFD < 0 || stagedFD < 0) {
        message = kCommitUnsafe;
    } else {
        const bool sourceRead = ::fstat(sourceFD, &sourceStat) == 0;
        const bool stagedRead = ::fstat(stagedFD, &stagedStat) == 0;
        // Both must be regular files with a single link and no more than kSizeLimit bytes. Any
        // failure leaves the message set, so every later stage is skipped.
        if (!sourceRead || !stagedRead || !S_ISREG(sourceStat.st_mode) || !S_ISREG(stagedStat.st_mode) ||
            sourceStat.st_nlink != 1 || stagedStat.st_nlink != 1 ||
            static_cast<int64_t>(sourceStat.st_size) > kSizeLimit ||
            static_cast<int64_t>(stagedStat.st_size) > kSizeLimit)
            message = kCommitUnsafe;
    }
    // Each step call reports a number to the step hook before the stage it precedes. With the
    // default hook nothing happens.
    if (!message) step(8);
    if (!message) {
        auto digest = digestFD(sourceFD);
        // The source must still hold the data the caller prepared from, and the staged file must
        // hold exactly the prepared data.
        if (!digest || *digest != beforeHash) message = kCommitDigest;
    }
    if (!message) {
        auto digest = digestFD(stagedFD);
        if (!digest || *digest != afterHash) message = kCommitDigest;
    }
    if (!message) {
        step(10);
        bool open = false;
        // The project must be closed in every DAW, and no check may fail. stateOfProject may set
        // its own code, which then replaces "logic-transaction".
        message = stateOfProject(projectPath, &open);
        if (!message && open) message = openProjectFailure(projectPath);
    }
    if (!message) {
        step(11);
        // Both paths must still name the files that were tested: the source,
        // so that the previous data is what was digested, and the staged
        // file, so that nothing untested is swapped into the project.
        struct stat now {};
        // lstat, not stat, so a symbolic link placed at either path shows up as a different inode.
        if (::lstat(source.c_str(), &now) != 0 || now.st_dev != sourceStat.st_dev ||
            now.st_ino != sourceStat.st_ino)
            message = kCommitMoved;
        else if (::lstat(staged.c_str(), &now) != 0 || now.st_dev != stagedStat.st_dev ||
                 now.st_ino != stagedStat.st_ino)
            message = kCommitMoved;
    }
    if (!message) {
        step(12);
        // The staged data is flushed before the swap, so the new content is on disk before its
        // name becomes the project's.
        if (fileCalls().fsyncFile(stagedFD) != 0) message = kCommitFlush;
    }
    if (!message) {
        step(13);
        // After success, the source path names the prepared data and the staged path names the
        // previous data.
        if (fileCalls().exchange(staged.c_str(), source.c_str()) != 0) {
            // errno is copied at once, before the string building that follows can change it.
            const int error = errno;
            message = std::string("This disk could not atomically update the project (") + std::strerror(error) +
                      "). No marker update was applied.";
        } else {
            exchanged = true;
        }
    }
    if (exchanged) {
        // Verification: the staged name should now lead to the former source file, with the same
        // device and inode, and that file should still hash to beforeHash.
        int verifyFD = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (verifyFD >= 0) {
            struct stat st {};
            if (::fstat(verifyFD, &st) == 0 && st.st_ino == sourceStat.st_ino && st.st_dev == sourceStat.st_dev) {
                auto digest = digestFD(verifyFD);
                verified = digest && *digest == beforeHash;
            }
            closeFD(verifyFD);
        }
        // Past the swap, this message does not undo anything: both files stay under their swapped
        // names.
        if (!verified) message = kCommitUnverified;
        const std::string directory = directoryPart(source);
        int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFD >= 0) {
            // A directory that cannot be opened is skipped. A failed directory flush replaces the
            // message only when verification passed, so an unverified result keeps its own text.
            if (fileCalls().fsyncFile(dirFD) != 0 && verified) message = kCommitUnconfirmed;
            closeFD(dirFD);
        }
        // Stands in for asking the drive to write out its cache for the new file.
        (void)fileCalls().fsyncFile(stagedFD);
    }
    closeFD(sourceFD);
    closeFD(stagedFD);
    // An empty message means the swap happened and was verified.
    return message;
}

// ---- Logic Pro -----------------------------------------------------------------------

std::optional<std::string> canonicalDocument(const dk::Value* value) {
    // Only text values count. The value must be a file URL whose path resolves, so a document
    // whose file is gone reads as no document.
    if (!value || value->kind != dk::ValueKind::Text) return std::nullopt;
    auto path = filePathOfURL(value->text);
    if (!path) return std::nullopt;
    return resolvedPath(*path);
}

Message projectState(const std::string& projectPath, const dk::RunningApplication** process,
                     dk::Element** window) {
    *process = nullptr;
    *window = nullptr;
    std::vector<const dk::RunningApplication*> logic;
    for (const auto& app : runningApplicationsInScope())
        if (isLogicProcess(app)) logic.push_back(&app);
    // With no Logic process running, the result is success with process null, which callers read
    // as a closed project.
    if (logic.empty()) return std::nullopt;
    // Trust is checked only when Logic runs, so these checks need accessibility permission only
    // then.
    if (!dk::isProcessTrusted()) return logicFailure(1);
    for (const dk::RunningApplication* candidate : logic) {
        dk::Element* app = makeApplicationElement(candidate->processIdentifier);
        const std::vector<dk::Element*>* windows = readList(app, "AXWindows");
        // The application element is released right after its window list is read. The windows are
        // then used through the list kept in the request scope.
        dk::releaseApplicationElement(app);
        // One process whose window list cannot be read fails the whole check.
        if (!windows) return logicFailure(2);
        for (dk::Element* w : *windows) {
            auto document = windowDocument(w);
            // Windows of other projects are skipped.
            if (document && *document != projectPath) continue;
            if (document) {
                bool sheet = false;
                if (const auto* children = readList(w, "AXChildren"))
                    for (dk::Element* child : *children)
                        if (textEquals(child, "AXRole", "AXSheet")) sheet = true;
                // A sheet among this window's children means a dialog is open on the project.
                if (sheet) return logicFailure(3);
                if (readTrue(w, "AXModal")) return logicFailure(3);
                // The project is shown by two different Logic processes. Seeing it twice in one
                // process is allowed, and the later window is kept.
                if (*process && (*process)->processIdentifier != candidate->processIdentifier)
                    return logicFailure(4);
                *process = candidate;
                *window = w;
                continue;
            }
            dk::Element* parent = readElement(w, "AXParent");
            // A window without a document must be a child of another project's window. An orphan,
            // or a child of this very project, fails with 5; a window whose parent shows
            // "/P/Other.logicx" passes while "/P/Song.logicx" is checked.
            if (!parent) return logicFailure(5);
            auto parentDocument = windowDocument(parent);
            if (!parentDocument || *parentDocument == projectPath) return logicFailure(5);
        }
    }
    return std::nullopt;
}

Message logicFocusProject(const std::string& projectPath, dk::Element** element, bool* open) {
    *element = nullptr;
    *open = false;
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    if (Message m = projectState(projectPath, &process, &window)) return m;
    // Not open: success with element null and open false, which callers take as nothing to do.
    if (!process) return std::nullopt;
    *open = true;
    dk::Element* app = makeApplicationElement(process->processIdentifier);
    // The results of the activate, AXMain and AXRaise calls are not checked; only the polling
    // below decides.
    dk::activateApplication(process->processIdentifier, dk::ActivateIgnoringOtherApps);
    dk::setAttributeValue(window, "AXMain", dk::Value::ofBool(true));
    dk::performAction(window, "AXRaise");
    // The loop breaks on the first success. The check after it repeats the test, so a project that
    // reaches focus during the last sleep still counts.
    for (int i = 0; i < kFocusChecks; ++i) {
        if (logicFocusedWindowShows(app, projectPath)) break;
        dk::sleepSeconds(kPollInterval);
    }
    // On success the caller takes ownership of app and must release it.
    if (logicFocusedWindowShows(app, projectPath)) {
        *element = app;
        return std::nullopt;
    }
    dk::releaseApplicationElement(app);
    return logicFailure(6);
}

EditedState logicDirty(dk::Element* application, const std::string& projectPath) {
    // The focused window must show the project. Any other window makes the state undetermined
    // rather than clean.
    dk::Element* window = readElement(application, "AXFocusedWindow");
    if (!window) return EditedState::Undetermined;
    auto document = windowDocument(window);
    if (!document || *document != projectPath) return EditedState::Undetermined;
    dk::Element* button = readElement(window, "AXCloseButton");
    if (!button) return EditedState::Undetermined;
    auto edited = readNumber(button, "AXEdited");
    if (!edited) return EditedState::Undetermined;
    // For example, an AXEdited value of 0 gives Clean, while 1 or true gives Edited.
    return *edited != 0 ? EditedState::Edited : EditedState::Clean;
}

dk::Element* menuCommand(dk::Element* element, MenuMode mode, unsigned depth) {
    if (!element || depth > kMenuDepthLimit) return nullptr;
    if (textEquals(element, "AXRole", "AXMenuItem")) {
        // Save is found by identifier, whatever the menu's language. Close needs the English title
        // "Close Project", the character "W" and modifiers of exactly 2.
        if (mode == MenuMode::Save) {
            if (textEquals(element, "AXIdentifier", "saveDocument:")) return element;
        } else if (textEquals(element, "AXTitle", "Close Project") &&
                   textEquals(element, "AXMenuItemCmdChar", "W") && modifiersEqual(element, 2)) {
            return element;
        }
    }
    // Depth-first search in child order, where the first match wins. Items that do not match are
    // searched too, since they hold submenus.
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (dk::Element* found = menuCommand(child, mode, depth + 1)) return found;
    return nullptr;
}

Message logicSaveProject(const std::string& projectPath, bool* open) {
    dk::Element* app = nullptr;
    if (Message m = logicFocusProject(projectPath, &app, open)) return m;
    // A null app means no process shows the project: there is nothing to save, so the result is
    // success with open false.
    if (!app) return std::nullopt;
    // finish releases the app element on every return from here on.
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    const EditedState state = logicDirty(app, projectPath);
    // An undetermined state fails with 7. A clean project returns success without pressing Save.
    if (state == EditedState::Undetermined) return finish(logicFailure(7));
    if (state == EditedState::Clean) return finish(std::nullopt);
    dk::Element* item = menuCommand(readElement(app, "AXMenuBar"), MenuMode::Save, 0);
    // Focus and the enabled state are checked again just before pressing, after the menu search.
    if (!item || !logicFocusedWindowShows(app, projectPath) || !readTrue(item, "AXEnabled"))
        return finish(logicFailure(8));
    if (dk::performAction(item, "AXPress") != dk::AXSuccess) return finish(logicFailure(9));
    // Two pauses, 0.3 seconds in all, pass before the first check.
    dk::sleepSeconds(kPollInterval);
    dk::sleepSeconds(kPollInterval);
    for (int i = 0; i < kWaitChecks; ++i) {
        const dk::RunningApplication* process = nullptr;
        dk::Element* window = nullptr;
        // Each poll reruns the full state check, so a save sheet or modal window now fails with
        // the dialog message. A project that is gone, or focus that moves away, gives 10.
        if (Message m = projectState(projectPath, &process, &window)) return finish(m);
        if (!process) return finish(logicFailure(10));
        if (!logicFocusedWindowShows(app, projectPath)) return finish(logicFailure(10));
        if (logicDirty(app, projectPath) == EditedState::Clean) return finish(std::nullopt);
        dk::sleepSeconds(kPollInterval);
    }
    // Still edited after every poll, for example while a save prompt waits for an answer, gives
    // 10.
    return finish(logicFailure(10));
}

Message logicCloseSavedProject(const std::string& projectPath, bool* closed) {
    *closed = false;
    dk::Element* app = nullptr;
    bool open = false;
    if (Message m = logicFocusProject(projectPath, &app, &open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    dk::Element* item = menuCommand(readElement(app, "AXMenuBar"), MenuMode::Close, 0);
    // The Close item is looked up before the saved state, so a Logic without it fails with 11 even
    // when the project is edited.
    if (!item) return finish(logicFailure(11));
    const EditedState state = logicDirty(app, projectPath);
    if (state == EditedState::Undetermined) return finish(logicFailure(7));
    // An edited project is never closed; it answers logic-changed so the caller prepares from the
    // latest edits.
    if (state == EditedState::Edited) return finish(logicFailure(12));
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    if (Message m = projectState(projectPath, &process, &window)) return finish(m);
    // The full state check, the focus and the enabled state are all tested again right before
    // pressing.
    if (!process || !logicFocusedWindowShows(app, projectPath) || !readTrue(item, "AXEnabled"))
        return finish(logicFailure(13));
    const dk::AXResult pressed = dk::performAction(item, "AXPress");
    // Released once pressed. The waits below use only fresh state checks, and the returns after
    // this do not release again.
    dk::releaseApplicationElement(app);
    if (pressed != dk::AXSuccess) return logicFailure(14);
    for (int i = 0; i < kWaitChecks; ++i) {
        dk::sleepSeconds(kPollInterval);
        if (Message m = projectState(projectPath, &process, &window)) return m;
        // Closed is reported only when no Logic process shows the project any more. A dialog that
        // appears instead fails through the state check with 3.
        if (!process) {
            *closed = true;
            return std::nullopt;
        }
    }
    // The project is still shown after every poll.
    return logicFailure(15);
}

// ---- Pro Tools and Ableton Live ----------------------------------------------------------

Message dawState(const std::string& projectPath, const dk::RunningApplication** process, dk::Element** window) {
    *process = nullptr;
    *window = nullptr;
    std::vector<const dk::RunningApplication*> daws;
    for (const auto& app : runningApplicationsInScope())
        if (isDawProcess(app, projectPath)) daws.push_back(&app);
    // No DAW of this project's kind is running: success with process null.
    if (daws.empty()) return std::nullopt;
    if (!dk::isProcessTrusted()) return dawFailure(1, projectPath);
    const bool ableton = isAbleton(projectPath);
    for (const dk::RunningApplication* candidate : daws) {
        dk::Element* app = makeApplicationElement(candidate->processIdentifier);
        // finish releases app on early returns; a normal pass releases it after the window loop.
        auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
        const std::vector<dk::Element*>* windows = readList(app, "AXWindows");
        if (!windows) return finish(dawFailure(2, projectPath));
        bool unidentifiedSeen = false;
        bool projectTypeSeen = false;
        for (dk::Element* w : *windows) {
            auto document = windowDocument(w);
            // Pro Tools only: a window holding the dashboard cancel button within two levels is
            // skipped before any other test. It never counts as a dialog or as an unidentified
            // window.
            if (!ableton && containsAX(w, "QGuiApplication.DashboardWnd.cancelButton", 2)) continue;
            // Unlike Logic, a modal flag or a non-empty sheet list on any window of the DAW fails,
            // whichever project that window shows.
            if (readTrue(w, "AXModal")) return finish(dawFailure(3, projectPath));
            if (const auto* sheets = readList(w, "AXSheets"); sheets && !sheets->empty())
                return finish(dawFailure(3, projectPath));
            if (document) {
                // A document of the same kind, such as another .ptx, shows that the process has a
                // project of this kind open.
                if (sameExtension(*document, projectPath)) projectTypeSeen = true;
                if (*document == projectPath) {
                    // The project is shown by two different processes of the DAW.
                    if (*process && (*process)->processIdentifier != candidate->processIdentifier)
                        return finish(dawFailure(4, projectPath));
                    *process = candidate;
                    *window = w;
                }
            } else if (!isKnownAuxiliaryWindow(w, projectPath)) {
                // A window without a document that is not a known auxiliary window.
                unidentifiedSeen = true;
            }
        }
        dk::releaseApplicationElement(app);
        // Per process, unidentified windows fail only when no window of the same kind was seen.
        // Pro Tools with an unnamed window and "/S/A.ptx" open passes; the unnamed window alone
        // fails with 5.
        if (unidentifiedSeen && !projectTypeSeen) return dawFailure(5, projectPath);
    }
    return std::nullopt;
}

bool containsAX(dk::Element* element, const std::string& identifier, int depth) {
    // The element itself is always tested. Depth counts the levels below it, so depth 2 also tests
    // children and grandchildren.
    if (textEquals(element, "AXIdentifier", identifier)) return true;
    if (depth <= 0) return false;
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (containsAX(child, identifier, depth - 1)) return true;
    return false;
}

dk::Element* dawMenu(dk::Element* element, const std::string& title, const std::string& cmdChar, long modifiers,
                     unsigned depth) {
    if (!element || depth > kMenuDepthLimit) return nullptr;
    // Title, command character and modifiers must all match. The search is depth-first with the
    // first match winning, limited to levels 0 through 5.
    if (textEquals(element, "AXRole", "AXMenuItem") && textEquals(element, "AXTitle", title) &&
        textEquals(element, "AXMenuItemCmdChar", cmdChar) && modifiersEqual(element, modifiers))
        return element;
    if (const auto* children = readList(element, "AXChildren"))
        for (dk::Element* child : *children)
            if (dk::Element* found = dawMenu(child, title, cmdChar, modifiers, depth + 1)) return found;
    return nullptr;
}

EditedState dawDirty(dk::Element* application, const std::string& projectPath) {
    dk::Element* window = readElement(application, "AXMainWindow");
    // The main window is tried first and the focused window is the fallback.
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

bool dawFocusedProject(dk::Element* application, const std::string& projectPath) {
    // A focused window that has a document decides alone. Only when the focused window has none,
    // such as a floating palette, does the main window decide.
    if (dk::Element* focused = readElement(application, "AXFocusedWindow"))
        if (auto document = windowDocument(focused)) return *document == projectPath;
    dk::Element* window = readElement(application, "AXMainWindow");
    if (!window) window = readElement(application, "AXFocusedWindow");
    if (!window) return false;
    auto document = windowDocument(window);
    return document && *document == projectPath;
}

Message focusProject(const std::string& projectPath, dk::Element** element, bool* open) {
    // Logic paths go entirely to logicFocusProject.
    if (!isDawProject(projectPath)) return logicFocusProject(projectPath, element, open);
    *element = nullptr;
    *open = false;
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    if (Message m = dawState(projectPath, &process, &window)) return m;
    if (!process) return std::nullopt;
    *open = true;
    dk::Element* app = makeApplicationElement(process->processIdentifier);
    dk::activateApplication(process->processIdentifier, dk::ActivateIgnoringOtherApps);
    dk::setAttributeValue(window, "AXMain", dk::Value::ofBool(true));
    dk::performAction(window, "AXRaise");
    // Same polling as for Logic: at most 20 checks 0.15 seconds apart, and a final check after the
    // loop.
    for (int i = 0; i < kFocusChecks; ++i) {
        if (dawFocusedProject(app, projectPath)) break;
        dk::sleepSeconds(kPollInterval);
    }
    if (dawFocusedProject(app, projectPath)) {
        *element = app;
        return std::nullopt;
    }
    dk::releaseApplicationElement(app);
    return dawFailure(6, projectPath);
}

Message saveProject(const std::string& projectPath, bool* open) {
    // Logic paths go entirely to logicSaveProject.
    if (!isDawProject(projectPath)) return logicSaveProject(projectPath, open);
    dk::Element* app = nullptr;
    if (Message m = focusProject(projectPath, &app, open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    dk::Element* item = findDawMenuItem(app, projectPath, false);
    const EditedState state = dawDirty(app, projectPath);
    // A missing Save item and an undetermined state both give 7. This is tested before the clean
    // case, so a clean project whose Save item is not found still fails.
    if (!item || state == EditedState::Undetermined) return finish(dawFailure(7, projectPath));
    if (state == EditedState::Clean) return finish(std::nullopt);
    // Save is pressed only if it is enabled and the project has focus. All three failures give 8.
    if (!readTrue(item, "AXEnabled") || !dawFocusedProject(app, projectPath) ||
        dk::performAction(item, "AXPress") != dk::AXSuccess)
        return finish(dawFailure(8, projectPath));
    // Unlike Logic, there is no initial pause; each poll sleeps first and then checks.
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
    // Logic paths go entirely to logicCloseSavedProject.
    if (!isDawProject(projectPath)) return logicCloseSavedProject(projectPath, closed);
    *closed = false;
    dk::Element* app = nullptr;
    bool open = false;
    if (Message m = focusProject(projectPath, &app, &open)) return m;
    if (!app) return std::nullopt;
    auto finish = [app](Message m) { dk::releaseApplicationElement(app); return m; };
    // Edited and undetermined are both refused with 10, code daw-changed.
    if (dawDirty(app, projectPath) != EditedState::Clean) return finish(dawFailure(10, projectPath));
    // For Ableton the project is released through "New Live Set", which replaces the open set; for
    // Pro Tools through "Close Session".
    dk::Element* item = findDawMenuItem(app, projectPath, true);
    if (!item || !readTrue(item, "AXEnabled") || !dawFocusedProject(app, projectPath))
        return finish(dawFailure(11, projectPath));
    if (dk::performAction(item, "AXPress") != dk::AXSuccess) return finish(dawFailure(12, projectPath));
    // Released once pressed. Only the state checks below run after this, and their returns do not
    // release again.
    dk::releaseApplicationElement(app);
    for (int i = 0; i < kWaitChecks; ++i) {
        dk::sleepSeconds(kPollInterval);
        const dk::RunningApplication* process = nullptr;
        dk::Element* window = nullptr;
        if (Message m = dawState(projectPath, &process, &window)) return m;
        // Closed is reported only when no process of the DAW shows the project any more.
        if (!process) {
            *closed = true;
            return std::nullopt;
        }
    }
    return dawFailure(13, projectPath);
}

// ---- Command line -----------------------------------------------------------------------------

int runTool(int argc, const char* const argv[], std::FILE* in, std::FILE* out) {
    // The three arguments are the project lock path, the project path and the handoff lock path,
    // in that order.
    if (argc == 4) return transactionRun(argv[1], argv[2], argv[3], in, out);
    if (argc == 2 && std::strcmp(argv[1], "--request-access") == 0) {
        // The answer reports only the trust state that the call returns.
        const bool trusted = dk::isProcessTrustedWithOptions(true);
        writeLine(out, trusted ? R"({"trusted":true})" : R"({"trusted":false})");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--check-access") == 0) {
        const bool trusted = dk::isProcessTrusted();
        writeLine(out, trusted ? R"({"trusted":true})" : R"({"trusted":false})");
        return 0;
    }
    // Any other command line, including one with no arguments, gets the invalid-invocation answer
    // and status 1.
    writeLine(out, kInvalidInvocation);
    return 1;
}

}  // namespace velmarine::logic_sync

#ifndef VELMARINE_LOGIC_SYNC_NO_MAIN
int main(int argc, char* argv[]) {
    // The desktop a test put on screen; without one the desktop is empty.
    const std::string error = velmarine::desktop::installDesktopFromEnvironment();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        // Status 3 sets a desktop setup error apart from the status 1 of a bad command line or a
        // lock failure.
        return 3;
    }
    return velmarine::logic_sync::runTool(argc, argv, stdin, stdout);
}
#endif
