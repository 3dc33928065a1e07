#include "PluginEditor.h"
#include "BuildSettings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace velmarine
{
    namespace
    {
        void put32 (std::vector<uint8_t>& out, uint32_t v)
        {
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back ((uint8_t) (v >> shift));
        }

        void put16 (std::vector<uint8_t>& out, uint16_t v)
        {
            out.push_back ((uint8_t) v);
            out.push_back ((uint8_t) (v >> 8));
        }

        void putCode (std::vector<uint8_t>& out, const char (&code)[5])
        {
            out.insert (out.end(), code, code + 4);
        }

        void putZeros (std::vector<uint8_t>& out, size_t count)
        {
            out.insert (out.end(), count, 0);
        }

        struct Entry
        {
            uint32_t offset;
            const char* text;
            size_t length;
        };

        bool writeZeros (juce::FileOutputStream& out, uint64_t count)
        {
            // Silence is streamed from one static block instead of being built in memory:
            // a marker an hour in is 635 MB of zeros.
            static const std::array<char, 1 << 16> zeros {};

            while (count > 0)
            {
                const auto n = (size_t) std::min<uint64_t> (count, zeros.size());

                if (! out.write (zeros.data(), n))
                    return false;

                count -= n;
            }

            return true;
        }
    }

    double latestMarkerPosition (const std::vector<Comment>& comments)
    {
        double latest = 1.0;

        for (const auto& c : comments)
            if (c.position > latest)
                latest = c.position;

        return latest;
    }

    uint32_t markerSampleOffset (double seconds)
    {
        if (! (seconds > 0.0))
            return 0;

        const auto samples = std::floor (seconds * (double) markerSampleRate);

        // Only reachable for files that are too large to be written anyway.
        if (samples >= 4294967296.0)
            return 0xffffffffu;

        return (uint32_t) samples;
    }

    MarkerWavLayout layOutMarkerWav (const std::vector<Comment>& comments)
    {
        MarkerWavLayout layout;

        const auto framesExact = std::floor ((latestMarkerPosition (comments) + 3.0) * (double) markerSampleRate);

        // Checked in floating point first: an infinite or huge position has no integer value.
        if (! (framesExact * markerBytesPerFrame <= (double) markerMaxRiffSize))
        {
            layout.tooLarge = true;
            return layout;
        }

        layout.frames = (uint64_t) framesExact;
        layout.dataBytes = layout.frames * markerBytesPerFrame;

        std::vector<juce::String> texts;   // keeps the UTF-8 of every entry alive
        std::vector<Entry> entries;
        texts.reserve (comments.size() + 1);
        entries.reserve (comments.size() + 1);

        entries.push_back ({ 0, markerStartLabel, std::strlen (markerStartLabel) });

        for (const auto& c : comments)
        {
            texts.push_back (c.text);
            const auto* utf8 = texts.back().toRawUTF8();
            entries.push_back ({ markerSampleOffset (c.position), utf8, std::strlen (utf8) });
        }

        const uint64_t n = entries.size();
        uint64_t labelBytes = 0;

        for (const auto& e : entries)
            labelBytes += 13 + e.length + ((e.length % 2 == 0) ? 1 : 0);

        layout.riffSize = 172 + layout.dataBytes + 24 * n + labelBytes;

        if (layout.riffSize > markerMaxRiffSize)
        {
            layout = {};
            layout.tooLarge = true;
            return layout;
        }

        auto& h = layout.head;
        h.reserve (116);
        putCode (h, "RIFF");
        put32 (h, (uint32_t) layout.riffSize);
        putCode (h, "WAVE");
        putCode (h, "JUNK");
        put32 (h, 64);
        putZeros (h, 64);
        putCode (h, "fmt ");
        put32 (h, 16);
        put16 (h, 1);
        put16 (h, 2);
        put32 (h, (uint32_t) markerSampleRate);
        put32 (h, (uint32_t) (markerSampleRate * markerBytesPerFrame));
        put16 (h, (uint16_t) markerBytesPerFrame);
        put16 (h, 16);
        putCode (h, "data");
        put32 (h, (uint32_t) layout.dataBytes);

        auto& t = layout.tail;
        t.reserve ((size_t) (layout.fileSize() - h.size() - layout.dataBytes));
        putCode (t, "LGWV");
        put32 (t, 32);
        putZeros (t, 32);
        putCode (t, "cue ");
        put32 (t, (uint32_t) (24 * n + 4));
        put32 (t, (uint32_t) n);

        for (size_t i = 0; i < entries.size(); ++i)
        {
            put32 (t, (uint32_t) (i + 1));
            put32 (t, entries[i].offset);
            putCode (t, "data");
            put32 (t, 0);
            put32 (t, 0);
            put32 (t, entries[i].offset);
        }

        putCode (t, "LIST");
        put32 (t, (uint32_t) (4 + labelBytes));
        putCode (t, "adtl");

        for (size_t i = 0; i < entries.size(); ++i)
        {
            const auto& e = entries[i];
            putCode (t, "labl");
            put32 (t, (uint32_t) (e.length + 5));
            put32 (t, (uint32_t) (i + 1));
            t.insert (t.end(), e.text, e.text + e.length);
            t.push_back (0);

            if (e.length % 2 == 0)
                t.push_back (0);
        }

        return layout;
    }

    juce::File writeMarkerWav (const MarkerWavLayout& layout, const juce::File& folder)
    {
        if (layout.tooLarge || layout.head.empty())
            return {};

        const auto file = folder.getChildFile (juce::String (markerFilePrefix) + juce::Uuid().toString() + ".wav");

        auto fail = [&file] (std::unique_ptr<juce::FileOutputStream>& stream)
        {
            stream.reset();   // closed before it goes, so nothing is flushed into it afterwards
            file.deleteFile();
            return juce::File();
        };

        auto stream = std::make_unique<juce::FileOutputStream> (file, markerOutputBufferSize);

        if (stream->failedToOpen())
            return fail (stream);

        if (! stream->write (layout.head.data(), layout.head.size())
            || ! writeZeros (*stream, layout.dataBytes)
            || ! stream->write (layout.tail.data(), layout.tail.size()))
            return fail (stream);

        stream->flush();

        if (stream->getStatus().failed())
            return fail (stream);

        stream.reset();

        // A short write of the last buffered bytes leaves no status behind; the length tells.
        if (file.getSize() != (juce::int64) layout.fileSize())
        {
            file.deleteFile();
            return {};
        }

        return file;
    }

    std::optional<std::vector<Comment>> parseMarkerComments (const juce::String& json)
    {
        const auto parsed = juce::JSON::parse (json);
        const auto* array = parsed.getArray();

        if (array == nullptr)
            return std::nullopt;

        std::vector<Comment> comments;

        for (const auto& element : *array)
            if (element.hasProperty ("position") && element.hasProperty ("value"))
                comments.push_back ({ (double) element["position"], element["value"].toString() });

        return comments;
    }

    EditorSize editorScreenSize (const juce::Displays::Display* primaryDisplay)
    {
        if (primaryDisplay == nullptr)
            return screenSizeWithoutDisplay;

        return { primaryDisplay->userArea.getWidth(), primaryDisplay->userArea.getHeight() };
    }

    EditorSize defaultEditorSize (EditorSize screen)
    {
        return { juce::jmin (largestDefaultEditorSize.width, (int) ((float) screen.width * 0.85f)),
                 juce::jmin (largestDefaultEditorSize.height, (int) ((float) screen.height * 0.85f)) };
    }

    EditorSize clampEditorSize (EditorSize stored, EditorSize screen)
    {
        return { juce::jmax (smallestEditorSize.width, juce::jmin (stored.width, screen.width)),
                 juce::jmax (smallestEditorSize.height, juce::jmin (stored.height, screen.height)) };
    }

    EditorLayout layOutEditor (int width, int height, bool tileVisible)
    {
        juce::Rectangle<int> area (editorMargin, editorMargin,
                                   juce::jmax (0, width - 2 * editorMargin),
                                   juce::jmax (0, height - 2 * editorMargin));
        EditorLayout layout;

        if (tileVisible)
        {
            const auto strip = area.removeFromBottom (juce::jmin (dragStripHeight, area.getHeight()));
            layout.tile = { strip.getX() + (strip.getWidth() - dragTileSize.width) / 2,
                            strip.getY() + (strip.getHeight() - dragTileSize.height) / 2,
                            dragTileSize.width, dragTileSize.height };
        }

        layout.browser = area;
        return layout;
    }

    juce::Rectangle<int> dragLabelBounds (int tileWidth, int tileHeight)
    {
        return { dragLabelInset, dragLabelInset,
                 juce::jmax (0, tileWidth - 2 * dragLabelInset),
                 juce::jmax (0, tileHeight - 2 * dragLabelInset) };
    }

    juce::String projectUrlOnClose (const juce::String& recordedAddress, const juce::String& currentProjectUrl)
    {
        // An empty or foreign address would be saved into the DAW project and open nothing the
        // next time the window opens.
        return isServicePage (recordedAddress, build::serviceDomain()) ? recordedAddress : currentProjectUrl;
    }
}

