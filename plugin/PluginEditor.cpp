/*
 * Builds the plug-in window: a web view that shows the project page and a drag tile that appears
 * once markers have been exported. The view's callbacks pass seeks, offsets, project URLs and
 * broadcast requests on to the processor. Page addresses go through projectUrlToStore before they
 * reach the processor, both when the page reports one and when the editor is destroyed. The window
 * starts at the size it keeps until embedded and is grown later from the message loop through
 * Growth. A 5 ms timer drains the timecode schedule and sends the page one event per due time.
 */
#include "PluginEditor.h"
#include "BuildSettings.h"
#include "EditorLayout.h"
#include "MarkerExport.h"
#include "NavigationRule.h"

namespace velmarine
{
    juce::String projectUrlToStore (const juce::String& recordedAddress, const juce::String& currentProjectUrl)
    {
        // An empty or foreign address would be saved into the DAW project and open nothing the
        // next time the window opens.
        if (! isServicePage (recordedAddress, build::serviceDomain()))
            return currentProjectUrl;

        // The web view reports addresses escaped; the stored one may not be.
        const auto page = removeFirstDawParameter (recordedAddress);
        // Both addresses lose their first daw parameter and are percent-decoded before the
        // comparison. An address that differs only there, or only in its escapes, gives back the
        // current URL unchanged, and setURL then finds nothing to change.
        const auto samePage = percentDecoded (page) == percentDecoded (removeFirstDawParameter (currentProjectUrl));
        return samePage ? currentProjectUrl : page;
    }
}

//==============================================================================================

VelmarinePluginAudioProcessorEditor::VelmarinePluginAudioProcessorEditor (VelmarinePluginAudioProcessor& p)
    : juce::AudioProcessorEditor (p), pluginProcessor (p)
{
    // Can be nullptr, checked below. The first call may copy in the settings file that an earlier
    // version left.
    auto* userSettings = pluginProcessor.getUserSettings();

    const auto screen = velmarine::editorScreenSize (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay());
    const auto fallback = velmarine::defaultEditorSize (screen);

    velmarine::EditorSize stored = fallback;

    // Without a settings file the default size stands. With one, a missing key falls back to the
    // default for that dimension alone.
    if (userSettings != nullptr)
        stored = { userSettings->getIntValue ("globalWidth", fallback.width),
                   userSettings->getIntValue ("globalHeight", fallback.height) };

    // The remembered size is clamped against the primary display's size. initialWidth and
    // initialHeight keep the clamped result for getInitialWidth and getInitialHeight.
    const auto size = velmarine::clampEditorSize (stored, screen);
    initialWidth = size.width;
    initialHeight = size.height;

    // Embedded at the smallest size, which a host may take for its window's smallest, and
    // grown to this size once embedded (EditorOpening.h). The clamped size replaces the stored
    // one at once.
    opening = velmarine::EditorOpening (size);
    const auto untilEmbedded = velmarine::EditorOpening::sizeUntilEmbedded();
    setSize (untilEmbedded.width, untilEmbedded.height);
    rememberSize (size);
    setResizable (true, true);
    // The user can resize only between the smallest and largest editor sizes, whatever size was
    // remembered.
    setResizeLimits (velmarine::smallestEditorSize.width, velmarine::smallestEditorSize.height,
                     velmarine::largestEditorSize.width, velmarine::largestEditorSize.height);

    webBrowser = std::make_unique<WebBrowser>();

    // Each callback captures this. The browser is owned by the editor and is reset in the
    // destructor.
    webBrowser->onProjectUrlChanged = [this] (const juce::String& url) { pluginProcessor.setURL (url); };
    webBrowser->onSeekToTime = [this] (double seconds) { pluginProcessor.seekToTime (seconds); };
    webBrowser->onSetOffset = [this] (double seconds) { pluginProcessor.setOffset (seconds); };
    webBrowser->onExportMarkers = [this] (const juce::String& json) { return exportMarkers (json); };
    webBrowser->onStartBroadcast = [this] (const juce::String& id, const juce::String& token)
    {
        pluginProcessor.enableBackgroundBroadcast (id, token);
    };
    webBrowser->onStopBroadcast = [this] { pluginProcessor.disableBackgroundBroadcast(); };
    // Addresses the page reports are filtered through storePageAddress, so a foreign or empty
    // address never replaces the stored project URL.
    webBrowser->onPageAddressChanged = [this] (const juce::String& address) { storePageAddress (address); };

    addAndMakeVisible (*webBrowser);
    // The page opens at the URL kept in the host's state, together with the name the host reported
    // for itself, which may be empty.
    webBrowser->goToUserPage (pluginProcessor.getProjectUrl(), pluginProcessor.getHostReportedName());

    // The first event is due one period from now. The 5 ms timer only checks the schedule and does
    // not pace the events itself.
    timecodeSchedule.start (juce::Time::getMillisecondCounterHiRes());
    startTimer (velmarine::timecodeCheckIntervalMs);

    // The setSize call above ran before the browser existed, so resized() skipped it. This line
    // places the browser for the current size, with no tile.
    webBrowser->setBounds (velmarine::layOutEditor (getWidth(), getHeight(), false).browser);
}

