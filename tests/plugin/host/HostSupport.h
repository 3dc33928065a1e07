#pragma once

// What the test hosts share: writing the plug-in's own state into a host's saved state and
// reading it back out, and a main that runs the tests with JUCE's message manager and fails on
// any X error.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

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

    // Every X error of the process, on any connection (the host's and the plug-in's own): a host
    // that keeps Xlib's default handler would exit at the first one, so none may happen.
    struct XErrorRecord
    {
        int errorCode = 0, requestCode = 0, minorCode = 0;
        unsigned long resource = 0, serial = 0;
        std::string text;
    };

    inline std::mutex& xErrorLock()
    {
        static std::mutex lock;
        return lock;
    }

    inline std::vector<XErrorRecord>& xErrorLog()
    {
        static std::vector<XErrorRecord> log;
        return log;
    }

    inline int recordXError (Display* display, XErrorEvent* event)
    {
        XErrorRecord record;
        record.errorCode = event->error_code;
        record.requestCode = event->request_code;
        record.minorCode = event->minor_code;
        record.resource = event->resourceid;
        record.serial = event->serial;
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        record.text = text;

        const std::scoped_lock l (xErrorLock());
        xErrorLog().push_back (record);
        return 0;
    }

    inline std::ostream& operator<< (std::ostream& out, const XErrorRecord& e)
    {
        return out << e.text << " (request " << e.requestCode << "." << e.minorCode
                   << ", resource 0x" << std::hex << e.resource << std::dec << ", serial " << e.serial << ")";
    }

    inline std::vector<XErrorRecord> xErrors()
    {
        const std::scoped_lock l (xErrorLock());
        return xErrorLog();
    }

    // The tests run with JUCE's message manager; any X error makes the run fail, whichever test
    // it came from (Xlib reports errors when it next reads the connection, so later than the call).
    inline int runTests (int argc, char** argv)
    {
        ::testing::InitGoogleTest (&argc, argv);
        juce::ScopedJuceInitialiser_GUI juce;
        XSetErrorHandler (recordXError);
        auto result = RUN_ALL_TESTS();

        for (const auto& e : xErrors())
        {
            std::cerr << "X error: " << e << std::endl;
            result = 1;
        }

        return result;
    }
}
