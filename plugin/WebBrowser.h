#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

// Decisions of the web view that need neither a window nor a network, so that they can be
// checked on their own. The components below call them.
namespace velmarine
{
    // Host and port of an https address, read the way a browser reads them (WHATWG URL
    // parsing for the https scheme). `valid` is false for any address on which a browser and
    // a simpler reader could disagree about the host: user information before an '@', extra
    // slashes after the scheme, and in the authority backslashes, whitespace, control
    // characters, percent escapes or other characters outside letters, digits, '.' and '-' in
    // the host, an empty or malformed port. What follows the authority is not examined.
    struct HttpsAuthority
    {
        bool valid = false;
        juce::String host;
        int port = 0; // 0 when the address names no port
    };

    HttpsAuthority parseHttpsAuthority (const juce::String& url);

    // A page of the web service: the address begins with "https://" (case ignored) and its host
    // is the service's domain itself (case ignored, no subdomain). The host must be the same
    // for juce::URL and for a browser; an address on which they differ is refused.
    bool isServicePage (const juce::String& url, const juce::String& domain);

    // A project page: a service page whose path (without query and fragment) is exactly
    // "plugintest" or begins with "plugin/", case kept.
    bool isProjectPage (const juce::String& url, const juce::String& domain);

    // The address with the first "daw" query parameter taken out ("?daw=" first, else "&daw=");
    // when it is the last parameter, everything behind it goes too, a fragment included.
    juce::String removeFirstDawParameter (const juce::String& url);

    // The address that opens the user's page: the first "daw" parameter removed and a fresh
    // one with the host's description appended (escaped by juce::URL).
    juce::String userPageAddress (const juce::String& url, const juce::String& hostDescription);

    // juce::PluginHostType's description of the running host.
    juce::String currentHostDescription();

    // Whether an X display is there for the web view's helper process to show itself on.
    bool displayIsAvailable();

    // The six native functions of the page: each checks the page's arguments, calls its
    // callback (when set) and returns the one answer the page gets.
    namespace bridge
    {
        // Answers, byte for byte.
        inline constexpr const char* ok = "OK";
        inline constexpr const char* invalidProjectUrl = "Error: invalid project URL";
        inline constexpr const char* invalidArgument = "Error: invalid argument";
        inline constexpr const char* exportUnavailable = "Error: marker export is unavailable";

        // A text argument.
        bool isText (const juce::var& v);
        // A number: a double or a 32-bit integer (not a 64-bit integer, not a boolean).
        bool isNumber (const juce::var& v);

        juce::String setProjectUrl (const juce::Array<juce::var>& args,
                                    const juce::String& domain,
                                    const std::function<void (const juce::String&)>& recordAddress,
                                    const std::function<void (const juce::String&)>& onProjectUrlChanged);

        // seekToTime and setOffset.
        juce::String passNumber (const juce::Array<juce::var>& args,
                                 const std::function<void (double)>& callback);

        juce::String exportMarkers (const juce::Array<juce::var>& args,
                                    const std::function<juce::Result (const juce::String&)>& onExportMarkers);

        juce::String startBackgroundBroadcast (const juce::Array<juce::var>& args,
                                               const std::function<void (const juce::String&, const juce::String&)>& onStartBroadcast);

        juce::String stopBackgroundBroadcast (const juce::Array<juce::var>& args,
                                              const std::function<void()>& onStopBroadcast);
    }
}

// The embedded web view: lets only pages of the service load and records their addresses.
class DemoBrowserComponent : public juce::WebBrowserComponent
{
public:
    DemoBrowserComponent (const juce::WebBrowserComponent::Options& options, juce::TextEditor& addressBox);
    ~DemoBrowserComponent() override;

    bool pageAboutToLoad (const juce::String& newURL) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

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

    void goToUserPage (const juce::String& url);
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
