/*
 * Tests how the editor turns a page's JSON text into a marker WAV file and shows that file as a
 * draggable tile. The parse tests call parseMarkerComments directly. The fixture tests call
 * exportMarkers on a live editor, then check the tile's visibility, its bounds, its file and the
 * number of marker files in an isolated temporary folder. A tile's file is deleted when a later
 * export replaces the tile or the editor closes, but not once the tile has been dragged out.
 * Failed exports, whether from bad text or a failing writer, leave any shown tile and its file as
 * they were.
 */
#include "PluginEditor.h"
#include "MarkerExport.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace velmarine::test;

namespace
{
    // Turns comments into (position, std::string) pairs, so expected values can be written as
    // plain literals and compared with EXPECT_EQ.
    std::vector<std::pair<double, std::string>> flatten (const std::vector<Comment>& comments)
    {
        std::vector<std::pair<double, std::string>> out;
        for (const auto& c : comments)
            out.emplace_back (c.position, c.text.toStdString());
        return out;
    }

    // An editor on a processor, with its own home and temporary folder.
    class MarkerExport : public ::testing::Test
    {
    protected:
        // Declared first, so C++ destroys it last: the editor and the processor are gone, and the
        // editor has already handled any shown file, before this member's destructor runs.
        IsolatedUserFolders folders;
        VelmarinePluginAudioProcessor processor;
        // Built in the member initializer after processor, which it is constructed on, and
        // destroyed before it; tests reset it early to see what closing the editor does to files.
        std::unique_ptr<VelmarinePluginAudioProcessorEditor> editor
            = std::make_unique<VelmarinePluginAudioProcessorEditor> (processor);

        // Null until the first successful export.
        FileDragComponent* tile() const { return editor->getDragComponent(); }

        // Hands the current tile's file over as if the system's file drag had begun.
        void dragOutCurrentTile()
        {
            // An ASSERT in a void helper returns only from the helper, not from the calling test.
            ASSERT_NE (tile(), nullptr);
            // The stub stands in for the system drag and reports success, so the tile behaves as
            // if its file was handed over, without any real drag taking place.
            tile()->startExternalDrag = [] (const juce::StringArray&, bool) { return true; };
            const auto& source = juce::Desktop::getInstance().getMainMouseSource();
            // A left-button drag at (20, 20) whose press was at (10, 10), with the tile as both
            // the event and the origin component.
            const juce::MouseEvent e (source, { 20.0f, 20.0f }, juce::ModifierKeys::leftButtonModifier,
                                      juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                      juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                      juce::MouseInputSource::defaultTiltY, tile(), tile(), juce::Time::getCurrentTime(),
                                      { 10.0f, 10.0f }, juce::Time::getCurrentTime(), 1, true);
            // Calling mouseDrag directly skips JUCE's mouse routing; the last test in this file
            // goes through the window instead.
            tile()->mouseDrag (e);
        }
    };
}

//==============================================================================================
// Parsing the page's text

TEST (MarkerExportParse, TextsThatAreNotAJsonArrayAreInvalid)
{
    // Each of these is rejected: an object, plain words, a bare number, a JSON string that only
    // contains brackets, a truncated array, null, and a single comment object that is not wrapped
    // in an array.
    for (const char* text : { "", "{}", "not json", "3", "\"[]\"", "[1, 2", "null", "{\"position\": 1, \"value\": \"a\"}" })
        EXPECT_FALSE (velmarine::parseMarkerComments (text).has_value()) << text;
}

TEST (MarkerExportParse, TakesObjectsWithPositionAndValueInThePagesOrder)
{
    // The cases show that elements which are not objects, or which lack the exact lower-case keys
    // position and value, are skipped; extra keys are ignored; a numeric value becomes its text;
    // the page's order and duplicates are kept; and negative positions pass through. The expected
    // UTF-8 is split into two literals because a hex escape would otherwise take in the following
    // c.
    struct Case { const char* json; std::vector<std::pair<double, std::string>> comments; };
    const Case cases[] = {
        { "[]", {} },
        { "[1, \"a\", true, null, [], {}]", {} },
        { "[{\"position\": 1}, {\"value\": \"a\"}, {\"Position\": 2, \"value\": \"b\"}, {\"position\": 3, \"Value\": \"c\"}]", {} },
        { "[{\"position\": 4.5, \"value\": \"taken\", \"author\": \"x\"}]", { { 4.5, "taken" } } },
        { "[{\"position\": 9, \"value\": 3}]", { { 9.0, "3" } } },
        { "[{\"position\": 30, \"value\": \"late\"}, {\"position\": 2, \"value\": \"early\"}, {\"position\": 2, \"value\": \"same\"}]",
          { { 30.0, "late" }, { 2.0, "early" }, { 2.0, "same" } } },
        { "[{\"position\": -2.5, \"value\": \"before\"}, 7, {\"position\": 0, \"value\": \"\"}]",
          { { -2.5, "before" }, { 0.0, "" } } },
        { "[{\"position\": 1, \"value\": \"Br\\u00fccke\"}]", { { 1.0, "Br\xc3\xbc" "cke" } } },
    };

    for (const auto& c : cases)
    {
        const auto parsed = velmarine::parseMarkerComments (c.json);
        // The text is streamed into the failure message, so a broken case can be told apart from
        // the others.
        ASSERT_TRUE (parsed.has_value()) << c.json;
        EXPECT_EQ (flatten (*parsed), c.comments) << c.json;
    }
}

