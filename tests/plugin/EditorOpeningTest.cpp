/*
 * Tests EditorOpening, which keeps the size the editor should reach after a host embeds it. The
 * editor opens at the fixed smallest size, grows to the remembered size once, and only after that
 * treats sizes as the user's to remember. embedded() and grow() may come in either order. In both
 * orders the growth happens once, and embedded() reports a scheduled growth at most once.
 */
#include "EditorOpening.h"

#include <gtest/gtest.h>

using velmarine::EditorOpening;
using velmarine::EditorSize;

namespace velmarine
{
    // Defined with the tests of the size and layout rules (EditorLayoutTest.cpp), in the same program.
    void PrintTo (const EditorSize& s, std::ostream* os);
}

//==============================================================================================
// The editor's size while a host opens its window

TEST (EditorOpeningRules, TheEditorIsEmbeddedAtItsSmallestSizeWhateverSizeItOpensTo)
{
    // A remembered size equal to the smallest, or one beyond any screen, is kept unchanged for
    // after embedding, with no clamping here.
    for (const auto remembered : { EditorSize { 1600, 1100 }, EditorSize { 500, 370 }, EditorSize { 4000, 4000 } })
    {
        const EditorOpening opening (remembered);
        EXPECT_EQ (EditorOpening::sizeUntilEmbedded(), (EditorSize { 500, 370 }));
        EXPECT_EQ (opening.sizeOnceEmbedded(), remembered);
        EXPECT_FALSE (opening.remembersSizes()) << "a size taken before the editor grows is not the user's";
    }
}

TEST (EditorOpeningRules, OnceEmbeddedItGrowsToTheRememberedSizeOnceAndThenRemembersEverySize)
{
    EditorOpening opening ({ 1600, 1100 });

    // embedded() returns true only on the first call, and only while no growth has happened.
    EXPECT_TRUE (opening.embedded()) << "the first embedding schedules the growth";
    EXPECT_FALSE (opening.remembersSizes()) << "sizes the host gives before the growth are not the user's";
    EXPECT_FALSE (opening.embedded()) << "a second embedding schedules nothing more";

    // grow() yields the remembered size once and switches remembering on.
    const auto size = opening.grow();
    ASSERT_TRUE (size.has_value());
    EXPECT_EQ (*size, (EditorSize { 1600, 1100 }));
    EXPECT_TRUE (opening.remembersSizes());

    EXPECT_FALSE (opening.grow().has_value()) << "it grows once";
    EXPECT_FALSE (opening.embedded());
    EXPECT_TRUE (opening.remembersSizes());
}

TEST (EditorOpeningRules, AGrowthThatComesFirstStillEndsTheOpening)
{
    EditorOpening opening ({ 800, 600 });

    // Here grow() comes before any embedding, and it still ends the opening, so a later embedded()
    // schedules nothing.
    ASSERT_TRUE (opening.grow().has_value());
    EXPECT_TRUE (opening.remembersSizes());
    EXPECT_FALSE (opening.embedded()) << "no growth is scheduled after the editor has grown";
}
