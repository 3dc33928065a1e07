#include "BroadcastRequest.h"
#include "TransportEngine.h"

namespace velmarine
{
    juce::String broadcastBody (bool isPlaying, double pagePosition, juce::int64 stampMs)
    {
        return juce::String ("{\"isPlaying\":") + (isPlaying ? "true" : "false")
             + ",\"position\":" + juce::String (pagePosition)
             + ",\"updatedAt\":" + juce::String (stampMs)
             + "}";
    }

    juce::String percentEncodeComponent (const juce::String& text)
    {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string encoded;

        for (auto* p = text.toRawUTF8(); *p != 0; ++p)
        {
            const auto c = (unsigned char) *p;
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                                 || c == '-' || c == '_' || c == '.' || c == '~';

            if (unreserved)
            {
                encoded += (char) c;
            }
            else
            {
                encoded += '%';
                encoded += hex[c >> 4];
                encoded += hex[c & 15];
            }
        }

        return juce::String (encoded);
    }

    // The identifier and the token come from the web page. Unescaped, a page could aim the
    // request at another path of the database ("../x") or add query parameters ("a&x=y").
    // Encoded, they stay one path segment and one query value. The path goes out as built
    // here; the query does not: juce::URL decodes the token when it parses the address and
    // encodes it again, its own way, when it sends the request. It leaves round brackets
    // unescaped and writes an empty token as a bare "auth" without "=". What the database
    // decodes is the same identifier and token either way.
    juce::String broadcastAddress (const juce::String& databaseBaseUrl,
                                   const juce::String& sessionId,
                                   const juce::String& authToken)
    {
        return databaseBaseUrl + "/sessions/" + percentEncodeComponent (sessionId)
             + ".json?auth=" + percentEncodeComponent (authToken);
    }

    juce::URL::InputStreamOptions broadcastRequestOptions()
    {
        return juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
            .withConnectionTimeoutMs (broadcastConnectTimeoutMs)
            .withExtraHeaders ("Content-Type: application/json")
            .withHttpRequestCmd ("PATCH");
    }

    void sendBroadcastRequest (const juce::URL& address, const juce::String& body)
    {
        // The outcome is never looked at: a lost update is decided afresh by a later tick.
        auto stream = address.withPOSTData (body).createInputStream (broadcastRequestOptions());
        stream.reset();
    }
}
