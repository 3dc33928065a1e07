#pragma once

#include "PluginProcessor.h"
#include "WebBrowser.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    //==========================================================================================
    // Marker export

    inline constexpr const char* invalidMarkerDataMessage = "Invalid marker data";
    inline constexpr const char* markerFileFailedMessage = "Could not create the marker file";

    // The page's comments, or nothing when the text is not a JSON array. Elements without
    // both "position" and "value" are passed over.
    std::optional<std::vector<Comment>> parseMarkerComments (const juce::String& json);

    //==========================================================================================
    // Editor size and layout

    struct EditorSize
    {
        int width = 0;
        int height = 0;

        bool operator== (const EditorSize& o) const noexcept { return width == o.width && height == o.height; }
        bool operator!= (const EditorSize& o) const noexcept { return ! operator== (o); }
    };

    inline constexpr EditorSize screenSizeWithoutDisplay { 1200, 900 };
    inline constexpr EditorSize largestDefaultEditorSize { 1200, 900 };
    inline constexpr EditorSize smallestEditorSize { 500, 370 };
    inline constexpr EditorSize largestEditorSize { 4000, 4000 };
    inline constexpr int editorMargin = 10;
    inline constexpr int dragStripHeight = 60;
    inline constexpr EditorSize dragTileSize { 300, 60 };
    inline constexpr int dragLabelInset = 5;
    inline constexpr int timecodeEventsPerSecond = 30;

    // Size of the user area of the primary display, or 1200 x 900 when there is none.
    EditorSize editorScreenSize (const juce::Displays::Display* primaryDisplay);

    // 0.85 of the screen in single precision, truncated, at most 1200 x 900.
    EditorSize defaultEditorSize (EditorSize screen);

    // The stored size limited to the screen, but never below 500 x 370.
    EditorSize clampEditorSize (EditorSize stored, EditorSize screen);

    struct EditorLayout
    {
        juce::Rectangle<int> browser;
        juce::Rectangle<int> tile;         // empty unless a visible tile takes the bottom strip
    };

    EditorLayout layOutEditor (int width, int height, bool tileVisible);

    // Bounds of the label inside a drag tile of the given size.
    juce::Rectangle<int> dragLabelBounds (int tileWidth, int tileHeight);

    // What the closing editor hands the processor as its project page URL: the address the web
    // view recorded last when that is a page of the service, else the URL the processor has.
    juce::String projectUrlOnClose (const juce::String& recordedAddress, const juce::String& currentProjectUrl);
}

// Writes a WAV file of silence whose cue points carry the comments as labelled markers.
class WavMarkerEditor
{
public:
    // The written file, or an empty juce::File when none could be written.
    static juce::File createWavWithMarkers (const std::vector<Comment>& comments);
};

// The label inside the drag tile: a rounded box with centred text.
class RoundedLabel : public juce::Label
{
public:
    using juce::Label::Label;
    ~RoundedLabel() override;

    void paint (juce::Graphics&) override;
};

// The tile from which the user drags the marker file into the DAW.
class FileDragComponent : public juce::Component
{
public:
    FileDragComponent (const juce::File& file, std::function<void()> onDragDone);
    ~FileDragComponent() override;

    void mouseDrag (const juce::MouseEvent&) override;
    void resized() override;

    // Starts the system's file drag and tells whether it began; canMoveFiles is what the drag
    // offers the drop target (false: a copy only). Replaceable, so that the hand-over can be
    // driven without a real drag session.
    std::function<bool (const juce::StringArray& paths, bool canMoveFiles)> startExternalDrag;

    const juce::File& getMarkerFile() const noexcept { return markerFile; }
    bool isHandedOver() const noexcept { return handedOver; }
    RoundedLabel* getLabel() const noexcept { return tileLabel.get(); }

private:
    juce::File markerFile;
    bool handedOver = false;
    std::unique_ptr<RoundedLabel> tileLabel;
    std::function<void()> onDragDone;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDragComponent)
};

class VelmarinePluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                            public juce::Timer
{
public:
    explicit VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor&);
    ~VelmarinePluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // The page's comments (a JSON array in text) to a marker file and a new drag tile.
    juce::Result exportMarkers (const juce::String& json);

    int getInitialWidth() const noexcept { return initialWidth; }
    int getInitialHeight() const noexcept { return initialHeight; }
    WebBrowser* getWebBrowser() const noexcept { return webBrowser.get(); }
    FileDragComponent* getDragComponent() const noexcept { return dragComponent.get(); }

private:
    VelmarinePluginAudioProcessor& pluginProcessor;
    int initialWidth = 0;
    int initialHeight = 0;
    std::unique_ptr<WebBrowser> webBrowser;
    std::unique_ptr<FileDragComponent> dragComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarinePluginAudioProcessorEditor)
};
