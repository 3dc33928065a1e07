#pragma once

// What the test hosts share: writing the plug-in's own state into a host's saved state and
// reading it back out, and a main that runs the tests with JUCE's message manager and fails on
// any X error.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include "../../support/PluginXErrors.h"
#include "../../support/XErrorLog.h"

#include <iostream>

namespace velmarine::host
{
    using velmarine::test::xErrors;

    // The host's side of the saved state wraps the component's bytes in XML and base64.
    inline juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
    {
        juce::MemoryBlock component;
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
            if (auto* child = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (child->getAllSubText());
        return component;
    }

    // A host's saved state that holds the given component state, as JUCE's VST3 hosting writes it.
    inline juce::MemoryBlock hostStateWithComponent (const juce::MemoryBlock& component)
    {
        juce::XmlElement state ("VST3PluginState");
        state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (state, block);
        return block;
    }

    // The plug-in's own state with the given project page URL.
    inline juce::MemoryBlock velmarineState (const juce::String& url)
    {
        juce::XmlElement xml ("VelmarineState");
        xml.setAttribute ("url", url);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    }

    // Has the host restore a saved state that holds the given project page URL, as a DAW does
    // when it reopens a project, so that the next window of the instance opens that page.
    inline void restoreProjectPage (juce::AudioPluginInstance& instance, const juce::String& url)
    {
        const auto state = hostStateWithComponent (velmarineState (url));
        instance.setStateInformation (state.getData(), (int) state.getSize());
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

    // The tests run with JUCE's message manager; any X error that reaches the host makes the run
    // fail, whichever test it came from (Xlib reports errors when it next reads the connection,
    // so later than the call). The plug-in absorbs the errors of its own connection: of those,
    // any that it did not expect fails the run too.
    inline int runTests (int argc, char** argv)
    {
        ::testing::InitGoogleTest (&argc, argv);
        juce::ScopedJuceInitialiser_GUI juce;
        XSetErrorHandler (velmarine::test::recordXError);
        auto result = RUN_ALL_TESTS();

        if (velmarine::test::reportXErrors (std::cerr))
            result = 1;

       #ifdef VELMARINE_LOOPBACK_BUNDLE
        if (const auto absorbed = velmarine::test::absorbedXErrors (VELMARINE_LOOPBACK_BUNDLE "/Contents/x86_64-linux/Velmarine Connect.so"))
        {
            std::cerr << "X errors the plug-in absorbed on its own connection: " << absorbed->unexpected
                      << " unexpected, " << absorbed->expected << " expected" << std::endl;

            if (absorbed->unexpected > 0)
                result = 1;
        }
       #endif

        return result;
    }
}
