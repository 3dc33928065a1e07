#include "PluginEditor.h"

juce::File WavMarkerEditor::createWavWithMarkers (const std::vector<Comment>&) { return {}; }

RoundedLabel::~RoundedLabel() = default;
void RoundedLabel::paint (juce::Graphics& g) { juce::Label::paint (g); }

FileDragComponent::FileDragComponent (const juce::File& file, std::function<void()> callback)
    : markerFile (file), onDragDone (std::move (callback))
{
}

FileDragComponent::~FileDragComponent() = default;
void FileDragComponent::mouseDrag (const juce::MouseEvent&) {}
void FileDragComponent::resized() {}

VelmarinePluginAudioProcessorEditor::VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor& p)
    : juce::AudioProcessorEditor (p), pluginProcessor (p)
{
    setSize (500, 370);
}

VelmarinePluginAudioProcessorEditor::~VelmarinePluginAudioProcessorEditor() = default;
void VelmarinePluginAudioProcessorEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colours::white); }
void VelmarinePluginAudioProcessorEditor::resized() {}
void VelmarinePluginAudioProcessorEditor::timerCallback() {}
