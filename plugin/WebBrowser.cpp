#include "WebBrowser.h"
#include "BuildSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace velmarine
{
    //==============================================================================
    HttpsAuthority parseHttpsAuthority (const juce::String& url)
    {
        static const juce::String scheme { "https://" };

        if (! url.startsWithIgnoreCase (scheme))
            return {};

        const auto rest = url.substring (scheme.length());

        // "https:///host" and "https:////host" name the host after the extra slashes for a browser.
        if (rest.startsWithChar ('/'))
            return {};

        // Where the authority ends for both readers. Before that point a browser drops tabs and
        // newlines, trims spaces and control characters and reads a backslash as a slash, any of
        // which can move where its host ends: the host and port checks below let none of them
        // through. After it, such characters cannot change the host and are left to the page.
        const auto end = rest.indexOfAnyOf ("/?#");
        const auto authority = end < 0 ? rest : rest.substring (0, end);

        // User information: "https://service:x@other/" is a page of "other" for a browser.
        if (authority.containsChar ('@'))
            return {};

        const auto colon = authority.indexOfChar (':');
        const auto host = colon < 0 ? authority : authority.substring (0, colon);

        if (host.isEmpty() || ! host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"))
            return {};

        int port = 0;

        if (colon >= 0)
        {
            const auto portText = authority.substring (colon + 1);

            if (portText.isEmpty() || portText.length() > 5 || ! portText.containsOnly ("0123456789"))
                return {};

            port = portText.getIntValue();

            if (port < 1 || port > 65535)
                return {};
        }

        return { true, host, port };
    }

    bool isServicePage (const juce::String& url, const juce::String& domain)
    {
        if (domain.isEmpty() || ! url.startsWithIgnoreCase ("https://"))
            return false;

        if (! juce::URL (url).getDomain().equalsIgnoreCase (domain))
            return false;

        // juce::URL ends the host at the first ':' or '/', a browser at the '@' of user
        // information and at characters it ignores or reads as separators: both must agree.
        const auto authority = parseHttpsAuthority (url);
        return authority.valid && authority.host.equalsIgnoreCase (domain);
    }

    bool isProjectPage (const juce::String& url, const juce::String& domain)
    {
        if (! isServicePage (url, domain))
            return false;

        const auto path = juce::URL (url).getSubPath (false);
        return path == "plugintest" || path.startsWith ("plugin/");
    }

    juce::String removeFirstDawParameter (const juce::String& url)
    {
        auto i = url.indexOf ("?daw=");

        if (i < 0)
            i = url.indexOf ("&daw=");

        if (i < 0)
            return url;

        const auto j = url.indexOfChar (i + 1, '&');

        if (j < 0)
            return url.substring (0, i);

        auto rest = url.substring (j);

        if (url[i] == '?')
            rest = "?" + rest.substring (1);

        return url.substring (0, i) + rest;
    }

    juce::String userPageAddress (const juce::String& url, const juce::String& hostDescription)
    {
        return juce::URL (removeFirstDawParameter (url))
                   .withParameter ("daw", hostDescription)
                   .toString (true);
    }

    juce::String currentHostDescription()
    {
        return juce::PluginHostType().getHostDescription();
    }

    bool displayIsAvailable()
    {
        // The helper process shows the page through GTK, which finds its X server through
        // DISPLAY only; JUCE needs a working connection to embed it.
        const auto* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == 0)
            return false;

        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    //==============================================================================
    namespace bridge
    {
        bool isText (const juce::var& v)   { return v.isString(); }
        bool isNumber (const juce::var& v) { return v.isDouble() || v.isInt(); }

        juce::String setProjectUrl (const juce::Array<juce::var>& args,
                                    const juce::String& domain,
                                    const std::function<void (const juce::String&)>& recordAddress,
                                    const std::function<void (const juce::String&)>& onProjectUrlChanged)
        {
            if (args.size() != 1 || ! isText (args.getReference (0)))
                return invalidProjectUrl;

            const auto url = args.getReference (0).toString();

            if (! isProjectPage (url, domain))
                return invalidProjectUrl;

            if (recordAddress)
                recordAddress (url);

            if (onProjectUrlChanged)
                onProjectUrlChanged (url);

            return ok;
        }

        juce::String passNumber (const juce::Array<juce::var>& args,
                                 const std::function<void (double)>& callback)
        {
            if (args.isEmpty() || ! isNumber (args.getReference (0)))
                return invalidArgument;

            const auto value = static_cast<double> (args.getReference (0));

            if (callback)
                callback (value);

            return ok;
        }

        juce::String exportMarkers (const juce::Array<juce::var>& args,
                                    const std::function<juce::Result (const juce::String&)>& onExportMarkers)
        {
            if (args.isEmpty() || ! isText (args.getReference (0)))
                return invalidArgument;

            if (! onExportMarkers)
                return exportUnavailable;

            const auto result = onExportMarkers (args.getReference (0).toString());

            if (result.wasOk())
                return ok;

            return "Error: " + result.getErrorMessage();
        }

        juce::String startBackgroundBroadcast (const juce::Array<juce::var>& args,
                                               const std::function<void (const juce::String&, const juce::String&)>& onStartBroadcast)
        {
            if (args.size() != 2 || ! isText (args.getReference (0)) || ! isText (args.getReference (1)))
                return invalidArgument;

            if (onStartBroadcast)
                onStartBroadcast (args.getReference (0).toString(), args.getReference (1).toString());

            return ok;
        }

        juce::String stopBackgroundBroadcast (const juce::Array<juce::var>&,
                                              const std::function<void()>& onStopBroadcast)
        {
            if (onStopBroadcast)
                onStopBroadcast();

            return ok;
        }
    }
}

//==============================================================================
DemoBrowserComponent::DemoBrowserComponent (const juce::WebBrowserComponent::Options& options,
                                            juce::TextEditor& box)
    : juce::WebBrowserComponent (options), addressBox (box)
{
}

DemoBrowserComponent::~DemoBrowserComponent() = default;

bool DemoBrowserComponent::pageAboutToLoad (const juce::String& newURL)
{
    if (! velmarine::isServicePage (newURL, velmarine::build::serviceDomain()))
        return false;

    addressBox.setText (newURL, false);
    return true;
}

void DemoBrowserComponent::newWindowAttemptingToLoad (const juce::String& newURL)
{
    addressBox.setText (newURL, false);
    goToURL (newURL);
}

namespace
{
    // JUCE loads WebKit, GTK and libsoup into the host to talk to its web view, and unloads them
    // with its own statics while threads that WebKit started may still run, which can crash the
    // host when it quits or unloads the plug-in. Libraries opened here once with RTLD_NODELETE
    // stay mapped for the life of the process, whoever closes them later.
    void keepWebKitLoaded()
    {
        static std::once_flag once;
        std::call_once (once, []
        {
            for (const char* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                                      "libsoup-3.0.so", "libgtk-3.so" })
                dlopen (name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        });
    }
}

//==============================================================================
WebBrowser::WebBrowser()
{
    setOpaque (true);

    addAndMakeVisible (addressBox);
    addressBox.setTextToShowWhenEmpty ("Enter a web address", juce::Colours::grey);
    addressBox.onReturnKey = [this] { loadAddressBoxText(); };

    // Without a display the helper process could not show anything: the component then
    // stays empty instead of starting a helper that dies at once.
    if (velmarine::displayIsAvailable())
    {
        using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
        using Args = juce::Array<juce::var>;
        namespace bridge = velmarine::bridge;

        const auto options = juce::WebBrowserComponent::Options {}
            .withNativeIntegrationEnabled()
            .withNativeFunction ("setProjectUrl", [this] (const Args& args, Completion completion)
            {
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

        keepWebKitLoaded();
        webView = std::make_unique<DemoBrowserComponent> (options, addressBox);
        addAndMakeVisible (*webView);
    }

    addAndMakeVisible (goButton);
    addAndMakeVisible (backButton);
    addAndMakeVisible (forwardButton);

    goButton.onClick = [this] { loadAddressBoxText(); };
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

void WebBrowser::goToUserPage (const juce::String& url)
{
    const auto address = velmarine::userPageAddress (url, velmarine::currentHostDescription());

    if (webView != nullptr)
        webView->goToURL (address);
}

juce::String WebBrowser::getCurrentURL() const
{
    return addressBox.getText();
}

void WebBrowser::emitEventToFrontend (const juce::String& eventName, const juce::var& payload)
{
    if (webView != nullptr)
        webView->emitEventIfBrowserIsVisible (juce::Identifier (eventName), payload);
}

void WebBrowser::lookAndFeelChanged()
{
    addressBox.applyFontToAllText (addressBox.getFont(), true);
}

void WebBrowser::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void WebBrowser::resized()
{
    if (webView != nullptr)
        webView->setBounds (0, 0, getWidth(), getHeight());
}