//==============================================================================================

juce::File WavMarkerEditor::createWavWithMarkers (const std::vector<Comment>& comments)
{
    try
    {
        const auto layout = velmarine::layOutMarkerWav (comments);
        return velmarine::writeMarkerWav (layout, juce::File::getSpecialLocation (juce::File::tempDirectory));
    }
    catch (const std::bad_alloc&)
    {
        // The labels did not fit into memory; nothing was created yet.
        return {};
    }
}

//==============================================================================================

RoundedLabel::~RoundedLabel() = default;

void RoundedLabel::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();

    g.setColour (findColour (juce::Label::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), 20.0f);

    g.setColour (findColour (juce::Label::textColourId));
    g.setFont (getFont());
    g.drawText (getText(), bounds, getJustificationType(), true);
}

//==============================================================================================

FileDragComponent::FileDragComponent (const juce::File& file, std::function<void()> callback)
    : markerFile (file), onDragDone (std::move (callback))
{
    startExternalDrag = [this] (const juce::StringArray& paths, bool canMoveFiles)
    {
        return juce::DragAndDropContainer::performExternalDragDropOfFiles (paths, canMoveFiles, this, nullptr);
    };

    tileLabel = std::make_unique<RoundedLabel> ("dragLabel", "Drag this marker file into your DAW");
    tileLabel->setColour (juce::Label::backgroundColourId, juce::Colours::black);
    tileLabel->setColour (juce::Label::textColourId, juce::Colours::white);
    tileLabel->setJustificationType (juce::Justification::centred);
    addAndMakeVisible (*tileLabel);

    // Presses and drags on the text must reach the tile.
    tileLabel->setInterceptsMouseClicks (false, false);
}

