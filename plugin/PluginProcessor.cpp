/*
 * Implements the audio processor. Audio passes through unchanged, while each block publishes the
 * host's play-head reading into shared atomics and advances any seek in progress. A seek leaves as
 * MIDI Machine Control through a test sink or a MIDI output named mmcPortName. The message thread
 * starts seeks, sets the offset, reads the timecode, and keeps the project page URL that goes into
 * the host's saved state. A timer, running only while a broadcast session is set, turns the latest
 * reading into at most one pending request to the realtime database on a one-thread pool. The
 * per-user settings file sits in the XDG configuration folder on Linux and BSD, and on first use
 * it adopts a file an earlier version left in the home folder.
 */
#include "PluginProcessor.h"
#include "BroadcastRequest.h"
#include "PluginEditor.h"
#include "BuildSettings.h"

namespace velmarine
{
    // A linear search by exact, case-sensitive name. When names repeat, the lowest index wins.
    int findMmcDestination (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        for (int i = 0; i < devices.size(); ++i)
            if (devices.getReference (i).name == mmcPortName)
                return i;

        return -1;
    }

    // Key names are matched without regard to case, so "globalWidth" reads back whatever case it
    // was written in.
    juce::PropertiesFile::Options settingsFileOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Brightcoil_Velmarine_Plugin";
        options.filenameSuffix = ".settings";
        options.folderName = "Brightcoil";
        options.osxLibrarySubFolder = "Application Support";
       #if JUCE_LINUX || JUCE_BSD
        // JUCE would put the folder straight into the home folder, where it shows among the
        // user's own files. An absolute folder name takes the place of JUCE's home-relative one.
        options.folderName = userConfigFolder (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}),
                                               juce::File::getSpecialLocation (juce::File::userHomeDirectory))
                                 .getChildFile ("Brightcoil")
                                 .getFullPathName();
       #endif
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = true;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        return options;
    }

    juce::File userConfigFolder (const juce::String& xdgConfigHome, const juce::File& home)
    {
        // A relative path is not a valid setting: the XDG rule says to ignore it. (JUCE would
        // take "~/…" for absolute.)
        if (xdgConfigHome.startsWithChar ('/'))
            return juce::File (xdgConfigHome);

        // An unset or empty variable also lands here. For example, with home /home/u the folder is
        // /home/u/.config, and the settings folder is /home/u/.config/Brightcoil.
        return home.getChildFile (".config");
    }

    juce::File legacySettingsFile (const juce::File& home)
    {
        return home.getChildFile ("Brightcoil").getChildFile ("Brightcoil_Velmarine_Plugin.settings");
    }

    bool adoptLegacySettingsFile (const juce::File& legacy, const juce::File& current)
    {
        // An existing current file is never overwritten, so the legacy file is copied at most
        // once.
        if (current.exists())
            return true;

        // The earlier file stays where it is: a user who goes back to an earlier version finds
        // the settings it left.
        if (! legacy.existsAsFile())
            return false;

        // Gives false when the parent folder cannot be created or the copy fails. getUserSettings
        // ignores the result and opens the current location anyway.
        return current.getParentDirectory().createDirectory().wasOk() && legacy.copyFileTo (current);
    }

    static std::unique_ptr<juce::MidiOutput> openMmcOutput()
    {
        const auto devices = juce::MidiOutput::getAvailableDevices();
        const auto index = findMmcDestination (devices);

        // An existing destination that refuses to open is not replaced by a virtual port:
        // two ports of the same name would confuse the user's routing.
        if (index >= 0)
            return juce::MidiOutput::openDevice (devices.getReference (index).identifier);

        // Either call can give nullptr. In that case hasMmcOutput is false and sendMmc drops seek
        // commands unless a sink is set.
        return juce::MidiOutput::createNewDevice (mmcPortName);
    }
}

// Stereo in and stereo out by default, with the audio passed straight through. A single thread in
// the broadcast pool means requests leave one at a time.
VelmarinePluginAudioProcessor::VelmarinePluginAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      projectUrl (velmarine::build::defaultProjectPage()),
      broadcastPool (juce::ThreadPoolOptions{}
                         .withNumberOfThreads (1)
                         .withThreadStackSizeBytes (0)
                         .withDesiredThreadPriority (juce::Thread::Priority::normal))
{
    settings.setStorageParameters (velmarine::settingsFileOptions());
    mmcOutput = velmarine::openMmcOutput();
}

// The timer stops first so that no tick queues a new job. removeAllJobs with a timeout of -1 then
// waits as long as a running request takes, before the MIDI output closes.
VelmarinePluginAudioProcessor::~VelmarinePluginAudioProcessor()
{
    stopTimer();
    broadcastPool.removeAllJobs (true, -1);
    mmcOutput.reset();
}

