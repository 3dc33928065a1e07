// Process-level tests of velmarine_au_parameters: each runs the built program against
// the fixture components and checks its streams, its exit status and what the
// components observed.

#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Exact standard error text of a rejected command line, compared with a trailing line feed added
// by expectFailure.
const std::string kUsage = "Usage: velmarine_au_parameters TYPE SUBTYPE MANUFACTURER";
const std::string kCodeLength = "Audio Unit codes are four characters.";

// Each test gets a fresh report file, in which the fixture components write one line per event
// they observe; TearDown deletes it.
class Lister : public ::testing::Test {
protected:
    void SetUp() override { report_ = makeReportFile(); }
    void TearDown() override { std::remove(report_.c_str()); }

    // Type "aufx" and manufacturer "Vmfx" are fixed, so the subtype picks the fixture unit;
    // program lets a test choose the short-wait build.
    ToolRun run(const std::string& subtype, std::vector<std::string> folders = {FIXTURE_MAIN_DIR},
                const std::string& program = AU_TOOL)
    {
        return runTool(ToolLaunch{program, {"aufx", subtype, "Vmfx"}, std::move(folders), report_});
    }

    std::vector<std::string> reportLines() const { return readLines(report_); }

    // Counts whole-line matches, so a test can require that an event happened exactly once rather
    // than at least once.
    size_t reported(const std::string& line) const
    {
        std::vector<std::string> lines = reportLines();
        return size_t(std::count(lines.begin(), lines.end(), line));
    }

    std::string report_;
};

// A successful run: status 0, nothing on standard error, and on standard output one
// line of compact JSON that a JSON library reads as an array.
json expectList(const ToolRun& run)
{
    // The exit status check prints standard error on failure, which usually holds the reason.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.out.empty());
    // With empty output, size() - 1 wraps to npos and find also gives npos, so this check alone
    // would pass; the empty check above catches that case.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one line feed, at the end";
    // With exceptions off, bad input gives a discarded value, which is not an array and so fails
    // the next check.
    json list = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(list.is_array()) << run.out;
    if (!list.is_array())
        return json::array();
    // dump() with no indent is the compact form with keys in sorted order, so this also checks
    // that the tool prints each object's keys sorted and formats numbers as the library does.
    EXPECT_EQ(run.out, list.dump() + "\n") << "compact: no spaces or line breaks";
    return list;
}

// A failure must leave standard output empty, so a reader never gets part of a list.
void expectFailure(const ToolRun& run, const std::string& message)
{
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, message + "\n");
    EXPECT_EQ(run.out, "");
}

std::vector<uint32_t> idsOf(const json& list)
{
    std::vector<uint32_t> ids;
    // at() throws when an entry has no "id", which fails the test instead of reading a default.
    for (const json& parameter : list)
        ids.push_back(parameter.at("id").get<uint32_t>());
    return ids;
}

const json* parameterWithID(const json& list, uint32_t id)
{
    // Returns the first entry with that ID, or null when none has it.
    for (const json& parameter : list)
        if (parameter.at("id").get<uint32_t>() == id)
            return &parameter;
    return nullptr;
}

// Whether a process still runs (it exists and has not ended as a zombie).
bool running(pid_t process)
{
    // The third field of the stat line is the process state; a missing file means the process is
    // gone and the read fails.
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string pid, name, state;
    return bool(stat >> pid >> name >> state) && state != "Z";
}

float asFloat(const json& value)
{
    // Reading as double and narrowing gives back the exact float the tool printed: "0.1" reads as
    // the double 0.1, which narrows to 0.1f.
    return static_cast<float>(value.get<double>());
}

// ---- command line ----

struct ArgumentCase {
    const char* label;
    std::vector<std::string> arguments;
    std::string message;
};

// Google Test prints the label instead of a byte dump when a parameterised case fails.
void PrintTo(const ArgumentCase& c, std::ostream* os)
{
    *os << c.label;
}


