/*
 * Builds a JUCE web view whose native functions let the page call into the plugin; each one hands
 * its arguments to a bridge function and passes the bridge's result to the page's completion. A
 * navigation filter in the view lets only service pages load, writes each allowed address into the
 * address box and passes it on through onPageLetThrough to the owner's onPageAddressChanged. The
 * view exists only when a display is available, so webView may stay null for the component's whole
 * life, and each method and button that uses it checks it first.
 */
#include "WebBrowser.h"
#include "BuildSettings.h"
#include "LinuxWebViewGuards.h"
#include "NavigationRule.h"
#include "PageBridge.h"

//==============================================================================
DemoBrowserComponent::DemoBrowserComponent (const juce::WebBrowserComponent::Options& options,
                                            juce::TextEditor& box)
    : juce::WebBrowserComponent (options), addressBox (box)
{
}

DemoBrowserComponent::~DemoBrowserComponent() = default;

bool DemoBrowserComponent::pageAboutToLoad (const juce::String& newURL)
{
    // Returning false cancels the navigation, so a rejected address never reaches the address box
    // or the owner.
    if (! velmarine::isServicePage (newURL, velmarine::build::serviceDomain()))
        return false;

    // false means no change message is sent, so setting the text here does not trigger the box's
    // own listeners.
    addressBox.setText (newURL, false);

    if (onPageLetThrough)
        onPageLetThrough (newURL);

    return true;
}

// A page's request for a new window is loaded in this same view instead of opening one.
void DemoBrowserComponent::newWindowAttemptingToLoad (const juce::String& newURL)
{
    addressBox.setText (newURL, false);
    goToURL (newURL);
}

//==============================================================================
WebBrowser::WebBrowser()
{
    // Opaque is kept true by paint, which fills every pixel of the component.
    setOpaque (true);

    addAndMakeVisible (addressBox);
    addressBox.setTextToShowWhenEmpty ("Enter a web address", juce::Colours::grey);
    // The return key and the Go button share loadAddressBoxText, so both load whatever text the
    // box holds.
    addressBox.onReturnKey = [this] { loadAddressBoxText(); };

    // Without a display the helper process could not show anything: the component then
    // stays empty instead of starting a helper that dies at once.
    if (velmarine::displayIsAvailable())
    {
        using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
        using Args = juce::Array<juce::var>;
        namespace bridge = velmarine::bridge;

        // Each lambda reads its on... member when the page calls, not when the options are built,
        // so the owner may assign the callbacks after construction.
        const auto options = juce::WebBrowserComponent::Options {}
            .withNativeIntegrationEnabled()
            .withNativeFunction ("setProjectUrl", [this] (const Args& args, Completion completion)
            {
                // The address setter updates the box without a change message, the same way the
                // navigation filter does.
                completion (bridge::setProjectUrl (args,
                                                   velmarine::build::serviceDomain(),
                                                   [this] (const juce::String& url) { addressBox.setText (url, false); },
                                                   onProjectUrlChanged));
            })
            .withNativeFunction ("seekToTime", [this] (const Args& args, Completion completion)
            {
                completion (bridge::passNumber (args, onSeekToTime));
            })
            .withNativeFunction ("setOffset", [this] (const Args& args, Completion completion)
            {
                completion (bridge::passNumber (args, onSetOffset));
            })
            .withNativeFunction ("exportMarkers", [this] (const Args& args, Completion completion)
            {
                completion (bridge::exportMarkers (args, onExportMarkers));
            })
            .withNativeFunction ("startBackgroundBroadcast", [this] (const Args& args, Completion completion)
            {
                completion (bridge::startBackgroundBroadcast (args, onStartBroadcast));
            })
            .withNativeFunction ("stopBackgroundBroadcast", [this] (const Args& args, Completion completion)
            {
                completion (bridge::stopBackgroundBroadcast (args, onStopBroadcast));
            });

        velmarine::keepWebKitLoaded();
        webView = std::make_unique<DemoBrowserComponent> (options, addressBox);
        // The owner's callback is checked at each navigation, so it may be left unset or assigned
        // later.
        webView->onPageLetThrough = [this] (const juce::String& address)
        {
            if (onPageAddressChanged)
                onPageAddressChanged (address);
        };
        addAndMakeVisible (*webView);
    }

    addAndMakeVisible (goButton);
    addAndMakeVisible (backButton);
    addAndMakeVisible (forwardButton);

    goButton.onClick = [this] { loadAddressBoxText(); };
    // Without a view, the back and forward buttons do nothing.
    backButton.onClick = [this] { if (webView != nullptr) webView->goBack(); };
    forwardButton.onClick = [this] { if (webView != nullptr) webView->goForward(); };

    addressBox.setColour (juce::TextEditor::textColourId, juce::Colours::black);
}

WebBrowser::~WebBrowser() = default;

void WebBrowser::loadAddressBoxText()
{
    if (webView != nullptr)
        webView->goToURL (addressBox.getText());
}

// The address is built from the URL and a description of the current host; hostName matters only
// for hosts that JUCE does not know.
void WebBrowser::goToUserPage (const juce::String& url, const juce::String& hostName)
{
    const auto address = velmarine::userPageAddress (url, velmarine::currentHostDescription (hostName));

    if (webView != nullptr)
        webView->goToURL (address);
}

// Returns the box text, which is the last address let through or set by the page, unless the user
// has typed over it without loading.
juce::String WebBrowser::getCurrentURL() const
{
    return addressBox.getText();
}

// The event name becomes a juce::Identifier, and nothing is sent when there is no view.
void WebBrowser::emitEventToFrontend (const juce::String& eventName, const juce::var& payload)
{
    if (webView != nullptr)
        webView->emitEventIfBrowserIsVisible (juce::Identifier (eventName), payload);
}

void WebBrowser::lookAndFeelChanged()
{
    // Reapplies the font to the text already in the box, so a look-and-feel change also reaches
    // typed text.
    addressBox.applyFontToAllText (addressBox.getFont(), true);
}

void WebBrowser::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void WebBrowser::resized()
{
    // The web view takes the whole area of the component.
    if (webView != nullptr)
        webView->setBounds (0, 0, getWidth(), getHeight());
}
