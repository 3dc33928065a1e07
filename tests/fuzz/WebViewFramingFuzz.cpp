// libFuzzer target: the framing and decoding of the messages that JUCE's Linux web view and
// its helper process pass each other, through a real pipe, without a display or WebKit. Both
// sides write a message as its length and its JSON text, and read it back with the same
// reader (juce::CommandReceiver), so one reader and one writer stand for both directions.
// Built only with VELMARINE_BUILD_FUZZERS and clang.
//
// The first byte chooses what the rest of the input is:
// - a text (any bytes, UTF-8 or not) that the helper takes from WebKit and sends on, as the
//   page's message does: exactly one message must arrive, carrying the same characters;
// - frames of any bytes, each with its right length, written in pieces with reads in between
//   (a message may arrive in parts): the reader must handle them without reading or writing
//   out of bounds, and a well-formed message written after them must arrive whole.
// JUCE's module is compiled into this file so that its reader, which no header declares, can
// be used here; nothing may be included before it.
#include <juce_gui_extra/juce_gui_extra.cpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    struct Received : juce::CommandReceiver::Responder
    {
        void handleCommand (const juce::String& cmd, const juce::var& params) override
        {
            messages.emplace_back (cmd, params);
        }

        void receiverHadError() override { hadError = true; }

        std::vector<std::pair<juce::String, juce::var>> messages;
        bool hadError = false;
    };

    // One pipe for the whole run: the receiver reads the read end without blocking, as the
    // host's reader thread does. Large enough for the largest message made from one input.
    struct Channel
    {
        Channel()
        {
            if (pipe (fds) != 0 || fcntl (fds[1], F_SETPIPE_SZ, 1 << 20) < (1 << 20))
                std::abort();
        }

        int fds[2] { -1, -1 };
    };

    Channel& channel()
    {
        static auto* c = new Channel(); // stays open until the process ends
        return *c;
    }

    void writeAll (int fd, const void* data, size_t size)
    {
        const auto* p = static_cast<const char*> (data);

        while (size > 0)
        {
            const auto written = write (fd, p, size);

            if (written <= 0)
                std::abort();

            p += written;
            size -= (size_t) written;
        }
    }

    // A text taken from WebKit, which hands it over zero-terminated, and sent on as the
    // helper sends the page's messages.
    void sendText (Received& received, juce::CommandReceiver& receiver, const uint8_t* data, size_t size)
    {
        const std::string zeroTerminated (reinterpret_cast<const char*> (data), size);
        const auto text = juce::CommandReceiver::fromUTF8 (zeroTerminated.c_str());

        juce::CommandReceiver::sendCommand (channel().fds[1], "invokeCallback", juce::var (text));
        receiver.tryNextRead();

        if (received.hadError || received.messages.size() != 1
            || received.messages[0].first != "invokeCallback"
            || received.messages[0].second.toString() != text)
            std::abort();
    }

    // Frames of any bytes: a byte gives the next frame's length (0 to 255), a second one where
    // its writing is split; each part is read before the next is written.
    void sendFrames (Received& received, juce::CommandReceiver& receiver, const uint8_t* data, size_t size)
    {
        const auto fd = channel().fds[1];

        while (size >= 2)
        {
            const auto length = std::min<size_t> (data[0], size - 2);
            const auto split = data[1] % (sizeof (size_t) + length + 1);
            data += 2;
            size -= 2;

            std::vector<char> frame (sizeof (size_t) + length);
            std::memcpy (frame.data(), &length, sizeof (size_t));
            std::memcpy (frame.data() + sizeof (size_t), data, length);
            data += length;
            size -= length;

            writeAll (fd, frame.data(), split);
            receiver.tryNextRead();
            writeAll (fd, frame.data() + split, frame.size() - split);
            receiver.tryNextRead();
        }

        const auto sentinel = juce::String (juce::CharPointer_UTF8 ("after \xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\xb5"));
        juce::CommandReceiver::sendCommand (fd, "sentinel", juce::var (sentinel));
        receiver.tryNextRead();

        if (received.hadError || received.messages.empty()
            || received.messages.back().first != "sentinel"
            || received.messages.back().second.toString() != sentinel)
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Every byte can become six in the JSON text ("\u0001"): this keeps a message inside the pipe.
    if (size == 0 || size > 65536)
        return 0;

    Received received;
    juce::CommandReceiver receiver (&received, channel().fds[0]);

    if (data[0] % 2 == 0)
        sendText (received, receiver, data + 1, size - 1);
    else
        sendFrames (received, receiver, data + 1, size - 1);

    return 0;
}
