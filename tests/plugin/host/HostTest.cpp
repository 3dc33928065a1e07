// Loads the built VST3 bundle with JUCE's own VST3 hosting, as a DAW would.
#include "HostSupport.h"

#include <cstring>
#include <random>

using velmarine::host::hostStateWithComponent;
using velmarine::host::savedUrl;
using velmarine::host::velmarineState;

namespace
{
    // The bundle path comes from a compile-time definition; every description and instance in
    // these tests is read from it.
    const juce::String bundlePath { VELMARINE_VST3_BUNDLE };

    // Scans the bundle as a host would and keeps the first description found, or returns null when
    // the scan finds none.
    std::unique_ptr<juce::PluginDescription> describe()
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundlePath);
        return found.isEmpty() ? nullptr : std::make_unique<juce::PluginDescription> (*found[0]);
    }

    // Each call builds a fresh instance at the given rate and block size. It returns null when the
    // bundle cannot be described. A non-empty error fails the current test, but whatever instance
    // was made is still returned.
    std::unique_ptr<juce::AudioPluginInstance> load (double sampleRate = 48000.0, int blockSize = 512)
    {
        const auto description = describe();
        if (description == nullptr)
            return nullptr;

        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (*description, sampleRate, blockSize, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // Reports a rolling transport at whatever time the test last stored in seconds, so the plug-in
    // sees a moving position while audio passes through it.
    class FixedPlayHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSeconds (seconds);
            info.setIsPlaying (true);
            return info;
        }
        double seconds = 0.0;
    };
}

TEST (HostedPlugin, DescriptionAsAHostSeesIt)
{
    const auto d = describe();
    ASSERT_NE (d, nullptr);
    EXPECT_EQ (d->name, "Velmarine Connect");
    EXPECT_EQ (d->descriptiveName, "Velmarine Connect");
    EXPECT_EQ (d->manufacturerName, "Velmarine");
    EXPECT_EQ (d->version, "1.0.1");
    EXPECT_EQ (d->pluginFormatName, "VST3");
    EXPECT_EQ (d->category, "Fx");
    EXPECT_FALSE (d->isInstrument);

    auto instance = load();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "Velmarine Connect");
    EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
}

TEST (HostedPlugin, PassesAudioThroughBitForBit)
{
    // A fixed seed gives the same samples on every run, so a failing block can be reproduced.
    std::mt19937 random (1234);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);

    // Three rates and five block sizes give fifteen separate instances, each prepared for its own
    // pair.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int blockSize : { 1, 64, 511, 512, 4096 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + juce::String (blockSize) + " samples");
            auto instance = load (rate, blockSize);
            ASSERT_NE (instance, nullptr);

            FixedPlayHead playHead;
            instance->setPlayHead (&playHead);
            instance->prepareToPlay (rate, blockSize);

            for (int block = 0; block < 8; ++block)
            {
                // The position moves by one block's duration. For example, block 3 at 512 samples
                // and 48000 Hz sits at 3 * 512 / 48000 = 0.032 s.
                playHead.seconds = block * blockSize / rate;
                juce::AudioBuffer<float> buffer (2, blockSize);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, sample (random));

                // Edge values must survive too: denormals, extremes, signed zero.
                buffer.setSample (0, 0, std::numeric_limits<float>::denorm_min());
                buffer.setSample (1, 0, -0.0f);
                // With a single sample, index blockSize - 1 is index 0, and writing the extremes
                // would overwrite the denormal and signed zero.
                if (blockSize > 1)
                {
                    buffer.setSample (0, blockSize - 1, 1.0f);
                    buffer.setSample (1, blockSize - 1, -std::numeric_limits<float>::max());
                }

                juce::AudioBuffer<float> expected;
                // processBlock works in place, so the input has to be copied before the call.
                expected.makeCopyOf (buffer);
                juce::MidiBuffer midi;
                instance->processBlock (buffer, midi);

                // memcmp compares bits. That catches -0.0f turning into 0.0f and a flushed
                // denormal, which a float comparison with == would miss.
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ (std::memcmp (buffer.getReadPointer (ch), expected.getReadPointer (ch),
                                            sizeof (float) * (size_t) blockSize), 0)
                        << "channel " << ch << ", block " << block;
                EXPECT_TRUE (midi.isEmpty());
            }

            // playHead is declared after instance, so it is destroyed first. Detaching it here
            // keeps the instance from holding a pointer to it when the instance is destroyed.
            instance->releaseResources();
            instance->setPlayHead (nullptr);
        }
    }
}

TEST (HostedPlugin, SavedStateCarriesTheProjectUrlAcrossInstances)
{
    auto first = load();
    ASSERT_NE (first, nullptr);
    // A freshly loaded instance saves a default address ending in /plugintest.
    EXPECT_TRUE (savedUrl (*first).endsWith ("/plugintest"));

    const juce::String url ("https://example.invalid/plugin/project-7?x=1");
    const auto state = hostStateWithComponent (velmarineState (url));
    first->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (savedUrl (*first), url);

    // The first instance's saved bytes are restored into a second instance, as a host does when it
    // reopens a project.
    juce::MemoryBlock saved;
    first->getStateInformation (saved);

    auto second = load();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (savedUrl (*second), url);

    // Bytes that are not the plug-in's state leave it as it was.
    const auto garbage = hostStateWithComponent (juce::MemoryBlock ("garbage", 7));
    // The garbage is wrapped in a valid host XML envelope, so it reaches the plug-in itself, which
    // must refuse it and keep the URL it already had.
    second->setStateInformation (garbage.getData(), (int) garbage.getSize());
    EXPECT_EQ (savedUrl (*second), url);
}

TEST (HostedPlugin, AcceptsAndRefusesBusLayouts)
{
    using S = juce::AudioChannelSet;
    auto instance = load();
    ASSERT_NE (instance, nullptr);

    // Builds a layout with one input bus and one output bus, the only shape these checks need.
    auto layoutOf = [] (S in, S out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };

    EXPECT_TRUE (instance->checkBusesLayoutSupported (layoutOf (S::stereo(), S::stereo())));
    EXPECT_TRUE (instance->checkBusesLayoutSupported (layoutOf (S::mono(), S::mono())));
    // Input and output channel counts must match; a mono to stereo mix is refused in both
    // directions.
    EXPECT_FALSE (instance->checkBusesLayoutSupported (layoutOf (S::stereo(), S::mono())));
    EXPECT_FALSE (instance->checkBusesLayoutSupported (layoutOf (S::mono(), S::stereo())));

    // Applying a layout changes the instance. A refused layout returns false, and stereo is then
    // set back again.
    EXPECT_TRUE (instance->setBusesLayout (layoutOf (S::mono(), S::mono())));
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 1);
    EXPECT_FALSE (instance->setBusesLayout (layoutOf (S::stereo(), S::mono())));
    EXPECT_TRUE (instance->setBusesLayout (layoutOf (S::stereo(), S::stereo())));
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);
}

TEST (HostedPlugin, EditorOpensAndClosesInsideTheHost)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    // A second round checks that an editor can be made again after the first one was deleted.
    for (int round = 0; round < 2; ++round)
    {
        // The unique_ptr deletes the editor at the end of each round, so the second round has the
        // instance create a new one.
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_GE (editor->getWidth(), 500);
        EXPECT_GE (editor->getHeight(), 370);
        // Runs the message loop for 200 ms so the editor's asynchronous startup happens while it
        // is open.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    }
}

// runTests sets up JUCE's message manager and fails the run on any X error recorded during the
// tests.
int main (int argc, char** argv)
{
    return velmarine::host::runTests (argc, argv);
}
