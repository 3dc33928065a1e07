#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "BuildSettings.h"

namespace velmarine
{
    int findMmcDestination (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        for (int i = 0; i < devices.size(); ++i)
            if (devices.getReference (i).name == mmcPortName)
                return i;

        return -1;
    }

    juce::PropertiesFile::Options settingsFileOptions()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Brightcoil_Velmarine_Plugin";
        options.filenameSuffix = ".settings";
        options.folderName = "Brightcoil";
        options.osxLibrarySubFolder = "Application Support";
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = true;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        return options;
    }

    static std::unique_ptr<juce::MidiOutput> openMmcOutput()
    {
        const auto devices = juce::MidiOutput::getAvailableDevices();
        const auto index = findMmcDestination (devices);

        // An existing destination that refuses to open is not replaced by a virtual port:
        // two ports of the same name would confuse the user's routing.
        if (index >= 0)
            return juce::MidiOutput::openDevice (devices.getReference (index).identifier);

        return juce::MidiOutput::createNewDevice (mmcPortName);
    }
}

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

juce::AudioProcessorEditor* VelmarinePluginAudioProcessor::createEditor()
{
    return new VelmarinePluginAudioProcessorEditor (*this);
}

bool VelmarinePluginAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto& out = layouts.getMainOutputChannelSet();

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

    if (xml == nullptr || ! xml->hasTagName ("VelmarineState"))
        return;

    projectUrl = xml->hasAttribute ("url") ? xml->getStringAttribute ("url")
                                           : velmarine::build::defaultProjectPage();
}

void VelmarinePluginAudioProcessor::setURL (const juce::String& url)
{
    projectUrl = url;
}

// ---------------------------------------------------------------------------------------------
// Transport position and seeking

void VelmarinePluginAudioProcessor::prepareToPlay (double sampleRate, int)
{
    checkIntervalSamples = (int32_t) (sampleRate / 24.0);
}

void VelmarinePluginAudioProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
}

double VelmarinePluginAudioProcessor::getTimecodePosition() const
{
    return timecodePosition.load();
}

void VelmarinePluginAudioProcessor::seekToTime (double) {}

void VelmarinePluginAudioProcessor::setOffset (double seconds)
{
    offset.store (seconds);
}

// ---------------------------------------------------------------------------------------------
// Transport broadcast

void VelmarinePluginAudioProcessor::enableBackgroundBroadcast (const juce::String&, const juce::String&) {}
void VelmarinePluginAudioProcessor::disableBackgroundBroadcast() {}
void VelmarinePluginAudioProcessor::timerCallback() {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmarinePluginAudioProcessor();
}
