#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// One marker handed over by the page.
struct Comment
{
    double position = 0.0;   // seconds from the start of the marker file
    juce::String text;
};

namespace velmarine
{
    //==========================================================================================
    // Marker WAV file: 16-bit stereo PCM at 44.1 kHz holding only silence, whose cue points
    // carry the page's comments as labelled markers.

    inline constexpr int markerSampleRate = 44100;
    inline constexpr int markerBytesPerFrame = 4;
    inline constexpr uint64_t markerMaxRiffSize = 0xffffffffull;
    inline constexpr const char* markerStartLabel = "start";
    inline constexpr const char* markerFilePrefix = "velmarine_markers_";
    inline constexpr size_t markerOutputBufferSize = 16384;

    // Latest position of the comments, never below 1.0 s; NaN and smaller positions are ignored.
    double latestMarkerPosition (const std::vector<Comment>& comments);

    // Sample offset of a position, rounded down. Positions that are not above zero (negative,
    // NaN, minus infinity) give 0, so that no marker lands past the end of the file.
    uint32_t markerSampleOffset (double seconds);

    // Every byte of the marker file except the silence, which the writer streams in pieces so
    // that its memory stays bounded whatever the length of the file.
    struct MarkerWavLayout
    {
        bool tooLarge = false;             // a 32-bit size field would overflow: write nothing
        uint64_t frames = 0;               // F
        uint64_t dataBytes = 0;            // D = 4 F, the silence after head
        uint64_t riffSize = 0;             // file length minus 8
        std::vector<uint8_t> head;         // "RIFF" .. the "data" chunk's size field
        std::vector<uint8_t> tail;         // "LGWV" .. end of the last label chunk

        uint64_t fileSize() const noexcept { return riffSize + 8; }
    };

    MarkerWavLayout layOutMarkerWav (const std::vector<Comment>& comments);

    // Writes the file for a layout into a folder under a new random name; every failure
    // deletes what was begun and gives an empty juce::File.
    juce::File writeMarkerWav (const MarkerWavLayout& layout, const juce::File& folder);
}

// Writes a WAV file of silence whose cue points carry the comments as labelled markers.
class WavMarkerEditor
{
public:
    // The written file, or an empty juce::File when none could be written.
    static juce::File createWavWithMarkers (const std::vector<Comment>& comments);
};
