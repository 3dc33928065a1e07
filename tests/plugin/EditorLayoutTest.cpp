/*
 * Checks the pure functions that pick the editor's size and lay out its contents: the default size
 * from the screen, the clamping of a stored size, and the rectangles for the web view, the drag
 * tile and its label. Each test runs a table of cases and puts the inputs in the failure message.
 * PrintTo lets GoogleTest print EditorSize values when a comparison fails. It is defined here and
 * only declared in the other test files of the same program.
 */
#include "EditorLayout.h"

#include <gtest/gtest.h>

using velmarine::EditorSize;

namespace velmarine
{
    void PrintTo (const EditorSize& s, std::ostream* os) { *os << s.width << " x " << s.height; }
}

//==============================================================================================
// Size and layout rules

TEST (EditorSizeRules, DefaultIsEightyFivePercentOfTheScreenInSinglePrecision)
{
    // The expected sizes are 85 % of the screen, truncated, then capped at 1200 x 900. For
    // example, 1440 x 0.85 = 1224 becomes 1200, 875 x 0.85 = 743.75 becomes 743, and 1415 x 0.85 =
    // 1202.75 is capped to 900.
    struct Case { EditorSize screen; EditorSize expected; };
    const Case cases[] = {
        { { 1440, 875 }, { 1200, 743 } },
        { { 1280, 775 }, { 1088, 658 } },
        { { 1200, 900 }, { 1020, 765 } },
        { { 2560, 1415 }, { 1200, 900 } },
        { { 400, 300 }, { 340, 255 } },
        // 0.85f is a little above 0.85, so these land on the integer where double precision
        // would fall just short of it.
        { { 1000, 1000 }, { 850, 850 } },
        { { 500, 20 }, { 425, 17 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::defaultEditorSize (c.screen), c.expected) << c.screen.width << " x " << c.screen.height;

    // With no display the screen is taken as 1200 x 900, whose default size is 1020 x 765.
    EXPECT_EQ (velmarine::editorScreenSize (nullptr), (EditorSize { 1200, 900 }));
    EXPECT_EQ (velmarine::defaultEditorSize (velmarine::editorScreenSize (nullptr)), (EditorSize { 1020, 765 }));

    // The user area counts, not the total area: the 25 px taken off at the top gives a height of
    // 875, not 900.
    juce::Displays::Display display;
    display.totalArea = { 0, 0, 1440, 900 };
    display.userArea = { 0, 25, 1440, 875 };
    EXPECT_EQ (velmarine::editorScreenSize (&display), (EditorSize { 1440, 875 }));
}

TEST (EditorSizeRules, StoredSizeIsLimitedToTheScreenButNeverBelowTheSmallest)
{
    // Each dimension is clamped on its own, so 800 x 100 keeps its width and gets the smallest
    // height, 370. The 500 x 370 minimum wins even over a screen smaller than it (400 x 300), and
    // zero or negative sizes also give the minimum.
    struct Case { EditorSize stored; EditorSize screen; EditorSize expected; };
    const Case cases[] = {
        { { 1200, 743 },   { 1440, 875 }, { 1200, 743 } },
        { { 3000, 2000 },  { 1440, 875 }, { 1440, 875 } },
        { { 4000, 4000 },  { 1440, 875 }, { 1440, 875 } },
        { { 300, 200 },    { 1440, 875 }, { 500, 370 } },
        { { 0, 0 },        { 1440, 875 }, { 500, 370 } },
        { { -20, -1 },     { 1440, 875 }, { 500, 370 } },
        { { 1000, 1000 },  { 400, 300 },  { 500, 370 } },
        { { 800, 100 },    { 1440, 875 }, { 800, 370 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::clampEditorSize (c.stored, c.screen), c.expected)
            << c.stored.width << " x " << c.stored.height << " on " << c.screen.width << " x " << c.screen.height;
}

TEST (EditorLayoutRules, MarginStripAndCentredTile)
{
    using R = juce::Rectangle<int>;
    // The browser is the area inset by 10 px. With a tile, a 60 px strip below the browser holds
    // the 300 x 60 tile centred across it. For 1200 x 743 the browser height is 743 - 20 - 60 =
    // 663, and the tile sits at x = (1200 - 300) / 2 = 450 and y = 10 + 663 = 673. An odd width
    // rounds down: (1001 - 300) / 2 = 350. A 12 x 8 area leaves the browser 0 x 0, never negative.
    struct Case { int w, h; bool tile; R browser; R tileBounds; };
    const Case cases[] = {
        { 1200, 743, true,  { 10, 10, 1180, 663 }, { 450, 673, 300, 60 } },
        { 1200, 743, false, { 10, 10, 1180, 723 }, {} },
        { 500, 370,  true,  { 10, 10, 480, 290 },  { 100, 300, 300, 60 } },
        { 1001, 400, true,  { 10, 10, 981, 320 },  { 350, 330, 300, 60 } },
        // An area lower than the strip gives the whole area to the strip.
        { 300, 50,   true,  { 10, 10, 280, 0 },    { 0, -5, 300, 60 } },
        { 12, 8,     false, { 10, 10, 0, 0 },      {} },
    };

    for (const auto& c : cases)
    {
        const auto layout = velmarine::layOutEditor (c.w, c.h, c.tile);
        EXPECT_EQ (layout.browser, c.browser) << c.w << " x " << c.h << (c.tile ? " with tile" : "");
        EXPECT_EQ (layout.tile, c.tileBounds) << c.w << " x " << c.h << (c.tile ? " with tile" : "");
    }

    // The label is the tile inset by 5 px, and sizes under 10 give zero rather than negative
    // extents.
    EXPECT_EQ (velmarine::dragLabelBounds (300, 60), R (5, 5, 290, 50));
    EXPECT_EQ (velmarine::dragLabelBounds (8, 8), R (5, 5, 0, 0));
}