class CommandLine : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLine, RejectsWithItsMessageAndStatusOne)
{
    const ArgumentCase& c = GetParam();
    // Runs the given arguments directly, since the fixture's run always supplies three codes.
    ToolRun run = runTool(ToolLaunch{AU_TOOL, c.arguments, {FIXTURE_MAIN_DIR}, ""});
    expectFailure(run, c.message);
}

// The generator uses each label as the test name, so labels must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        ArgumentCase{"NoArguments", {}, kUsage},
        ArgumentCase{"TwoArguments", {"aufx", "sync"}, kUsage},
        ArgumentCase{"FourArguments", {"aufx", "sync", "Vmfx", "more"}, kUsage},
        ArgumentCase{"ThreeByteType", {"auf", "sync", "Vmfx"}, kCodeLength},
        ArgumentCase{"FiveByteSubtype", {"aufx", "syncs", "Vmfx"}, kCodeLength},
        ArgumentCase{"EmptyManufacturer", {"aufx", "sync", ""}, kCodeLength},
        // Four characters, five bytes: lengths are counted in bytes.
        ArgumentCase{"NonAsciiCharacter", {"aufx", "sync", "Vmf\xc3\xa9"}, kCodeLength},
        // Three characters, four bytes: a valid code that names no installed unit.
        ArgumentCase{"FourBytesOfThreeCharacters", {"aufx", "s\xc3\xa9n", "Vmfx"}, "missing-plugin"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.label); });

// ---- finding the component ----

TEST_F(Lister, ReportsMissingPluginForUnknownCodes)
{
    // "zzzz" names no fixture unit.
    expectFailure(run("zzzz"), "missing-plugin");
    // Codes are packed first byte most significant: all three codes reversed name no unit,
    // though packed the other way round they would name the "sync" unit.
    expectFailure(runTool(ToolLaunch{AU_TOOL, {"xfua", "cnys", "xfmV"}, {FIXTURE_MAIN_DIR}, report_}), "missing-plugin");
    // Neither failed lookup may get as far as instantiating a component.
    EXPECT_TRUE(reportLines().empty()) << "nothing may be instantiated";
}

TEST_F(Lister, ReportsMissingPluginWithoutComponentFolders)
{
    // An empty folder list and a folder that does not exist both end with the same message.
    expectFailure(run("sync", {}), "missing-plugin");
    expectFailure(run("sync", {"/nonexistent/velmarine/components"}), "missing-plugin");
}

TEST_F(Lister, ReportsAmbiguousPluginWhenTwoComponentsMatch)
{
    // Same codes in two libraries of two folders...
    expectFailure(run("dupl", {FIXTURE_MAIN_DIR, FIXTURE_TWIN_DIR}), "ambiguous-plugin");
    // ...and twice in one library.
    expectFailure(run("twin", {FIXTURE_TWIN_DIR}), "ambiguous-plugin");
    // An ambiguous match must be reported before any component is instantiated.
    EXPECT_TRUE(reportLines().empty()) << "nothing may be instantiated";
}

TEST_F(Lister, OpensTheOnlyMatchAndCountsALibraryListedTwiceOnce)
{
    // The ID 10 or 12 shows which library's "dupl" unit was opened.
    EXPECT_EQ(idsOf(expectList(run("dupl", {FIXTURE_MAIN_DIR}))), std::vector<uint32_t>{10});
    EXPECT_EQ(idsOf(expectList(run("dupl", {FIXTURE_TWIN_DIR}))), std::vector<uint32_t>{12});
    // Listing the same folder twice must not count its "sync" unit twice and report it as
    // ambiguous.
    EXPECT_EQ(idsOf(expectList(run("sync", {FIXTURE_MAIN_DIR, FIXTURE_MAIN_DIR}))), std::vector<uint32_t>{10});
}

TEST_F(Lister, AsksVersionThreeUnitsToLoadOutOfProcessAndOthersInProcess)
{
    expectList(run("v3un"));
    expectList(run("sync"));
    // Each unit is instantiated exactly once, with the option value that the test expects for its
    // kind.
    EXPECT_EQ(reported("instantiate v3un options=1"), 1u);
    EXPECT_EQ(reported("instantiate sync options=0"), 1u);
}

