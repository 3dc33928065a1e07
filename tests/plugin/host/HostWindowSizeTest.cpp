// What the view answers about its size, in a host that embeds it the way Ardour's VST3 window
// does: the host asks the view for its size right after it has embedded it and makes that the
// smallest size of its window. A view embedded at a large remembered size would lock the user
// out of every smaller size; the view is embedded at its smallest size and asks the host for the
// remembered one right after.
#include "RunLoopHostSession.h"

using namespace velmarine::standin;

namespace
{
    class HostWindowSize : public RunLoopHostTest
    {
    protected:
        void TearDown() override
        {
            host().closeView();
            RunLoopHostTest::TearDown();
        }
    };

    std::string sizeOf (const ViewRect& r)
    {
        return std::to_string (r.getWidth()) + " x " + std::to_string (r.getHeight());
    }

    bool hasSize (const ViewRect& r, int width, int height)
    {
        return r.getWidth() == width && r.getHeight() == height;
    }
}

TEST_F (HostWindowSize, TheViewIsEmbeddedAtItsSmallestSizeAndThenAsksForTheRememberedOne)
{
    // The user made an earlier window larger: the plug-in remembers the size.
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();
    ASSERT_TRUE (host().resizeView (900, 700));
    host().closeView();

    host().forgetRequestedViewSizes();
    ASSERT_TRUE (host().openView());
    const auto atEmbedding = host().viewSize();
    EXPECT_TRUE (hasSize (atEmbedding, 500, 370)) << "embedded at " << sizeOf (atEmbedding);

    // Then it asks for the remembered size and has it.
    EXPECT_TRUE (host().runUntil ([&]
    {
        const auto requests = host().requestedViewSizes();
        return ! requests.empty() && hasSize (requests.back(), 900, 700) && hasSize (host().viewSize(), 900, 700);
    }, std::chrono::seconds (10))) << "now " << sizeOf (host().viewSize());

    // Its limits are the plug-in's own, whatever size it opened at.
    EXPECT_EQ (host().canResizeView(), true);
    const auto tiny = host().constrainedViewSize (120, 90);
    EXPECT_TRUE (hasSize (tiny, 500, 370)) << sizeOf (tiny);
    const auto huge = host().constrainedViewSize (9000, 9000);
    EXPECT_TRUE (hasSize (huge, 4000, 4000)) << sizeOf (huge);

    // The host makes it as small as it may be: the view takes the size and asks for no other.
    host().forgetRequestedViewSizes();
    ASSERT_TRUE (host().resizeView (500, 370));
    host().runFor (std::chrono::milliseconds (300));
    EXPECT_TRUE (hasSize (host().viewSize(), 500, 370)) << sizeOf (host().viewSize());
    EXPECT_TRUE (host().requestedViewSizes().empty()) << sizeOf (host().requestedViewSizes().front());
}
