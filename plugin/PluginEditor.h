#pragma once

#include "PluginProcessor.h"
#include "WebBrowser.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

// One marker handed over by the page.
struct Comment
{
    double position = 0.0;   // seconds from the start of the marker file
    juce::String text;
};

// Writes a WAV file of silence whose cue points carry the comments as labelled markers.
class WavMarkerEditor
{
public:
    // The written file, or an empty juce::File when none could be written.
    static juce::File createWavWithMarkers (const std::vector<Comment>& comments);
};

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

private:
    juce::File markerFile;
    bool handedOver = false;
    std::unique_ptr<RoundedLabel> tileLabel;
    std::function<void()> onDragDone;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDragComponent)
};

class VelmarinePluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                            public juce::Timer
{
public:
    explicit VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor&);
    ~VelmarinePluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

private:
    VelmarinePluginAudioProcessor& pluginProcessor;
    int initialWidth = 0;
    int initialHeight = 0;
    std::unique_ptr<WebBrowser> webBrowser;
    std::unique_ptr<FileDragComponent> dragComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarinePluginAudioProcessorEditor)
};