// ---- instantiation and its completion ----

struct CompletionCase {
    const char* label;
    // Selects a fixture unit that delivers its instantiation completion in its own way.
    const char* subtype;
};

void PrintTo(const CompletionCase& c, std::ostream* os)
{
    *os << c.label;
}


class Completion : public Lister, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, ListsTheUnitWhereverTheCompletionArrives)
{
    json list = expectList(run(GetParam().subtype));
    EXPECT_EQ(idsOf(list), std::vector<uint32_t>{10});
    // The instance is disposed of exactly once, however its completion arrived.
    EXPECT_EQ(reported(std::string("dispose ") + GetParam().subtype), 1u);
}

INSTANTIATE_TEST_SUITE_P(Arrival, Completion,
                         ::testing::Values(CompletionCase{"BeforeTheCallReturns", "sync"},
                                           CompletionCase{"OnAnotherThread", "thrd"},
                                           CompletionCase{"OnTheMainRunLoop", "main"}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(Lister, AcceptsACompletionThatArrivesInTheLastSlice)
{
    // The short-wait build's deadline passes while the completion is being delivered
    // during the first slice of the run loop, which so becomes the last one.
    json list = expectList(run("last", {FIXTURE_MAIN_DIR}, AU_TOOL_SHORT_WAIT));
    // The completion that arrives in the last slice still counts, so the unit is listed.
    EXPECT_EQ(idsOf(list), std::vector<uint32_t>{10});
}

TEST_F(Lister, GivesUpWithTimeoutWhenTheCompletionComesTooLateOrNever)
{
    // "nevr" never completes, and "late" completes one second after the start.
    expectFailure(run("nevr", {FIXTURE_MAIN_DIR}, AU_TOOL_SHORT_WAIT), "timeout");
    // One second after the start is long past the deadline and the slice that follows it.
    expectFailure(run("late", {FIXTURE_MAIN_DIR}, AU_TOOL_SHORT_WAIT), "timeout");
}

TEST_F(Lister, ReportsOpenFailedWithTheStatus)
{
    // The status the unit returned is printed after the message; "noin" expects a status of 0.
    expectFailure(run("fail"), "open-failed -10875");
    expectFailure(run("noin"), "open-failed 0");
}

// ---- the parameter list ----

TEST_F(Lister, ListsEveryParameterWithItsFieldsInListOrder)
{
    json list = expectList(run("para"));
    // 0xFFFFFFFF as the last ID shows that the whole unsigned 32-bit range survives.
    ASSERT_EQ(idsOf(list), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFFu}));

    for (const json& parameter : list) {
        // nlohmann::json iterates object keys in sorted order, so this checks the set of keys, not
        // the order the tool printed them in.
        std::vector<std::string> keys;
        for (auto it = parameter.begin(); it != parameter.end(); ++it)
            keys.push_back(it.key());
        bool indexedWithStrings = parameter.contains("items");
        std::vector<std::string> expected{"default", "flags", "id", "maximum", "minimum", "name", "unit"};
        if (indexedWithStrings)
            expected.insert(expected.begin() + 3, "items");
        EXPECT_EQ(keys, expected) << parameter.dump();
    }

    const json& cutoff = list[0];
    EXPECT_EQ(cutoff["name"], "Cutoff");
    EXPECT_EQ(cutoff["unit"], 8);
    EXPECT_EQ(asFloat(cutoff["minimum"]), 20.0f);
    EXPECT_EQ(asFloat(cutoff["maximum"]), 20000.0f);
    EXPECT_EQ(asFloat(cutoff["default"]), 1000.0f);
    // The flags must come through exactly as the unit reports them, every bit included.
    EXPECT_EQ(cutoff["flags"], 0xC0000000u | 0x08000000u | 0x10u);

    EXPECT_EQ(list[1]["name"], "Resonance");
    EXPECT_EQ(asFloat(list[1]["default"]), 0.1f);
    EXPECT_EQ(list[2]["name"], "Drive") << "flag without a string: the field names it";
    EXPECT_EQ(asFloat(list[2]["minimum"]), -24.0f);
    EXPECT_EQ(list[3]["name"], "Mix") << "a string without the flag is ignored";
    // A name with a two-byte UTF-8 sequence must pass through unchanged.
    EXPECT_EQ(list[4]["name"], "H\xc3\xb6he");
    // A 52-character name must come through whole.
    EXPECT_EQ(list[5]["name"], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

    // Parameter 6 is indexed, with readable value strings.
    EXPECT_EQ(list[6]["unit"], 1);
    EXPECT_EQ(list[6]["items"], json::array({"Low", "Mid", "High"}));
    EXPECT_FALSE(list[7].contains("items")) << "value strings that cannot be read";
    EXPECT_EQ(list[8]["items"], json::array()) << "an empty array of value strings";
    EXPECT_FALSE(list[9].contains("items")) << "not indexed";

    const json& last = list[10];
    EXPECT_EQ(last["name"], "Last");
    // Unit and flags at the largest 32-bit value must not be cut down or turned negative.
    EXPECT_EQ(last["unit"], 0xFFFFFFFFu);
    EXPECT_EQ(last["flags"], 0xFFFFFFFFu);
    // The largest finite floats and the smallest positive subnormal must survive the round trip
    // through JSON.
    EXPECT_EQ(asFloat(last["minimum"]), -3.4028235e38f);
    EXPECT_EQ(asFloat(last["maximum"]), 3.4028235e38f);
    EXPECT_EQ(asFloat(last["default"]), 1e-45f);

    EXPECT_EQ(reported("dispose para"), 1u);
}

TEST_F(Lister, ReleasesExactlyWhatTheUnitHandsOver)
{
    expectList(run("para"));
    // The name given with the release flag must be released exactly once.
    EXPECT_EQ(reported("release-name 0"), 1u) << "name string given with the release flag";
    EXPECT_EQ(reported("release-array 6"), 1u);
    EXPECT_EQ(reported("release-array 8"), 1u);
    for (const std::string& line : reportLines())
        EXPECT_EQ(line.rfind("release-unowned-name", 0), std::string::npos) << line;
    EXPECT_EQ(reported("value-strings 9"), 0u) << "value strings are read for indexed parameters only";
}

TEST_F(Lister, NamesThatAreNotValidUtf8BecomeEmpty)
{
    json list = expectList(run("utf8"));
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {100, ""},            // a lone 0xFF
        {101, ""},            // cut off inside a sequence
        {102, ""},            // overlong form
        {103, ""},            // surrogate
        {104, ""},            // above U+10FFFF
        {105, ""},            // stray continuation byte
        {106, "ok"},          // bytes after the first zero do not count
        {107, "\xf0\x9f\x98\x80"},
        {108, ""},            // empty field
    };
    // Equal sizes mean no parameter is added or dropped, whatever its name.
    ASSERT_EQ(list.size(), expected.size());
    for (const auto& [id, name] : expected) {
        // Lookups go by ID, so this test does not depend on list order.
        const json* parameter = parameterWithID(list, id);
        ASSERT_NE(parameter, nullptr) << id;
        EXPECT_EQ((*parameter)["name"], name) << id;
    }
}

