#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velmarine
{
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
}
