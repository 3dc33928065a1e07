/*
 * Shows a tile with a rounded black label from which the user drags a temporary marker file out of
 * the plug-in as a copy. The component owns the file and deletes it on destruction unless a drag
 * has begun. When the drag starts, the tile marks the file handed over, removes itself from its
 * parent, hides and calls the done callback. The label ignores the mouse so that drags reach
 * mouseDrag, and resized places it with dragLabelBounds.
 */
#include "DragTile.h"
#include "EditorLayout.h"

RoundedLabel::~RoundedLabel() = default;

void RoundedLabel::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();

    g.setColour (findColour (juce::Label::backgroundColourId));
    // The label's background colour fills a box with 20 px corner radius instead of the plain
    // rectangle a juce::Label paints.
    g.fillRoundedRectangle (bounds.toFloat(), 20.0f);

    g.setColour (findColour (juce::Label::textColourId));
    g.setFont (getFont());
    // The final true makes text too long for the box end in an ellipsis.
    g.drawText (getText(), bounds, getJustificationType(), true);
}

//==============================================================================================

FileDragComponent::FileDragComponent (const juce::File& file, std::function<void()> callback)
    : markerFile (file), onDragDone (std::move (callback))
{
    // The default starts a real system drag with this tile as its source and no completion
    // callback.
    startExternalDrag = [this] (const juce::StringArray& paths, bool canMoveFiles)
    {
        return juce::DragAndDropContainer::performExternalDragDropOfFiles (paths, canMoveFiles, this, nullptr);
    };

    tileLabel = std::make_unique<RoundedLabel> ("dragLabel", "Drag this marker file into your DAW");
    tileLabel->setColour (juce::Label::backgroundColourId, juce::Colours::black);
    tileLabel->setColour (juce::Label::textColourId, juce::Colours::white);
    tileLabel->setJustificationType (juce::Justification::centred);
    addAndMakeVisible (*tileLabel);

    // Presses and drags on the text must reach the tile.
    tileLabel->setInterceptsMouseClicks (false, false);
}

FileDragComponent::~FileDragComponent()
{
    onDragDone = nullptr;
    tileLabel.reset();

    // Once a drag has begun, the file is left in place for the drop target.
    if (! handedOver)
        markerFile.deleteFile();
}

void FileDragComponent::mouseDrag (const juce::MouseEvent&)
{
    const juce::StringArray paths (markerFile.getFullPathName());

    // Offered as a copy only: the file stays in the temporary folder, whatever the drop does.
    if (startExternalDrag == nullptr || ! startExternalDrag (paths, false))
        return;

    // Set first, so that whatever destroys the tile later leaves the file alone.
    handedOver = true;

    // A tile without a parent stays in place, but onDragDone still runs.
    if (auto* parent = getParentComponent())
    {
        parent->removeChildComponent (this);
        setVisible (false);
    }

    if (onDragDone)
        onDragDone();
}

void FileDragComponent::resized()
{
    if (tileLabel != nullptr)
        tileLabel->setBounds (velmarine::dragLabelBounds (getWidth(), getHeight()));
}