struct ListCase {
    const char* label;
    const char* subtype;
    std::vector<uint32_t> ids;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.label;
}


class ParameterList : public Lister, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ParameterList, ListsTheIDsTheSizeAllows)
{
    // Sizes 1 to 3 give no ID and a size of 6 gives one, so only whole IDs are listed.
    json list = expectList(run(GetParam().subtype));
    EXPECT_EQ(idsOf(list), GetParam().ids);
    // A list with a short or failed size still ends with the instance disposed of.
    EXPECT_EQ(reported(std::string("dispose ") + GetParam().subtype), 1u) << "the instance is disposed of";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ParameterList,
    ::testing::Values(ListCase{"SizeQueryFails", "nols", {}}, ListCase{"SizeZero", "sz00", {}},
                      ListCase{"SizeOne", "sz01", {}}, ListCase{"SizeTwo", "sz02", {}},
                      ListCase{"SizeThree", "sz03", {}}, ListCase{"SizeSixRoundsDown", "sz06", {21}},
                      ListCase{"UnwrittenIDsReadAsZero", "shrt", {21, 0, 0}},
                      ListCase{"UnreadableInfoDropsOnlyThatParameter", "pifl", {10, 12}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.label); });

TEST_F(Lister, ReportsParameterListFailedWhenTheListCannotBeRead)
{
    expectFailure(run("plfl"), "parameter-list-failed");
    // The expected report has no dispose line when the list cannot be read.
    EXPECT_EQ(reported("dispose plfl"), 0u);
}

