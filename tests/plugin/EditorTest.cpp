/*
 * Tests the plug-in editor with a real processor. It covers which recorded page address is kept on
 * closing, how percent escapes are decoded, the size the editor opens at and stores, its layout on
 * resize, the callbacks its web view forwards to the processor, and what it paints. Window tests
 * use a fixture whose IsolatedUserFolders supply the settings file that the editor reads and
 * writes. The helpers read and write that file as raw XML, so the tests see exactly what is on
 * disk. embed pumps the message queue until the deferred growth has run, which some tests need
 * before sizes are remembered.
 */
#include "PluginEditor.h"
#include "EditorLayout.h"
#include "NavigationRule.h"
#include "EditorTestSupport.h"
#include "TestBuildSettings.h"

#include <gtest/gtest.h>

using namespace velmarine::test;
using velmarine::EditorSize;

// JUCE's own message dispatch step, so that the editor's growth can run.
namespace juce::detail
{
    // Lets the tests pump one system message at a time. With true it returns without waiting when
    // nothing is queued, and the loop in embed then sleeps 1 ms.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    EditorSize screenNow()
    {
        // Uses the same screen size the editor sees, so the expected sizes follow whatever display
        // the machine running the tests has.
        return velmarine::editorScreenSize (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay());
    }

    // Values of the settings file as written to disk, read without JUCE's PropertiesFile.
    std::map<juce::String, juce::String> storedSettings (const juce::File& file)
    {
        std::map<juce::String, juce::String> values;
        // A missing or unparsable file gives an empty map. A test then fails at at(), which
        // throws, instead of comparing against defaults.
        if (auto xml = juce::parseXML (file))
            for (auto* v : xml->getChildWithTagNameIterator ("VALUE"))
                values[v->getStringAttribute ("name")] = v->getStringAttribute ("val");
        return values;
    }

    void storeSettings (const juce::File& file, const juce::String& width, const juce::String& height)
    {
        // replaceWithText needs the parent folder to exist. The values are written as given, so
        // non-numeric text can be stored too.
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"globalWidth\" val=\"" + width + "\"/>\n"
                              "  <VALUE name=\"globalHeight\" val=\"" + height + "\"/>\n</PROPERTIES>\n");
    }

    class EditorWindow : public ::testing::Test
    {
    protected:
        IsolatedUserFolders folders;
    };

    // Puts the editor in a window of its own, as a host embeds it, and lets it grow to the size
    // it opens to (EditorOpening.h); the window is never shown.
    bool embed (VelmarinePluginAudioProcessorEditor& editor)
    {
        // Zero style flags give a bare native window, which is never made visible.
        editor.addToDesktop (0);
        const EditorSize target { editor.getInitialWidth(), editor.getInitialHeight() };
        // A ten-second deadline makes a growth that never comes fail the test instead of hanging
        // it.
        const auto end = juce::Time::getMillisecondCounter() + 10000;

        while (EditorSize { editor.getWidth(), editor.getHeight() } != target)
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            // Dispatches one pending message, and sleeps 1 ms when there is none instead of
            // spinning.
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        }

        return true;
    }
}

namespace velmarine
{
    // Defined with the tests of the size and layout rules (EditorLayoutTest.cpp), in the same program.
    void PrintTo (const EditorSize& s, std::ostream* os);
}

//==============================================================================================
// The editor

