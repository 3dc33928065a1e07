#include "HostIdentity.h"

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow")
#include <pluginterfaces/vst/ivsthostapplication.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

void HostIdentity::setIHostApplication (Steinberg::FUnknown* context)
{
    reportedName.clear();

    if (context == nullptr)
        return;

    // The interface's identifier from its header: the plug-in's own code defines no SDK symbols.
    Steinberg::Vst::IHostApplication* host = nullptr;

    if (context->queryInterface (Steinberg::Vst::IHostApplication_iid, (void**) &host) != Steinberg::kResultOk || host == nullptr)
        return;

    Steinberg::Vst::String128 name {};

    if (host->getName (name) == Steinberg::kResultOk)
    {
        name[127] = 0; // a host that fills all 128 characters leaves no terminator
        const auto* text = reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name);

        // A name that is not valid UTF-16 (a lone surrogate) is no name.
        if (juce::CharPointer_UTF16::isValidString (text, (int) sizeof (name)))
            reportedName = juce::String (juce::CharPointer_UTF16 (text)).trim();
    }

    host->release();
}
