// The tool as the desktop application runs it, built or in this process:
// command line, locks, request lines and answers.
#include "support.h"

#include <nlohmann/json.hpp>
#include <velmarine/desktop.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

using namespace sync_test;
using nlohmann::json;
namespace dk = velmarine::desktop;

namespace {

// The first line of every run that takes its project lock. Each run test below expects it before
// any answer, and a run fed no input ends right after it with status 0.
const char* const kLocked = R"({"locked":true})";
// Answer to a request line that is not exactly one JSON object or is over the length limit. Per
// the tests, the run then stops reading and still exits 0.
const char* const kInvalidCommand = R"({"error":"Invalid transaction command."})";
// Answer to an object whose "operation" is missing, not a string, or not a recognised name. Unlike
// kInvalidCommand, the run keeps reading after it.
const char* const kUnknown = R"({"error":"Unknown transaction command."})";
// Written with status 1 when the project lock cannot be taken. That covers a lock held by another
// run and a lock path that is a symlink, directory, FIFO or inside a missing folder.
const char* const kProjectBusy =
    R"({"error":"Another Velmarine marker update is already running for this project."})";
// Written with status 1 when the handoff lock path is a symlink, directory, FIFO or a file with a
// second hard link.
const char* const kHandoffUnsafe = R"({"error":"The Logic handoff lock could not be opened safely."})";

// Each test gets a fresh TempDir, so lock files and desktop descriptions never carry over between
// tests.
class ProcessTest : public ::testing::Test {
protected:
    // Builds the three positional arguments: project lock, project path, handoff lock. An empty
    // project selects Song.logicx in the temp dir, which these tests do not need to exist when no
    // request reads it.
    std::vector<std::string> args(const std::string& project = "") const {
        return {dir / "project.lock", project.empty() ? dir / "Song.logicx" : project, dir / "handoff.lock"};
    }
    json parse(const std::string& line) { return json::parse(line); }
    TempDir dir;
};

}  // namespace