//==============================================================================================
// The export in the editor

TEST_F (MarkerExport, EmptyArrayGivesTheStartMarkerFileAndAShownTile)
{
    // Even "[]" yields a file, one that holds only the start marker.
    const auto result = editor->exportMarkers ("[]");
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    ASSERT_NE (tile(), nullptr);
    EXPECT_TRUE (tile()->isVisible());
    EXPECT_EQ (tile()->getParentComponent(), editor.get());
    EXPECT_TRUE (tile()->getMarkerFile().existsAsFile());
    // The same size as the layout of an empty comment list in the layout tests.
    EXPECT_EQ (tile()->getMarkerFile().getSize(), 705822);
    EXPECT_EQ (folders.markerFiles().size(), 1);

    // In front of the web view.
    EXPECT_GT (editor->getIndexOfChildComponent (tile()), editor->getIndexOfChildComponent (editor->getWebBrowser()));
}

TEST_F (MarkerExport, InvalidTextFailsAndChangesNothing)
{
    // Each failure has to happen before anything is created, so the tile stays null and the folder
    // stays empty.
    for (const char* text : { "", "{}", "not json" })
    {
        const auto result = editor->exportMarkers (text);
        EXPECT_TRUE (result.failed());
        EXPECT_EQ (result.getErrorMessage(), "Invalid marker data");
        EXPECT_EQ (tile(), nullptr);
        EXPECT_EQ (folders.markerFiles().size(), 0);
    }

    // The second half of the test: a failed export after a good one keeps the same tile object and
    // its file.
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto* shown = tile();
    const auto file = shown->getMarkerFile();
    EXPECT_TRUE (editor->exportMarkers ("{}").failed());
    EXPECT_EQ (tile(), shown);
    EXPECT_TRUE (file.existsAsFile());
}

TEST_F (MarkerExport, ArrayWithoutUsableElementsWritesTheSameFileAsAnEmptyOne)
{
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto plain = readBytes (tile()->getMarkerFile());
    // None of these elements is usable, so the result matches "[]" byte for byte, even though the
    // export writes a new file.
    ASSERT_TRUE (editor->exportMarkers ("[1, \"two\", {\"Position\": 3, \"value\": \"x\"}]").wasOk());
    EXPECT_EQ (readBytes (tile()->getMarkerFile()), plain);
}

TEST_F (MarkerExport, CommentsReachTheFileInThePagesOrder)
{
    // The numeric value 3 reaches the file as the text "3".
    ASSERT_TRUE (editor->exportMarkers ("[{\"position\": 10, \"value\": \"b\"}, {\"position\": 2.5, \"value\": 3}]").wasOk());
    const std::vector<Comment> expected { { 10.0, "b" }, { 2.5, "3" } };
    const auto layout = velmarine::layOutMarkerWav (expected);
    const auto bytes = readBytes (tile()->getMarkerFile());
    ASSERT_EQ (bytes.size(), layout.fileSize());
    // Only the head and the tail are compared; the silent data in between is covered by the size
    // check.
    EXPECT_TRUE (std::equal (layout.head.begin(), layout.head.end(), bytes.begin()));
    EXPECT_TRUE (std::equal (layout.tail.begin(), layout.tail.end(), bytes.end() - (long) layout.tail.size()));
}

TEST_F (MarkerExport, TileTakesTheBottomStripAndTheWebViewTheRest)
{
    // 1200 by 743 gives a 300 by 60 tile centred at the bottom: x = (1200 - 300) / 2 = 450 and y =
    // 743 - 10 - 60 = 673. The web view keeps a 10 pixel margin and ends at the tile's top, so it
    // is 1180 wide and 673 - 10 = 663 tall.
    editor->setSize (1200, 743);
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    EXPECT_EQ (tile()->getBounds(), juce::Rectangle<int> (450, 673, 300, 60));
    EXPECT_EQ (editor->getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, 1180, 663));
}

TEST_F (MarkerExport, SecondExportReplacesAShownTileAndDeletesItsFile)
{
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto firstFile = tile()->getMarkerFile();

    ASSERT_TRUE (editor->exportMarkers ("[{\"position\": 1, \"value\": \"a\"}]").wasOk());
    const auto secondFile = tile()->getMarkerFile();

    EXPECT_NE (firstFile, secondFile);
    // The replaced tile's file is deleted, not just left behind.
    EXPECT_FALSE (firstFile.exists());
    EXPECT_TRUE (secondFile.existsAsFile());
    EXPECT_TRUE (tile()->isVisible());
    EXPECT_EQ (folders.markerFiles().size(), 1);

    // Counting tiles among the children shows that the old tile was removed, not merely hidden.
    int tiles = 0;
    for (auto* child : editor->getChildren())
        tiles += dynamic_cast<FileDragComponent*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (tiles, 1);
}