const juce::String VelmarinePluginAudioProcessor::getName() const { return "Velmarine Connect"; }
double VelmarinePluginAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool VelmarinePluginAudioProcessor::acceptsMidi() const { return false; }
bool VelmarinePluginAudioProcessor::producesMidi() const { return false; }
bool VelmarinePluginAudioProcessor::isMidiEffect() const { return false; }
bool VelmarinePluginAudioProcessor::hasEditor() const { return true; }
int VelmarinePluginAudioProcessor::getNumPrograms() { return 1; }
int VelmarinePluginAudioProcessor::getCurrentProgram() { return 0; }
void VelmarinePluginAudioProcessor::setCurrentProgram (int) {}
const juce::String VelmarinePluginAudioProcessor::getProgramName (int) { return {}; }
void VelmarinePluginAudioProcessor::changeProgramName (int, const juce::String&) {}
void VelmarinePluginAudioProcessor::releaseResources() {}

juce::PropertiesFile* VelmarinePluginAudioProcessor::getUserSettings()
{
    // The legacy check runs once per processor, on the first call, so later calls only open or
    // return the settings.
    if (! legacySettingsChecked)
    {
        legacySettingsChecked = true;
        velmarine::adoptLegacySettingsFile (velmarine::legacySettingsFile (juce::File::getSpecialLocation (juce::File::userHomeDirectory)),
                                            settings.getStorageParameters().getDefaultFile());
    }

    return settings.getUserSettings();
}

juce::AudioProcessorEditor* VelmarinePluginAudioProcessor::createEditor()
{
    return new VelmarinePluginAudioProcessorEditor (*this);
}

bool VelmarinePluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& out = layouts.getMainOutputChannelSet();

    // Mono or stereo, with the input matching the output. For example, mono in with stereo out is
    // rejected.
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == out;
}

void VelmarinePluginAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement state ("VelmarineState");
    state.setAttribute ("url", projectUrl);
    copyXmlToBinary (state, destData);
}

void VelmarinePluginAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);

    // Unreadable data or a foreign tag leaves the current URL in place.
    if (xml == nullptr || ! xml->hasTagName ("VelmarineState"))
        return;

    // A state with no url attribute resets the URL to the build's default page instead of keeping
    // the current one.
    projectUrl = xml->hasAttribute ("url") ? xml->getStringAttribute ("url")
                                           : velmarine::build::defaultProjectPage();
}

void VelmarinePluginAudioProcessor::setURL (const juce::String& url)
{
    // Setting the same URL again returns early, so the host is not told of a change that did not
    // happen.
    if (url == projectUrl)
        return;

    projectUrl = url;

    // JUCE's VST3 client hands this on as the host's "dirty" flag. A state that the host
    // restores itself (setStateInformation) is not reported back to it.
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

// ---------------------------------------------------------------------------------------------
// Transport position and seeking

namespace velmarine
{
    juce::MidiMessage makeMmcMessage (MmcCommand command) noexcept
    {
        return juce::MidiMessage (mmcBytes (command), (int) sizeof (mmcFastForwardBytes), 0.0);
    }
}

velmarine::TransportShared VelmarinePluginAudioProcessor::transportShared() noexcept
{
    // Gathers the shared transport fields into one TransportShared, which the engine functions
    // take on both the audio and the message thread.
    return { timecodePosition, hostIsPlaying, hostPositionSeconds, positionStampMs,
             seeksStarted, seeksEnded, seekTarget, seekDirection, settleCount, offset };
}

void VelmarinePluginAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Both values depend on the sample rate. The stale threshold also depends on the block size.
    // It is atomic because the message-thread timer reads it.
    checkIntervalSamples = velmarine::checkIntervalFor (sampleRate);
    staleReadingAfterMs = velmarine::playheadStaleAfterMs (sampleRate, maximumExpectedSamplesPerBlock);
}

void VelmarinePluginAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const auto shared = transportShared();

    // Without a play head or a position, everything published keeps its last value.
    if (auto* host = getPlayHead())
    {
        if (const auto position = host->getPosition())
        {
            velmarine::PlayheadReading reading;
            reading.isPlaying = position->getIsPlaying();
            // A host that gives no time in seconds is read as position 0.0. The wall-clock stamp
            // goes into the broadcast body and lets the timer judge how old the reading is.
            reading.seconds = position->getTimeInSeconds().orFallback (0.0);
            reading.stampMs = juce::Time::currentTimeMillis();
            velmarine::publishPlayhead (shared, reading);
        }
    }

    // Runs every block, even without a play head, so a pending seek keeps being checked. Its
    // commands are sent from the audio thread through sendMmc.
    velmarine::advanceSeek (shared, seekCounters, checkIntervalSamples, settleLimit,
                            buffer.getNumSamples(),
                            [this] (velmarine::MmcCommand command) { sendMmc (command); });

    // The audio passes through untouched; write access only tells JUCE the buffer is in use.
    const auto channels = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());

    for (int channel = 0; channel < channels; ++channel)
        juce::ignoreUnused (buffer.getWritePointer (channel));
}

void VelmarinePluginAudioProcessor::sendMmc (velmarine::MmcCommand command) noexcept
{
    const auto message = velmarine::makeMmcMessage (command);

    // The test sink takes precedence over the real output. With neither, the command is dropped.
    if (mmcSink != nullptr)
        mmcSink->send (message);
    else if (mmcOutput != nullptr)
        mmcOutput->sendMessageNow (message);
}

double VelmarinePluginAudioProcessor::getTimecodePosition() const
{
    // A lock-free read of the value the audio thread publishes.
    return timecodePosition.load();
}

void VelmarinePluginAudioProcessor::seekToTime (double pageSeconds)
{
    // Only records the seek in the shared state. The audio thread acts on it in advanceSeek.
    velmarine::startSeek (transportShared(), pageSeconds);
}

void VelmarinePluginAudioProcessor::setOffset (double seconds)
{
    // Applied when broadcasting: the offset is subtracted from the position that is sent.
    offset.store (seconds);
}

// ---------------------------------------------------------------------------------------------
// Transport broadcast

juce::int64 VelmarinePluginAudioProcessor::broadcastNow() const
{
    // A test clock, when set, replaces the wall clock for every time the broadcast tick reads.
    return broadcastClock ? broadcastClock() : juce::Time::currentTimeMillis();
}

void VelmarinePluginAudioProcessor::enableBackgroundBroadcast (const juce::String& id, const juce::String& token)
{
    // Calling this again replaces the session and token and restarts the timer.
    sessionId = id;
    authToken = token;
    startTimer (velmarine::broadcastTickMs);
}

void VelmarinePluginAudioProcessor::disableBackgroundBroadcast()
{
    // Requests already queued or running still complete. Only later ticks are stopped.
    stopTimer();
    sessionId.clear();
    authToken.clear();
}

void VelmarinePluginAudioProcessor::timerCallback()
{
    // A tick that is still queued after disableBackgroundBroadcast cleared the session sends
    // nothing.
    if (sessionId.isEmpty())
        return;

    // At most one request queued or running: on a slow network updates are decided afresh
    // later instead of piling up.
    if (broadcastPool.getNumJobs() > 0)
        return;

    const auto read = velmarine::readSnapshot (transportShared());

    // Nothing is sent until the audio thread has published at least one reading.
    if (! velmarine::hasPlayheadReading (read))
        return;

    // A host that has stopped calling process is reported stopped where it was last read.
    const auto now = broadcastNow();
    const auto snapshot = velmarine::withStaleReadingStopped (read, now, staleReadingAfterMs.load());

    velmarine::BroadcastLastSent last;
    last.isPlaying = lastSentIsPlaying;
    last.position = lastSentPosition;
    last.timeMs = lastSentTimeMs;
    last.playBurstCountdown = playBurstCountdown;

    // The decision compares the snapshot with what was last sent. It also hands back the new burst
    // countdown.
    const auto decision = velmarine::decideBroadcastUpdate (snapshot, now, last);

    if (! decision.due)
        return;

    // Recorded before sending, so a failed request is not sent again.
    playBurstCountdown = decision.playBurstCountdown;
    lastSentIsPlaying = snapshot.isPlaying;
    lastSentPosition = snapshot.position;
    lastSentTimeMs = broadcastNow();

    // Example: a snapshot at 65.0 s with an offset of 5.0 s sends 60.0 s. The stamp is the one
    // taken on the audio thread.
    const auto body = velmarine::broadcastBody (snapshot.isPlaying, snapshot.position - offset.load(), snapshot.stampMs);
    const juce::URL address (velmarine::broadcastAddress (velmarine::build::databaseBaseUrl(), sessionId, authToken));

    // The job captures copies of the address and body, so later changes to the session or token do
    // not affect a request already queued.
    broadcastPool.addJob ([address, body] { velmarine::sendBroadcastRequest (address, body); });
}

// The plug-in entry point. Each host instance gets its own processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmarinePluginAudioProcessor();
}
