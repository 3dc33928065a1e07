/*
 * Checks the arguments the page passes to native functions and forwards them to optional
 * callbacks, answering the page with ok or an error string. Each function tests argument count and
 * types before anything else. A missing callback is skipped silently and still gives ok, except
 * for marker export, which reports exportUnavailable.
 */
#include "PageBridge.h"
#include "NavigationRule.h"

namespace velmarine
{
    namespace bridge
    {
        bool isText (const juce::var& v)   { return v.isString(); }
        // Only int and double vars count; a 64-bit integer var fails isNumber.
        bool isNumber (const juce::var& v) { return v.isDouble() || v.isInt(); }

        juce::String setProjectUrl (const juce::Array<juce::var>& args,
                                    const juce::String& domain,
                                    const std::function<void (const juce::String&)>& recordAddress,
                                    const std::function<void (const juce::String&)>& onProjectUrlChanged)
        {
            // Exactly one argument; extras are refused here, unlike passNumber, which ignores
            // them.
            if (args.size() != 1 || ! isText (args.getReference (0)))
                return invalidProjectUrl;

            const auto url = args.getReference (0).toString();

            // An address that is not a project page of the domain reaches neither callback.
            if (! isProjectPage (url, domain))
                return invalidProjectUrl;

            // The address is recorded before the change callback runs.
            if (recordAddress)
                recordAddress (url);

            if (onProjectUrlChanged)
                onProjectUrlChanged (url);

            return ok;
        }

        juce::String passNumber (const juce::Array<juce::var>& args,
                                 const std::function<void (double)>& callback)
        {
            // Arguments after the first are ignored.
            if (args.isEmpty() || ! isNumber (args.getReference (0)))
                return invalidArgument;

            const auto value = static_cast<double> (args.getReference (0));

            if (callback)
                callback (value);

            return ok;
        }

        juce::String exportMarkers (const juce::Array<juce::var>& args,
                                    const std::function<juce::Result (const juce::String&)>& onExportMarkers)
        {
            if (args.isEmpty() || ! isText (args.getReference (0)))
                return invalidArgument;

            if (! onExportMarkers)
                return exportUnavailable;

            // The text reaches the callback unparsed; the callback decides whether it is valid
            // marker data.
            const auto result = onExportMarkers (args.getReference (0).toString());

            if (result.wasOk())
                return ok;

            // A Result::fail ("x") reaches the page as "Error: x".
            return "Error: " + result.getErrorMessage();
        }

        juce::String startBackgroundBroadcast (const juce::Array<juce::var>& args,
                                               const std::function<void (const juce::String&, const juce::String&)>& onStartBroadcast)
        {
            // Exactly two text arguments, passed in the order the page gave them.
            if (args.size() != 2 || ! isText (args.getReference (0)) || ! isText (args.getReference (1)))
                return invalidArgument;

            if (onStartBroadcast)
                onStartBroadcast (args.getReference (0).toString(), args.getReference (1).toString());

            return ok;
        }

        // Takes no arguments and always answers ok.
        juce::String stopBackgroundBroadcast (const juce::Array<juce::var>&,
                                              const std::function<void()>& onStopBroadcast)
        {
            if (onStopBroadcast)
                onStopBroadcast();

            return ok;
        }
    }
}
