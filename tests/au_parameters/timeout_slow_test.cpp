// The shipped program waits the full 30 seconds for a completion that never comes.

#include "tool_runner.h"

#include <gtest/gtest.h>

TEST(ListerFullWait, GivesUpWithTimeoutAfterThirtySeconds)
{
    ToolRun run = runTool(ToolLaunch{AU_TOOL, {"aufx", "nevr", "Vmfx"}, {FIXTURE_MAIN_DIR}, ""});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "timeout\n");
    EXPECT_EQ(run.out, "");
}