// Only the exact lowercase access forms used alone, or exactly three arguments, are accepted.
// Every other count or spelling is an invalid invocation with status 1.
TEST_F(ProcessTest, CommandLineForms) {
    struct Case { std::vector<std::string> args; std::string output; int status; };
    const Case cases[] = {
        {{"--check-access"}, R"({"trusted":true})", 0},
        {{"--request-access"}, R"({"trusted":true})", 0},
        {{}, R"({"error":"Invalid transaction invocation."})", 1},
        {{"--help"}, R"({"error":"Invalid transaction invocation."})", 1},
        {{"--CHECK-ACCESS"}, R"({"error":"Invalid transaction invocation."})", 1},
        {{"--check-access", "x"}, R"({"error":"Invalid transaction invocation."})", 1},
        {{"--request-access", "a", "b", "c"}, R"({"error":"Invalid transaction invocation."})", 1},
        {{"a", "b", "c", "d", "e"}, R"({"error":"Invalid transaction invocation."})", 1},
    };
    for (const Case& c : cases) {
        RunResult r = runTool(c.args, "");
        // The first argument labels a failing case; an empty argument list gets an empty label.
        EXPECT_EQ(r.lines, std::vector<std::string>{c.output}) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.status, c.status);
    }
    // Any three texts start a run, options included.
    RunResult r = runTool({dir / "--check-access", "--request-access", dir / "h"}, "");
    EXPECT_EQ(r.lines, std::vector<std::string>{kLocked});
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProcessTest, AccessFormsAnswerFromTheDesktop) {
    // VELMARINE_DESKTOP points the built tool at this description instead of the real desktop.
    // Untrusted is still an answer, so both forms exit 0.
    writeFile(dir / "desktop.json", R"({"trusted": false})");
    for (const char* form : {"--check-access", "--request-access"}) {
        RunResult r = runTool({form}, "", {{"VELMARINE_DESKTOP", dir / "desktop.json"}});
        EXPECT_EQ(r.lines, std::vector<std::string>{R"({"trusted":false})"}) << form;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(ProcessTest, EndOfInputAfterTheLockedLineEndsTheRun) {
    RunResult r = runTool(args(), "");
    EXPECT_EQ(r.lines, std::vector<std::string>{kLocked});
    EXPECT_EQ(r.status, 0);
    // Both lock files are created by the run. Masking with 07777 also checks that no setuid,
    // setgid or sticky bit is set beside the 0600 permissions.
    struct stat st {};
    ASSERT_EQ(stat((dir / "project.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((dir / "handoff.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ProcessTest, ASecondRunOnTheSameProjectLockFailsAtOnce) {
    ToolProcess first(args());
    // Reading kLocked first guarantees the first run already holds the project lock before the
    // second one starts.
    ASSERT_EQ(first.readLine(), std::optional<std::string>(kLocked));
    std::filesystem::remove(dir / "handoff.lock");
    // The guard request is never answered: the busy answer comes before any input is read.
    RunResult second = runTool(args(), R"({"operation":"guard"})" "\n");
    EXPECT_EQ(second.lines, std::vector<std::string>{kProjectBusy});
    EXPECT_EQ(second.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "handoff.lock")) << "the handoff lock file is not touched";
    // Closing input is end of input, so the first run ends with 0 and frees the project lock for
    // the run below.
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
    // Once the first run ended, the lock is free again.
    EXPECT_EQ(runTool(args(), "").lines, std::vector<std::string>{kLocked});
}

TEST_F(ProcessTest, LockFilesThatAreLinksOrDirectoriesAreRefused) {
    writeFile(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", dir / "link.lock");
    std::filesystem::create_directory(dir / "dir.lock");
    writeFile(dir / "two-links.lock", "");
    // The extra hard link gives two-links.lock a link count of 2. The last case shows that this is
    // refused only for the handoff lock and accepted for the project lock.
    ASSERT_EQ(link((dir / "two-links.lock").c_str(), (dir / "second-name").c_str()), 0);
    mkfifo((dir / "fifo.lock").c_str(), 0600);
    struct Case { std::string projectLock, handoffLock, output; int status; };
    const Case cases[] = {
        {dir / "link.lock", dir / "h.lock", kProjectBusy, 1},
        {dir / "dir.lock", dir / "h.lock", kProjectBusy, 1},
        {dir / "fifo.lock", dir / "h.lock", kProjectBusy, 1},
        {dir / "missing-dir/p.lock", dir / "h.lock", kProjectBusy, 1},
        {dir / "p.lock", dir / "link.lock", kHandoffUnsafe, 1},
        {dir / "p.lock", dir / "dir.lock", kHandoffUnsafe, 1},
        {dir / "p.lock", dir / "fifo.lock", kHandoffUnsafe, 1},
        {dir / "p.lock", dir / "two-links.lock", kHandoffUnsafe, 1},
        {dir / "two-links.lock", dir / "h.lock", kLocked, 0},
    };
    for (const Case& c : cases) {
        // The project path is never read here, because empty input ends each run right after
        // locking or refusing.
        RunResult r = runTool({c.projectLock, dir / "Song.logicx", c.handoffLock}, "");
        EXPECT_EQ(r.lines, std::vector<std::string>{c.output}) << c.projectLock << " " << c.handoffLock;
        EXPECT_EQ(r.status, c.status);
    }
    // The symlink cases must not have created or written through to the link's target.
    EXPECT_EQ(readFile(dir / "target"), "") << "nothing written through the link";
}

TEST_F(ProcessTest, OneFileNamedAsBothLocksIsRefusedAtStart) {
    // flock locks open files, not paths: the run would wait for its own project lock at
    // the first request. The same file is recognised in any spelling of its path.
    std::filesystem::create_directory_symlink(dir.path(), dir / "alias");
    // Three spellings of one file: plain, with a "." component, and through a directory symlink.
    // All must be recognised as the same file.
    for (const std::string& handoff : {dir / "both.lock", dir.path() + "/./both.lock", dir / "alias/both.lock"}) {
        ToolProcess tool({dir / "both.lock", dir / "Song.logicx", handoff});
        // A valid request is sent and input closed. Yet only an invalid-invocation line appears
        // and no kLocked, so the check happens before the lock line is written.
        tool.send(R"({"operation":"guard"})" "\n");
        tool.closeInput();
        ASSERT_EQ(tool.readLine(5000), std::optional<std::string>(R"({"error":"Invalid transaction invocation."})"))
            << handoff;
        // No second line: the run ends after refusing and never answers the guard request.
        EXPECT_EQ(tool.readLine(5000), std::nullopt);
        EXPECT_EQ(tool.wait(), 1);
    }
}

TEST_F(ProcessTest, ReleaseOfADeviceInPlaceOfTheProjectDataAnswersAndFreesTheHandoffLock) {
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const std::string source = dir / "Song.logicx/ProjectData";
    std::filesystem::create_directories(dir / "Song.logicx");
    ASSERT_EQ(mknod(source.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << "an endless device, like /dev/zero";
    ToolProcess release(args());
    ASSERT_EQ(release.readLine(), std::optional<std::string>(kLocked));
    // "00" cannot equal a real digest, so the answer is logic-changed. It must arrive within
    // readLine's wait limit, so release cannot be reading the endless device to its end.
    release.send(R"({"operation":"release","source":")" + source + R"(","beforeHash":"00"})" "\n");
    ASSERT_EQ(release.readLine(5000),
              std::optional<std::string>(R"({"code":"logic-changed","error":"The saved project changed during )"
                                         R"(preparation. Velmarine will prepare its latest state."})"));
    // Another run sharing the handoff lock is not kept waiting.
    RunResult other = runTool({dir / "other.lock", dir / "Other.logicx", dir / "handoff.lock"},
                              R"({"operation":"guard"})" "\n");
    EXPECT_EQ(other.lines, (std::vector<std::string>{kLocked, R"({"ok":true})"}));
}

TEST_F(ProcessTest, LineLengthLimitIsCountedWithTheLineFeed) {
    // Pads a guard request so the whole line, line feed included, has exactly `total` bytes. The
    // head is 28 bytes and the tail 3, so lineOf(32768) holds 32737 'x' characters.
    auto lineOf = [](size_t total) {
        std::string head = R"({"operation":"guard","pad":")";
        std::string tail = "\"}\n";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    ASSERT_EQ(lineOf(32768).size(), 32768u);
    // A 32768-byte line counting its line feed is accepted, and the run goes on to answer the next
    // guard.
    RunResult ok = runTool(args(), lineOf(32768) + R"({"operation":"guard"})" "\n");
    EXPECT_EQ(ok.lines, (std::vector<std::string>{kLocked, R"({"ok":true})", R"({"ok":true})"}));
    EXPECT_EQ(ok.status, 0);
    // One byte more is refused with kInvalidCommand. The run then ends, so the following guard
    // gets no answer, and the status stays 0.
    RunResult tooLong = runTool(args(), lineOf(32769) + R"({"operation":"guard"})" "\n");
    EXPECT_EQ(tooLong.lines, (std::vector<std::string>{kLocked, kInvalidCommand}));
    EXPECT_EQ(tooLong.status, 0);
    // A last line without a line feed may be one byte longer.
    std::string last = lineOf(32769);
    // Dropping the line feed leaves 32768 bytes of content, which is accepted when it ends the
    // input.
    last.pop_back();
    EXPECT_EQ(runTool(args(), last).lines, (std::vector<std::string>{kLocked, R"({"ok":true})"}));
}

TEST_F(ProcessTest, LinesThatAreNotOneJsonObjectEndTheRunAfterTheirAnswer) {
    using namespace std::string_literals;
    // Covers an empty line, an array, a number, a string, null, an unterminated object, two
    // objects on one line and a blank line. The std::string literal keeps the NUL and the text
    // after it inside the last case.
    for (const std::string& bad : {"\n"s, "[]\n"s, "[{\"operation\":\"guard\"}]\n"s, "42\n"s, "\"guard\"\n"s, "null\n"s,
                                   "{\"operation\":\"guard\"\n"s, "{\"operation\":\"guard\"} {}\n"s, "   \n"s,
                                   // The whole line is one JSON text: a NUL does not end it early.
                                   "{\"operation\":\"guard\"}\0 garbage }}}\n"s}) {
        // Each bad line sits between two guards: the first is answered, the bad one gets
        // kInvalidCommand, and the last is never answered because the run has ended.
        RunResult r = runTool(args(), std::string(R"({"operation":"guard"})" "\n") + bad + R"({"operation":"guard"})" "\n");
        EXPECT_EQ(r.lines, (std::vector<std::string>{kLocked, R"({"ok":true})", kInvalidCommand})) << bad;
        EXPECT_EQ(r.status, 0);
    }
    // White space around the object is fine, and so is a last line without its line feed.
    RunResult spaced = runTool(args(), "  {\"operation\":\"guard\"}\t\r\n{\"operation\":\"guard\"}");
    EXPECT_EQ(spaced.lines, (std::vector<std::string>{kLocked, R"({"ok":true})", R"({"ok":true})"}));
}

TEST_F(ProcessTest, UnknownOperationsAreAnsweredAndTheRunGoesOn) {
    std::string input;
    // Seven shapes that are objects but name no known operation: missing key, number, null, array,
    // wrong case, trailing space, unknown name.
    for (const char* line : {R"({})", R"({"operation":1})", R"({"operation":null})", R"({"operation":["guard"]})",
                             R"({"operation":"Guard"})", R"({"operation":"guard "})", R"({"operation":"delete"})"})
        input += std::string(line) + "\n";
    input += R"({"operation":"handoff"})" "\n";
    RunResult r = runTool(args(), input);
    std::vector<std::string> expected{kLocked};
    // Seven, one for each line in the list above; the final handoff then shows the run was still
    // reading.
    for (int i = 0; i < 7; ++i) expected.push_back(kUnknown);
    expected.push_back(R"({"ok":true})");
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProcessTest, OperationsOnAProjectThatIsNotOpen) {
    const std::string set = dir / "Set.als";
    writeFile(set, "set");
    // No desktop description names Set.als, so no DAW shows it. prepare and activate report
    // open:false, and release with the file's real hash reports closed:false.
    RunResult r = runTool(args(set), R"({"operation":"guard"}
{"operation":"prepare"}
{"operation":"activate"}
{"operation":"handoff"}
{"operation":"release","source":")" + set + R"(","beforeHash":")" + sha256sum(set) + R"("}
)");
    EXPECT_EQ(r.lines, (std::vector<std::string>{kLocked, R"({"ok":true})", R"({"ok":true,"open":false})",
                                                 R"({"ok":true,"open":false})", R"({"ok":true})",
                                                 R"({"closed":false,"ok":true})"}));
}

TEST_F(ProcessTest, ACodeIsNeverCarriedIntoTheNextAnswer) {
    const std::string session = dir / "Mix.ptx";
    writeFile(session, "session");
    const std::string release = R"({"operation":"release","source":")" + session + R"(","beforeHash":"00"})" "\n";
    const std::string badRelease = R"({"operation":"release","source":7,"beforeHash":"00"})" "\n";
    const std::string badCommit = R"({"operation":"commit"})" "\n";
    // Four requests give four answers after kLocked. The two releases are identical but sandwich a
    // malformed one, so a code from one answer cannot leak into the next.
    RunResult r = runTool(args(session), release + badRelease + release + badCommit);
    ASSERT_EQ(r.lines.size(), 5u);
    // Comparing parsed JSON makes key order irrelevant; only keys and values must match.
    EXPECT_EQ(json::parse(r.lines[1]),
              json::parse(R"({"error":"The saved project changed during preparation. Velmarine will prepare its latest state.","code":"logic-changed"})"));
    EXPECT_EQ(json::parse(r.lines[2]),
              json::parse(R"({"error":"Invalid project release paths.","code":"logic-unavailable"})"));
    EXPECT_EQ(json::parse(r.lines[3])["code"], "logic-changed");
    EXPECT_EQ(json::parse(r.lines[4]),
              json::parse(R"({"error":"Invalid project transaction.","code":"logic-transaction"})"));
}

TEST_F(ProcessTest, GuardAndCommitAgainstOpenProjects) {
    const std::string set = dir / "Set.als";
    const std::string staged = dir / ".velmarine-set.tmp";
    writeFile(set, "set v1");
    writeFile(staged, "set v2");
    // The desktop lists an Ableton Live process whose only window shows the set, so the set counts
    // as open.
    writeFile(dir / "desktop.json", json{{"applications", {{{"pid", 300}, {"bundleId", "com.ableton.live"},
                                                            {"windows", {{{"document", set}}}}}}}}.dump());
    // Both hashes are correct, so the window showing the set is the only reason for commit to
    // refuse.
    const std::string commit = json{{"operation", "commit"}, {"source", set}, {"staged", staged},
                                    {"beforeHash", sha256sum(set)}, {"afterHash", sha256sum(staged)}}.dump();
    RunResult r = runTool(args(set), R"({"operation":"guard"})" "\n" + commit + "\n",
                          {{"VELMARINE_DESKTOP", dir / "desktop.json"}});
    const json open = {{"error", "The project reopened during the update. Close it and try again; its recovery "
                                 "files have been kept."},
                       {"code", "daw-open"}};
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(json::parse(r.lines[1]), open);
    EXPECT_EQ(json::parse(r.lines[2]), open);
    // Neither file changed, so the refused commit did not put the staged data in place of the set.
    EXPECT_EQ(readFile(set), "set v1");
    EXPECT_EQ(readFile(staged), "set v2");
}

TEST_F(ProcessTest, RequestsWaitForTheHandoffLock) {
    writeFile(dir / "handoff.lock", "");
    // The test holds the exclusive flock through its own descriptor, so any run sharing this path
    // must wait for it.
    int held = open((dir / "handoff.lock").c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // A line is parsed before the lock is waited for: an invalid one is answered at once.
    ToolProcess invalid({dir / "other.lock", dir / "Other.logicx", dir / "handoff.lock"});
    invalid.send("[]\n");
    ASSERT_EQ(invalid.readLine(), std::optional<std::string>(kLocked));
    ASSERT_EQ(invalid.readLine(5000), std::optional<std::string>(kInvalidCommand));
    EXPECT_EQ(invalid.wait(), 0);
    ToolProcess tool(args());
    // Starting a run does not wait for the handoff lock, only requests do.
    ASSERT_EQ(tool.readLine(), std::optional<std::string>(kLocked)) << "the handoff lock is not taken at start";
    tool.send(R"({"operation":"guard"})" "\n");
    // 300 is only a short wait limit. Getting no line within it shows the guard is blocked on the
    // lock.
    EXPECT_EQ(tool.readLine(300), std::nullopt) << "no answer while another process holds the handoff lock";
    // Releasing and closing the test's descriptor lets the waiting guard proceed and answer.
    flock(held, LOCK_UN);
    close(held);
    EXPECT_EQ(tool.readLine(), std::optional<std::string>(R"({"ok":true})"));
    tool.closeInput();
    EXPECT_EQ(tool.wait(), 0);
}

TEST_F(ProcessTest, RequestsOfTwoRunsSharingAHandoffLockNeverOverlap) {
    // Each "activate" waits for a window that never comes forward: exactly 20
    // real sleeps, each traced. Without the handoff lock the two runs' sleeps
    // would interleave; with it each request's 20 sleeps stay together.
    const std::string trace = dir / "trace";
    auto desktopFor = [&](const std::string& name, const std::string& project) {
        std::filesystem::create_directories(project);
        // A real clock and a shared trace file let both runs record their sleeps in one timeline.
        // With focusOnRaise false, the window never comes forward.
        json d{{"clock", "real"}, {"sleepScale", 0.02}, {"trace", trace},
               {"applications", {{{"pid", 400}, {"bundleId", "com.apple.logic10"}, {"focusOnRaise", false},
                                  {"windows", {{{"id", "w"}, {"document", project}}}}}}}};
        writeFile(dir / name, d.dump());
        return dir / name;
    };
    const std::string a = desktopFor("a.json", dir / "A.logicx"), b = desktopFor("b.json", dir / "B.logicx");
    const std::string requests = R"({"operation":"activate"})" "\n" R"({"operation":"activate"})" "\n"
                                 R"({"operation":"activate"})" "\n";
    ToolProcess first({dir / "a.lock", dir / "A.logicx", dir / "handoff.lock"}, {{"VELMARINE_DESKTOP", a}});
    ToolProcess second({dir / "b.lock", dir / "B.logicx", dir / "handoff.lock"}, {{"VELMARINE_DESKTOP", b}});
    ASSERT_EQ(first.readLine(), std::optional<std::string>(kLocked));
    ASSERT_EQ(second.readLine(), std::optional<std::string>(kLocked));
    first.send(requests);
    second.send(requests);
    first.closeInput();
    second.closeInput();
    // Both runs got all their input at once, so only the shared handoff lock can keep their
    // requests apart.
    auto answersA = first.readAll(), answersB = second.readAll();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    ASSERT_EQ(answersA.size(), 3u);
    ASSERT_EQ(answersB.size(), 3u);
    // The window never coming forward makes activate fail with logic-unavailable.
    EXPECT_EQ(json::parse(answersA[0])["code"], "logic-unavailable");

    std::vector<std::string> pids;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" sleep") != std::string::npos) pids.push_back(line.substr(0, line.find(' ')));
    // 2 runs × 3 requests × 20 sleeps = 120.
    ASSERT_EQ(pids.size(), 120u);
    // Each block of 20 consecutive sleeps must come from one pid. A request's sleeps interrupted
    // by the other run would break a block.
    for (size_t i = 0; i < pids.size(); i += 20)
        for (size_t j = i; j < i + 20; ++j) EXPECT_EQ(pids[j], pids[i]) << "sleep " << j << " interleaved";
}

TEST(AccessForms, OnlyTheRequestAsksTheUserAndBothExitZero) {
    auto desktop = std::make_shared<dk::Desktop>();
    desktop->trusted = false;
    dk::installDesktop(desktop);
    // The expected result of an access form: one answer line and status 0.
    auto answered = [](const char* line) { return RunResult{{line}, 0}; };
    EXPECT_EQ(runInProcess({"--check-access"}, ""), answered(R"({"trusted":false})"));
    // A check never prompts the user, even when untrusted.
    EXPECT_EQ(desktop->prompts, 0);
    EXPECT_EQ(runInProcess({"--request-access"}, ""), answered(R"({"trusted":false})"));
    EXPECT_EQ(desktop->prompts, 1);
    desktop->trusted = true;
    EXPECT_EQ(runInProcess({"--request-access"}, ""), answered(R"({"trusted":true})"));
    EXPECT_EQ(desktop->prompts, 1) << "a trusted tool is not asked about";
    // Uninstalls the fake desktop so later tests in this process do not see it.
    dk::installDesktop(nullptr);
}