FileDragComponent::~FileDragComponent()
{
    onDragDone = nullptr;
    tileLabel.reset();

    if (! handedOver)
        markerFile.deleteFile();
}

void FileDragComponent::mouseDrag (const juce::MouseEvent&)
{
    const juce::StringArray paths (markerFile.getFullPathName());

    // Offered as a copy only: the file stays in the temporary folder, whatever the drop does.
    if (startExternalDrag == nullptr || ! startExternalDrag (paths, false))
        return;

    handedOver = true;

    if (auto* parent = getParentComponent())
    {
        parent->removeChildComponent (this);
        setVisible (false);
    }

    if (onDragDone)
        onDragDone();
}

void FileDragComponent::resized()
{
    if (tileLabel != nullptr)
        tileLabel->setBounds (velmarine::dragLabelBounds (getWidth(), getHeight()));
}

//==============================================================================================

VelmarinePluginAudioProcessorEditor::VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor& p)
    : juce::AudioProcessorEditor (p), pluginProcessor (p)
{
    auto* userSettings = pluginProcessor.getSettings().getUserSettings();

    const auto screen = velmarine::editorScreenSize (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay());
    const auto fallback = velmarine::defaultEditorSize (screen);

    velmarine::EditorSize stored = fallback;

    if (userSettings != nullptr)
        stored = { userSettings->getIntValue ("globalWidth", fallback.width),
                   userSettings->getIntValue ("globalHeight", fallback.height) };

    const auto size = velmarine::clampEditorSize (stored, screen);
    initialWidth = size.width;
    initialHeight = size.height;

    setSize (initialWidth, initialHeight);
    setResizable (true, true);
    setResizeLimits (velmarine::smallestEditorSize.width, velmarine::smallestEditorSize.height,
                     velmarine::largestEditorSize.width, velmarine::largestEditorSize.height);

    webBrowser = std::make_unique<WebBrowser>();

    webBrowser->onProjectUrlChanged = [this] (const juce::String& url) { pluginProcessor.setURL (url); };
    webBrowser->onSeekToTime = [this] (double seconds) { pluginProcessor.seekToTime (seconds); };
    webBrowser->onSetOffset = [this] (double seconds) { pluginProcessor.setOffset (seconds); };
    webBrowser->onExportMarkers = [this] (const juce::String& json) { return exportMarkers (json); };
    webBrowser->onStartBroadcast = [this] (const juce::String& id, const juce::String& token)
    {
        pluginProcessor.enableBackgroundBroadcast (id, token);
    };
    webBrowser->onStopBroadcast = [this] { pluginProcessor.disableBackgroundBroadcast(); };

    addAndMakeVisible (*webBrowser);
    webBrowser->goToUserPage (pluginProcessor.getProjectUrl());

    startTimerHz (velmarine::timecodeEventsPerSecond);

    webBrowser->setBounds (velmarine::editorMargin, velmarine::editorMargin,
                           juce::jmax (0, initialWidth - 2 * velmarine::editorMargin),
                           juce::jmax (0, initialHeight - 2 * velmarine::editorMargin));
}

