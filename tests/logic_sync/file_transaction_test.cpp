// The guarded transaction on real files: digests, release and commit.
#include "desktop_reads.h"
#include "file_transaction.h"
#include "project_paths.h"
#include "support.h"

#include <sys/types.h>

using namespace velmarine::logic_sync;
using namespace sync_test;
using nlohmann::json;
namespace dk = velmarine::desktop;

namespace {

// Collects every path under root, recursively, and sorts them so that two listings of the same
// tree compare equal no matter what order the iterator returned them in.
std::vector<std::string> directoryListing(const std::string& root) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// These constants are the exact answers the commit and release operations are expected to return;
// the tests compare them character for character.
const char* const kDigestMessage =
    "The project changed during preparation. No marker update was applied. Try again after saving the project.";
const char* const kUnsafe = "Project data could not be safely opened.";
const char* const kPaths = "Invalid project transaction paths.";
const char* const kLinked = "Linked project data cannot be updated.";
const char* const kMoved = "The project changed during preparation. Try again.";
const char* const kUnverified =
    "The project changed at the moment of update. Both versions have been retained for recovery; Velmarine did "
    "not open the DAW. Open marker recovery in Velmarine.";

// Seam state the file-call replacements read.
std::vector<std::string> gFlushes;
int gFailFlushOf = 0;            // 1: regular files, 2: directories
int gExchangeErrno = 0;
std::function<void(int)> gStep;

// Stands in for fsync. It records whether each flushed descriptor is a directory or a regular
// file, so tests can check the flush order. When gFailFlushOf selects that kind, it fails with EIO
// before any real flush; otherwise it does the real fsync.
int recordingFsync(int fd) {
    struct stat st {};
    fstat(fd, &st);
    const bool dir = S_ISDIR(st.st_mode);
    gFlushes.push_back(dir ? "directory" : "file");
    if ((gFailFlushOf == 1 && !dir) || (gFailFlushOf == 2 && dir)) { errno = EIO; return -1; }
    return fsync(fd);
}

// Stands in for the atomic exchange. A nonzero gExchangeErrno makes it fail with that errno before
// any file is touched; zero hands both paths to the default exchange.
int refusingExchange(const char* first, const char* second) {
    if (gExchangeErrno) { errno = gExchangeErrno; return -1; }
    return defaultFileCalls().exchange(first, second);
}

// Commit reports numbered points in its work here. The race tests set gStep to change files at
// step 8, 10 or 13, and every other step passes through untouched.
void hookStep(int n) { if (gStep) gStep(n); }

class TransactionTest : public ::testing::Test {
protected:
    // The seam variables are globals shared by every test, so they are reset before the
    // replacement FileCalls is installed. The fixture builds a Logic package with ProjectData and
    // a staged .velmarine-42.tmp in the same folder. It records the digests of both files and the
    // open-descriptor baseline that TearDown checks.
    void SetUp() override {
        dk::installDesktop(nullptr);
        handoffCode().reset();
        gFlushes.clear();
        gFailFlushOf = 0;
        gExchangeErrno = 0;
        gStep = nullptr;
        // The three replacements are the flush, the exchange and the step hook, in that order, so
        // every commit in this fixture goes through the recording seams above.
        fileCalls() = FileCalls{recordingFsync, refusingExchange, hookStep};
        project = dir / "Song.logicx";
        source = project + "/Alternatives/000/ProjectData";
        staged = project + "/Alternatives/000/.velmarine-42.tmp";
        writeFile(source, "previous data");
        writeFile(staged, "new data with markers");
        before = sha256sum(source);
        after = sha256sum(staged);
        descriptorsBefore = openDescriptorCount();
    }
    // Fails the test if any descriptor is still open, then restores the default file calls and
    // clears the desktop so that later tests run without this fixture's hooks.
    void TearDown() override {
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "a descriptor was left open";
        fileCalls() = defaultFileCalls();
        endRequestScope();
        dk::installDesktop(nullptr);
    }
    // A fully valid commit request; the refusal cases each change one field of a fresh copy of it.
    json request() const {
        return json{{"operation", "commit"}, {"source", source}, {"staged", staged},
                    {"beforeHash", before}, {"afterHash", after}};
    }
    // Checks inodes as well as contents, because a swap of the two files would change which inode
    // sits at each path even where contents alone could not show it.
    void expectUntouched(ino_t sourceInode, ino_t stagedInode) {
        EXPECT_EQ(readFile(source), "previous data");
        EXPECT_EQ(readFile(staged), "new data with markers");
        EXPECT_EQ(inodeOf(source), sourceInode);
        EXPECT_EQ(inodeOf(staged), stagedInode);
    }
    TempDir dir;
    std::string project, source, staged, before, after;
    int descriptorsBefore = 0;
};

}  // namespace