TEST (EditorStoredPage, KeepsTheProjectUrlUnlessTheRecordedAddressIsAnotherPageOfTheService)
{
    // Clears earlier settings, then sets the test domain as the service's domain for these cases.
    resetBuildSettings();
    setServiceDomain ("velmarine.test");

    // In these cases a recorded page replaces the project URL when it uses https and its host is
    // exactly the service domain, in any letter case. A subdomain, a longer host, text before an
    // @, http, an empty string or another address gives back the project URL. The daw parameter is
    // removed while other parameters stay. A recorded page naming the project's own page keeps the
    // project URL as given. %20 and + differ, so a%20b is another page than a+b.
    struct Case { const char* recorded; const char* project; const char* handed; };
    const char* const abc = "https://velmarine.test/plugin/abc";
    const Case cases[] = {
        { "https://velmarine.test/plugin/xyz",              abc, "https://velmarine.test/plugin/xyz" },
        // The plug-in's own "daw" parameter is never stored: it is added afresh at each opening.
        { "https://velmarine.test/plugin/xyz?daw=Reaper",   abc, "https://velmarine.test/plugin/xyz" },
        { "https://velmarine.test/plugin/xyz?x=1&daw=Ardour", abc, "https://velmarine.test/plugin/xyz?x=1" },
        { "https://velmarine.test/plugin/abc?daw=Ardour",   abc, abc },
        // The web view escapes what the stored address may hold unescaped: the same page.
        { "https://velmarine.test/plugin/%C3%A9t%C3%A9?daw=Ardour", "https://velmarine.test/plugin/\xc3\xa9t\xc3\xa9",
                                                            "https://velmarine.test/plugin/\xc3\xa9t\xc3\xa9" },
        { "https://velmarine.test/plugin/a%20b",            "https://velmarine.test/plugin/a+b", "https://velmarine.test/plugin/a%20b" },
        // A project saved by an earlier version with the parameter keeps it as it is.
        { "https://velmarine.test/plugin/abc?daw=Ardour",   "https://velmarine.test/plugin/abc?daw=Carla",
                                                            "https://velmarine.test/plugin/abc?daw=Carla" },
        { "HTTPS://VELMARINE.TEST/plugintest",              abc, "HTTPS://VELMARINE.TEST/plugintest" },
        { "https://velmarine.test",                         abc, "https://velmarine.test" },
        { "",                                               abc, abc },
        { "http://velmarine.test/plugin/xyz",               abc, abc },
        { "https://www.velmarine.test/plugin/xyz",          abc, abc },
        { "https://velmarine.test.evil.example/plugin/x",   abc, abc },
        { "https://velmarine.test@evil.example/plugin/x",   abc, abc },
        { "https://example.com/",                           abc, abc },
        { "about:blank",                                    abc, abc },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::projectUrlToStore (juce::String::fromUTF8 (c.recorded), juce::String::fromUTF8 (c.project)),
                   juce::String::fromUTF8 (c.handed)) << c.recorded;
}

TEST (EditorStoredPage, PercentEscapesAreDecodedToBytesAndNothingElse)
{
    // Each % followed by two hex digits, in either case, becomes that byte. A % without two hex
    // digits after it stays as written, and + is left alone. The result is raw bytes, %00
    // included, hence a std::string.
    struct Case { const char* text; std::string decoded; };
    const Case cases[] = {
        { "/plugin/%C3%A9", "/plugin/\xc3\xa9" },
        { "/plugin/%c3%a9", "/plugin/\xc3\xa9" },
        { "a+b%20c", "a+b c" },
        { "100%", "100%" },
        { "%4", "%4" },
        { "%zz%41", "%zzA" },
        { "%FF%3f", "\xff?" },     // bytes, whether or not they are UTF-8
        { "%00", std::string (1, '\0') },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::percentDecoded (c.text), c.decoded) << c.text;
}

