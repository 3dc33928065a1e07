/*
 * Tests the marker-file tile, a component that offers one file to the system's file drag and, once
 * a drag is accepted, hands the file over, hides itself and runs its owner's callback. The fixture
 * writes a small file into a temporary folder and builds the tile with a callback that counts its
 * calls. It also swaps the tile's startExternalDrag for a lambda that records each path list and
 * move flag and returns whatever systemAcceptsDrag holds, so no real drag starts. Drags are driven
 * by calling mouseDrag directly with a built event. The last test paints the label on its own and
 * compares it pixel by pixel with a reference drawn by hand.
 */
#include "DragTile.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace velmarine::test;

namespace
{
    // Builds a left-button drag event whose event component and originator are both c, pressed at
    // (30, 30) and now at (40, 30), with one click and the dragged flag set. Both times are the
    // same instant, so nothing depends on timing.
    juce::MouseEvent dragEventOn (juce::Component& c)
    {
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), { 40.0f, 30.0f }, juce::ModifierKeys::leftButtonModifier,
                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                 juce::MouseInputSource::defaultTiltY, &c, &c, now, { 30.0f, 30.0f }, now, 1, true };
    }

    // A marker file in a private folder, and a tile on a parent, with the system's file drag
    // replaced by a recorder that answers as told.
    class DragTile : public ::testing::Test
    {
    protected:
        // The file lives inside this folder, and tests check whether it still exists after the
        // tile is destroyed.
        TemporaryFolder folder { "velmarine_editor_tile" };
        juce::File file = folder.get().getChildFile ("velmarine_markers_0123456789abcdef0123456789abcdef.wav");
        juce::Component parent;
        int callbacks = 0;
        // One entry per drag attempt, in order, so a test can count attempts and check what each
        // one offered.
        std::vector<juce::StringArray> drags;
        std::vector<bool> movesOffered;
        // Read by the recorder at each drag: false turns every drag into a refusal, true into an
        // acceptance.
        bool systemAcceptsDrag = false;
        std::unique_ptr<FileDragComponent> tile;

        void SetUp() override
        {
            // The file must exist before the tile is built. ASSERT ends SetUp, and with it the
            // test, if the file cannot be written.
            ASSERT_TRUE (file.replaceWithText ("RIFF"));
            tile = std::make_unique<FileDragComponent> (file, [this] { ++callbacks; });
            // Replaces the system drag, so mouseDrag calls land here instead of starting an
            // operating-system drag. The return value stands for the system's answer.
            tile->startExternalDrag = [this] (const juce::StringArray& paths, bool canMoveFiles)
            {
                drags.push_back (paths);
                movesOffered.push_back (canMoveFiles);
                return systemAcceptsDrag;
            };
            // The tile sits on a visible parent so that tests can check that an accepted drag
            // removes it. Its 300 x 60 size gives the label 290 x 50 after the label's 5 px inset.
            parent.setSize (500, 200);
            parent.addAndMakeVisible (*tile);
            tile->setBounds (100, 100, 300, 60);
        }
    };
}

TEST_F (DragTile, ShowsTheBlackRoundedLabelWithWhiteCentredText)
{
    auto* label = tile->getLabel();
    ASSERT_NE (label, nullptr);
    EXPECT_EQ (label->getParentComponent(), tile.get());
    EXPECT_TRUE (label->isVisible());
    EXPECT_EQ (label->getName(), "dragLabel");
    EXPECT_EQ (label->getText(), "Drag this marker file into your DAW");
    EXPECT_EQ (label->findColour (juce::Label::backgroundColourId), juce::Colours::black);
    EXPECT_EQ (label->findColour (juce::Label::textColourId), juce::Colours::white);
    EXPECT_EQ (label->getJustificationType(), juce::Justification::centred);
    // A 5 px inset on each side: 300 - 10 = 290 and 60 - 10 = 50.
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (5, 5, 290, 50));

    // The tile is too small for the inset, since 8 - 10 would be negative, and the label ends up 0
    // x 0 at (5, 5) rather than with a negative size.
    tile->setSize (8, 8);
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (5, 5, 0, 0));
}

TEST_F (DragTile, PressesOnTheTextReachTheTile)
{
    // Both flags start true, so the checks show that the call wrote false into them.
    bool self = true, children = true;
    tile->getLabel()->getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);

    // The points are in tile coordinates: the label's centre, a point in the 5 px margin, and one
    // near the label's far corner. Each must hit the tile itself, because the label passes clicks
    // through.
    for (auto p : { juce::Point<int> (150, 30), juce::Point<int> (10, 10), juce::Point<int> (290, 50) })
        EXPECT_EQ (tile->getComponentAt (p), tile.get()) << p.toString();
}

TEST_F (DragTile, RefusedDragChangesNothingAndTheNextDragTriesAgain)
{
    // Two drags while the recorder refuses. Each must reach the drag start, which shows that a
    // refusal leaves the tile ready for another attempt.
    tile->mouseDrag (dragEventOn (*tile));
    tile->mouseDrag (dragEventOn (*tile));

    ASSERT_EQ (drags.size(), 2u);
    EXPECT_EQ (drags[0], juce::StringArray (file.getFullPathName()));
    EXPECT_FALSE (tile->isHandedOver());
    EXPECT_TRUE (tile->isVisible());
    EXPECT_EQ (tile->getParentComponent(), &parent);
    EXPECT_EQ (callbacks, 0);

    // Destroying a tile whose file was never handed over removes the file with it.
    tile.reset();
    EXPECT_FALSE (file.exists()) << "an unhanded file goes with the tile";
}

