// A whole marker update per DAW: the built tool against a desktop loaded
// from VELMARINE_DESKTOP, with the project open and edited.
#include "support.h"

#include <nlohmann/json.hpp>

using namespace sync_test;
using nlohmann::json;

namespace {

// Describes one DAW for a parameterised end-to-end run of the tool: its bundle id, the names of
// the project and of a second open project, whether the project is a package, and its Save and
// close menu items. The fixture builds both projects in a temporary folder, a saved source file
// with a staged file beside it, and a JSON desktop in which that DAW shows both projects. run
// pipes one JSON request per line to the tool and parses one JSON answer per output line. The
// tests check the answers and whether commit traded the source's and staged file's contents and
// inodes.
struct DawCase {
    const char* name;
    const char* bundle;
    std::string projectName, otherName;   // project path names below the folder
    bool package;                         // Logic: the data file is inside the package
    json saveItem, closeItem;
    const char* openCode;
};

// The close item differs per DAW: Live's is New Live Set on N, and Live's Save item carries no
// modifiers key at all.
const DawCase kDaws[] = {
    {"Logic Pro", "com.apple.logic10", "Song.logicx", "Other.logicx", true,
     {{"id", "save"}, {"role", "AXMenuItem"}, {"title", "Save"}, {"identifier", "saveDocument:"}, {"cmdChar", "S"},
      {"modifiers", 0}, {"enabled", true}},
     {{"id", "close"}, {"role", "AXMenuItem"}, {"title", "Close Project"}, {"cmdChar", "W"}, {"modifiers", 2},
      {"enabled", true}},
     "logic-open"},
    {"Pro Tools", "com.avid.ProTools", "Mix.ptx", "Other.ptx", false,
     {{"id", "save"}, {"role", "AXMenuItem"}, {"title", "Save Session"}, {"cmdChar", "S"}, {"modifiers", 0},
      {"enabled", true}},
     {{"id", "close"}, {"role", "AXMenuItem"}, {"title", "Close Session"}, {"cmdChar", "W"}, {"modifiers", 1},
      {"enabled", true}},
     "daw-open"},
    {"Ableton Live", "com.ableton.live", "Set.als", "Other.als", false,
     {{"id", "save"}, {"role", "AXMenuItem"}, {"title", "Save Live Set"}, {"cmdChar", "S"}, {"enabled", true}},
     {{"id", "close"}, {"role", "AXMenuItem"}, {"title", "New Live Set"}, {"cmdChar", "N"}, {"modifiers", 0},
      {"enabled", true}},
     "daw-open"},
};

class EndToEnd : public ::testing::TestWithParam<DawCase> {
protected:
    void SetUp() override {
        const DawCase& c = GetParam();
        project = dir / c.projectName;
        const std::string other = dir / c.otherName;
        if (c.package) {
            // For a package the source is the ProjectData file of Alternatives/001 inside it; the
            // other project gets one under Alternatives/000.
            source = project + "/Alternatives/001/ProjectData";
            writeFile(other + "/Alternatives/000/ProjectData", "other");
        } else {
            source = project;
            writeFile(other, "other");
        }
        // The staged file sits in the same folder as the source, under a hidden name.
        staged = std::filesystem::path(source).parent_path().string() + "/.velmarine-update.tmp";
        writeFile(source, std::string("saved project of ") + c.name);
        writeFile(staged, std::string("project with markers for ") + c.name);
        // The project window is edited and neither focused nor main, so the tool has to find it by
        // its document; pressing Save clears its edited flag after two sleeps and pressing Close
        // removes it after three.
        json desktop = {
            {"applications",
             {{{"pid", 4242}, {"bundleId", c.bundle},
               {"windows", {{{"id", "other"}, {"document", other}, {"title", "Other"}},
                            {{"id", "project"}, {"document", project}, {"title", "Project"}, {"edited", 1}}}},
               {"focusedWindow", "other"}, {"mainWindow", "other"},
               {"menuBar", {{{"title", "File"}, {"children", {c.saveItem, c.closeItem}}}}}}}},
            {"reactions",
             {{{"element", "save"}, {"action", "AXPress"}, {"afterSleeps", 2},
               {"effects", {{{"edited", {{"window", "project"}, {"value", 0}}}}}}},
              {{"element", "close"}, {"action", "AXPress"}, {"afterSleeps", 3},
               {"effects", {{{"removeWindow", "project"}}}}}}}};
        writeFile(dir / "desktop.json", desktop.dump(2));
    }