TEST_F (EditorWindow, OpensAtTheDefaultSizeAndStoresIt)
{
    VelmarinePluginAudioProcessor processor;
    const auto screen = screenNow();
    // The default for this screen, passed through the same clamp the editor applies.
    const auto expected = velmarine::clampEditorSize (velmarine::defaultEditorSize (screen), screen);

    VelmarinePluginAudioProcessorEditor editor (processor);
    EXPECT_EQ (editor.getInitialWidth(), expected.width);
    EXPECT_EQ (editor.getInitialHeight(), expected.height);

    // Construction alone writes the chosen size, before any resize happens.
    const auto stored = storedSettings (folders.settingsFile());
    EXPECT_EQ (stored.at ("globalWidth"), juce::String (expected.width));
    EXPECT_EQ (stored.at ("globalHeight"), juce::String (expected.height));

    ASSERT_NE (editor.getWebBrowser(), nullptr);
    EXPECT_EQ (editor.getWebBrowser()->getParentComponent(), &editor);
    EXPECT_TRUE (editor.getWebBrowser()->isVisible());
    // No markers have been exported yet, so there is no tile.
    EXPECT_EQ (editor.getDragComponent(), nullptr);

    // A host embeds it at its smallest size, which hosts may take for their window's smallest,
    // and it grows to its size right after.
    EXPECT_EQ ((EditorSize { editor.getWidth(), editor.getHeight() }), (EditorSize { 500, 370 }));
    // At 500 x 370 with no tile, the web view fills all but the 10 px margin: 480 x 350.
    EXPECT_EQ (editor.getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, 480, 350));
    // Only after embedding does the editor grow to its initial size, and the web view follows it.
    ASSERT_TRUE (embed (editor));
    EXPECT_EQ ((EditorSize { editor.getWidth(), editor.getHeight() }), expected);
    EXPECT_EQ (editor.getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, expected.width - 20, expected.height - 20));
}

TEST_F (EditorWindow, ALargeRememberedSizeIsNoHostsSmallestAndSizesBeforeTheGrowthAreNotRemembered)
{
    // The settings are written before the processor and editor exist, so the editor reads them
    // when it is constructed.
    storeSettings (folders.settingsFile(), "1300", "800");
    VelmarinePluginAudioProcessor processor;
    VelmarinePluginAudioProcessorEditor editor (processor);
    const EditorSize remembered { editor.getInitialWidth(), editor.getInitialHeight() };
    ASSERT_EQ (remembered, velmarine::clampEditorSize ({ 1300, 800 }, screenNow()));

    // A host lays out its window around the smallest size before the editor grows: that size
    // is the host's, not the user's.
    EXPECT_EQ ((EditorSize { editor.getWidth(), editor.getHeight() }), (EditorSize { 500, 370 }));
    // A resize before the growth must not overwrite the stored size.
    editor.setSize (620, 370);
    auto stored = storedSettings (folders.settingsFile());
    EXPECT_EQ (stored.at ("globalWidth"), juce::String (remembered.width));
    EXPECT_EQ (stored.at ("globalHeight"), juce::String (remembered.height));

    ASSERT_TRUE (embed (editor));

    // From then on every size is the user's, the smallest included.
    editor.setSize (500, 370);
    // After embedding, the 500 x 370 resize above replaces the stored size.
    stored = storedSettings (folders.settingsFile());
    EXPECT_EQ (stored.at ("globalWidth"), "500");
    EXPECT_EQ (stored.at ("globalHeight"), "370");
}

TEST_F (EditorWindow, StoredSizesAreClampedAndTheClampedSizeReplacesThem)
{
    const auto screen = screenNow();
    // Expected sizes depend on the machine's screen, except where the minimum applies.
    struct Case { juce::String width, height; EditorSize expected; };
    const Case cases[] = {
        { "3000", "2000", velmarine::clampEditorSize ({ 3000, 2000 }, screen) },
        { "4000", "4000", velmarine::clampEditorSize ({ 4000, 4000 }, screen) },
        { "300", "200", { 500, 370 } },
        { "abc", "12px", { 500, 370 } },     // read as 0 and 12, then the smallest size
        { "640", "480", velmarine::clampEditorSize ({ 640, 480 }, screen) },
    };

    for (const auto& c : cases)
    {
        // Each case overwrites the file, and then a fresh processor and editor read it.
        storeSettings (folders.settingsFile(), c.width, c.height);
        VelmarinePluginAudioProcessor processor;
        VelmarinePluginAudioProcessorEditor editor (processor);
        EXPECT_EQ ((EditorSize { editor.getInitialWidth(), editor.getInitialHeight() }), c.expected) << c.width << " x " << c.height;

        const auto stored = storedSettings (folders.settingsFile());
        // The clamped value is written back, so out-of-range stored values do not persist.
        EXPECT_EQ (stored.at ("globalWidth"), juce::String (c.expected.width));
        EXPECT_EQ (stored.at ("globalHeight"), juce::String (c.expected.height));
    }
}

