#pragma once

// What the tests in which a JUCE host loads the test bundle (the plug-in's shared code with
// build settings read from the environment, see LoopbackBuildSettings.cpp) and opens its
// window on a real page share: the web service and its realtime database on 127.0.0.1
// (PageCommandService.h), the host's message loop, the bundle loaded as a DAW loads it, a
// play head, an audio thread and a window of the host's.
#include "PageCommandService.h"

#include "HostSupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmarine::host
{
    // Runs the message loop until done() holds or the time is up; tells whether done() held.
    inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }

        return true;
    }

    // The page service and database (PageCommandService.h), for tests in a JUCE host.
    using LoopbackService = velmarine::standin::PageCommandService;

    // The test bundle, loaded as a DAW loads a VST3 plug-in.
    inline std::unique_ptr<juce::AudioPluginInstance> loadLoopbackPlugin (double sampleRate, int blockSize)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, VELMARINE_LOOPBACK_BUNDLE);

        if (found.size() != 1)
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // A test with the page service running and the test bundle loaded, whose plug-in windows
    // come and go within the test. Base is the GoogleTest fixture class (TestWithParam<...>
    // for a table of cases).
    template <typename Base = ::testing::Test>
    class LoopbackPluginTest : public Base
    {
    protected:
        explicit LoopbackPluginTest (std::string pageHtml) : service (std::move (pageHtml)) {}

        void SetUp() override
        {
            ASSERT_TRUE (service.isRunning());
            instance = loadLoopbackPlugin (48000.0, 480);
            ASSERT_NE (instance, nullptr);
        }

        void TearDown() override
        {
            instance = nullptr;
        }

        LoopbackService service;
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };

    // A transport that plays at a fixed position; a VST3 host hands it over in samples too.
    class FixedPlayHead : public juce::AudioPlayHead
    {
    public:
        FixedPlayHead (double secondsIn, double sampleRateIn) : seconds (secondsIn), sampleRate (sampleRateIn) {}

        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSamples ((juce::int64) (seconds * sampleRate));
            info.setTimeInSeconds (seconds);
            info.setIsPlaying (true);
            return info;
        }

    private:
        double seconds, sampleRate;
    };

    // The host's audio thread: a block every 10 ms until the object goes.
    class AudioThread
    {
    public:
        AudioThread (juce::AudioPluginInstance& instance, int blockSize)
            : thread ([this, &instance, blockSize]
              {
                  juce::AudioBuffer<float> buffer (2, blockSize);
                  juce::MidiBuffer midi;
                  while (playing)
                  {
                      buffer.clear();
                      instance.processBlock (buffer, midi);
                      std::this_thread::sleep_for (std::chrono::milliseconds (10));
                  }
              })
        {
        }

        ~AudioThread()
        {
            playing = false;
            thread.join();
        }

        AudioThread (const AudioThread&) = delete;
        AudioThread& operator= (const AudioThread&) = delete;

    private:
        std::atomic<bool> playing { true };
        std::thread thread;
    };

    // The plug-in's editor in a window of the host's, as a DAW shows it.
    class HostedEditorWindow
    {
    public:
        explicit HostedEditorWindow (juce::AudioPluginInstance& instance)
            : editor (instance.createEditorIfNeeded()),
              window ("host", juce::Colours::black, 0)
        {
            if (editor != nullptr)
            {
                window.setContentNonOwned (editor.get(), true);
                window.setVisible (true);
            }
        }

        ~HostedEditorWindow()
        {
            window.clearContentComponent();
        }

        juce::AudioProcessorEditor* get() const noexcept { return editor.get(); }
        juce::DocumentWindow& getWindow() noexcept { return window; }

    private:
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::DocumentWindow window;
    };

    // The test bundle loaded and playing at a fixed position, as in a DAW during playback.
    class PlayingLoopbackPlugin
    {
    public:
        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 480;

        explicit PlayingLoopbackPlugin (double seconds)
            : playHead (seconds, sampleRate), instance (loadLoopbackPlugin (sampleRate, blockSize))
        {
            if (instance != nullptr)
            {
                instance->setPlayHead (&playHead);
                instance->prepareToPlay (sampleRate, blockSize);
            }
        }

        ~PlayingLoopbackPlugin()
        {
            if (instance != nullptr)
                instance->releaseResources();
        }

        juce::AudioPluginInstance* get() const noexcept { return instance.get(); }

        // Opens the plug-in's window while the audio thread plays, runs the message loop until
        // done() holds or the time is up, then closes the window; tells whether done() held.
        bool playWithWindowOpenUntil (const std::function<bool()>& done, int timeoutMs)
        {
            AudioThread audio (*instance, blockSize);
            HostedEditorWindow window (*instance);
            return window.get() != nullptr && pumpUntil (done, timeoutMs);
        }

    private:
        FixedPlayHead playHead;   // outlives the instance that points at it
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };
}
