// libFuzzer target: any text as a message that a page posts to JUCE's web view, through JUCE's
// own handling of it (juce::WebBrowserComponent's event listeners and native-function
// dispatch), without a display. JUCE's web view source is compiled here with a platform part
// of our own in place of the one that talks to WebKit: it hands each message over as the Linux
// web view does with what its helper process passes on, and counts the completions that JUCE
// sends back. Every call that reaches a native function must be completed exactly once, and
// nothing else may be. Built only with VELMARINE_BUILD_FUZZERS and clang.
//
// The first byte chooses where the rest of the input goes: the whole message, or the payload,
// "params", name or result id of an otherwise well-formed call.
#include <juce_gui_extra/juce_gui_extra.h>

// Instead of JUCE's juce_gui_extra module, which this target does not link.
#include <juce_gui_extra/misc/juce_WebBrowserComponent.cpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace
{
    int completionsSent = 0;

    // Hands a message to the web view made last, as if its page had posted it.
    std::function<void (const juce::String&)> postToWebView;
}

namespace juce
{
    struct WebBrowserComponent::Impl::Platform final : public PlatformInterface
    {
        explicit Platform (WebBrowserComponent::Impl& implIn) : impl (implIn)
        {
            // What the Linux web view does with an "invokeCallback" from its helper: the text
            // that the page posted, read as JSON.
            postToWebView = [this] (const String& text) { impl.handleNativeEvent (JSON::fromString (text)); };
        }

        void evaluateJavascript (const String& script, WebBrowserComponent::EvaluationCallback callback) override
        {
            if (script.startsWith ("window.__JUCE__.backend.emitByBackend(\"__juce__complete\""))
                ++completionsSent;

            if (callback != nullptr)
                callback (EvaluationResult { var::undefined() });
        }

        void goToURL (const String&, const StringArray*, const MemoryBlock*) override {}
        void goBack() override {}
        void goForward() override {}
        void stop() override {}
        void refresh() override {}
        void setWebViewSize (int, int) override {}
        void checkWindowAssociation() override {}

    private:
        WebBrowserComponent::Impl& impl;
    };

    auto WebBrowserComponent::Impl::createAndInitPlatformDependentPart (WebBrowserComponent::Impl& impl,
                                                                        const WebBrowserComponent::Options&,
                                                                        const StringArray&)
        -> std::unique_ptr<PlatformInterface>
    {
        return std::make_unique<Platform> (impl);
    }

    void WebBrowserComponent::clearCookies() {}

    bool WebBrowserComponent::areOptionsSupported (const Options&)
    {
        return true;
    }
}

namespace
{
    int callsReceived = 0;

    std::unique_ptr<juce::WebBrowserComponent> makeWebView()
    {
        auto options = juce::WebBrowserComponent::Options{}.withNativeIntegrationEnabled();

        for (const auto* name : { "setProjectUrl", "seekToTime", "setOffset", "exportMarkers",
                                  "startBackgroundBroadcast", "stopBackgroundBroadcast" })
        {
            options = options.withNativeFunction (name, [] (const juce::Array<juce::var>& args,
                                                            juce::WebBrowserComponent::NativeFunctionCompletion completion)
            {
                ++callsReceived;
                completion (juce::JSON::toString (juce::var (args), true).length());
            });
        }

        auto view = std::make_unique<juce::WebBrowserComponent> (options);
        view->setVisible (true); // JUCE sends its completions only to a visible view
        return view;
    }

    juce::String messageFrom (const uint8_t* data, size_t size)
    {
        if (size == 0)
            return {};

        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 1), (int) size - 1);
        const auto invoke = [] (const juce::String& payload)
        {
            return R"({"eventId":"__juce__invoke","payload":)" + payload + "}";
        };

        switch (data[0] % 5)
        {
            case 0:  return text;
            case 1:  return invoke (text);
            case 2:  return invoke (R"({"name":"setOffset","params":)" + text + R"(,"resultId":1})");
            case 3:  return invoke (R"({"name":)" + text + R"(,"params":[1],"resultId":1})");
            default: return invoke (R"({"name":"setOffset","params":[1],"resultId":)" + text + "}");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;

    // Both stay until the process ends: torn down at exit, after JUCE's own statics, they
    // would free what those have freed already.
    static const auto* juce = new juce::ScopedJuceInitialiser_GUI();
    static const auto* view = makeWebView().release();
    juce::ignoreUnused (juce, view);

    const auto callsBefore = callsReceived;
    const auto completionsBefore = completionsSent;

    postToWebView (messageFrom (data, size));

    const auto calls = callsReceived - callsBefore;

    if (calls > 1 || completionsSent - completionsBefore != calls)
        std::abort();

    return 0;
}
