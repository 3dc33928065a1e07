/*
 * Runs the tool. With three arguments, it takes a project lock and a handoff lock, then reads one
 * JSON request per line and writes one answer line per request. The order matters. The project
 * lock is tried without waiting, so a second run for the same project stops at once. The handoff
 * lock file must be a single-link regular file distinct from the project lock. "locked" is written
 * only after all checks pass. Each request holds the handoff lock while it is handled, clears
 * handoffCode first, and calls endRequestScope afterward. It stops at end of input or at the first
 * line too long or not a JSON object.
 */
#include "request_loop.h"

#include "answers.h"
#include "desktop_reads.h"
#include "file_transaction.h"
#include "logic_pro_automation.h"
#include "pro_tools_and_live_automation.h"
#include "project_paths.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarine::logic_sync {

using nlohmann::json;

namespace {

// The byte count getline reports includes the newline, so a line must be at most this long with
// its newline.
constexpr size_t kLineLimit = 32768;

// Opens a lock file without following a final symbolic link; -1 on failure.
int openLockFile(const char* path, bool requireSingleLink) {
    // O_CREAT makes a missing lock file with mode 0600, and O_NOFOLLOW refuses a final symbolic
    // link.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    // Only a regular file serves as a lock. When requireSingleLink is set, a file with another
    // hard link is refused as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (requireSingleLink && st.st_nlink != 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Same device and inode means one file, whatever the names.
bool sameFile(int a, int b) {
    struct stat first, second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string handleRequest(const json& request, const json* operation, const std::string& projectPath) {
    // A missing or non-string operation leaves known false and ends in kUnknownCommand.
    const std::string op = operation && operation->is_string() ? operation->get<std::string>() : std::string();
    const bool known = operation && operation->is_string();
    // A project that is open fails "guard". "handoff" closes the project only after its save
    // succeeded; any message from either step becomes the failure answer.
    if (known && (op == "guard" || op == "handoff")) {
        Message m;
        if (op == "guard") {
            bool open = false;
            m = stateOfProject(projectPath, &open);
            if (!m && open) m = openProjectFailure(projectPath);
        } else if (isDawProject(projectPath)) {
            bool open = false, closed = false;
            m = saveProject(projectPath, &open);
            if (!m) m = closeSavedProject(projectPath, &closed);
        } else {
            bool open = false, closed = false;
            m = logicSaveProject(projectPath, &open);
            if (!m) m = logicCloseSavedProject(projectPath, &closed);
        }
        return m ? failureAnswer(*m, "logic-unavailable") : kOk;
    }
    // "prepare" saves and "activate" only focuses; both answer with whether the project was open.
    if (known && (op == "prepare" || op == "activate")) {
        bool open = false;
        Message m;
        if (op == "prepare") {
            m = saveProject(projectPath, &open);
        } else {
            dk::Element* app = nullptr;
            m = focusProject(projectPath, &app, &open);
            // The element from focusProject is released here, since nothing else uses it.
            if (app) dk::releaseApplicationElement(app);
        }
        return m ? failureAnswer(*m, "logic-unavailable") : okAnswer("open", open);
    }
    if (known && op == "release") {
        bool closed = false;
        Message m = releaseOperation(request, projectPath, &closed);
        return m ? failureAnswer(*m, "logic-unavailable") : okAnswer("closed", closed);
    }
    // Commit failures carry their own error code, "logic-transaction", apart from the desktop
    // failures.
    if (known && op == "commit") {
        Message m = commitOperation(request, projectPath);
        return m ? failureAnswer(*m, "logic-transaction") : kOk;
    }
    return kUnknownCommand;
}

int transactionRun(const char* projectLockPath, const char* projectPathArg, const char* handoffLockPath,
                   std::FILE* in, std::FILE* out) {
    const std::string projectPath = projectPathArg;

    int projectLock = openLockFile(projectLockPath, false);
    // A busy lock closes the descriptor, so one test covers both a failed open and a lock held by
    // another run.
    if (projectLock >= 0 && ::flock(projectLock, LOCK_EX | LOCK_NB) != 0) closeFD(projectLock);
    if (projectLock < 0) {
        writeLine(out, kProjectLockBusy);
        return 1;
    }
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
    writeLine(out, kLocked);

    char* line = nullptr;
    size_t capacity = 0;
    for (;;) {
        // getline grows and reuses one buffer across lines; end of input or a read error ends the
        // loop normally.
        const ssize_t length = ::getline(&line, &capacity, in);
        if (length < 0) break;
        if (static_cast<size_t>(length) > kLineLimit) {
            writeLine(out, kInvalidCommand);
            break;
        }
        // The reader would take a NUL for the end of the text; JSON allows none anywhere.
        const bool nul = std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr;
        // Parsing without exceptions marks bad JSON as discarded.
        json request = nul ? json(json::value_t::discarded) : json::parse(line, line + length, nullptr, false);
        // A malformed line ends the whole session, not just that request.
        if (request.is_discarded() || !request.is_object()) {
            writeLine(out, kInvalidCommand);
            break;
        }
        auto found = request.find("operation");
        const json* operation = found == request.end() ? nullptr : &*found;
        // This waits for the handoff lock. If flock itself fails, the request is answered as busy
        // and the loop goes on with the next line.
        if (::flock(handoffLock, LOCK_EX) != 0) {
            writeLine(out, kHandoffBusy);
            endRequestScope();
            continue;
        }
        handoffCode().reset();
        writeLine(out, handleRequest(request, operation, projectPath));
        ::flock(handoffLock, LOCK_UN);
        endRequestScope();
    }
    // Frees the buffer getline allocated; locks are closed handoff first, then project.
    std::free(line);
    endRequestScope();
    closeFD(handoffLock);
    closeFD(projectLock);
    return 0;
}

}  // namespace

// ---- Command line -----------------------------------------------------------------------------

int runTool(int argc, const char* const argv[], std::FILE* in, std::FILE* out) {
    // Argument order is project lock path, project path, handoff lock path.
    if (argc == 4) return transactionRun(argv[1], argv[2], argv[3], in, out);
    // Both access flags answer with one JSON line reporting trust and exit 0; "--request-access"
    // passes true to the options call.
    if (argc == 2 && std::strcmp(argv[1], "--request-access") == 0) {
        const bool trusted = dk::isProcessTrustedWithOptions(true);
        writeLine(out, trusted ? R"({"trusted":true})" : R"({"trusted":false})");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--check-access") == 0) {
        const bool trusted = dk::isProcessTrusted();
        writeLine(out, trusted ? R"({"trusted":true})" : R"({"trusted":false})");
        return 0;
    }
    // Any other command line is answered as invalid with exit status 1.
    writeLine(out, kInvalidInvocation);
    return 1;
}

}  // namespace velmarine::logic_sync