    std::vector<json> run(const std::vector<json>& requests) {
        std::string input;
        for (const json& r : requests) input += r.dump() + "\n";
        // The arguments are the project lock, the project path and the handoff lock;
        // VELMARINE_DESKTOP points the tool at the desktop written in SetUp.
        RunResult r = runTool({dir / "project.lock", project, dir / "handoff.lock"}, input,
                              {{"VELMARINE_DESKTOP", dir / "desktop.json"}});
        // The exit status is 0 even in the run whose answers report refusals.
        EXPECT_EQ(r.status, 0);
        std::vector<json> answers;
        // The tool writes one line before any request's answer, locked true in the first test, so
        // answer i+1 belongs to request i.
        for (const std::string& line : r.lines) answers.push_back(json::parse(line));
        return answers;
    }
    json commit() const {
        // The hashes are taken when the request list is built, before the tool runs, so they match
        // the files as SetUp left them.
        return {{"operation", "commit"}, {"source", source}, {"staged", staged},
                {"beforeHash", sha256sum(source)}, {"afterHash", sha256sum(staged)}};
    }
    // After a commit the source name holds the staged text and inode t, and the staged name holds
    // the previous text and inode s.
    void expectSwapped(const std::string& previous, const std::string& next, ino_t s, ino_t t) {
        EXPECT_EQ(readFile(source), next);
        EXPECT_EQ(readFile(staged), previous);
        EXPECT_EQ(inodeOf(source), t);
        EXPECT_EQ(inodeOf(staged), s);
    }

    TempDir dir;
    std::string project, source, staged;
};

}  // namespace

TEST_P(EndToEnd, PrepareHandoffReleaseThenCommit) {
    const DawCase& c = GetParam();
    const std::string previous = readFile(source), next = readFile(staged);
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    const json answers = run({{{"operation", "guard"}},
                              {{"operation", "prepare"}},
                              {{"operation", "handoff"}},
                              {{"operation", "release"}, {"source", source}, {"beforeHash", sha256sum(source)}},
                              {{"operation", "guard"}},
                              commit()});
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[0], json({{"locked", true}}));
    // The first guard runs while the edited project is open, so it answers with the DAW's open
    // code.
    EXPECT_EQ(answers[1]["code"], c.openCode) << "open in its DAW";
    EXPECT_EQ(answers[2], json({{"ok", true}, {"open", true}})) << "saved";
    EXPECT_EQ(answers[3], json({{"ok", true}})) << "closed";
    // Release finds the window already gone, because the close reaction triggered by the handoff
    // removed it.
    EXPECT_EQ(answers[4], json({{"ok", true}, {"closed", false}})) << "already closed by the handoff";
    EXPECT_EQ(answers[5], json({{"ok", true}}));
    EXPECT_EQ(answers[6], json({{"ok", true}}));
    expectSwapped(previous, next, s, t);
}

TEST_P(EndToEnd, PrepareActivateReleaseClosesThenCommit) {
    const std::string previous = readFile(source), next = readFile(staged);
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    const json answers = run({{{"operation", "prepare"}},
                              {{"operation", "activate"}},
                              {{"operation", "release"}, {"source", source}, {"beforeHash", sha256sum(source)}},
                              commit()});
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[1], json({{"ok", true}, {"open", true}}));
    EXPECT_EQ(answers[2], json({{"ok", true}, {"open", true}}));
    // Without a handoff, release itself closes the saved project, hence closed true.
    EXPECT_EQ(answers[3], json({{"ok", true}, {"closed", true}}));
    EXPECT_EQ(answers[4], json({{"ok", true}}));
    expectSwapped(previous, next, s, t);
}

// Release without a save finds the project still edited and refuses, with logic-changed for a
// package and daw-changed otherwise; the commit then answers with the open code and neither file's
// inode changes.
TEST_P(EndToEnd, ReleaseOfAnEditedProjectIsRefusedAndCommitStaysAway) {
    const DawCase& c = GetParam();
    const ino_t s = inodeOf(source), t = inodeOf(staged);
    const json answers = run({{{"operation", "release"}, {"source", source}, {"beforeHash", sha256sum(source)}},
                              commit()});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1]["code"], c.package ? "logic-changed" : "daw-changed");
    EXPECT_EQ(answers[2]["code"], c.openCode);
    EXPECT_EQ(inodeOf(source), s);
    EXPECT_EQ(inodeOf(staged), t);
}

INSTANTIATE_TEST_SUITE_P(EveryDaw, EndToEnd, ::testing::ValuesIn(kDaws),
                         [](const ::testing::TestParamInfo<DawCase>& info) {
                             std::string n = info.param.name;
                             // Test names are the DAW names without spaces, such as LogicPro,
                             // since GoogleTest parameter names cannot contain spaces.
                             n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
                             return n;
                         });
