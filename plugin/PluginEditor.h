#pragma once

#include "EditorOpening.h"
#include "PluginProcessor.h"
#include "TimecodeSchedule.h"
#include "WebBrowser.h"
#include "DragTile.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace velmarine
{
    // What the editor hands the processor as its project page URL, when a page loads and when
    // the editor closes: the address the web view recorded last when that is a page of the
    // service, else the URL the processor has. The "daw" parameter is the plug-in's own, added
    // afresh at every opening: an address that differs from the stored one only there, or only
    // in its escapes, keeps the stored one, so that merely opening the window never marks the
    // project modified.
    juce::String projectUrlToStore (const juce::String& recordedAddress, const juce::String& currentProjectUrl);
}

class VelmarinePluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                            public juce::Timer
{
public:
    explicit VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor&);
    ~VelmarinePluginAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentHierarchyChanged() override;
    void timerCallback() override;

    // The page's comments (a JSON array in text) to a marker file and a new drag tile.
    juce::Result exportMarkers (const juce::String& json);

    // The size the editor opens to: the remembered one, clamped (EditorOpening.h).
    int getInitialWidth() const noexcept { return initialWidth; }
    int getInitialHeight() const noexcept { return initialHeight; }
    WebBrowser* getWebBrowser() const noexcept { return webBrowser.get(); }
    FileDragComponent* getDragComponent() const noexcept { return dragComponent.get(); }

private:
    void storePageAddress (const juce::String& recordedAddress);

    // Grows the editor to the size it opens to, from the message loop once the host is done
    // with embedding it.
    struct Growth final : public juce::AsyncUpdater
    {
        explicit Growth (VelmarinePluginAudioProcessorEditor& e) : editor (e) {}
        void handleAsyncUpdate() override { editor.growToOpeningSize(); }
        VelmarinePluginAudioProcessorEditor& editor;
    };

    void growToOpeningSize();
    void rememberSize (velmarine::EditorSize size);

    VelmarinePluginAudioProcessor& pluginProcessor;
    int initialWidth = 0;
    int initialHeight = 0;
    velmarine::EditorOpening opening { velmarine::EditorOpening::sizeUntilEmbedded() };
    std::unique_ptr<WebBrowser> webBrowser;
    std::unique_ptr<FileDragComponent> dragComponent;
    velmarine::TimecodeSchedule timecodeSchedule;
    Growth growth { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarinePluginAudioProcessorEditor)
};
