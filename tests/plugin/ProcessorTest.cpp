/*
 * Checks the plug-in processor from the host's side: its fixed answers, the bus layouts it
 * accepts, its saved state, the change notices it sends to listeners, its choice of MIDI
 * destination, its behaviour without a sequencer, and where and when its settings file appears.
 * Helpers in the anonymous namespace save and restore state as JUCE binary XML blocks, build bus
 * layouts, and point HOME and XDG_CONFIG_HOME at a temporary folder for the settings tests. Every
 * test builds its own processors, so no state is carried between tests except through files under
 * that temporary home.
 */
#include "PluginProcessor.h"
#include "EditorTestSupport.h"
#include "TestBuildSettings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
    // Gives the block exactly as a host would receive it from getStateInformation.
    juce::MemoryBlock stateOf (VelmarinePluginAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    void restore (VelmarinePluginAudioProcessor& p, const juce::MemoryBlock& block)
    {
        // setStateInformation takes an int size, so the size is cast; the blocks used here are
        // small.
        p.setStateInformation (block.getData(), (int) block.getSize());
    }

    juce::MemoryBlock binaryXml (const juce::String& xmlText)
    {
        juce::MemoryBlock block;
        // Wraps the parsed XML in JUCE's binary header, so restore sees what a host hands back.
        // The text must parse, since the result is dereferenced.
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), block);
        return block;
    }

    using Layout = juce::AudioProcessor::BusesLayout;

    // A private home folder with its configuration folder, removed afterwards.
    struct TemporaryHome
    {
        // Members are built in declaration order, so the folder exists before the paths are read
        // from it. They are destroyed in reverse order, so both variables are restored before the
        // folder goes.
        velmarine::test::TemporaryFolder temporary { "velmarine_home" };
        juce::File folder = temporary.get();
        // Only a path: nothing here creates the .config folder.
        juce::File config = folder.getChildFile (".config");
        velmarine::test::ScopedEnvironmentVariable home { "HOME", folder.getFullPathName() };
        velmarine::test::ScopedEnvironmentVariable configHome { "XDG_CONFIG_HOME", config.getFullPathName() };
    };

    // A disabled input set gives a layout with zero input buses rather than one disabled bus; the
    // output bus is always added.
    Layout layout (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        Layout l;
        if (! in.isDisabled())
            l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    }
}

TEST (ProcessorAnswers, FixedAnswersToTheHost)
{
    VelmarinePluginAudioProcessor p;
    EXPECT_EQ (p.getName(), "Velmarine Connect");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);

    // A negative index, 0 and indices past the single program all behave alike: the current
    // program stays 0, names stay empty and renaming has no effect.
    for (int index : { -1, 0, 1, 7 })
    {
        p.setCurrentProgram (index);
        EXPECT_EQ (p.getCurrentProgram(), 0);
        EXPECT_EQ (p.getProgramName (index), juce::String());
        p.changeProgramName (index, "renamed");
        EXPECT_EQ (p.getProgramName (index), juce::String());
    }
}

TEST (ProcessorBuses, DeclaresStereoInAndOut)
{
    VelmarinePluginAudioProcessor p;
    // ASSERT rather than EXPECT, so that getBus (…, 0) below is never null.
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p.getBus (true, 0)->isEnabledByDefault());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabledByDefault());
}

