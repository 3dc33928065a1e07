#pragma once

#include "EditorLayout.h"

#include <optional>

namespace velmarine
{
    //==========================================================================================
    // The editor's size while a host opens its window.
    //
    // Some hosts take the size that the editor has when they embed it for the smallest size of
    // their window: Ardour's VST3 window asks for that size as its own and never lowers it, so
    // an editor that opened at a large remembered size could never be made smaller again. The
    // editor therefore has its smallest size when the host embeds it and grows to the
    // remembered size right after, by asking the host to resize it. Sizes the editor has while
    // it opens are not the user's, and only the size it grows to is remembered.
    class EditorOpening
    {
    public:
        explicit EditorOpening (EditorSize rememberedSize) noexcept : remembered (rememberedSize) {}

        // The size the editor has from its construction until it grows.
        static constexpr EditorSize sizeUntilEmbedded() noexcept { return smallestEditorSize; }

        // The size it grows to.
        EditorSize sizeOnceEmbedded() const noexcept { return remembered; }

        // The editor has been put in a window: true the first time only, when the growth is to
        // be scheduled, to happen after the host has taken the size it has now.
        bool embedded() noexcept
        {
            if (stage != Stage::waiting)
                return false;

            stage = Stage::scheduled;
            return true;
        }

        // The scheduled growth: the size to take, once; nothing when the editor has grown.
        std::optional<EditorSize> grow() noexcept
        {
            if (stage == Stage::grown)
                return std::nullopt;

            stage = Stage::grown;
            return remembered;
        }

        // Whether a size the editor takes now is the user's, to be remembered.
        bool remembersSizes() const noexcept { return stage == Stage::grown; }

    private:
        enum class Stage { waiting, scheduled, grown };

        EditorSize remembered;
        Stage stage = Stage::waiting;
    };
}
