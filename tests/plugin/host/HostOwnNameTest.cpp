// JUCE knows a host by its program's file name and calls every other one "Unknown": the page
// then learns the name that the host reports through its VST3 host context. (A host that
// reports none is described by its program's name: NavigationRuleTest.cpp.)
#include "RunLoopHostSession.h"

using namespace velmarine::standin;

namespace
{
    class HostOwnName : public RunLoopHostTest {};
}

TEST_F (HostOwnName, PageLearnsTheNameTheHostReports)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();

    // Every page that the window opened carries the name in one "daw" parameter (a page that
    // moved on by itself has none).
    int withName = 0;

    for (const auto& text : service().reports ("loaded"))
    {
        const auto report = nlohmann::json::parse (text, nullptr, false);
        ASSERT_TRUE (report.is_object()) << text;

        if (report["daw"].empty())
            continue;

        ++withName;
        EXPECT_EQ (report["daw"], nlohmann::json::array ({ standInHostName })) << report.value ("href", "");
    }

    EXPECT_GT (withName, 0);
}