TEST_F (EditorWindow, EveryResizeIsLaidOutAndStoredAtOnce)
{
    VelmarinePluginAudioProcessor processor;
    VelmarinePluginAudioProcessorEditor editor (processor);
    ASSERT_TRUE (embed (editor));

    // The resize limits are 500 x 370 to 4000 x 4000 whatever the screen. The screen limits only
    // the size at opening.
    EXPECT_TRUE (editor.isResizable());
    auto* constrainer = editor.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 500);
    EXPECT_EQ (constrainer->getMinimumHeight(), 370);
    EXPECT_EQ (constrainer->getMaximumWidth(), 4000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 4000);

    // One size goes beyond a typical screen and one sits just above the minimum. With no tile,
    // each is laid out with the 10 px margin and stored at once.
    for (auto size : { EditorSize { 800, 600 }, EditorSize { 3900, 2500 }, EditorSize { 501, 371 } })
    {
        editor.setSize (size.width, size.height);
        EXPECT_EQ (editor.getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, size.width - 20, size.height - 20));

        const auto stored = storedSettings (folders.settingsFile());
        EXPECT_EQ (stored.at ("globalWidth"), juce::String (size.width));
        EXPECT_EQ (stored.at ("globalHeight"), juce::String (size.height));
    }

    // A size beyond the screen, stored by a resize, is clamped at the next opening.
    editor.setSize (3900, 2500);
    // A second editor on the same processor reads the 3900 x 2500 just stored and clamps it to
    // this screen.
    VelmarinePluginAudioProcessorEditor next (processor);
    EXPECT_EQ ((EditorSize { next.getInitialWidth(), next.getInitialHeight() }),
               velmarine::clampEditorSize ({ 3900, 2500 }, screenNow()));
}

TEST_F (EditorWindow, CallbacksReachTheProcessorAndTheTimecodeScheduleIsChecked)
{
    VelmarinePluginAudioProcessor processor;
    VelmarinePluginAudioProcessorEditor editor (processor);
    auto* web = editor.getWebBrowser();
    ASSERT_NE (web, nullptr);

    // Each callback must be set before the calls below, because calling an empty std::function
    // throws.
    ASSERT_TRUE (web->onProjectUrlChanged);
    ASSERT_TRUE (web->onSeekToTime);
    ASSERT_TRUE (web->onSetOffset);
    ASSERT_TRUE (web->onExportMarkers);
    ASSERT_TRUE (web->onStartBroadcast);
    ASSERT_TRUE (web->onStopBroadcast);

    web->onProjectUrlChanged ("https://velmarine.test/plugin/42");
    EXPECT_EQ (processor.getProjectUrl(), "https://velmarine.test/plugin/42");

    // A marker array is accepted and creates the drag tile. A JSON object instead of an array is
    // rejected with this message.
    const auto result = web->onExportMarkers ("[{\"position\": 1, \"value\": \"a\"}]");
    EXPECT_TRUE (result.wasOk());
    ASSERT_NE (editor.getDragComponent(), nullptr);
    EXPECT_EQ (web->onExportMarkers ("{}").getErrorMessage(), "Invalid marker data");

    // Setting an offset alone leaves no seek pending, while a seek request does.
    web->onSetOffset (12.0);
    EXPECT_FALSE (processor.isSeekPending());
    web->onSeekToTime (95.25);
    EXPECT_TRUE (processor.isSeekPending());

    // The processor's timer runs only between starting and stopping a broadcast.
    EXPECT_FALSE (processor.isTimerRunning());
    web->onStartBroadcast ("session", "token");
    EXPECT_TRUE (processor.isTimerRunning()) << "the broadcast tick runs";
    web->onStopBroadcast();
    EXPECT_FALSE (processor.isTimerRunning());

    // The 30 events a second follow a schedule that a faster timer checks (TimecodeSchedule.h).
    EXPECT_TRUE (editor.isTimerRunning());
    // The editor's own timer keeps running at timecodeCheckIntervalMs with the broadcast stopped.
    EXPECT_EQ (editor.getTimerInterval(), velmarine::timecodeCheckIntervalMs);
}

