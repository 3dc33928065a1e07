// The web view component without a display: the editor must still be able to open, and
// everything that would reach the page simply does nothing.

#include "LinuxWebViewGuards.h"
#include "WebBrowser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
    // Each test runs with DISPLAY removed from the environment, and any value it had is restored
    // afterwards.
    class WebViewWithoutDisplay : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The value is saved only when set, so an unset DISPLAY stays unset after TearDown.
            if (const auto* d = std::getenv ("DISPLAY"))
                savedDisplay = d;

            unsetenv ("DISPLAY");
        }

        void TearDown() override
        {
            if (savedDisplay)
                setenv ("DISPLAY", savedDisplay->c_str(), 1);
        }

        std::optional<std::string> savedDisplay;
    };

    TEST_F (WebViewWithoutDisplay, OpensWithoutAWebViewAndDoesNothing)
    {
        // This is the precondition for the rest: with DISPLAY gone, no display may be reported.
        EXPECT_FALSE (velmarine::displayIsAvailable());

        WebBrowser browser;
        EXPECT_FALSE (browser.hasWebView());
        EXPECT_TRUE (browser.isOpaque());
        EXPECT_EQ (browser.getCurrentURL(), juce::String());

        // The seek callback is attached but must never fire, and goToUserPage must not even record
        // the address, since there is no page.
        int calls = 0;
        browser.onSeekToTime = [&] (double) { ++calls; };
        browser.goToUserPage ("https://velmarine.test/plugintest?daw=Old");
        browser.emitEventToFrontend ("timecodeUpdate", 1.5);
        browser.setSize (800, 600);
        browser.lookAndFeelChanged();

        EXPECT_EQ (browser.getCurrentURL(), juce::String());
        EXPECT_EQ (calls, 0);
    }

    TEST_F (WebViewWithoutDisplay, OnlyTheWebViewWouldGetASize)
    {
        WebBrowser browser;
        browser.setSize (640, 480);

        // With no web view, setSize lays out none of the children, so each keeps empty bounds.
        for (auto* child : browser.getChildren())
            EXPECT_TRUE (child->getBounds().isEmpty()) << child->getName();

        EXPECT_EQ (browser.getNumChildComponents(), 4); // address box and the three buttons
    }

    TEST_F (WebViewWithoutDisplay, PaintsWhite)
    {
        WebBrowser browser;
        browser.setSize (20, 10);
        // The image starts cleared to black, so a white pixel can only come from painting.
        juce::Image image (juce::Image::RGB, 20, 10, true);
        juce::Graphics g (image);
        browser.paintEntireComponent (g, false);
        EXPECT_EQ (image.getPixelAt (5, 5), juce::Colours::white);
        // (19, 9) is the bottom-right pixel of the 20 by 10 image, so the fill reaches the edge.
        EXPECT_EQ (image.getPixelAt (19, 9), juce::Colours::white);
    }
}
