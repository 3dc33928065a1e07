#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Decisions of the web view that need neither a window nor a network, so that they can be
// checked on their own. The components in WebBrowser.h call them.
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

    // The UTF-8 bytes of the text with every "%HH" escape replaced by the byte it stands for
    // ('+' stays as it is: outside a form it is no space; a '%' not followed by two hexadecimal
    // digits stays too). Bytes, not text: what an escape gives need not be UTF-8.
    std::string percentDecoded (const juce::String& text);

    // The address with the first "daw" query parameter taken out ("?daw=" first, else "&daw=");
    // when it is the last parameter, everything behind it goes too, a fragment included.
    juce::String removeFirstDawParameter (const juce::String& url);

    // The address that opens the user's page: the first "daw" parameter removed and a fresh
    // one with the host's description appended (escaped by juce::URL).
    juce::String userPageAddress (const juce::String& url, const juce::String& hostDescription);

    // The name users know for a host that gives an internal name for itself (a library's or a
    // class's); any other name as it is.
    juce::String friendlyHostName (const juce::String& name);

    // The host's description for the page: JUCE's description where JUCE knows the host; for
    // a host that JUCE calls "Unknown", the name that the host reported, else its program's
    // file name (else "Unknown" still), each as friendlyHostName gives it.
    juce::String hostDescriptionFor (const juce::String& juceDescription,
                                     const juce::String& reportedName,
                                     const juce::String& programName);

    // The running host's description, given the name it reported (empty: none).
    juce::String currentHostDescription (const juce::String& reportedName = {});
}