// ---- digestFD ---------------------------------------------------------------------

TEST(DigestFD, MatchesKnownVectorsAndCoreutilsFromAnyOffset) {
    // The digest is asked for from the middle of each file. This shows that digestFD hashes the
    // whole file from offset 0, not from the current position. The big file is 65536*3+17 = 196625
    // bytes filled with the byte pattern i*7+3. Its expected digest comes from the sha256sum
    // helper, not from a fixed value.
    TempDir dir;
    struct Case { std::string contents; std::string expected; };
    std::string big(65536 * 3 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    writeFile(dir / "big", big);
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {big, sha256sum(dir / "big")},
    };
    for (const Case& c : cases) {
        writeFile(dir / "f", c.contents);
        int fd = open((dir / "f").c_str(), O_RDONLY);
        // Seeks to half the size: offset 0 for the empty file, 1 for "abc", 98312 for the big
        // file.
        lseek(fd, static_cast<off_t>(c.contents.size() / 2), SEEK_SET);
        auto digest = digestFD(fd);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, c.expected);
        // After hashing, the offset must sit at the file size (3 for "abc", 196625 for the big
        // file), and the descriptor must still be open for the caller to close.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.contents.size())) << "offset left at the end";
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor stays open";
        close(fd);
    }
}

// A write-only descriptor, a directory, the read end of a pipe and -1 must each give an empty
// result rather than a digest.
TEST(DigestFD, GivesNoneWhenTheDescriptorCannotBeReadOrSought) {
    TempDir dir;
    writeFile(dir / "f", "x");
    int writeOnly = open((dir / "f").c_str(), O_WRONLY);
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(digestFD(writeOnly));
    EXPECT_FALSE(digestFD(directory));
    EXPECT_FALSE(digestFD(fds[0])) << "a pipe cannot be sought";
    EXPECT_FALSE(digestFD(-1));
    close(writeOnly);
    close(directory);
    close(fds[0]);
    close(fds[1]);
}

// ---- commit -------------------------------------------------------------------------

TEST_F(TransactionTest, CommitSwapsTheInodesAndKeepsThePreviousDataAtTheStagedPath) {
    // A successful commit exchanges the two directory entries. The new data takes over the source
    // path with the staged file's inode, and the previous data stays at the staged path with the
    // source's old inode. No handoff code is set.
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    EXPECT_EQ(commitOperation(request(), project), std::nullopt);
    EXPECT_EQ(readFile(source), "new data with markers");
    EXPECT_EQ(readFile(staged), "previous data");
    EXPECT_EQ(inodeOf(source), t);
    EXPECT_EQ(inodeOf(staged), s);
    EXPECT_FALSE(handoffCode());
    // The flush order is the staged file before the exchange, then the containing directory, then
    // the file now at the source path.
    EXPECT_EQ(gFlushes, (std::vector<std::string>{"file", "directory", "file"}))
        << "staged file before the exchange, then the directory, then the new file";
}

// Two more accepted shapes: a staged name with nothing between ".velmarine-" and ".tmp", and a DAW
// project that is a single file. The DAW case has an upper-case .ALS extension, the project path
// equals the source, the staged file sits in its parent folder, and the request has no "operation"
// field.
TEST_F(TransactionTest, CommitAcceptsTheBareStagedNameAndADawProjectFile) {
    const std::string bare = project + "/Alternatives/000/.velmarine-.tmp";
    std::filesystem::rename(staged, bare);
    json r = request();
    r["staged"] = bare;
    EXPECT_EQ(commitOperation(r, project), std::nullopt);
    EXPECT_EQ(readFile(source), "new data with markers");

    const std::string set = dir / "Live Set.ALS";
    const std::string setStaged = dir / ".velmarine-set.tmp";
    writeFile(set, "set v1");
    writeFile(setStaged, "set v2");
    json d{{"source", set}, {"staged", setStaged}, {"beforeHash", sha256sum(set)}, {"afterHash", sha256sum(setStaged)}};
    EXPECT_EQ(commitOperation(d, set), std::nullopt);
    EXPECT_EQ(readFile(set), "set v2");
}

