#pragma once

#include "MarkerWavFile.h"

#include <optional>
#include <vector>

namespace velmarine
{
    //==========================================================================================
    // Marker export

    inline constexpr const char* invalidMarkerDataMessage = "Invalid marker data";
    inline constexpr const char* markerFileFailedMessage = "Could not create the marker file";

    // The page's comments, or nothing when the text is not a JSON array. Elements without
    // both "position" and "value" are passed over.
    std::optional<std::vector<Comment>> parseMarkerComments (const juce::String& json);
}
