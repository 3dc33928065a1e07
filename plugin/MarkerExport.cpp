/*
 * Turns the page's JSON text into the comments a marker file is built from. Elements whose
 * "position" or "value" is missing are dropped without failing the whole list.
 */
#include "MarkerExport.h"

namespace velmarine
{
    std::optional<std::vector<Comment>> parseMarkerComments (const juce::String& json)
    {
        const auto parsed = juce::JSON::parse (json);
        const auto* array = parsed.getArray();

        // Text that fails to parse gives a void var with no array, so it ends here too.
        if (array == nullptr)
            return std::nullopt;

        std::vector<Comment> comments;

        for (const auto& element : *array)
            if (element.hasProperty ("position") && element.hasProperty ("value"))
                comments.push_back ({ (double) element["position"], element["value"].toString() });

        return comments;
    }
}
