#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

// The embedded web view: lets only pages of the service load and records their addresses.
class DemoBrowserComponent : public juce::WebBrowserComponent
{
public:
    DemoBrowserComponent (const juce::WebBrowserComponent::Options& options, juce::TextEditor& addressBox);
    ~DemoBrowserComponent() override;

    bool pageAboutToLoad (const juce::String& newURL) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    // Called with the address of every navigation that the filter lets load.
    std::function<void (const juce::String&)> onPageLetThrough;

private:
    juce::TextEditor& addressBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DemoBrowserComponent)
};

// The component that shows the service's page and bridges the page to its owner.
class WebBrowser : public juce::Component
{
public:
    WebBrowser();
    ~WebBrowser() override;

    std::function<void (const juce::String&)> onProjectUrlChanged;
    std::function<void (double)> onSeekToTime;
    std::function<void (double)> onSetOffset;
    std::function<juce::Result (const juce::String&)> onExportMarkers;
    std::function<void (const juce::String&, const juce::String&)> onStartBroadcast;
    std::function<void()> onStopBroadcast;

    // A page of the service is loading (a link, the page's own navigation, a frame): its
    // address, as now recorded. The owner keeps it at once, so that a save at any moment
    // stores the page shown.
    std::function<void (const juce::String&)> onPageAddressChanged;

    // hostName: the name the host reported for itself, for hosts that JUCE does not know.
    void goToUserPage (const juce::String& url, const juce::String& hostName = {});
    juce::String getCurrentURL() const;
    void emitEventToFrontend (const juce::String& eventName, const juce::var& payload);

    // False when the component was made without a display: it then shows nothing and
    // loads, answers and emits nothing.
    bool hasWebView() const noexcept { return webView != nullptr; }

    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void loadAddressBoxText();

    std::unique_ptr<DemoBrowserComponent> webView;
    juce::TextEditor addressBox;
    juce::TextButton goButton { "Go", "Go to URL" };
    juce::TextButton backButton { "<<", "Back" };
    juce::TextButton forwardButton { ">>", "Forward" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebBrowser)
};