// Decoys are created first: a subfolder, near-miss names, a file outside the package, a linked
// folder and symbolic links. The listing is then taken after them, so any file the refused commits
// create or remove shows up as a difference.
TEST_F(TransactionTest, CommitRefusalsLeaveBothFilesUnchanged) {
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    const std::string sub = project + "/Alternatives/000/sub";
    std::filesystem::create_directories(sub);
    writeFile(sub + "/.velmarine-1.tmp", "x");
    writeFile(project + "/Alternatives/000/ProjectDataBackup", "x");
    writeFile(project + "/Alternatives/000/.Velmarine-1.tmp", "x");
    writeFile(project + "/Alternatives/000/.velmarine-1.TMP", "x");
    writeFile(dir / "elsewhere/ProjectData", "x");
    std::filesystem::create_directory_symlink(project + "/Alternatives", project + "/Link");
    std::filesystem::create_symlink(staged, project + "/Alternatives/000/.velmarine-link.tmp");
    writeFile(project + "/Alternatives/001/Real", "previous data");
    std::filesystem::create_symlink(project + "/Alternatives/001/Real", project + "/Alternatives/001/ProjectData");
    writeFile(project + "/Alternatives/001/.velmarine-1.tmp", "x");
    const auto listing = directoryListing(project);
    struct Case { const char* name; std::function<void(json&)> change; const char* message; };
    // An upper-case copy of the correct digest, used to show that digests are compared
    // case-sensitively.
    const std::string upper = [&] { std::string u = before; for (char& c : u) c = static_cast<char>(toupper(c)); return u; }();
    // Malformed fields give the generic invalid answer. Names and locations outside the allowed
    // shape give kPaths. Linked folders, "." components, symbolic links and a missing staged file
    // give kLinked. Wrong digests give kDigestMessage.
    const Case cases[] = {
        {"source missing", [](json& r) { r.erase("source"); }, "Invalid project transaction."},
        {"staged a number", [](json& r) { r["staged"] = 3; }, "Invalid project transaction."},
        {"beforeHash null", [](json& r) { r["beforeHash"] = nullptr; }, "Invalid project transaction."},
        {"afterHash array", [](json& r) { r["afterHash"] = json::array(); }, "Invalid project transaction."},
        {"source outside the package", [&](json& r) { r["source"] = dir / "elsewhere/ProjectData"; }, kPaths},
        {"source name only begins with ProjectData",
         [&](json& r) { r["source"] = project + "/Alternatives/000/ProjectDataBackup"; }, kPaths},
        {"staged in a subdirectory", [&](json& r) { r["staged"] = sub + "/.velmarine-1.tmp"; }, kPaths},
        {"staged prefix in other case",
         [&](json& r) { r["staged"] = project + "/Alternatives/000/.Velmarine-1.tmp"; }, kPaths},
        {"staged suffix in other case",
         [&](json& r) { r["staged"] = project + "/Alternatives/000/.velmarine-1.TMP"; }, kPaths},
        {"source through a linked folder",
         [&](json& r) {
             r["source"] = project + "/Link/000/ProjectData";
             r["staged"] = project + "/Link/000/.velmarine-42.tmp";
         }, kLinked},
        {"source with a dot component",
         [&](json& r) {
             r["source"] = project + "/Alternatives/./000/ProjectData";
             r["staged"] = project + "/Alternatives/./000/.velmarine-42.tmp";
         }, kLinked},
        {"source is a symbolic link",
         [&](json& r) {
             r["source"] = project + "/Alternatives/001/ProjectData";
             r["staged"] = project + "/Alternatives/001/.velmarine-1.tmp";
         }, kLinked},
        {"staged is a symbolic link",
         [&](json& r) { r["staged"] = project + "/Alternatives/000/.velmarine-link.tmp"; }, kLinked},
        {"staged missing", [&](json& r) { r["staged"] = project + "/Alternatives/000/.velmarine-none.tmp"; }, kLinked},
        {"beforeHash in upper case", [&](json& r) { r["beforeHash"] = upper; }, kDigestMessage},
        {"afterHash of other data", [&](json& r) { r["afterHash"] = before; }, kDigestMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that a code left over from an earlier case cannot make the
        // check below pass.
        handoffCode().reset();
        json r = request();
        c.change(r);
        EXPECT_EQ(commitOperation(r, project), std::optional<std::string>(c.message));
        EXPECT_FALSE(handoffCode()) << "the answer takes the default code";
        expectUntouched(s, t);
        // gFlushes is not cleared between cases, so staying empty proves that no refused case
        // flushed anything at all.
        EXPECT_TRUE(gFlushes.empty());
        EXPECT_EQ(directoryListing(project), listing) << "no file left behind";
    }
}

// Both forms reach the same file, one through a doubled slash and one through a symbolic link.
// Each is refused with kPaths because it does not match the project path as given, and the set
// keeps its data.
TEST_F(TransactionTest, CommitRefusesADawSourceInAnotherFormOfTheProjectPath) {
    const std::string set = dir / "Set.als";
    writeFile(set, "set");
    writeFile(dir / ".velmarine-s.tmp", "set2");
    std::filesystem::create_symlink(set, dir / "Alias.als");
    for (const std::string& form : {dir.path() + "//Set.als", dir / "Alias.als"}) {
        json r{{"source", form}, {"staged", dir / ".velmarine-s.tmp"}, {"beforeHash", sha256sum(set)},
               {"afterHash", sha256sum(dir / ".velmarine-s.tmp")}};
        EXPECT_EQ(commitOperation(r, set), std::optional<std::string>(kPaths)) << form;
    }
    EXPECT_EQ(readFile(set), "set");
}

// Each case changes one file so that it is no longer a single-linked regular file, expects
// kUnsafe, then undoes the change. The extra hard link and the kept file live outside the package,
// so the original inodes return before the next case.
TEST_F(TransactionTest, CommitRefusesFilesThatAreNotSingleLinkedRegularFilesOfAtMost64MiB) {
    const std::string folder = project + "/Alternatives/000";
    struct Case { const char* name; std::function<void()> arrange; std::function<void()> undo; const char* message; };
    const Case cases[] = {
        {"staged has a second hard link", [&] { link(staged.c_str(), (dir / "extra").c_str()); },
         [&] { unlink((dir / "extra").c_str()); }, kUnsafe},
        {"source has a second hard link", [&] { link(source.c_str(), (dir / "extra").c_str()); },
         [&] { unlink((dir / "extra").c_str()); }, kUnsafe},
        {"staged is a FIFO",
         [&] { std::filesystem::rename(staged, dir / "keep"); mkfifo(staged.c_str(), 0600); },
         [&] { unlink(staged.c_str()); std::filesystem::rename(dir / "keep", staged); }, kUnsafe},
        {"source is a FIFO",
         [&] { std::filesystem::rename(source, dir / "keep"); mkfifo(source.c_str(), 0600); },
         [&] { unlink(source.c_str()); std::filesystem::rename(dir / "keep", source); }, kUnsafe},
        {"staged is a directory",
         [&] { std::filesystem::rename(staged, dir / "keep"); mkdir(staged.c_str(), 0700); },
         [&] { rmdir(staged.c_str()); std::filesystem::rename(dir / "keep", staged); }, kUnsafe},
    };
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(commitOperation(request(), project), std::optional<std::string>(c.message));
        c.undo();
        expectUntouched(s, t);
    }
    (void)folder;
}