TEST_F (EditorWindow, ClosingKeepsTheProjectUrlWhenNoServicePageWasRecorded)
{
    VelmarinePluginAudioProcessor processor;
    // The processor holds a project URL before any editor exists.
    processor.setURL ("https://velmarine.test/plugin/keep");

    {
        VelmarinePluginAudioProcessorEditor editor (processor);
        // The web view has recorded no page, so closing sees an empty address.
        ASSERT_EQ (editor.getWebBrowser()->getCurrentURL(), juce::String());
    }

    // Destroying the editor at the end of the block above leaves the project URL as it was,
    // matching projectUrlToStore for an empty recorded address.
    EXPECT_EQ (processor.getProjectUrl(), "https://velmarine.test/plugin/keep");
}

TEST_F (EditorWindow, PaintsWhiteAroundTheWebViewAndShowsTheTileScreenshot)
{
    VelmarinePluginAudioProcessor processor;
    VelmarinePluginAudioProcessorEditor editor (processor);
    editor.setSize (800, 500);
    // Exporting directly creates the tile, which takes a 60 px strip from the web view.
    ASSERT_TRUE (editor.exportMarkers ("[{\"position\": 3, \"value\": \"Chorus\"}]").wasOk());

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 800);
    ASSERT_EQ (image.getHeight(), 500);

    // The margin is white; the tile's rounded box is black with white text in it.
    for (auto p : { juce::Point<int> (2, 2), juce::Point<int> (797, 250), juce::Point<int> (400, 497), juce::Point<int> (5, 450) })
        EXPECT_EQ (image.getPixelAt (p.x, p.y).getARGB(), juce::Colours::white.getARGB()) << p.toString();

    const auto tile = editor.getDragComponent()->getBounds();
    // Across, (800 - 300) / 2 = 250. Down, 10 + (500 - 20 - 60) = 430.
    EXPECT_EQ (tile, juce::Rectangle<int> (250, 430, 300, 60));
    EXPECT_EQ (image.getPixelAt (tile.getX() + 20, tile.getCentreY()).getARGB(), juce::Colours::black.getARGB());
    EXPECT_EQ (image.getPixelAt (tile.getX() + 2, tile.getCentreY()).getARGB(), juce::Colours::white.getARGB())
        << "the label is inset by 5 px";

    // Counts bright pixels at least 10 px inside the tile's edges, where only the label's text is
    // white.
    int whiteInBox = 0;
    for (int x = tile.getX() + 10; x < tile.getRight() - 10; ++x)
        for (int y = tile.getY() + 10; y < tile.getBottom() - 10; ++y)
            whiteInBox += image.getPixelAt (x, y).getBrightness() > 0.9f ? 1 : 0;
    EXPECT_GT (whiteInBox, 50) << "the tile's text";

    const juce::File artefact (juce::String (VELMARINE_EDITOR_ARTEFACT_DIR) + "/editor_with_drag_tile.png");
    // JUCE's FileOutputStream appends to an existing file, so the old file is deleted and the size
    // check sees only this image.
    artefact.deleteFile();
    juce::FileOutputStream out (artefact);
    ASSERT_TRUE (out.openedOk());
    ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    out.flush();
    // The PNG stays in the artefact folder after the run, to be looked at.
    EXPECT_GT (artefact.getSize(), 0);
}