VelmarinePluginAudioProcessorEditor::~VelmarinePluginAudioProcessorEditor()
{
    // The view's last address is offered once more, through the same filter, before the view is
    // destroyed.
    if (webBrowser != nullptr)
        storePageAddress (webBrowser->getCurrentURL());

    dragComponent.reset();
    webBrowser.reset();
}

void VelmarinePluginAudioProcessorEditor::storePageAddress (const juce::String& recordedAddress)
{
    pluginProcessor.setURL (velmarine::projectUrlToStore (recordedAddress, pluginProcessor.getProjectUrl()));
}

void VelmarinePluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void VelmarinePluginAudioProcessorEditor::resized()
{
    // The tile takes layout space only while it exists and is visible. Otherwise the browser gets
    // the whole area.
    const bool tileVisible = dragComponent != nullptr && dragComponent->isVisible();
    const auto layout = velmarine::layOutEditor (getWidth(), getHeight(), tileVisible);

    if (tileVisible)
        dragComponent->setBounds (layout.tile);

    if (webBrowser != nullptr)
        webBrowser->setBounds (layout.browser);

    // Whether a size is written is left to opening. This keeps sizes set while opening, such as
    // the small pre-embedding size, from replacing the remembered one.
    if (opening.remembersSizes())
        rememberSize ({ getWidth(), getHeight() });
}

void VelmarinePluginAudioProcessorEditor::parentHierarchyChanged()
{
    // Embedded in a window: the host asks for the editor's size while it embeds it, so the
    // growth waits for the message loop.
    if (getPeer() != nullptr && opening.embedded())
        growth.triggerAsyncUpdate();
}

void VelmarinePluginAudioProcessorEditor::growToOpeningSize()
{
    // An empty result leaves the size as it is.
    if (const auto size = opening.grow())
        setSize (size->width, size->height);
}

void VelmarinePluginAudioProcessorEditor::rememberSize (velmarine::EditorSize size)
{
    if (auto* userSettings = pluginProcessor.getUserSettings())
    {
        userSettings->setValue ("globalWidth", size.width);
        userSettings->setValue ("globalHeight", size.height);
        // saveIfNeeded writes the file only when the properties have changed since the last save.
        userSettings->saveIfNeeded();
    }
}

void VelmarinePluginAudioProcessorEditor::timerCallback()
{
    // Example: the next event is due at 1000 ms and the check runs at 1040 ms. That is 40 ms late,
    // so due = 1 + floor(40 / 33.3) = 2, and the next due time becomes 1066.7 ms.
    const auto due = timecodeSchedule.takeDueEvents (juce::Time::getMillisecondCounterHiRes());

    if (due == 0 || webBrowser == nullptr)
        return;

    // The position is read once, so every event in a burst carries the same value.
    const juce::var position (pluginProcessor.getTimecodePosition());

    for (int i = 0; i < due; ++i)
        webBrowser->emitEventToFrontend ("timecodeUpdate", position);
}

juce::Result VelmarinePluginAudioProcessorEditor::exportMarkers (const juce::String& json)
{
    const auto comments = velmarine::parseMarkerComments (json);

    // Unparseable JSON gives the page the invalid-marker-data message and leaves any existing tile
    // in place.
    if (! comments.has_value())
        return juce::Result::fail (velmarine::invalidMarkerDataMessage);

    const auto file = WavMarkerEditor::createWavWithMarkers (*comments);

    // A marker file that was not written also leaves the earlier tile and its file untouched.
    if (! file.existsAsFile())
        return juce::Result::fail (velmarine::markerFileFailedMessage);

    // The new tile, and so the new file, exists before the earlier tile deletes its file.
    dragComponent = std::make_unique<FileDragComponent> (file, [this] { resized(); });
    addAndMakeVisible (*dragComponent);
    // The layout is rerun now that the new tile is visible, so the browser gives up the tile's
    // area.
    resized();

    return juce::Result::ok();
}