TEST_F(TransactionTest, CommitTakesFilesOfExactly64MiBAndRefusesOneByteMore) {
    // 67108864 bytes is 64 × 1024 × 1024, the size accepted here; one byte more is refused.
    const off_t limit = 67108864;
    struct Case { const char* name; off_t sourceSize, stagedSize; bool accepted; };
    const Case cases[] = {
        {"both at the limit", limit, limit, true},
        {"source one byte over", limit + 1, 10, false},
        {"staged one byte over", 10, limit + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are removed and recreated for each case because an accepted case swaps their
        // inodes. truncate then extends each empty file to the case size with zero bytes, and
        // fresh digests are taken.
        std::filesystem::remove(source);
        std::filesystem::remove(staged);
        writeFile(source, "");
        writeFile(staged, "");
        truncate(source.c_str(), c.sourceSize);
        truncate(staged.c_str(), c.stagedSize);
        const std::string b = sha256sum(source), a = sha256sum(staged);
        json r = request();
        r["beforeHash"] = b;
        r["afterHash"] = a;
        const ino_t s = inodeOf(source), t = inodeOf(staged);
        auto m = commitOperation(r, project);
        if (c.accepted) {
            EXPECT_EQ(m, std::nullopt);
            EXPECT_EQ(inodeOf(source), t);
        } else {
            EXPECT_EQ(m, std::optional<std::string>(kUnsafe));
            EXPECT_EQ(inodeOf(source), s);
            EXPECT_EQ(sha256sum(source), b);
            EXPECT_EQ(sha256sum(staged), a);
        }
    }
}

// At step 8, a save writes a new file and renames it over the source, so the source path now names
// a different inode. The commit answers kMoved, keeps the newly saved data and the staged file,
// and flushes nothing.
TEST_F(TransactionTest, CommitRefusesASourceReplacedBetweenOpenAndExchange) {
    const ino_t t = inodeOf(staged);
    gStep = [&](int n) {
        if (n != 8) return;
        // A save that writes a new file and renames it into place.
        writeFile(source + ".saving", "saved again");
        std::filesystem::rename(source + ".saving", source);
    };
    EXPECT_EQ(commitOperation(request(), project), std::optional<std::string>(kMoved));
    EXPECT_EQ(readFile(source), "saved again");
    EXPECT_EQ(readFile(staged), "new data with markers");
    EXPECT_EQ(inodeOf(staged), t);
    EXPECT_TRUE(gFlushes.empty());
}

// At step 10, the staged path is replaced by a file whose digest was never checked. The commit
// answers kMoved and leaves the source unchanged.
TEST_F(TransactionTest, CommitRefusesAStagedFileReplacedAfterItsDigest) {
    const ino_t s = inodeOf(source);
    gStep = [&](int n) {
        if (n != 10) return;
        writeFile(staged + ".other", "untested data");
        std::filesystem::rename(staged + ".other", staged);
    };
    EXPECT_EQ(commitOperation(request(), project), std::optional<std::string>(kMoved));
    EXPECT_EQ(readFile(source), "previous data");
    EXPECT_EQ(inodeOf(source), s);
    EXPECT_EQ(readFile(staged), "untested data");
}

// At step 13, the source is appended to in place, so its inode stays the same and the exchange
// still goes ahead. Afterwards the old data, now at the staged path, no longer matches beforeHash,
// so the commit answers kUnverified. It sets no handoff code and keeps both versions.
TEST_F(TransactionTest, CommitReportsAWriteIntoTheSourceBetweenItsDigestAndTheExchange) {
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    gStep = [&](int n) {
        if (n != 13) return;
        int fd = open(source.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "+late edit", 10), 10);
        close(fd);
    };
    EXPECT_EQ(commitOperation(request(), project), std::optional<std::string>(kUnverified));
    EXPECT_FALSE(handoffCode());
    // The exchange happened and both versions remain.
    EXPECT_EQ(readFile(source), "new data with markers");
    // The appended text is found at the staged path, which shows that the write went into the
    // inode that the exchange moved there.
    EXPECT_EQ(readFile(staged), "previous data+late edit");
    EXPECT_EQ(inodeOf(source), t);
    EXPECT_EQ(inodeOf(staged), s);
    EXPECT_EQ(gFlushes, (std::vector<std::string>{"file", "directory", "file"}));
}

