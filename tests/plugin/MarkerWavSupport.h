#pragma once

// Reading a marker WAV file's chunks and labels back from its bytes, as any RIFF reader does.
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarine::test
{
    struct Chunk
    {
        std::string code;
        size_t offset;      // of the chunk code
        uint32_t size;      // as written in the chunk
    };

    // Walks the RIFF chunk list the way any reader does (sizes, pad bytes of odd chunks) and
    // fails unless the chunks end exactly at the end of the file.
    inline std::vector<Chunk> walkChunks (const std::vector<uint8_t>& b)
    {
        std::vector<Chunk> chunks;
        size_t at = 12;

        while (at + 8 <= b.size())
        {
            const auto size = le32 (b, at + 4);
            chunks.push_back ({ code (b, at), at, size });
            at += 8 + size + (size & 1u);
        }

        EXPECT_EQ (at, b.size()) << "chunks do not end at the end of the file";
        return chunks;
    }

    struct Label
    {
        uint32_t id;
        std::string text;
        uint32_t chunkSize;
        size_t totalBytes;  // header, content and pad byte
    };

    // The labels of the LIST/adtl chunk, read from the file's bytes.
    inline std::vector<Label> readLabels (const std::vector<uint8_t>& b)
    {
        std::vector<Label> labels;

        for (const auto& c : walkChunks (b))
        {
            if (c.code != "LIST")
                continue;

            EXPECT_EQ (code (b, c.offset + 8), "adtl");
            size_t at = c.offset + 12;
            const size_t end = c.offset + 8 + c.size;

            while (at + 8 <= end)
            {
                EXPECT_EQ (code (b, at), "labl");
                const auto size = le32 (b, at + 4);
                const auto id = le32 (b, at + 8);
                const auto* text = reinterpret_cast<const char*> (b.data() + at + 12);
                EXPECT_EQ (b.at (at + 8 + size - 1), 0) << "label text without terminating zero";
                const size_t total = 8 + size + (size & 1u);

                if (size & 1u)
                {
                    EXPECT_EQ (b.at (at + 8 + size), 0) << "pad byte not zero";
                }

                labels.push_back ({ id, std::string (text, size - 5), size, total });
                at += total;
            }

            EXPECT_EQ (at, end);
        }

        return labels;
    }
}