TEST_F (DragTile, AcceptedDragHandsTheFileOverHidesTheTileAndTellsTheOwner)
{
    // The recorder now accepts, so this single drag completes the hand-over.
    systemAcceptsDrag = true;
    tile->mouseDrag (dragEventOn (*tile));

    ASSERT_EQ (drags.size(), 1u);
    EXPECT_EQ (drags[0], juce::StringArray (file.getFullPathName()));
    EXPECT_FALSE (movesOffered[0]) << "the file is offered as a copy, never as a move";
    EXPECT_TRUE (tile->isHandedOver());
    EXPECT_FALSE (tile->isVisible());
    EXPECT_EQ (tile->getParentComponent(), nullptr);
    EXPECT_EQ (parent.getNumChildComponents(), 0);
    EXPECT_EQ (callbacks, 1);

    // After the hand-over the tile no longer owns the file, so destroying the tile leaves the file
    // on disk.
    tile.reset();
    EXPECT_TRUE (file.existsAsFile()) << "a handed-over file stays where it is";
}

TEST_F (DragTile, TileWithoutParentStillHandsOverAndRunsTheCallback)
{
    // Detaching first shows that the hand-over still counts and calls back when there is no parent
    // to remove the tile from.
    parent.removeChildComponent (tile.get());
    systemAcceptsDrag = true;
    tile->mouseDrag (dragEventOn (*tile));

    EXPECT_TRUE (tile->isHandedOver());
    EXPECT_TRUE (tile->isVisible()) << "only a tile on a parent hides itself";
    EXPECT_EQ (callbacks, 1);
}

TEST_F (DragTile, DefaultDragStartIsTheSystemFileDrag)
{
    // An empty callback is accepted, and the tile still gets a non-null default drag start.
    FileDragComponent plain (file, {});
    EXPECT_TRUE (plain.startExternalDrag != nullptr);

    // No callback given: a hand-over runs nothing.
    plain.startExternalDrag = [] (const juce::StringArray&, bool) { return true; };
    // An accepted drag with no callback given still completes the hand-over.
    plain.mouseDrag (dragEventOn (plain));
    EXPECT_TRUE (plain.isHandedOver());
}

TEST (DragTileLabel, PaintsARoundedBoxAndTheTextWithAnEllipsisWhenTooLong)
{
    RoundedLabel label ("dragLabel", "Drag this marker file into your DAW");
    label.setColour (juce::Label::backgroundColourId, juce::Colours::black);
    label.setColour (juce::Label::textColourId, juce::Colours::white);
    label.setJustificationType (juce::Justification::centred);
    // The same size as the label inside a 300 x 60 tile.
    label.setBounds (0, 0, 290, 50);

    // The snapshot is taken at scale 1, so pixel coordinates match the label's bounds.
    const auto image = label.createComponentSnapshot (label.getLocalBounds(), true, 1.0f);
    // (0, 0) lies outside the rounded corner and stays fully transparent, while (145, 2) near the
    // top edge and (4, 25) near the left edge lie inside the black box.
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "corner left out by the rounding";
    EXPECT_EQ (image.getPixelAt (145, 2).getARGB(), juce::Colours::black.getARGB());
    EXPECT_EQ (image.getPixelAt (4, 25).getARGB(), juce::Colours::black.getARGB());

    // Text drawn as Graphics::drawText draws it, with an ellipsis where it does not fit.
    for (const juce::String& text : { juce::String ("Drag this marker file into your DAW"),
                                     juce::String::repeatedString ("very long label ", 10) })
    {
        label.setText (text, juce::dontSendNotification);
        const auto painted = label.createComponentSnapshot (label.getLocalBounds(), true, 1.0f);

        // The reference is cleared to transparent so its corners match. It gets a black box with
        // corner size 20, then white text centred with the ellipsis flag true. The second text is
        // ten copies of a 16-character phrase, far wider than 290 px, so it must be cut with an
        // ellipsis.
        juce::Image expected (juce::Image::ARGB, 290, 50, true);
        {
            juce::Graphics g (expected);
            g.setColour (juce::Colours::black);
            g.fillRoundedRectangle (0.0f, 0.0f, 290.0f, 50.0f, 20.0f);
            g.setColour (juce::Colours::white);
            g.setFont (label.getFont());
            g.drawText (text, 0, 0, 290, 50, juce::Justification::centred, true);
        }

        // Counts pixels that differ in any channel, so the two renders must match exactly.
        int differing = 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 290; ++x)
                differing += painted.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
        EXPECT_EQ (differing, 0) << text;
    }

    // The comparison sees the ellipsis: the long text cut without one looks different.
    juce::Image cut (juce::Image::ARGB, 290, 50, true);
    {
        juce::Graphics g (cut);
        g.setColour (juce::Colours::black);
        g.fillRoundedRectangle (0.0f, 0.0f, 290.0f, 50.0f, 20.0f);
        g.setColour (juce::Colours::white);
        g.setFont (label.getFont());
        // The same drawing with the ellipsis flag false. The label still holds the long text from
        // the last pass of the loop.
        g.drawText (label.getText(), 0, 0, 290, 50, juce::Justification::centred, false);
    }
    const auto painted = label.createComponentSnapshot (label.getLocalBounds(), true, 1.0f);
    int differing = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 290; ++x)
            differing += painted.getPixelAt (x, y) != cut.getPixelAt (x, y) ? 1 : 0;
    // At least one pixel must differ. Otherwise the exact match above could not tell the two ways
    // of cutting apart.
    EXPECT_GT (differing, 0);
}