// For each errno the refused exchange returns, the answer embeds that errno's strerror text. Only
// the staged-file flush, made before the exchange, is recorded.
TEST_F(TransactionTest, CommitCarriesTheSystemTextOfARefusedExchange) {
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    for (int error : {EINVAL, EXDEV, ENOTSUP}) {
        gExchangeErrno = error;
        gFlushes.clear();
        EXPECT_EQ(commitOperation(request(), project),
                  std::optional<std::string>(std::string("This disk could not atomically update the project (") +
                                             strerror(error) + "). No marker update was applied."));
        expectUntouched(s, t);
        EXPECT_EQ(gFlushes, std::vector<std::string>{"file"}) << "no flush after a failed exchange";
    }
}

// A failed flush of the staged file stops the commit before the exchange, so nothing changes. A
// failed directory flush comes after the exchange, so the swap stands, a different answer is
// returned, and the final file flush is still recorded.
TEST_F(TransactionTest, CommitReportsFailedFlushes) {
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    gFailFlushOf = 1;
    EXPECT_EQ(commitOperation(request(), project),
              std::optional<std::string>("Could not flush the prepared project to disk."));
    expectUntouched(s, t);

    gFailFlushOf = 2;
    gFlushes.clear();
    EXPECT_EQ(commitOperation(request(), project),
              std::optional<std::string>("The update could not be confirmed on disk. Recovery is available in Velmarine."));
    EXPECT_EQ(inodeOf(source), t) << "the exchange stands";
    EXPECT_EQ(readFile(source), "new data with markers");
    EXPECT_EQ(gFlushes, (std::vector<std::string>{"file", "directory", "file"}));
}