VelmarinePluginAudioProcessorEditor::~VelmarinePluginAudioProcessorEditor()
{
    if (webBrowser != nullptr)
        pluginProcessor.setURL (velmarine::projectUrlOnClose (webBrowser->getCurrentURL(),
                                                               pluginProcessor.getProjectUrl()));

    dragComponent.reset();
    webBrowser.reset();
}

void VelmarinePluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void VelmarinePluginAudioProcessorEditor::resized()
{
    const bool tileVisible = dragComponent != nullptr && dragComponent->isVisible();
    const auto layout = velmarine::layOutEditor (getWidth(), getHeight(), tileVisible);

    if (tileVisible)
        dragComponent->setBounds (layout.tile);

    if (webBrowser != nullptr)
        webBrowser->setBounds (layout.browser);

    if (auto* userSettings = pluginProcessor.getSettings().getUserSettings())
    {
        userSettings->setValue ("globalWidth", getWidth());
        userSettings->setValue ("globalHeight", getHeight());
        userSettings->saveIfNeeded();
    }
}

void VelmarinePluginAudioProcessorEditor::timerCallback()
{
    if (webBrowser != nullptr)
        webBrowser->emitEventToFrontend ("timecodeUpdate", juce::var (pluginProcessor.getTimecodePosition()));
}

juce::Result VelmarinePluginAudioProcessorEditor::exportMarkers (const juce::String& json)
{
    const auto comments = velmarine::parseMarkerComments (json);

    if (! comments.has_value())
        return juce::Result::fail (velmarine::invalidMarkerDataMessage);

    const auto file = WavMarkerEditor::createWavWithMarkers (*comments);

    if (! file.existsAsFile())
        return juce::Result::fail (velmarine::markerFileFailedMessage);

    // The new tile, and so the new file, exists before the earlier tile deletes its file.
    dragComponent = std::make_unique<FileDragComponent> (file, [this] { resized(); });
    addAndMakeVisible (*dragComponent);
    resized();

    return juce::Result::ok();
}
