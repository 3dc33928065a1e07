/*
 * Carries out the release and commit steps of a project update on disk. releaseOperation checks
 * that the saved source file still has the hash the caller expected, and only then asks the
 * automation to close the saved project. commitOperation validates the source and staged paths,
 * hashes both files again, makes sure the project is not open, confirms that neither path now
 * names a different file, flushes the staged file and swaps the two names atomically. Afterwards
 * it checks that the old data now sits under the staged name. The flush and exchange calls and a
 * progress callback go through the replaceable table that fileCalls returns. _GNU_SOURCE is
 * defined first so that the C library declares renameat2 and RENAME_EXCHANGE.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "file_transaction.h"

#include "answers.h"
#include "logic_pro_automation.h"
#include "pro_tools_and_live_automation.h"
#include "project_paths.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarine::logic_sync {

using nlohmann::json;

namespace {

// A commit refuses a source or staged file larger than this many bytes, before any hashing.
constexpr off_t kSizeLimit = 67108864;
// digestFD reads its file in chunks of this size.
constexpr size_t kDigestChunk = 65536;

// Source-path rule of release and commit.
bool sourcePathAllowed(const std::string& source, const std::string& projectPath) {
    // A DAW project's source must be the project path itself. Otherwise the source must be a file
    // named ProjectData below the project directory, such as /p/x/ProjectData for project /p; the
    // appended slash keeps /pX/ProjectData from matching project /p.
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
// RENAME_EXCHANGE swaps the two existing names in one step and fails if either is missing or the
// filesystem cannot do it.
int realExchange(const char* first, const char* second) {
    return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}
// These are the real calls and a do-nothing progress callback, which defaultFileCalls packs
// together.
void noStep(int) {}

// Forwards to whatever step callback the shared table holds at the time of the call.
void step(int finished) { fileCalls().step(finished); }

}  // namespace

// Takes the descriptor by reference and sets it to -1, so a second call on the same variable does
// nothing.
void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Project state of either kind: "guard" and "commit".
Message stateOfProject(const std::string& projectPath, bool* open) {
    // Picks the automation by project kind. The open flag is true exactly when the automation
    // reported a process, whether or not it also returned a message. The window it finds is not
    // used here.
    const dk::RunningApplication* process = nullptr;
    dk::Element* window = nullptr;
    Message m = isDawProject(projectPath) ? dawState(projectPath, &process, &window)
                                          : projectState(projectPath, &process, &window);
    *open = process != nullptr;
    return m;
}

FileCalls defaultFileCalls() { return FileCalls{realFsync, realExchange, noStep}; }

// One process-wide table, built from defaultFileCalls on first use; assigning to it changes the
// calls that every later commit makes.
FileCalls& fileCalls() {
    static FileCalls calls = defaultFileCalls();
    return calls;
}

// ---- Transaction -------------------------------------------------------------------

std::optional<std::string> digestFD(int fd) {
    // Rewinds first, so a descriptor that has already been read is hashed from its start. A
    // descriptor that cannot seek gives no digest.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return std::nullopt;
    std::optional<std::string> result;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1) {
        // This single static buffer is shared by every call.
        static unsigned char buffer[kDigestChunk];
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) { ok = false; break; }
            if (n == 0) break;
            if (EVP_DigestUpdate(context, buffer, static_cast<size_t>(n)) != 1) { ok = false; break; }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Only a 32-byte result is accepted. It becomes 64 lowercase hex digits, which the
        // expected hashes must match exactly, including case.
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
    EVP_MD_CTX_free(context);
    return result;
}

Message releaseOperation(const json& request, const std::string& projectPath, bool* closed) {
    *closed = false;
    auto source = request.find("source");
    auto before = request.find("beforeHash");
    // A missing or non-string field gives the plain invalid message and sets no code.
    if (source == request.end() || !source->is_string() || before == request.end() || !before->is_string())
        return std::string(kReleaseInvalid);
    const std::string sourcePath = source->get<std::string>();
    if (!sourcePathAllowed(sourcePath, projectPath)) return std::string(kReleaseInvalid);
    if (!isCanonical(sourcePath)) return std::string(kReleaseInvalid);
    // O_NONBLOCK: a FIFO in the source's place must not hang the run while it
    // holds the handoff lock; it makes no difference to regular files. Nor may
    // a digest over an endless device: anything but a regular file counts as
    // a source that cannot be opened.
    int fd = ::open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    // A non-regular file is closed here so that it takes the same path as a file that could not be
    // opened.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) closeFD(fd);
    if (fd < 0) return fail("logic-changed", kReleaseChanged);
    auto digest = digestFD(fd);
    closeFD(fd);
    // A mismatch means the saved file changed after it was hashed, so closing is skipped and the
    // logic-changed code is set, whatever the project kind.
    if (!digest || *digest != before->get<std::string>()) return fail("logic-changed", kReleaseChanged);
    // The saved project is closed only after the hash matches, and the result of closing becomes
    // this operation's result.
    return closeSavedProject(projectPath, closed);
}

Message commitOperation(const json& request, const std::string& projectPath) {
    const char* keys[] = {"source", "staged", "beforeHash", "afterHash"};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        auto it = request.find(keys[i]);
        // Every one of the four fields must be a string; a missing one gives kCommitInvalid with
        // no code set.
        if (it == request.end() || !it->is_string()) return std::string(kCommitInvalid);
        values[i] = it->get<std::string>();
    }
    const std::string& source = values[0];
    const std::string& staged = values[1];
    const std::string& beforeHash = values[2];
    const std::string& afterHash = values[3];

    if (!sourcePathAllowed(source, projectPath)) return std::string(kCommitInvalidPaths);
    // staged must sit in the same directory as source and be named like .velmarine-abc.tmp.
    if (directoryPart(source) != directoryPart(staged)) return std::string(kCommitInvalidPaths);
    const std::string stagedName = lastComponent(staged);
    if (!startsWith(stagedName, ".velmarine-")) return std::string(kCommitInvalidPaths);
    if (!endsWith(stagedName, ".tmp")) return std::string(kCommitInvalidPaths);

    auto sourceResolved = resolvedPath(source);
    auto stagedResolved = sourceResolved ? resolvedPath(staged) : std::nullopt;
    // Each path must already be its own resolved form, so a symbolic link anywhere in either path
    // is refused. staged is resolved only when source resolved.
    if (!sourceResolved || !stagedResolved || *sourceResolved != source || *stagedResolved != staged)
        return std::string(kCommitLinked);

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
        // Both files must be regular files with a single link, so that no other name shares the
        // data being swapped, and neither may exceed kSizeLimit.
        if (!sourceRead || !stagedRead || !S_ISREG(sourceStat.st_mode) || !S_ISREG(stagedStat.st_mode) ||
            sourceStat.st_nlink != 1 || stagedStat.st_nlink != 1 ||
            static_cast<int64_t>(sourceStat.st_size) > kSizeLimit ||
            static_cast<int64_t>(stagedStat.st_size) > kSizeLimit)
            message = kCommitUnsafe;
    }
    // Each step call runs only while no failure has occurred, and reports the stage that is about
    // to start.
    if (!message) step(8);
    if (!message) {
        auto digest = digestFD(sourceFD);
        if (!digest || *digest != beforeHash) message = kCommitDigest;
    }
    if (!message) {
        auto digest = digestFD(stagedFD);
        if (!digest || *digest != afterHash) message = kCommitDigest;
    }
    // The project's state is checked only after both hashes match. A message from the automation
    // takes precedence, and an open project becomes the open-project failure.
    if (!message) {
        step(10);
        bool open = false;
        message = stateOfProject(projectPath, &open);
        if (!message && open) message = openProjectFailure(projectPath);
    }
    if (!message) {
        step(11);
        // Both paths must still name the files that were tested: the source,
        // so that the previous data is what was digested, and the staged
        // file, so that nothing untested is swapped into the project.
        struct stat now {};
        // lstat, not stat, so a symbolic link placed at either path is compared by its own inode
        // and fails the check.
        if (::lstat(source.c_str(), &now) != 0 || now.st_dev != sourceStat.st_dev ||
            now.st_ino != sourceStat.st_ino)
            message = kCommitMoved;
        else if (::lstat(staged.c_str(), &now) != 0 || now.st_dev != stagedStat.st_dev ||
                 now.st_ino != stagedStat.st_ino)
            message = kCommitMoved;
    }
    if (!message) {
        step(12);
        // The staged data must reach disk before it takes the source's name; otherwise a crash
        // after the exchange could leave the project name on data that was never written out.
        if (fileCalls().fsyncFile(stagedFD) != 0) message = kCommitFlush;
    }
    if (!message) {
        step(13);
        // After a successful exchange, source names the prepared data and staged names the old
        // file. On failure, errno is copied before strerror and the string building run.
        if (fileCalls().exchange(staged.c_str(), source.c_str()) != 0) {
            const int error = errno;
            message = std::string("This disk could not atomically update the project (") + std::strerror(error) +
                      "). No marker update was applied.";
        } else {
            exchanged = true;
        }
    }
    // From here the exchange has happened. Failures below keep both files and report recovery
    // rather than undoing the swap.
    if (exchanged) {
        int verifyFD = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (verifyFD >= 0) {
            struct stat st {};
            // The staged name must now lead to the very inode that was hashed as the source, and
            // that data must still match the before hash.
            if (::fstat(verifyFD, &st) == 0 && st.st_ino == sourceStat.st_ino && st.st_dev == sourceStat.st_dev) {
                auto digest = digestFD(verifyFD);
                verified = digest && *digest == beforeHash;
            }
            closeFD(verifyFD);
        }
        if (!verified) message = kCommitUnverified;
        const std::string directory = directoryPart(source);
        int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFD >= 0) {
            // The directory is flushed so that the swapped names themselves persist. A flush
            // failure replaces the message only when verification passed, since kCommitUnverified
            // already stands otherwise. A directory that cannot be opened is not reported.
            if (fileCalls().fsyncFile(dirFD) != 0 && verified) message = kCommitUnconfirmed;
            closeFD(dirFD);
        }
        // Stands in for asking the drive to write out its cache for the new file.
        (void)fileCalls().fsyncFile(stagedFD);
    }
    // Both descriptors are closed on every path. The answer is the first failure message, or
    // nothing on success.
    closeFD(sourceFD);
    closeFD(stagedFD);
    return message;
}

}  // namespace velmarine::logic_sync