// The Logic project and the Pro Tools session are each shown as open in a window. A digest
// mismatch is still reported first. With correct digests, the Logic project gives "logic-open" and
// the session gives "daw-open", and neither file is swapped.
TEST_F(TransactionTest, CommitRefusesWhileTheProjectIsOpenInItsDaw) {
    // A Logic project and a Pro Tools session, each open in its DAW.
    const std::string session = dir / "Mix.ptx";
    const std::string sessionStaged = dir / ".velmarine-mix.tmp";
    writeFile(session, "session v1");
    writeFile(sessionStaged, "session v2");
    auto desktop = std::make_shared<dk::Desktop>();
    desktop->addWindow(desktop->addApplication(10, "com.apple.logic10"), project);
    desktop->addWindow(desktop->addApplication(20, "com.avid.ProTools"), session);
    dk::installDesktop(desktop);
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    json changed = request();
    changed["afterHash"] = before;
    EXPECT_EQ(commitOperation(changed, project), std::optional<std::string>(kDigestMessage))
        << "the digests are checked before the project state";
    EXPECT_EQ(commitOperation(request(), project),
              std::optional<std::string>("This project reopened in Logic during the update. Close this project and "
                                         "try again; your saved data has been retained."));
    EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-open"));
    expectUntouched(s, t);

    handoffCode().reset();
    json r{{"source", session}, {"staged", sessionStaged}, {"beforeHash", sha256sum(session)},
           {"afterHash", sha256sum(sessionStaged)}};
    EXPECT_EQ(commitOperation(r, session),
              std::optional<std::string>(
                  "The project reopened during the update. Close it and try again; its recovery files have been kept."));
    EXPECT_EQ(handoffCode(), std::optional<std::string>("daw-open"));
    EXPECT_EQ(readFile(session), "session v1");
    EXPECT_EQ(readFile(sessionStaged), "session v2");
    EXPECT_EQ(desktop->elementLedgerProblems(), "");
}

TEST_F(TransactionTest, CommitPassesOnTheStateTestsFailureWithItsCode) {
    auto desktop = std::make_shared<dk::Desktop>();
    // A sheet on the Logic window gives "logic-dialog". This bundle id differs from the one in the
    // test above, and both are handled as Logic.
    dk::Element* w = desktop->addWindow(desktop->addApplication(10, "com.apple.logicpro"), project);
    desktop->addSheet(w);
    dk::installDesktop(desktop);
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    EXPECT_EQ(commitOperation(request(), project),
              std::optional<std::string>(
                  "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data."));
    EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-dialog"));
    expectUntouched(s, t);
}

// ---- release ----------------------------------------------------------------------

