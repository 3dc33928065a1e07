#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The label inside the drag tile: a rounded box with centred text.
class RoundedLabel : public juce::Label
{
public:
    using juce::Label::Label;
    ~RoundedLabel() override;

    void paint (juce::Graphics&) override;
};

// The tile from which the user drags the marker file into the DAW.
class FileDragComponent : public juce::Component
{
public:
    FileDragComponent (const juce::File& file, std::function<void()> onDragDone);
    ~FileDragComponent() override;

    void mouseDrag (const juce::MouseEvent&) override;
    void resized() override;

    // Starts the system's file drag and tells whether it began; canMoveFiles is what the drag
    // offers the drop target (false: a copy only). Replaceable, so that the hand-over can be
    // driven without a real drag session.
    std::function<bool (const juce::StringArray& paths, bool canMoveFiles)> startExternalDrag;

    const juce::File& getMarkerFile() const noexcept { return markerFile; }
    bool isHandedOver() const noexcept { return handedOver; }
    RoundedLabel* getLabel() const noexcept { return tileLabel.get(); }

private:
    juce::File markerFile;
    bool handedOver = false;
    std::unique_ptr<RoundedLabel> tileLabel;
    std::function<void()> onDragDone;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDragComponent)
};
