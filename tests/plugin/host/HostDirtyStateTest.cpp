// The host learns that the plug-in's saved state changed whenever the stored project page
// address changes, and only then: the page sets a new address, or another page of the service
// loads in the window (stored at once, so that a save at any moment holds the page shown).
// Opening the window, setting the same address again, closing the window, or the host
// restoring a saved state itself, tells it nothing. A host marks the project modified when
// told (VST3's "dirty").
#include "RunLoopHostSession.h"

using namespace velmarine::standin;

namespace
{
    class HostToldOfStateChanges : public RunLoopHostTest
    {
    protected:
        int dirty() { return host().handlerLog().dirtyTrue.load(); }

        // The plug-in tells the host on its message thread, after the call that changed it.
        bool dirtyBecomes (int expected)
        {
            return host().runUntil ([&] { return dirty() == expected; }, std::chrono::seconds (5));
        }

        // Nothing more arrives while the host services its run loop for a while.
        void settle() { host().runFor (std::chrono::milliseconds (500)); }
    };
}

TEST_F (HostToldOfStateChanges, WhenTheStoredProjectPageChangesAndOnlyThen)
{
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();
    settle();
    const auto before = dirty();
    const auto origin = service().pageOrigin();

    // The page sets a new project page: told once.
    ASSERT_EQ (s().call ("setProjectUrl", { origin + "/plugin/first" }), "OK");
    EXPECT_TRUE (dirtyBecomes (before + 1));

    // The same address again changes nothing.
    ASSERT_EQ (s().call ("setProjectUrl", { origin + "/plugin/first" }), "OK");
    settle();
    EXPECT_EQ (dirty(), before + 1);

    ASSERT_EQ (s().call ("setProjectUrl", { origin + "/plugin/second" }), "OK");
    EXPECT_TRUE (dirtyBecomes (before + 2));
    const auto savedSecond = host().componentState();
    ASSERT_NE (savedSecond.find ("/plugin/second"), std::string::npos);

    ASSERT_EQ (s().call ("setProjectUrl", { origin + "/plugin/third" }), "OK");
    EXPECT_TRUE (dirtyBecomes (before + 3));

    // The host restores a state it saved: it changed the address itself and is not told.
    ASSERT_TRUE (host().setComponentState (savedSecond));
    settle();
    EXPECT_EQ (dirty(), before + 3);
    EXPECT_NE (host().componentState().find ("/plugin/second"), std::string::npos);

    // The page moves to another project page on its own (a link): stored at once, while the
    // window is still open; closing it then changes nothing.
    const auto loaded = service().reports ("loaded").size();
    service().command (nlohmann::json { { "navigate", origin + "/plugin/fourth" } }.dump());
    ASSERT_TRUE (host().runUntil ([&] { return service().reports ("loaded").size() > loaded; }, std::chrono::seconds (30)));
    EXPECT_TRUE (dirtyBecomes (before + 4));
    EXPECT_NE (host().componentState().find ("/plugin/fourth"), std::string::npos);

    host().closeView();
    settle();
    EXPECT_EQ (dirty(), before + 4);
    EXPECT_NE (host().componentState().find ("/plugin/fourth"), std::string::npos);

    // The window opens again on the stored page, with the host's name added: nothing changed.
    const auto loadedBefore = service().reports ("loaded").size();
    ASSERT_TRUE (s().openWindow()) << s().describeWindow();
    const auto reopened = nlohmann::json::parse (service().reports ("loaded").at (loadedBefore), nullptr, false);
    EXPECT_NE (reopened.value ("href", std::string()).find ("/plugin/fourth?daw="), std::string::npos) << reopened.dump();
    settle();
    EXPECT_EQ (dirty(), before + 4) << "opening the window on the stored page changes nothing";
    EXPECT_EQ (host().handlerLog().dirtyFalse.load(), 0);
}
