// The in-memory desktop itself: JSON desktops, reactions over virtual time
// and the ledger of application elements.
#include "support.h"

#include <velmarine/desktop.h>

using namespace sync_test;
namespace dk = velmarine::desktop;

// Loads a JSON desktop, installs it and drives it through the same calls as an accessibility
// client: the second application has no bundle id, the Save reaction clears the edited flag only
// after its second sleep, and the scheduled event removes window w at the fifth sleep. Each sleep
// of 0.15 seconds advances the virtual clock, so five sleeps end at 0.75. The ledger must be empty
// once the application element is released.
TEST(Desktop, LoadsAJsonDesktopWithMenusReactionsAndEvents) {
    TempDir dir;
    writeFile(dir / "Set.als", "x");
    // Window w shows Set.als and is focused; the reaction and the event both act on it, counted in
    // sleeps rather than seconds.
    const std::string text = R"({
      "trusted": false,
      "applications": [ {
        "pid": 12, "bundleId": "com.ableton.live", "id": "live",
        "windows": [ { "id": "w", "document": ")" + (dir / "Set.als") + R"(", "title": "Set", "edited": 1 },
                     { "id": "u", "title": "Untitled", "children": [ { "role": "AXGroup", "identifier": "Transport" } ] } ],
        "focusedWindow": "w",
        "menuBar": [ { "title": "File", "children": [
            { "id": "save", "role": "AXMenuItem", "title": "Save Live Set", "cmdChar": "S", "modifiers": 0, "enabled": true } ] } ]
      }, { "pid": 13 } ],
      "reactions": [ { "element": "save", "action": "AXPress", "result": 0, "afterSleeps": 2,
                       "effects": [ { "edited": { "window": "w", "value": 0 } } ] } ],
      "events": [ { "atSleep": 5, "effects": [ { "removeWindow": "w" } ] } ]
    })";
    std::string error;
    auto d = dk::loadDesktopJSON(text, error);
    ASSERT_TRUE(d) << error;
    dk::installDesktop(d);
    // The desktop says trusted false; with no desktop installed the answer is true, as the last
    // test shows.
    EXPECT_FALSE(dk::isProcessTrusted());
    auto apps = dk::runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].bundleIdentifier, std::optional<std::string>("com.ableton.live"));
    EXPECT_EQ(apps[1].bundleIdentifier, std::nullopt);

    dk::Element* app = dk::createApplicationElement(12);
    // The time-out is set before any read, since the ledger reports a use before it.
    dk::setMessagingTimeout(app, 2.0f);
    dk::Value windows, focused, edited;
    ASSERT_EQ(dk::copyAttributeValue(app, "AXWindows", windows), dk::AXSuccess);
    ASSERT_EQ(windows.elements.size(), 2u);
    ASSERT_EQ(dk::copyAttributeValue(app, "AXFocusedWindow", focused), dk::AXSuccess);
    EXPECT_EQ(focused.element, windows.elements[0]);
    dk::Element* button = d->closeButton(d->find("w"));
    EXPECT_EQ(dk::performAction(d->find("save"), "AXPress"), dk::AXSuccess);
    dk::sleepSeconds(0.15);
    dk::copyAttributeValue(button, "AXEdited", edited);
    // With afterSleeps 2, one sleep leaves edited at 1 and the second applies the effect, setting
    // it to 0.
    EXPECT_EQ(edited.number, 1) << "the save is not done after one sleep";
    dk::sleepSeconds(0.15);
    dk::copyAttributeValue(button, "AXEdited", edited);
    EXPECT_EQ(edited.number, 0);
    // Sleeps three to five; the event fires at the fifth, which brings the clock to 5 × 0.15 =
    // 0.75.
    for (int i = 0; i < 3; ++i) dk::sleepSeconds(0.15);
    ASSERT_EQ(dk::copyAttributeValue(app, "AXWindows", windows), dk::AXSuccess);
    EXPECT_EQ(windows.elements.size(), 1u) << "the window went away at the fifth sleep";
    dk::Value title;
    // Elements of a removed window answer AXInvalidElement rather than stale values.
    EXPECT_EQ(dk::copyAttributeValue(d->find("w"), "AXTitle", title), dk::AXInvalidElement);
    EXPECT_DOUBLE_EQ(d->now, 0.75);
    dk::releaseApplicationElement(app);
    // An empty report means the one application element was created, given its time-out and
    // released exactly once.
    EXPECT_EQ(d->elementLedgerProblems(), "");
    // Uninstalling leaves no desktop behind for later tests.
    dk::installDesktop(nullptr);
}

TEST(Desktop, RejectsMalformedDesktops) {
    std::string error;
    // A desktop must be a JSON object, and focusedWindow must name one of the application's
    // windows; the error text names the unknown id.
    EXPECT_FALSE(dk::loadDesktopJSON("[]", error));
    EXPECT_FALSE(dk::loadDesktopJSON(R"({"applications":[{"pid":1,"focusedWindow":"nope"}]})", error));
    EXPECT_NE(error.find("nope"), std::string::npos);
}

TEST(Desktop, LedgerReportsElementsNotReleasedOnceOrUsedWithoutTimeout) {
    auto d = std::make_shared<dk::Desktop>();
    d->addApplication(1, "x");
    dk::installDesktop(d);
    dk::Element* never = dk::createApplicationElement(1);
    dk::Element* twice = dk::createApplicationElement(1);
    dk::Value v;
    // This read happens while no time-out is set, which the ledger counts.
    dk::copyAttributeValue(twice, "AXWindows", v);   // before its time-out was set
    dk::releaseApplicationElement(twice);
    dk::releaseApplicationElement(twice);
    // After release the element answers AXInvalidElement and the call is logged as a use after
    // release.
    EXPECT_EQ(dk::copyAttributeValue(twice, "AXWindows", v), dk::AXInvalidElement);
    const std::string problems = d->elementLedgerProblems();
    EXPECT_NE(problems.find("never released"), std::string::npos);
    EXPECT_NE(problems.find("double release"), std::string::npos);
    EXPECT_NE(problems.find("use(s) after release"), std::string::npos);
    EXPECT_NE(problems.find("before the messaging time-out"), std::string::npos);
    // Released only after the report was taken, so the report still counted it as never released.
    dk::releaseApplicationElement(never);
    dk::installDesktop(nullptr);
}

// With no desktop installed the process counts as trusted and has no applications; an application
// element can still be created, but its reads fail.
TEST(Desktop, EmptyDesktopIsTrustedAndHasNoApplications) {
    dk::installDesktop(nullptr);
    EXPECT_TRUE(dk::isProcessTrusted());
    EXPECT_TRUE(dk::isProcessTrustedWithOptions(true));
    EXPECT_TRUE(dk::runningApplications().empty());
    dk::Element* e = dk::createApplicationElement(1);
    dk::setMessagingTimeout(e, 2.0f);
    dk::Value v;
    EXPECT_NE(dk::copyAttributeValue(e, "AXWindows", v), dk::AXSuccess);
    dk::releaseApplicationElement(e);
}
