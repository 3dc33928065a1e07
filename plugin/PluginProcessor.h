#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>

#include "HostIdentity.h"
#include "TransportEngine.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmarine
{
    // Name of the MIDI output on which MIDI Machine Control leaves (and of the virtual port).
    inline constexpr const char* mmcPortName = "Velmarine";

    // Index of the first MIDI destination named exactly mmcPortName, or -1.
    int findMmcDestination (const juce::Array<juce::MidiDeviceInfo>& devices);

    // Storage options of the per-user settings file.
    juce::PropertiesFile::Options settingsFileOptions();

    // The per-user configuration folder of the XDG rule: $XDG_CONFIG_HOME when it holds an
    // absolute path, else ~/.config.
    juce::File userConfigFolder (const juce::String& xdgConfigHome, const juce::File& home);

    // Where versions before the move to the configuration folder kept the settings file.
    juce::File legacySettingsFile (const juce::File& home);

    // Copies the settings file that an earlier version left at `legacy` to `current`, when
    // there is one and `current` does not exist yet; true when `current` exists afterwards.
    bool adoptLegacySettingsFile (const juce::File& legacy, const juce::File& current);

    // Receives the MIDI Machine Control messages of a seek on the audio thread, in place of
    // the processor's MIDI output. Must neither block nor allocate.
    class MmcSink
    {
    public:
        virtual ~MmcSink() = default;
        virtual void send (const juce::MidiMessage& message) noexcept = 0;
    };

    // The 6-byte system-exclusive message of a command. Six bytes fit in the message's own
    // storage, so building it on the audio thread does not allocate.
    juce::MidiMessage makeMmcMessage (MmcCommand command) noexcept;
}

class VelmarinePluginAudioProcessor : public juce::AudioProcessor,
                                      public juce::Timer
{
public:
    VelmarinePluginAudioProcessor();
    ~VelmarinePluginAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    juce::VST3ClientExtensions* getVST3ClientExtensions() override { return &hostIdentity; }
    void timerCallback() override;

    // Transport position and seeking (message thread).
    double getTimecodePosition() const;
    void seekToTime (double pageSeconds);
    void setOffset (double seconds);

    // Project page URL kept in the host's saved state (message thread). A new address tells
    // the host that the state changed, so that it marks the project modified.
    void setURL (const juce::String& url);
    const juce::String& getProjectUrl() const noexcept { return projectUrl; }

    // The name the VST3 host reported for itself; empty when it reported none (message thread).
    const juce::String& getHostReportedName() const noexcept { return hostIdentity.getReportedName(); }

    // Transport broadcast to the realtime database (message thread).
    void enableBackgroundBroadcast (const juce::String& id, const juce::String& token);
    void disableBackgroundBroadcast();

    juce::ApplicationProperties& getSettings() noexcept { return settings; }

    // The per-user settings, opened on first use; the first use adopts the file that an earlier
    // version left in the home folder (message thread).
    juce::PropertiesFile* getUserSettings();

    // Test seams. The sink replaces the MIDI output for seek messages (nullptr: the MIDI
    // output); set it before processing starts. The clock replaces the wall clock of the
    // broadcast tick (empty: juce::Time::currentTimeMillis).
    void setMmcSinkForTesting (velmarine::MmcSink* sink) noexcept { mmcSink = sink; }
    void setBroadcastClockForTesting (std::function<juce::int64()> clock) { broadcastClock = std::move (clock); }

    // True while a seek is in progress (any thread; for diagnostics and tests).
    bool isSeekPending() const noexcept { return seeksStarted.load() != seeksEnded.load(); }

    // True when seek commands have a MIDI output to leave by.
    bool hasMmcOutput() const noexcept { return mmcOutput != nullptr; }

    // True while a broadcast request is queued or running.
    bool isBroadcastRequestPending() const noexcept { return broadcastPool.getNumJobs() > 0; }

private:
    velmarine::TransportShared transportShared() noexcept;
    void sendMmc (velmarine::MmcCommand command) noexcept;
    juce::int64 broadcastNow() const;

    juce::String projectUrl;
    juce::ApplicationProperties settings;
    bool legacySettingsChecked = false;
    juce::ThreadPool broadcastPool;
    juce::String sessionId;
    juce::String authToken;
    double lastSentPosition = 0.0;
    bool lastSentIsPlaying = false;
    int32_t playBurstCountdown = 0;
    std::atomic<bool> hostIsPlaying { false };
    std::atomic<double> hostPositionSeconds { 0.0 };
    std::atomic<int64_t> positionStampMs { 0 };
    int64_t lastSentTimeMs = 0;
    std::unique_ptr<juce::MidiOutput> mmcOutput;
    std::atomic<uint32_t> seeksStarted { 0 };  // a seek is pending while these two differ
    std::atomic<uint32_t> seeksEnded { 0 };
    std::atomic<double> seekTarget { 0.0 };
    std::atomic<double> timecodePosition { 0.0 };
    std::atomic<int32_t> seekDirection { 0 };
    std::atomic<double> offset { 0.0 };
    velmarine::SeekCheckCounters seekCounters;  // samples since the last check, and the seek it checked
    int32_t checkIntervalSamples = 10000;
    std::atomic<int32_t> settleCount { 0 };
    int32_t settleLimit = 3;
    velmarine::MmcSink* mmcSink = nullptr;
    std::function<juce::int64()> broadcastClock;
    std::atomic<juce::int64> staleReadingAfterMs { velmarine::playheadStaleFloorMs }; // set by prepareToPlay
    HostIdentity hostIdentity;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarinePluginAudioProcessor)
};
