/*
 * Builds the user messages and the one-line JSON answers that the tool writes back. Each failure
 * helper goes through fail, which records an error code in the process-wide slot that handoffCode
 * returns and then hands back the message. failureAnswer later reads that slot, so the code set
 * while an operation failed is the one reported, and the caller's default is used only when no
 * code was recorded. The failure tables are parallel arrays indexed by the same failure number, so
 * each message and its code must stay at matching positions.
 */
#include "answers.h"

#include "project_paths.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmarine::logic_sync {

using nlohmann::json;

// Returns a Message that holds a value, so callers can return it directly as a failure. The code
// stays set until the slot is reset, and a later fail in the same request overwrites it.
Message fail(const char* code, std::string message) {
    handoffCode() = code;
    return message;
}

// ---- Messages --------------------------------------------------------------

const char* const kInvalidInvocation = R"({"error":"Invalid transaction invocation."})";
const char* const kProjectLockBusy =
    R"({"error":"Another Velmarine marker update is already running for this project."})";
const char* const kHandoffLockUnsafe = R"({"error":"The Logic handoff lock could not be opened safely."})";
// These constants are already serialized JSON objects and are written out as they stand. kLocked
// and kOk report success; the others carry an error field but, unlike the output of failureAnswer,
// no code field.
const char* const kLocked = R"({"locked":true})";
const char* const kInvalidCommand = R"({"error":"Invalid transaction command."})";
const char* const kHandoffBusy = R"({"error":"Logic is busy with another Velmarine request. Try again."})";
const char* const kUnknownCommand = R"({"error":"Unknown transaction command."})";
const char* const kOk = R"({"ok":true})";

const char* const kDawOpen =
    "The project reopened during the update. Close it and try again; its recovery files have been kept.";
const char* const kLogicOpen =
    "This project reopened in Logic during the update. Close this project and try again; your saved data has been retained.";

// Indexed by failure number, and entry n pairs with kLogicCode[n], so both arrays hold 16 entries
// and must grow together. Slot 0 is an empty placeholder.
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

// Several failures share a code, so the code groups failures and the message tells them apart. For
// example, failures 9 and 10 both give logic-save, while failure 8 (Save command unavailable)
// gives logic-unavailable.
const char* const kLogicCode[] = {
    "", "logic-access", "logic-unavailable", "logic-dialog", "logic-unavailable", "logic-unavailable",
    "logic-unavailable", "logic-unavailable", "logic-unavailable", "logic-save", "logic-save",
    "logic-unavailable", "logic-changed", "logic-unavailable", "logic-unavailable", "logic-dialog",
};

// n must index both tables. An n of 0 would give an empty message with an empty code, yet it would
// still count as a failure.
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

// Parallel to kDawFailure, with 14 entries each. For example, failure 8 ("could not be saved") and
// failure 9 both map to daw-save, and failure 10 maps to daw-changed.
const char* const kDawCode[] = {
    "", "daw-access", "daw-unavailable", "daw-dialog", "daw-unavailable", "daw-unavailable",
    "daw-unavailable", "daw-unavailable", "daw-save", "daw-save", "daw-changed",
    "daw-unavailable", "daw-unavailable", "daw-dialog",
};

namespace {

std::string applicationName(const std::string& projectPath) {
    return isAbleton(projectPath) ? "Ableton Live" : "Pro Tools";
}

}  // namespace

// Only the first "%@" is replaced, with the name that applicationName picks from the path; failure
// 2, for example, becomes "<name> is busy. ...". Messages without the marker, such as number 4,
// pass through unchanged.
Message dawFailure(int n, const std::string& projectPath) {
    std::string message = kDawFailure[n];
    const size_t at = message.find("%@");
    if (at != std::string::npos) message.replace(at, 2, applicationName(projectPath));
    return fail(kDawCode[n], message);
}

// Chooses by the path alone: any path that isDawProject rejects gets the logic-open code and
// message.
Message openProjectFailure(const std::string& projectPath) {
    return isDawProject(projectPath) ? fail("daw-open", kDawOpen) : fail("logic-open", kLogicOpen);
}

// ---- Answers -------------------------------------------------------------

void writeLine(std::FILE* out, const std::string& line) {
    // Each answer takes exactly one line. Flushing after the newline lets a reader waiting on the
    // stream see the whole line at once. Write errors are not reported to the caller.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

std::string failureAnswer(const std::string& message, const char* defaultCode) {
    json answer = json::object();
    answer["error"] = message;
    // A code recorded by fail during this request takes precedence over defaultCode.
    answer["code"] = handoffCode() ? *handoffCode() : std::string(defaultCode);
    // An indent of -1 gives compact output on a single line, which the one-line answers need. The
    // replace handler substitutes invalid UTF-8 in the message instead of letting dump throw.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The default json object keeps its keys sorted, so okAnswer("closed", true) dumps as
// {"closed":true,"ok":true}. A key of "ok" would overwrite the true value with flag.
std::string okAnswer(const char* key, bool flag) {
    json answer = json::object();
    answer["ok"] = true;
    answer[key] = flag;
    return answer.dump();
}

// ---- Shared state --------------------------------------------------------------

std::optional<std::string>& handoffCode() {
    // A function-local static, built on first use and shared by every caller. It keeps its value
    // between requests until something resets it.
    static std::optional<std::string> code;
    return code;
}

}  // namespace velmarine::logic_sync
