#include "NavigationRule.h"

#include <juce_audio_processors/juce_audio_processors.h>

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

    std::string percentDecoded (const juce::String& text)
    {
        const std::string utf8 = text.toStdString();
        std::string bytes;
        bytes.reserve (utf8.size());

        for (size_t i = 0; i < utf8.size(); ++i)
        {
            const auto hex = [&] (size_t at)
            {
                return at < utf8.size() ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) utf8[at]) : -1;
            };

            const auto high = utf8[i] == '%' ? hex (i + 1) : -1;
            const auto low = high >= 0 ? hex (i + 2) : -1;

            if (low >= 0)
            {
                bytes.push_back ((char) (high * 16 + low));
                i += 2;
            }
            else
            {
                bytes.push_back (utf8[i]);
            }
        }

        return bytes;
    }

    juce::String userPageAddress (const juce::String& url, const juce::String& hostDescription)
    {
        return juce::URL (removeFirstDawParameter (url))
                   .withParameter ("daw", hostDescription)
                   .toString (true);
    }

    juce::String friendlyHostName (const juce::String& name)
    {
        // What some hosts give for themselves is an internal name: the name of a library or of
        // a class. The page shows the name users know.
        struct Known { const char* given; const char* known; };
        static constexpr Known knownNames[] = {
            { "libcarla_standalone2",   "Carla" },
            { "qtractorVst3PluginHost", "Qtractor" },
            { "qtractor",               "Qtractor" },
        };

        for (const auto& k : knownNames)
            if (name == k.given)
                return k.known;

        return name;
    }

    juce::String hostDescriptionFor (const juce::String& juceDescription,
                                     const juce::String& reportedName,
                                     const juce::String& programName)
    {
        if (juceDescription != "Unknown")
            return juceDescription;

        if (reportedName.isNotEmpty())
            return friendlyHostName (reportedName);

        if (programName.isNotEmpty())
            return friendlyHostName (programName);

        return juceDescription;
    }

    juce::String currentHostDescription (const juce::String& reportedName)
    {
        return hostDescriptionFor (juce::PluginHostType().getHostDescription(),
                                   reportedName.trim(),
                                   juce::File (juce::PluginHostType::getHostPath()).getFileName());
    }
}
