// In-process tests of the component layer: search order and matching, instances and
// their properties, and the run loop.

#include <velmarine/component.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Packs a four-character code into 32 bits with the first character in the top byte: "para" is
// 'p'<<24 | 'a'<<16 | 'r'<<8 | 'a'. The parameter type accepts only a literal of four characters
// plus its terminator.
constexpr uint32_t code(const char (&text)[5])
{
    // Each character passes through uint8_t before widening, so a byte above 0x7F is not
    // sign-extended over the higher bytes.
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16)
        | (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// The layer reads its folders once per process, so they are set before any test runs:
// a missing folder, an empty entry, a folder with a file that only looks like a
// library, then the fixture folders.
class ComponentFolders : public ::testing::Environment {
public:
    // Runs once before every test. The path lists a folder that does not exist, then an empty
    // entry (the "::"), then the junk folder, then the two fixture folders.
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable array rather than a string
        // literal.
        char name[] = "/tmp/velmarine-components-XXXXXX";
        junkFolder_ = mkdtemp(name);
        // Has the library suffix but holds plain text; the search must pass over it and still
        // reach the fixture folders.
        std::ofstream(junkFolder_ + "/aaa-not-a-library.so") << "not an ELF file\n";
        std::string path = "/nonexistent/velmarine::" + junkFolder_ + ":" + FIXTURE_MAIN_DIR + ":" + FIXTURE_TWIN_DIR;
        // The 1 replaces any value already set.
        setenv("VELMARINE_AUDIO_COMPONENT_PATH", path.c_str(), 1);
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty folder.
        std::remove((junkFolder_ + "/aaa-not-a-library.so").c_str());
        rmdir(junkFolder_.c_str());
    }

private:
    std::string junkFolder_;
};

::testing::Environment* const kFolders = ::testing::AddGlobalTestEnvironment(new ComponentFolders);

// A null start begins the search, and each found component resumes it; subtypes come back in the
// order found. EXPECT is used because gtest's ASSERT macros need a function returning void.
std::vector<uint32_t> subtypesMatching(const VmcComponentDescription& description)
{
    std::vector<uint32_t> subtypes;
    for (VmcComponent c = vmcComponentFindNext(nullptr, &description); c != nullptr;
         c = vmcComponentFindNext(c, &description)) {
        VmcComponentDescription found{};
        EXPECT_EQ(vmcComponentGetDescription(c, &found), kVmcNoErr);
        subtypes.push_back(found.componentSubType);
    }
    return subtypes;
}

TEST(ComponentSearch, VisitsFoldersInOrderAndEachLibraryInItsOwnOrder)
{
    // Value-initialised: every code, the flags and the mask are zero, so it matches every
    // component.
    VmcComponentDescription any{};
    std::vector<uint32_t> all = subtypesMatching(any);
    // At least four entries keep the front and the last three from overlapping.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front(), code("para"));
    std::vector<uint32_t> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<uint32_t>{code("dupl"), code("twin"), code("twin")}));
    EXPECT_EQ(subtypesMatching(any), all) << "the order is stable";
}

TEST(ComponentSearch, MatchesCodesWithZeroAsWildcardAndFlagsUnderTheMask)
{
    VmcComponentDescription dupl{code("aufx"), code("dupl"), code("Vmfx"), 0, 0};
    // Two components share all three codes, and the search reports both rather than one.
    EXPECT_EQ(subtypesMatching(dupl).size(), 2u);

    VmcComponentDescription otherMaker{0, code("dupl"), code("Nope"), 0, 0};
    EXPECT_TRUE(subtypesMatching(otherMaker).empty());

    // Flags are compared only under the mask; with this mask exactly one component qualifies.
    VmcComponentDescription version3{0, 0, 0, kVmcComponentFlagIsV3Unit, kVmcComponentFlagIsV3Unit};
    EXPECT_EQ(subtypesMatching(version3), std::vector<uint32_t>{code("v3un")});

    // A zero mask ignores flags entirely, so the subtype alone decides.
    VmcComponentDescription flagsIgnored{0, code("v3un"), 0, 0, 0};
    EXPECT_EQ(subtypesMatching(flagsIgnored).size(), 1u);
}

