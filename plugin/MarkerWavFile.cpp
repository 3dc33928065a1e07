/*
 * Builds a silent 16-bit stereo WAV whose cue and label chunks carry the comments as markers.
 * layOutMarkerWav works out every size and every byte except the silence, split into head and
 * tail, and refuses anything whose 32-bit size fields would overflow. writeMarkerWav then streams
 * head, zeros for the data chunk and tail into a new file, deleting it on any failure. A "start"
 * marker always sits at sample 0, and the file runs three seconds past the latest marker.
 */
#include "MarkerWavFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace velmarine
{
    namespace
    {
        // Little-endian, lowest byte first, as RIFF size and format fields require.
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

        // Appends the four characters of a chunk code, never the string's terminator.
        void putCode (std::vector<uint8_t>& out, const char (&code)[5])
        {
            out.insert (out.end(), code, code + 4);
        }

        void putZeros (std::vector<uint8_t>& out, size_t count)
        {
            out.insert (out.end(), count, 0);
        }

        // One cue point: its sample offset and a label's UTF-8 bytes, which must outlive the
        // entry; length excludes the terminator.
        struct Entry
        {
            uint32_t offset;
            const char* text;
            size_t length;
        };

        // Stops at the first failed write and returns false; the caller then deletes the partial
        // file.
        bool writeZeros (juce::FileOutputStream& out, uint64_t count)
        {
            // Silence is streamed from one static block instead of being built in memory:
            // a marker an hour in is 635 MB of zeros.
            static const std::array<char, 1 << 16> zeros {};

            while (count > 0)
            {
                // Each pass writes at most 65536 bytes, the size of the block.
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
        // Starting at 1.0 gives every file at least 4 s (1.0 + 3.0 in layOutMarkerWav); a NaN
        // fails the comparison and never replaces it.
        double latest = 1.0;

        for (const auto& c : comments)
            if (c.position > latest)
                latest = c.position;

        return latest;
    }

    uint32_t markerSampleOffset (double seconds)
    {
        // Written as a negation so that NaN, for which every comparison is false, also takes this
        // branch.
        if (! (seconds > 0.0))
            return 0;

        // Rounds down: 2.5 s gives 110250, and 1.00001 s gives floor (44100.441) = 44100.
        const auto samples = std::floor (seconds * (double) markerSampleRate);

        // Only reachable for files that are too large to be written anyway.
        if (samples >= 4294967296.0)
            return 0xffffffffu;

        return (uint32_t) samples;
    }

    MarkerWavLayout layOutMarkerWav (const std::vector<Comment>& comments)
    {
        MarkerWavLayout layout;

        // Example: a latest marker at 10 s gives floor (13 × 44100) = 573300 frames, so 2293200
        // bytes of silence.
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
        // One extra slot for the "start" entry; reserving up front keeps texts from reallocating
        // while entries hold pointers into its strings.
        texts.reserve (comments.size() + 1);
        entries.reserve (comments.size() + 1);

        // The "start" label always takes cue id 1, so the comments' ids begin at 2, in the order
        // given and unsorted.
        entries.push_back ({ 0, markerStartLabel, std::strlen (markerStartLabel) });

        for (const auto& c : comments)
        {
            texts.push_back (c.text);
            const auto* utf8 = texts.back().toRawUTF8();
            entries.push_back ({ markerSampleOffset (c.position), utf8, std::strlen (utf8) });
        }

        const uint64_t n = entries.size();
        uint64_t labelBytes = 0;

        // Each labl chunk is 8 bytes of header, 4 of cue id, the text, its terminator, and a pad
        // byte when text plus terminator is odd: "start" (5) takes 18 bytes, a 4-character label
        // also 18.
        for (const auto& e : entries)
            labelBytes += 13 + e.length + ((e.length % 2 == 0) ? 1 : 0);

        // 172 is the fixed part after the RIFF header: "WAVE" 4, JUNK 72, fmt 24, data header 8,
        // LGWV 40, cue header 12 and LIST header 12.
        layout.riffSize = 172 + layout.dataBytes + 24 * n + labelBytes;

        // Checked again because labels can push past the limit even when the silence alone fits.
        if (layout.riffSize > markerMaxRiffSize)
        {
            // Cleared so a refused layout carries only tooLarge, with no sizes or bytes.
            layout = {};
            layout.tooLarge = true;
            return layout;
        }

        // 116 bytes: the 12-byte RIFF header, a 72-byte JUNK chunk, the 24-byte fmt chunk and the
        // data chunk's 8-byte header.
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
        // PCM format 1, 2 channels, 44100 Hz, 176400 bytes per second, 4-byte frames, 16 bits per
        // sample.
        put16 (h, 1);
        put16 (h, 2);
        put32 (h, (uint32_t) markerSampleRate);
        put32 (h, (uint32_t) (markerSampleRate * markerBytesPerFrame));
        put16 (h, (uint16_t) markerBytesPerFrame);
        put16 (h, 16);
        putCode (h, "data");
        put32 (h, (uint32_t) layout.dataBytes);

        auto& t = layout.tail;
        // The tail is exactly what remains of the file, so this reserve is its final size.
        t.reserve ((size_t) (layout.fileSize() - h.size() - layout.dataBytes));
        putCode (t, "LGWV");
        put32 (t, 32);
        putZeros (t, 32);
        putCode (t, "cue ");
        // Counts the 4-byte count field plus 24 bytes for each cue point.
        put32 (t, (uint32_t) (24 * n + 4));
        put32 (t, (uint32_t) n);

        // Cue fields in order: id matching its labl, position, chunk "data", chunk start 0, block
        // start 0, sample offset.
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
            // The size covers id, text and terminator but not the pad byte, as RIFF chunk sizes
            // never do.
            put32 (t, (uint32_t) (e.length + 5));
            put32 (t, (uint32_t) (i + 1));
            t.insert (t.end(), e.text, e.text + e.length);
            t.push_back (0);

            // The pad keeps the next chunk at an even offset.
            if (e.length % 2 == 0)
                t.push_back (0);
        }

        return layout;
    }

    juce::File writeMarkerWav (const MarkerWavLayout& layout, const juce::File& folder)
    {
        // An empty head means a refused or default layout; no file is created.
        if (layout.tooLarge || layout.head.empty())
            return {};

        // A fresh UUID per call keeps exports from overwriting earlier files in the same folder.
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

        // Pushes out buffered bytes so that a failed final write shows in the status checked next.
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
}

//==============================================================================================

juce::File WavMarkerEditor::createWavWithMarkers (const std::vector<Comment>& comments)
{
    // Only allocation failure is caught, and it can only arise in layOutMarkerWav, before the
    // writer runs.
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
