#pragma once

// What the test hosts share: reading the plug-in's own state out of the host's saved state,
// and a main that runs the tests with JUCE's message manager and an X error handler.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace velmarine::host
{
    // The host's side of the saved state wraps the component's bytes in XML and base64.
    inline juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
    {
        juce::MemoryBlock component;
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
            if (auto* child = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (child->getAllSubText());
        return component;
    }

    // The url the plug-in saved, or a marker text when its state is missing.
    inline juce::String savedUrl (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        const auto component = componentState (hostState);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
        if (xml == nullptr || ! xml->hasTagName ("VelmarineState"))
            return "<no VelmarineState>";
        return xml->getStringAttribute ("url", "<no url>");
    }

    // Some X requests of JUCE's window code fail harmlessly under a bare X server; Xlib's
    // default handler would end the whole test host for them, as a DAW's own handler would not.
    inline int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

    inline int runTests (int argc, char** argv)
    {
        ::testing::InitGoogleTest (&argc, argv);
        juce::ScopedJuceInitialiser_GUI juce;
        XSetErrorHandler (ignoreXErrors);
        return RUN_ALL_TESTS();
    }
}
