/*
 * Computes the editor's window sizes and places the web page area and the drag tile. The screen
 * size is the primary display's user area, or a fixed size without a display. The default size is
 * 85% of the screen, capped at largestDefaultEditorSize. A stored size is clamped to the screen
 * but never below smallestEditorSize. The layout insets the window by a margin, and a visible tile
 * takes a bottom strip.
 */
#include "EditorLayout.h"

namespace velmarine
{
    EditorSize editorScreenSize (const juce::Displays::Display* primaryDisplay)
    {
        if (primaryDisplay == nullptr)
            return screenSizeWithoutDisplay;

        return { primaryDisplay->userArea.getWidth(), primaryDisplay->userArea.getHeight() };
    }

    EditorSize defaultEditorSize (EditorSize screen)
    {
        // Example: a 1440 x 900 user area gives 1224 x 765 before the cap; the cast truncates
        // fractions.
        return { juce::jmin (largestDefaultEditorSize.width, (int) ((float) screen.width * 0.85f)),
                 juce::jmin (largestDefaultEditorSize.height, (int) ((float) screen.height * 0.85f)) };
    }

    EditorSize clampEditorSize (EditorSize stored, EditorSize screen)
    {
        // The minimum is applied last, so on a screen smaller than smallestEditorSize the result
        // is larger than the screen.
        return { juce::jmax (smallestEditorSize.width, juce::jmin (stored.width, screen.width)),
                 juce::jmax (smallestEditorSize.height, juce::jmin (stored.height, screen.height)) };
    }

    EditorLayout layOutEditor (int width, int height, bool tileVisible)
    {
        // jmax keeps the area at zero size when the window is narrower or shorter than two
        // margins.
        juce::Rectangle<int> area (editorMargin, editorMargin,
                                   juce::jmax (0, width - 2 * editorMargin),
                                   juce::jmax (0, height - 2 * editorMargin));
        EditorLayout layout;

        if (tileVisible)
        {
            // The strip takes at most the remaining height; in a short window the web page area is
            // left with height zero.
            const auto strip = area.removeFromBottom (juce::jmin (dragStripHeight, area.getHeight()));
            // The tile keeps its fixed size and is centred in the strip; in a strip smaller than
            // the tile the offsets go negative.
            layout.tile = { strip.getX() + (strip.getWidth() - dragTileSize.width) / 2,
                            strip.getY() + (strip.getHeight() - dragTileSize.height) / 2,
                            dragTileSize.width, dragTileSize.height };
        }

        layout.browser = area;
        return layout;
    }

    juce::Rectangle<int> dragLabelBounds (int tileWidth, int tileHeight)
    {
        // The same inset applies on all four sides, and the size is clamped to zero for tiles
        // smaller than two insets.
        return { dragLabelInset, dragLabelInset,
                 juce::jmax (0, tileWidth - 2 * dragLabelInset),
                 juce::jmax (0, tileHeight - 2 * dragLabelInset) };
    }
}