TEST(ComponentInstance, ServesPropertiesUntilDisposed)
{
    VmcComponentDescription sync{code("aufx"), code("sync"), code("Vmfx"), 0, 0};
    VmcComponent component = vmcComponentFindNext(nullptr, &sync);
    ASSERT_NE(component, nullptr);

    VmcInstance unit = nullptr;
    // Starting at -1 and false lets the asserts catch a callback that never ran.
    VmcStatus status = -1;
    bool called = false;
    vmcComponentInstantiate(component, 0, [&](VmcInstance instance, VmcStatus result) {
        unit = instance;
        status = result;
        called = true;
    });
    ASSERT_TRUE(called) << "this unit completes before the call returns";
    ASSERT_EQ(status, kVmcNoErr);
    ASSERT_NE(unit, nullptr);

    uint32_t size = 0;
    // Starts true, so EXPECT_FALSE proves that the call wrote it.
    bool writable = true;
    ASSERT_EQ(vmcUnitGetPropertyInfo(unit, kVmcPropertyParameterList, kVmcScopeGlobal, 0, &size, &writable), kVmcNoErr);
    // Four bytes is room for exactly one uint32_t parameter id.
    EXPECT_EQ(size, 4u);
    EXPECT_FALSE(writable);
    uint32_t id = 0;
    ASSERT_EQ(vmcUnitGetProperty(unit, kVmcPropertyParameterList, kVmcScopeGlobal, 0, &id, &size), kVmcNoErr);
    EXPECT_EQ(id, 10u);
    EXPECT_EQ(vmcComponentInstanceDispose(unit), kVmcNoErr);
    // A null instance is rejected with kVmcErrParam.
    EXPECT_EQ(vmcComponentInstanceDispose(nullptr), kVmcErrParam);
}

TEST(ComponentInstance, DeliversACompletionPostedToTheMainRunLoop)
{
    VmcComponentDescription main{code("aufx"), code("main"), code("Vmfx"), 0, 0};
    VmcComponent component = vmcComponentFindNext(nullptr, &main);
    ASSERT_NE(component, nullptr);
    bool onMain = false;
    VmcInstance unit = nullptr;
    vmcComponentInstantiate(component, 0, [&](VmcInstance instance, VmcStatus) {
        // On Linux the main thread's thread id equals the process id, so this tests whether the
        // callback ran on the main thread.
        onMain = gettid() == getpid();
        unit = instance;
    });
    // Up to 100 turns of 0.05 seconds, about 5 seconds, for the posted completion.
    for (int turn = 0; turn < 100 && unit == nullptr; ++turn)
        vmcRunLoopRunInDefaultMode(0.05);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(onMain);
    vmcComponentInstanceDispose(unit);
}

TEST(RunLoop, TimesOutWhenNothingIsQueued)
{
    EXPECT_EQ(vmcRunLoopRunInDefaultMode(0.01), kVmcRunLoopTimedOut);
    // A zero timeout with nothing queued also returns timed out.
    EXPECT_EQ(vmcRunLoopRunInDefaultMode(0.0), kVmcRunLoopTimedOut);
}

TEST(RunLoop, RunsWorkQueuedFromAnotherThreadOnTheMainThread)
{
    bool ranOnMain = false;
    std::thread poster([&] { vmcRunLoopPerformOnMain([&] { ranOnMain = gettid() == getpid(); }); });
    // Joining before the turn makes sure the work is queued before the loop runs.
    poster.join();
    EXPECT_EQ(vmcRunLoopRunInDefaultMode(5.0), kVmcRunLoopHandledSource);
    EXPECT_TRUE(ranOnMain);
}

// Work posted from inside a turn waits for the next turn: runs is 1 after the first turn and 2
// after the second.
TEST(RunLoop, LeavesWorkQueuedDuringATurnForTheNextTurn)
{
    int runs = 0;
    vmcRunLoopPerformOnMain([&] {
        ++runs;
        vmcRunLoopPerformOnMain([&] { ++runs; });
    });
    EXPECT_EQ(vmcRunLoopRunInDefaultMode(1.0), kVmcRunLoopHandledSource);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(vmcRunLoopRunInDefaultMode(1.0), kVmcRunLoopHandledSource);
    EXPECT_EQ(runs, 2);
}

TEST(ComponentObjects, ReadStringsAndArraysByType)
{
    // Built on the stack with the type id in the base header; the string copy returns nullopt for
    // a non-string or null object, and an index past the count gives nullptr.
    VmcStringObject text{{kVmcStringTypeID, nullptr}, "abc", 3};
    VmcTypeRef values[] = {&text.base};
    VmcArrayObject array{{kVmcArrayTypeID, nullptr}, 1, values};
    EXPECT_EQ(vmcStringCopyUTF8(&text.base), std::string("abc"));
    EXPECT_EQ(vmcStringCopyUTF8(&array.base), std::nullopt);
    EXPECT_EQ(vmcStringCopyUTF8(nullptr), std::nullopt);
    EXPECT_EQ(vmcArrayGetCount(&array), 1u);
    EXPECT_EQ(vmcArrayGetValueAtIndex(&array, 0), &text.base);
    EXPECT_EQ(vmcArrayGetValueAtIndex(&array, 1), nullptr);
    EXPECT_EQ(vmcGetTypeID(&array.base), uint32_t(kVmcArrayTypeID));
}

} // namespace