struct NonFiniteCase {
    const char* label;
    const char* subtype;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os)
{
    *os << c.label;
}


class NonFinite : public Lister, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFinite, FailsTheEncodingAndPrintsNothing)
{
    // A NaN or infinite value cannot be written as JSON, so the whole list fails and nothing is
    // printed.
    expectFailure(run(GetParam().subtype), "encode-failed");
    // Disposal must still happen once, before the failed encoding.
    EXPECT_EQ(reported(std::string("dispose ") + GetParam().subtype), 1u) << "disposed of before encoding";
}

INSTANTIATE_TEST_SUITE_P(Values, NonFinite,
                         ::testing::Values(NonFiniteCase{"NaNDefault", "nand"},
                                           NonFiniteCase{"InfiniteMaximum", "pinf"},
                                           NonFiniteCase{"NegativeInfiniteMinimum", "ninf"}),
                         [](const ::testing::TestParamInfo<NonFiniteCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- standard streams ----

TEST_F(Lister, KeepsStandardOutputCleanWhileAUnitPrints)
{
    // The noisy unit writes to standard output while loading; the tool must keep that text out of
    // the list.
    ToolRun printed = run("nois", {FIXTURE_NOISY_DIR});
    EXPECT_EQ(printed.exitStatus, 0);
    EXPECT_EQ(printed.out.find("noise"), std::string::npos) << printed.out;
    json list = json::parse(printed.out, nullptr, false);
    ASSERT_TRUE(list.is_array()) << printed.out;
    EXPECT_EQ(printed.out, list.dump() + "\n");
    EXPECT_EQ(idsOf(list), std::vector<uint32_t>{10});
    // Each of the four kinds of noise must be found on standard error, so the output is moved
    // there, not thrown away.
    for (const char* noise : {"noise from the library loader\n", "noise from printf while loading\n",
                              "noise from iostream while loading\n", "noise from write while loading\n"})
        EXPECT_NE(printed.err.find(noise), std::string::npos) << noise << " missing from: " << printed.err;
}

TEST_F(Lister, DoesNotHandItsStandardOutputToProcessesAUnitStarts)
{
    // The reader of the list sees its end when the tool ends, not when a helper process
    // that the unit started ends (20 s later).
    expectList(run("chld"));
    std::vector<std::string> lines = reportLines();
    // The unit writes "helper " followed by the child's process ID into the report.
    auto started = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("helper ", 0) == 0; });
    ASSERT_NE(started, lines.end()) << "the unit started no helper";
    // substr(7) skips the seven characters of "helper ".
    const pid_t helper = std::stoi(started->substr(7));
    // The helper still running shows that the tool's output ended before the helper did.
    EXPECT_TRUE(running(helper)) << "the list was read to its end only once the helper had ended";
    // Kills the helper so it does not outlive the test for its full 20 seconds.
    kill(helper, SIGKILL);
}

TEST_F(Lister, ReportsOutputFailedWhenStandardOutputCannotTakeTheList)
{
    // A closed and a read-only standard output must both give status 1 and the same message.
    for (StandardOutput output : {StandardOutput::Closed, StandardOutput::ReadOnly}) {
        ToolRun failed = runTool(ToolLaunch{AU_TOOL, {"aufx", "sync", "Vmfx"}, {FIXTURE_MAIN_DIR}, report_, output});
        EXPECT_EQ(failed.exitStatus, 1);
        EXPECT_EQ(failed.err, "output-failed\n");
    }
}

} // namespace