TEST_F (MarkerExport, DraggedOutFileOutlivesTheNextExportAndTheEditor)
{
    editor->setSize (1200, 743);
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto firstFile = tile()->getMarkerFile();

    dragOutCurrentTile();
    // Once handed over, the tile leaves the editor and the web view takes the full height: 743 -
    // 20 = 723.
    EXPECT_TRUE (tile()->isHandedOver());
    EXPECT_FALSE (tile()->isVisible());
    EXPECT_EQ (tile()->getParentComponent(), nullptr);
    EXPECT_EQ (editor->getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, 1180, 723));

    // A new export makes a new tile with a new file, and the strip comes back, so the web view
    // shrinks again to 663.
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto secondFile = tile()->getMarkerFile();
    EXPECT_TRUE (firstFile.existsAsFile());
    EXPECT_TRUE (tile()->isVisible());
    EXPECT_EQ (editor->getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, 1180, 663));

    dragOutCurrentTile();
    // Destroying the editor with both tiles handed over deletes neither file.
    editor.reset();
    EXPECT_TRUE (firstFile.existsAsFile());
    EXPECT_TRUE (secondFile.existsAsFile());
}

TEST_F (MarkerExport, ClosingTheEditorDeletesTheFileOfAShownTile)
{
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto file = tile()->getMarkerFile();
    // A tile still shown when the editor closes takes its file with it.
    editor.reset();
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (folders.markerFiles().size(), 0);
}

TEST_F (MarkerExport, WriterFailureKeepsTheShownTileAndItsFile)
{
    ASSERT_TRUE (editor->exportMarkers ("[{\"position\": 1, \"value\": \"a\"}]").wasOk());
    const auto* shown = tile();
    const auto file = shown->getMarkerFile();
    const auto bounds = shown->getBounds();

    {
        // Pointing TMPDIR at a missing folder makes the writer fail; the scope restores the
        // variable before the next call.
        ScopedEnvironmentVariable tmp ("TMPDIR", folders.tempFolder().getChildFile ("missing").getFullPathName());
        const auto result = editor->exportMarkers ("[]");
        EXPECT_TRUE (result.failed());
        EXPECT_EQ (result.getErrorMessage(), "Could not create the marker file");
    }

    // 30000 seconds puts the RIFF size beyond 32 bits, so the writer refuses it and the editor
    // reports the same message.
    const auto tooLate = editor->exportMarkers ("[{\"position\": 30000, \"value\": \"x\"}]");
    EXPECT_EQ (tooLate.getErrorMessage(), "Could not create the marker file");

    // Neither failure touched the tile, its bounds or its file.
    EXPECT_EQ (tile(), shown);
    EXPECT_TRUE (tile()->isVisible());
    EXPECT_EQ (tile()->getBounds(), bounds);
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (folders.markerFiles().size(), 1);
}

TEST_F (MarkerExport, PressAndDragOnTheTileTextThroughTheWindowHandsTheFileOver)
{
    editor->setSize (800, 500);
    ASSERT_TRUE (editor->exportMarkers ("[]").wasOk());
    const auto file = tile()->getMarkerFile();
    juce::StringArray dragged;
    tile()->startExternalDrag = [&dragged] (const juce::StringArray& paths, bool) { dragged = paths; return true; };

    // A real window with a peer, so the mouse events below go through JUCE's hit testing and
    // dispatch.
    editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);

    // A press on the middle of the text, then a movement: the mouse goes through JUCE's own
    // routing, so the label must let it through to the tile.
    const auto press = tile()->getBounds().getCentre().toFloat();
    // The hit test at the tile's centre has to land on the tile itself, not on a child such as its
    // label.
    ASSERT_EQ (editor->getComponentAt (press.toInt()), tile());
    auto send = [peer] (juce::Point<float> at, juce::ModifierKeys mods, juce::int64 t)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, mods,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t);
    };
    // Press, move 15 by 3 pixels 40 ms later while the button is still held, then release 40 ms
    // after that.
    const auto t0 = juce::Time::currentTimeMillis();
    send (press, juce::ModifierKeys::leftButtonModifier, t0);
    send (press + juce::Point<float> (15.0f, 3.0f), juce::ModifierKeys::leftButtonModifier, t0 + 40);
    send (press + juce::Point<float> (15.0f, 3.0f), juce::ModifierKeys(), t0 + 80);

    EXPECT_EQ (dragged, juce::StringArray (file.getFullPathName()));
    EXPECT_TRUE (tile()->isHandedOver());
    EXPECT_FALSE (tile()->isVisible());
    // After the handover the web view fills the whole 800 by 500 window minus its 10 pixel
    // margins: 780 by 480.
    EXPECT_EQ (editor->getWebBrowser()->getBounds(), juce::Rectangle<int> (10, 10, 780, 480));

    // Taken off the desktop before the reset, so the editor is not destroyed while it still has a
    // peer.
    editor->removeFromDesktop();
    editor.reset();
    EXPECT_TRUE (file.existsAsFile());
}
