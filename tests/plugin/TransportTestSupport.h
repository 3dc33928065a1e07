#pragma once

#include "PluginProcessor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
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

    // A host that follows the commands: each moves its play head half a second. Used on the
    // audio thread only, like the play head it moves.
    struct FollowingHost final : velmarine::MmcSink
    {
        static constexpr double step = 0.5;

        FakePlayHead& head;
        int commands = 0;

        explicit FollowingHost (FakePlayHead& h) : head (h) {}

        void send (const juce::MidiMessage& m) noexcept override
        {
            ++commands;
            *head.seconds += m.getRawData()[4] == 0x04 ? step : -step;
        }
    };

    // A processor at 48000 Hz whose host stands at 0 s and follows its seek commands.
    struct FollowingRig
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        FollowingHost host { head };

        explicit FollowingRig (int blockSize)
        {
            head.seconds = 0.0;
            p.setPlayHead (&head);
            p.setMmcSinkForTesting (&host);
            p.prepareToPlay (48000.0, blockSize);
        }

        ~FollowingRig()
        {
            p.setPlayHead (nullptr);
            p.setMmcSinkForTesting (nullptr);
        }
    };

    // The host's audio thread: runs blocks of the processor, with a pause after each, until
    // stopped. beforeBlock (block index) runs on that thread ahead of each block.
    class AudioThread
    {
    public:
        AudioThread (VelmarinePluginAudioProcessor& p, int blockSize, std::chrono::microseconds pause,
                     std::function<void (int)> beforeBlock = {})
            : thread ([this, &p, blockSize, pause, before = std::move (beforeBlock)]
              {
                  juce::AudioBuffer<float> buffer (2, blockSize);
                  buffer.clear();
                  juce::MidiBuffer midi;

                  for (int block = 0; running.load(); ++block)
                  {
                      if (before)
                          before (block);

                      p.processBlock (buffer, midi);
                      blocks.fetch_add (1);

                      if (pause.count() > 0)
                          std::this_thread::sleep_for (pause);
                  }
              })
        {
        }

        ~AudioThread() { stop(); }

        void stop()
        {
            running = false;

            if (thread.joinable())
                thread.join();
        }

        int blockCount() const noexcept { return blocks.load(); }

    private:
        std::atomic<bool> running { true };
        std::atomic<int> blocks { 0 };
        std::thread thread;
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

    // Ends the process if what it guards does not end: tests assert that waits end, never how
    // fast, and a hang must not outlive the test.
    class HangGuard
    {
    public:
        HangGuard (const char* what, std::chrono::seconds limit)
            : thread ([this, what, limit]
              {
                  std::unique_lock<std::mutex> l (lock);
                  if (! ended.wait_for (l, limit, [this] { return done; }))
                  {
                      std::fprintf (stderr, "%s did not end within %lld s\n", what, (long long) limit.count());
                      std::abort();
                  }
              })
        {
        }

        ~HangGuard()
        {
            {
                std::lock_guard<std::mutex> l (lock);
                done = true;
            }
            ended.notify_all();
            thread.join();
        }

    private:
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        std::thread thread;
    };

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
