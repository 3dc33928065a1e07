#pragma once

#include "PluginProcessor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

// JUCE's own message dispatch step (the loop that runDispatchLoop runs), so that a test can
// let the real broadcast timer tick for a while and then go on.
namespace juce::detail
{
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace transport_test
{
    // A host play head whose answer the test sets; no position at all when `present` is false.
    struct FakePlayHead final : juce::AudioPlayHead
    {
        bool present = true;
        bool playing = false;
        std::optional<double> seconds;

        juce::Optional<PositionInfo> getPosition() const override
        {
            if (! present)
                return {};

            PositionInfo info;
            info.setIsPlaying (playing);

            if (seconds.has_value())
                info.setTimeInSeconds (*seconds);

            return info;
        }
    };

    // Records what the processor would send on its MIDI output.
    struct RecordingMmcSink final : velmarine::MmcSink
    {
        std::vector<std::vector<uint8_t>> sent;

        void send (const juce::MidiMessage& message) noexcept override
        {
            sent.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());
        }
    };

    inline const std::vector<uint8_t> mmcFastForward{ 0xF0, 0x7F, 0x7F, 0x06, 0x04, 0xF7 };
    inline const std::vector<uint8_t> mmcRewind      { 0xF0, 0x7F, 0x7F, 0x06, 0x05, 0xF7 };

    // One block of the given size with a stereo buffer, as a host's audio thread runs it.
    inline void runBlock (VelmarinePluginAudioProcessor& p, int numSamples)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);
    }

    // Runs the message loop until done() holds or the time-out passes; the last answer of done().
    template <typename Predicate>
    bool pumpMessagesUntil (Predicate&& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (! done() && std::chrono::steady_clock::now() < deadline)
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);

        return done();
    }

    // Descriptors held open so that the process's next ones are numbered 1,024 and above, as
    // in a DAW with many files open. Raises the soft limit on open files when it is too low
    // for them, and puts it back when done.
    class OpenDescriptors
    {
    public:
        explicit OpenDescriptors (int count)
        {
            rlimit limit {};
            getrlimit (RLIMIT_NOFILE, &limit);
            const auto wanted = (rlim_t) count + 256;

            if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
            {
                saved = limit;
                limit.rlim_cur = std::min (wanted, limit.rlim_max);
                raised = setrlimit (RLIMIT_NOFILE, &limit) == 0;
            }

            for (int i = 0; i < count; ++i)
            {
                const auto fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

                if (fd < 0)
                    break;

                fds.push_back (fd);
            }
        }

        ~OpenDescriptors()
        {
            for (const auto fd : fds)
                ::close (fd);

            if (raised)
                setrlimit (RLIMIT_NOFILE, &saved);
        }

        size_t size() const noexcept { return fds.size(); }

        // The number that the process's next descriptor gets.
        static int next()
        {
            const auto fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

            if (fd >= 0)
                ::close (fd);

            return fd;
        }

    private:
        std::vector<int> fds;
        rlimit saved {};
        bool raised = false;

        OpenDescriptors (const OpenDescriptors&) = delete;
        OpenDescriptors& operator= (const OpenDescriptors&) = delete;
    };
}