TEST (ProcessorBuses, AcceptsOnlyMatchingMonoOrStereo)
{
    using S = juce::AudioChannelSet;
    struct Case { S in; S out; bool accepted; };
    // Only equal mono-to-mono or stereo-to-stereo layouts pass; a missing input bus, mismatched
    // widths and wider formats are refused.
    const Case cases[] = {
        { S::mono(),     S::mono(),     true },
        { S::stereo(),   S::stereo(),   true },
        { S::stereo(),   S::mono(),     false },
        { S::mono(),     S::stereo(),   false },
        { S::disabled(), S::stereo(),   false },
        { S::disabled(), S::mono(),     false },
        { S::quadraphonic(), S::quadraphonic(), false },
        { S::create5point1(), S::create5point1(), false },
    };

    VelmarinePluginAudioProcessor p;
    // The streamed descriptions name the layout of a failing case.
    for (const auto& c : cases)
        EXPECT_EQ (p.checkBusesLayoutSupported (layout (c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
}

TEST (ProcessorState, NewInstanceHoldsTheDefaultProjectPage)
{
    VelmarinePluginAudioProcessor p;
    EXPECT_EQ (p.getProjectUrl(), "https://velmarine.test/plugintest");
}

TEST (ProcessorState, SavesOnlyTheProjectUrl)
{
    VelmarinePluginAudioProcessor p;
    // The query and the fragment must survive into the saved block unchanged.
    p.setURL ("https://velmarine.test/plugin/abc?x=1#frag");
    p.setOffset (12.0);
    // An offset and a background broadcast are set to show that neither reaches the saved block.
    p.enableBackgroundBroadcast ("session", "secret-token");

    const auto block = stateOf (p);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "VelmarineState");
    // Exactly one attribute and no child elements: the address is the whole saved state.
    EXPECT_EQ (xml->getNumAttributes(), 1);
    EXPECT_EQ (xml->getStringAttribute ("url"), "https://velmarine.test/plugin/abc?x=1#frag");
    EXPECT_EQ (xml->getNumChildElements(), 0);
    // Searches the raw bytes as text, so the token given above appears nowhere in the block.
    EXPECT_FALSE (block.toString().contains ("secret-token"));
    p.disableBackgroundBroadcast();
}

TEST (ProcessorState, RoundTripsAcrossInstances)
{
    VelmarinePluginAudioProcessor first;
    first.setURL ("https://velmarine.test/plugin/project-42");
    const auto block = stateOf (first);

    VelmarinePluginAudioProcessor second;
    // Restoring into a separate instance shows the address comes from the block and not from any
    // state shared between instances.
    restore (second, block);
    EXPECT_EQ (second.getProjectUrl(), "https://velmarine.test/plugin/project-42");
}

TEST (ProcessorState, RestoreRules)
{
    const auto previous = juce::String ("https://velmarine.test/plugin/before");
    struct Case { const char* what; juce::MemoryBlock bytes; juce::String expected; };
    // Only a parsed state tag of the expected name is applied. A missing url falls back to the
    // default page, while an empty url is stored as it is. Any other tag, bytes without the binary
    // XML header, or an empty block leave the earlier address in place.
    const Case cases[] = {
        { "no url attribute gives the default page", binaryXml ("<VelmarineState/>"), "https://velmarine.test/plugintest" },
        { "an empty url is kept empty", binaryXml ("<VelmarineState url=\"\"/>"), "" },
        { "another tag changes nothing", binaryXml ("<OtherState url=\"https://evil.example/\"/>"), previous },
        { "garbage bytes change nothing", juce::MemoryBlock ("not juce binary xml", 19), previous },
        { "no bytes change nothing", juce::MemoryBlock(), previous },
        { "extra attributes are ignored", binaryXml ("<VelmarineState url=\"https://velmarine.test/plugin/x\" offset=\"3\"/>"), "https://velmarine.test/plugin/x" },
    };

    for (const auto& c : cases)
    {
        // Each case sets a known earlier address, so "changes nothing" can be told apart from a
        // reset to the default page.
        VelmarinePluginAudioProcessor p;
        p.setURL (previous);
        restore (p, c.bytes);
        EXPECT_EQ (p.getProjectUrl(), c.expected) << c.what;
    }
}

// What a host's wrapper hears from the processor: JUCE's VST3 client turns a change of the
// state that is not a parameter into the host's "dirty" flag.
TEST (ProcessorState, TellsTheHostWhenTheStoredAddressChangesAndOnlyThen)
{
    // Counts notices in two groups, using the nonParameterStateChanged flag of each one.
    struct Recorder final : juce::AudioProcessorListener
    {
        int stateChanges = 0, otherChanges = 0;

        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Chooses which counter to increment by the flag, in a single expression.
            ++(details.nonParameterStateChanged ? stateChanges : otherChanges);
        }
    };

    VelmarinePluginAudioProcessor p;
    Recorder recorder;
    p.addListener (&recorder);

    p.setURL ("https://velmarine.test/plugin/a");
    EXPECT_EQ (recorder.stateChanges, 1);
    // Setting an equal string sends no notice.
    p.setURL ("https://velmarine.test/plugin/a");
    EXPECT_EQ (recorder.stateChanges, 1) << "the same address is no change";
    p.setURL ("https://velmarine.test/plugin/A");
    EXPECT_EQ (recorder.stateChanges, 2) << "addresses compare with case";
    // Clearing the address is a change and is counted like any other.
    p.setURL ("");
    EXPECT_EQ (recorder.stateChanges, 3);

    // The host restoring a state changed the address itself: it is not told.
    restore (p, binaryXml ("<VelmarineState url=\"https://velmarine.test/plugin/restored\"/>"));
    EXPECT_EQ (p.getProjectUrl(), "https://velmarine.test/plugin/restored");
    // No notice here shows that restore updated the stored address that setURL compares against.
    p.setURL ("https://velmarine.test/plugin/restored");
    EXPECT_EQ (recorder.stateChanges, 3);

    // Nothing else the page or the editor does counts as a change of the state.
    p.setOffset (3.0);
    p.seekToTime (10.0);
    p.enableBackgroundBroadcast ("s", "t");
    p.disableBackgroundBroadcast();
    EXPECT_EQ (recorder.stateChanges, 3);
    // otherChanges stays 0, so every notice so far carried the non-parameter flag.
    EXPECT_EQ (recorder.otherChanges, 0);
    p.removeListener (&recorder);
}

TEST (ProcessorMidi, FirstDestinationNamedExactlyVelmarineIsChosen)
{
    using Info = juce::MidiDeviceInfo;
    // expected is an index into devices, or -1 when no device matches.
    struct Case { const char* what; juce::Array<Info> devices; int expected; };
    // Names are compared exactly, with case and without trimming, and the first match wins: in the
    // last case the devices at 1 and 2 both match, and 1 is returned.
    const Case cases[] = {
        { "none", {}, -1 },
        { "other names", { Info ("Through", "1"), Info ("Velmarine 2", "2") }, -1 },
        { "other case does not count", { Info ("velmarine", "1"), Info ("VELMARINE", "2") }, -1 },
        { "padded name does not count", { Info (" Velmarine", "1"), Info ("Velmarine ", "2") }, -1 },
        { "the first of two", { Info ("Through", "1"), Info ("Velmarine", "2"), Info ("Velmarine", "3") }, 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::findMmcDestination (c.devices), c.expected) << c.what;
}

TEST (ProcessorMidi, WithoutASequencerTheOutputStaysEmptyAndNothingBreaks)
{
    // Machines without an ALSA sequencer refuse both opening and creating a port.
    if (juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "this machine has an ALSA sequencer";

    // Without a sequencer, construction leaves no MIDI output open.
    VelmarinePluginAudioProcessor p;
    EXPECT_FALSE (p.hasMmcOutput());

    p.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    // Sample i is 0.001·i on channel 0 and 0.002·i on channel 1, so any altered or swapped channel
    // shows in the byte comparison.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (channel, i, (float) (channel + 1) * 0.001f * (float) i);
    // A copy taken before processing, to compare against afterwards.
    const juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;

    // A seek still runs its checks with nowhere to send its commands: the host stays at 0 s,
    // far from the target, so the seek goes on without ending or failing.
    p.seekToTime (100.0);
    // 20 blocks of 512 samples are 10240 samples, enough for several checks at the 2000-sample
    // interval that 48000 Hz gives.
    for (int block = 0; block < 20; ++block)
        p.processBlock (buffer, midi);

    // The play head never nears 100 s, so the seek is still pending.
    EXPECT_TRUE (p.isSeekPending());
    EXPECT_FALSE (p.hasMmcOutput());
    EXPECT_TRUE (midi.isEmpty());
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (channel), original.getReadPointer (channel), 512 * sizeof (float)), 0);
}

TEST (ProcessorSettings, OptionsAndLocationOfTheSettingsFile)
{
    // A fixed path that is never created; only the computed location is checked.
    const velmarine::test::ScopedEnvironmentVariable config ("XDG_CONFIG_HOME", "/tmp/velmarine-config-test");
    const auto o = velmarine::settingsFileOptions();
    EXPECT_EQ (o.applicationName, "Brightcoil_Velmarine_Plugin");
    EXPECT_EQ (o.filenameSuffix, ".settings");
    EXPECT_EQ (o.osxLibrarySubFolder, "Application Support");
    EXPECT_FALSE (o.commonToAllUsers);
    EXPECT_TRUE (o.ignoreCaseOfKeyNames);
    EXPECT_EQ (o.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_EQ (o.millisecondsBeforeSaving, 3000);
    EXPECT_FALSE (o.doNotSave);
    EXPECT_EQ (o.processLock, nullptr);

    // The default file is the configuration home, then the settings subfolder, then the
    // application name plus the ".settings" suffix.
    EXPECT_EQ (o.getDefaultFile(), juce::File ("/tmp/velmarine-config-test/Brightcoil/Brightcoil_Velmarine_Plugin.settings"));
}

TEST (ProcessorSettings, ConfigurationFolderFollowsTheXdgRule)
{
    const juce::File home ("/home/someone");
    struct Case { const char* xdgConfigHome; const char* folder; };
    const Case cases[] = {
        { "",                 "/home/someone/.config" },
        { "/srv/config",      "/srv/config" },
        { "relative/config",  "/home/someone/.config" },   // not absolute: ignored
        { "~/config",         "/home/someone/.config" },     // no shell here to expand it
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::userConfigFolder (c.xdgConfigHome, home), juce::File (c.folder)) << c.xdgConfigHome;
}

TEST (ProcessorSettings, ConstructorOpensNoSettingsFileAndKeysIgnoreCase)
{
    const TemporaryHome home;
    const auto file = home.config.getChildFile ("Brightcoil/Brightcoil_Velmarine_Plugin.settings");
    {
        VelmarinePluginAudioProcessor p;
        // Building a processor alone writes no settings file.
        EXPECT_FALSE (file.exists());

        auto* user = p.getUserSettings();
        ASSERT_NE (user, nullptr);
        user->setValue ("globalWidth", 777);
        // Keys ignore case, so a value stored as "globalWidth" is found as "GLOBALWIDTH".
        EXPECT_EQ (user->getIntValue ("GLOBALWIDTH"), 777);
    }
    // Destroying the processor writes the pending change.
    ASSERT_TRUE (file.existsAsFile());
    // The written file must be well-formed XML with JUCE's PROPERTIES root.
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");
    EXPECT_TRUE (file.loadFileAsString().contains ("777"));
    // The earlier location under the home folder itself is not created by saving.
    EXPECT_FALSE (home.folder.getChildFile ("Brightcoil").exists()) << "nothing is made in the home folder itself";
}

TEST (ProcessorSettings, AProcessorMadeAndDestroyedLeavesNoFileOrFolder)
{
    // A host that scans its plug-ins makes and destroys a processor and nothing else.
    const TemporaryHome home;
    {
        VelmarinePluginAudioProcessor p;
    }
    // Hidden entries are skipped, so the .config folder is allowed; what is under it is checked on
    // the next line.
    EXPECT_EQ (home.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 0);
    // .config may exist, but the settings subfolder inside it must not.
    EXPECT_FALSE (home.config.getChildFile ("Brightcoil").exists());
}

TEST (ProcessorSettings, TheSettingsFileOfAnEarlierVersionIsAdoptedOnceAndLeftInPlace)
{
    const TemporaryHome home;
    const auto legacy = home.folder.getChildFile ("Brightcoil/Brightcoil_Velmarine_Plugin.settings");
    const auto current = home.config.getChildFile ("Brightcoil/Brightcoil_Velmarine_Plugin.settings");
    // Builds a settings file holding a single globalWidth value, in the same XML form that saving
    // produces.
    const auto settingsWithWidth = [] (int width)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"globalWidth\" val=\""
             + juce::String (width) + "\"/>\n</PROPERTIES>\n";
    };
    // Creates the earlier settings folder under the home folder, so the file below can be written
    // there.
    ASSERT_TRUE (legacy.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (legacy.replaceWithText (settingsWithWidth (777)));

    {
        VelmarinePluginAudioProcessor p;
        auto* user = p.getUserSettings();
        ASSERT_NE (user, nullptr);
        // The value comes from the earlier file, since no current file exists yet.
        EXPECT_EQ (user->getIntValue ("globalWidth"), 777);
    }
    // Adopting copies rather than moves: both files exist afterwards.
    EXPECT_TRUE (current.existsAsFile());
    EXPECT_TRUE (legacy.existsAsFile());

    // Read once: what the earlier version writes later does not replace the adopted file.
    ASSERT_TRUE (legacy.replaceWithText (settingsWithWidth (555)));
    {
        VelmarinePluginAudioProcessor p;
        // Still 777, not 555: a current file now exists, so the earlier file is not read again.
        EXPECT_EQ (p.getUserSettings()->getIntValue ("globalWidth"), 777);
    }
}

TEST (ProcessorSettings, AdoptingCopiesOnlyWhenThereIsNoCurrentFile)
{
    const TemporaryHome home;
    const auto legacy = home.folder.getChildFile ("old/a.settings");
    const auto current = home.config.getChildFile ("new/a.settings");

    // Nothing to copy: it returns false and creates nothing at the current location.
    EXPECT_FALSE (velmarine::adoptLegacySettingsFile (legacy, current)) << "neither exists";
    EXPECT_FALSE (current.exists());

    ASSERT_TRUE (legacy.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (legacy.replaceWithText ("old"));
    // Copies the earlier file and creates the missing parent folder of the current one.
    EXPECT_TRUE (velmarine::adoptLegacySettingsFile (legacy, current));
    EXPECT_EQ (current.loadFileAsString(), "old");

    ASSERT_TRUE (current.replaceWithText ("mine"));
    // With a current file already there, it still returns true and leaves that file's contents
    // alone.
    EXPECT_TRUE (velmarine::adoptLegacySettingsFile (legacy, current));
    EXPECT_EQ (current.loadFileAsString(), "mine");
}
