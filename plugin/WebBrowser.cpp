#include "WebBrowser.h"

DemoBrowserComponent::DemoBrowserComponent (const juce::WebBrowserComponent::Options& options,
                                            juce::TextEditor& box)
    : juce::WebBrowserComponent (options), addressBox (box)
{
}

DemoBrowserComponent::~DemoBrowserComponent() = default;

bool DemoBrowserComponent::pageAboutToLoad (const juce::String&) { return false; }
void DemoBrowserComponent::newWindowAttemptingToLoad (const juce::String&) {}

WebBrowser::WebBrowser()
{
    setOpaque (true);
}

WebBrowser::~WebBrowser() = default;

void WebBrowser::goToUserPage (const juce::String&) {}
juce::String WebBrowser::getCurrentURL() const { return addressBox.getText(); }
void WebBrowser::emitEventToFrontend (const juce::String&, const juce::var&) {}
void WebBrowser::lookAndFeelChanged() {}
void WebBrowser::paint (juce::Graphics& g) { g.fillAll (juce::Colours::white); }
void WebBrowser::resized() {}
