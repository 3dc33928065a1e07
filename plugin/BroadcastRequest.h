#pragma once

#include <juce_core/juce_core.h>

// The transport broadcast's request to the realtime database: its body, its address and the
// request itself, which the processor's worker thread performs.
namespace velmarine
{
    // Body of one broadcast update: compact JSON, position as juce::String writes a double
    // (6 significant digits, classic locale) and the time stamp in whole milliseconds.
    juce::String broadcastBody (bool isPlaying, double pagePosition, juce::int64 stampMs);

    // Percent-encodes UTF-8 bytes so that the text stays one path segment or one query value;
    // letters, digits and "-", "_", ".", "~" are kept as they are.
    juce::String percentEncodeComponent (const juce::String& text);

    // Address of the session's record in the realtime database, with the token as "auth".
    juce::String broadcastAddress (const juce::String& databaseBaseUrl,
                                   const juce::String& sessionId,
                                   const juce::String& authToken);

    // Options of a broadcast request: parameters in the address, PATCH, JSON content type,
    // 3000 ms connection time-out.
    juce::URL::InputStreamOptions broadcastRequestOptions();

    // Performs one broadcast request and drops the answer unread (worker thread). JUCE's
    // client keeps the connection open for the thread's next request, so that an update costs
    // one round trip, not a new TCP connection, TLS handshake and trust store each time.
    void sendBroadcastRequest (const juce::URL& address, const juce::String& body);
}