TEST_F(TransactionTest, ReleaseChecksTheSourceDigestBeforeClosing) {
    // Release only checks the source digest, and its answers carry their own codes. A match gives
    // no message, no code and closed left false. A digest mismatch, including the upper-case form,
    // gives the changed message with "logic-changed". Bad or linked paths give the invalid message
    // with no code.
    const char* changed = "The saved project changed during preparation. Velmarine will prepare its latest state.";
    const char* invalid = "Invalid project release paths.";
    std::filesystem::create_directory_symlink(project + "/Alternatives", project + "/Link");
    const std::string upper = [&] { std::string u = before; for (char& c : u) c = static_cast<char>(toupper(c)); return u; }();
    struct Case { const char* name; json request; std::optional<std::string> message; std::optional<std::string> code; };
    const Case cases[] = {
        {"matching digest, project not open", {{"source", source}, {"beforeHash", before}}, std::nullopt, std::nullopt},
        {"digest in upper case", {{"source", source}, {"beforeHash", upper}}, changed, "logic-changed"},
        {"other digest", {{"source", source}, {"beforeHash", after}}, changed, "logic-changed"},
        {"beforeHash missing", {{"source", source}}, invalid, std::nullopt},
        {"source a number", {{"source", 1}, {"beforeHash", before}}, invalid, std::nullopt},
        {"source outside the package", {{"source", dir / "ProjectData"}, {"beforeHash", before}}, invalid, std::nullopt},
        {"source through a link", {{"source", project + "/Link/000/ProjectData"}, {"beforeHash", before}}, invalid,
         std::nullopt},
        {"source missing", {{"source", project + "/Other/ProjectData"}, {"beforeHash", before}}, invalid, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handoffCode().reset();
        // Starts as true so that a successful release is seen to write false into it.
        bool closed = true;
        EXPECT_EQ(releaseOperation(c.request, project, &closed), c.message);
        EXPECT_EQ(handoffCode(), c.code);
        if (!c.message) EXPECT_FALSE(closed);
        EXPECT_EQ(readFile(source), "previous data");
    }
}

// The session's beforeHash is the Logic fixture's digest, so it does not match. Even for a Pro
// Tools session this gives the changed message and "logic-changed". With the session's real
// digest, release succeeds and leaves closed false.
TEST_F(TransactionTest, ReleaseOfAProToolsSessionWithAnotherDigestSetsLogicChanged) {
    const std::string session = dir / "Mix.PTX";
    writeFile(session, "session");
    bool closed = true;
    EXPECT_EQ(releaseOperation({{"source", session}, {"beforeHash", before}}, session, &closed),
              std::optional<std::string>(
                  "The saved project changed during preparation. Velmarine will prepare its latest state."));
    EXPECT_EQ(handoffCode(), std::optional<std::string>("logic-changed"));
    handoffCode().reset();
    EXPECT_EQ(releaseOperation({{"source", session}, {"beforeHash", sha256sum(session)}}, session, &closed),
              std::nullopt);
    EXPECT_FALSE(closed);
}

// Opening a FIFO for reading waits for a writer, so this test only finishes if release avoids that
// wait. Release then answers with the changed message.
TEST_F(TransactionTest, ReleaseOfAFifoSourceDoesNotHang) {
    std::filesystem::remove(source);
    mkfifo(source.c_str(), 0600);
    bool closed = true;
    EXPECT_EQ(releaseOperation({{"source", source}, {"beforeHash", before}}, project, &closed),
              std::optional<std::string>(
                  "The saved project changed during preparation. Velmarine will prepare its latest state."));
}

// ---- "guard" and "commit" through the request loop against desktops ------------------------

TEST(GuardAndCommit, RefuseWhileADawShowsOrBlocksTheProject) {
    // Each case sends a guard request and then a commit through the request loop while a built
    // desktop shows or blocks the project. Both answers must carry the same error and code, and
    // the files must keep their data and inodes.
    TempDir dir;
    const std::string logic = dir / "Song.logicx", set = dir / "Set.als", session = dir / "Mix.ptx";
    const std::string otherSet = dir / "B.als", otherSession = dir / "B.ptx";
    for (const std::string& p : {set, session, otherSet, otherSession}) writeFile(p, "data of " + p);
    writeFile(logic + "/Alternatives/000/ProjectData", "logic data");
    struct Case {
        const char* name;
        std::string project;
        std::function<void(dk::Desktop&)> build;
        std::string code;
        std::string message;
    };
    const std::string logicOpen = "This project reopened in Logic during the update. Close this project and try again; "
                                  "your saved data has been retained.";
    const std::string dawOpen =
        "The project reopened during the update. Close it and try again; its recovery files have been kept.";
    const Case cases[] = {
        {"open Logic project", logic,
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(1, "com.apple.logic10"), logic); }, "logic-open", logicOpen},
        {"open Ableton set", set, [&](dk::Desktop& d) { d.addWindow(d.addApplication(2, "com.ableton.live"), set); },
         "daw-open", dawOpen},
        {"open Pro Tools session", session,
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(3, "com.avid.protools"), session); }, "daw-open", dawOpen},
        {"sheet on the Logic project", logic,
         [&](dk::Desktop& d) { d.addSheet(d.addWindow(d.addApplication(1, "com.apple.logicpro"), logic)); },
         "logic-dialog", "Finish the open dialog in Logic, then try again. Velmarine has not replaced the project data."},
        {"modal window of another Ableton set", set,
         [&](dk::Desktop& d) {
             // The modal window belongs to another Ableton set, yet it still blocks this set with
             // "daw-dialog".
             d.set(d.addWindow(d.addApplication(2, "com.ableton.live"), otherSet), "AXModal", dk::Value::ofBool(true));
         },
         "daw-dialog", "Finish the open dialog in Ableton Live, then try again."},
        {"session in two Pro Tools processes", session,
         [&](dk::Desktop& d) {
             d.addWindow(d.addApplication(3, "com.avid.protools"), session);
             d.addWindow(d.addApplication(4, "com.avid.protools.dev"), session);
         },
         "daw-unavailable", "This project is open in multiple DAW instances. Close the extra instance, then try again."},
        {"Logic project in two processes", logic,
         [&](dk::Desktop& d) {
             d.addWindow(d.addApplication(1, "com.apple.logic10"), logic);
             d.addWindow(d.addApplication(5, "com.apple.logic10"), logic);
         },
         "logic-unavailable", "This project is open in more than one Logic process. Close the extra instance first."},
        {"unidentified Pro Tools window", session,
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(3, "com.avid.protools"), "", "Untitled"); },
         "daw-unavailable", "The open project in Pro Tools could not be identified. Close its project window, then try again."},
        {"unidentified Logic window", logic,
         [&](dk::Desktop& d) { d.addWindow(d.addApplication(1, "com.apple.logic10"), "", "Mixer"); },
         "logic-unavailable",
         "Logic has a window whose project cannot be identified. Close that window or project in Logic, then try again."},
        {"untrusted with Ableton Live running", set,
         [&](dk::Desktop& d) { d.trusted = false; d.addWindow(d.addApplication(2, "com.ableton.live"), otherSet); },
         "daw-access", "Allow Velmarine in Accessibility settings to refresh the open Ableton Live project."},
    };
    // Taken before the loop, so every case must close its lock files and project files again.
    const int descriptors = openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = std::make_shared<dk::Desktop>();
        c.build(*desktop);
        dk::installDesktop(desktop);
        // A DAW project is its own source file, while a Logic package keeps its source at
        // Alternatives/000/ProjectData. In both cases the staged file is written beside the
        // source.
        const bool daw = isDawProject(c.project);
        const std::string source = daw ? c.project : c.project + "/Alternatives/000/ProjectData";
        const std::string staged = std::filesystem::path(source).parent_path().string() + "/.velmarine-x.tmp";
        writeFile(staged, "new");
        const std::string previous = readFile(source);
        const ino_t s = inodeOf(source), t = inodeOf(staged);
        json commit{{"operation", "commit"}, {"source", source}, {"staged", staged},
                    {"beforeHash", sha256sum(source)}, {"afterHash", sha256sum(staged)}};
        // The loop gets two lock paths in the temporary folder and the project path. Its output
        // has three lines: the last two are the guard and commit answers, and the first is not
        // examined here.
        auto lines = runInProcess({dir / "p.lock", c.project, dir / "h.lock"},
                                  "{\"operation\":\"guard\"}\n" + commit.dump() + "\n").lines;
        const json expected{{"error", c.message}, {"code", c.code}};
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(json::parse(lines[1]), expected);
        EXPECT_EQ(json::parse(lines[2]), expected);
        EXPECT_EQ(readFile(source), previous);
        EXPECT_EQ(readFile(staged), "new");
        EXPECT_EQ(inodeOf(source), s);
        EXPECT_EQ(inodeOf(staged), t);
        EXPECT_EQ(desktop->elementLedgerProblems(), "");
        // Removed so that the next case starts with no staged file from this one.
        std::filesystem::remove(staged);
        EXPECT_EQ(openDescriptorCount(), descriptors) << "lock files and project files all closed";
    }
    dk::installDesktop(nullptr);
}
