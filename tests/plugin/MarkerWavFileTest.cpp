/*
 * Checks the marker WAV layout in memory and the writer that puts it on disk. layOutMarkerWav
 * returns a head, a count of silent data bytes and a tail; concat rebuilds the whole file from
 * these, so the chunk readers can check cue points and labels without writing anything. The writer
 * tests run in an isolated temporary folder. They compare the written bytes with the layout, check
 * that failures leave nothing behind, and read the result back with libsndfile as an independent
 * reader.
 */
#include "MarkerWavFile.h"
#include "EditorTestSupport.h"
#include "MarkerWavSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <regex>
#include <sys/resource.h>

using namespace velmarine::test;

namespace
{
    struct CuePoint
    {
        // Each cue point takes 24 bytes: id, position, a four-letter chunk code, chunkStart,
        // blockStart and sampleOffset, all stored little-endian.
        uint32_t id, position, chunkStart, blockStart, sampleOffset;
        std::string chunk;
    };

    std::vector<CuePoint> readCuePoints (const std::vector<uint8_t>& b)
    {
        std::vector<CuePoint> points;

        for (const auto& c : walkChunks (b))
        {
            if (c.code != "cue ")
                continue;

            // The cue chunk's payload starts 8 bytes past the chunk, after its code and its size,
            // with a 4-byte count that the points follow; hence a size of 4 + 24 n.
            const auto n = le32 (b, c.offset + 8);
            EXPECT_EQ (c.size, 24 * n + 4);

            for (uint32_t i = 0; i < n; ++i)
            {
                const auto at = c.offset + 12 + 24 * (size_t) i;
                points.push_back ({ le32 (b, at), le32 (b, at + 4), le32 (b, at + 12), le32 (b, at + 16),
                                    le32 (b, at + 20), code (b, at + 8) });
            }
        }

        return points;
    }

    std::vector<uint8_t> concat (const velmarine::MarkerWavLayout& l)
    {
        // Head, then dataBytes zeros, then the tail: the same bytes the writer puts on disk, as
        // the writer tests check.
        std::vector<uint8_t> all (l.head);
        all.resize (all.size() + (size_t) l.dataBytes, 0);
        all.insert (all.end(), l.tail.begin(), l.tail.end());
        return all;
    }

    const juce::String eAcute = juce::String::fromUTF8 ("\xc3\xa9");
}

//==============================================================================================
// Layout, checked without touching the disk

TEST (MarkerWavLayout, EmptyListIsFourSecondsWithTheStartCuePointByteForByte)
{
    // An empty list still gets a start cue point at 0 and the minimum of 176400 frames. With 4
    // bytes per frame that makes 705600 data bytes, and the file is 8 bytes longer than the RIFF
    // size.
    const auto l = velmarine::layOutMarkerWav ({});
    ASSERT_FALSE (l.tooLarge);
    EXPECT_EQ (l.frames, 176400u);
    EXPECT_EQ (l.dataBytes, 705600u);
    EXPECT_EQ (l.riffSize, 705814u);
    EXPECT_EQ (l.fileSize(), 705822u);

    // The expected head and tail are built by hand, so every field is checked against fixed bytes,
    // not against the code under test.
    std::vector<uint8_t> head;
    auto put = [] (std::vector<uint8_t>& v, std::initializer_list<int> bytes) { for (int x : bytes) v.push_back ((uint8_t) x); };
    put (head, { 'R','I','F','F', 0x16,0xc5,0x0a,0x00, 'W','A','V','E', 'J','U','N','K', 64,0,0,0 });
    head.resize (head.size() + 64, 0);
    put (head, { 'f','m','t',' ', 16,0,0,0, 1,0, 2,0, 0x44,0xac,0,0, 0x10,0xb1,0x02,0, 4,0, 16,0,
                 'd','a','t','a', 0x40,0xc4,0x0a,0x00 });
    EXPECT_EQ (head.size(), 116u);
    EXPECT_EQ (l.head, head);

    std::vector<uint8_t> tail;
    put (tail, { 'L','G','W','V', 32,0,0,0 });
    tail.resize (tail.size() + 32, 0);
    put (tail, { 'c','u','e',' ', 28,0,0,0, 1,0,0,0,
                 1,0,0,0, 0,0,0,0, 'd','a','t','a', 0,0,0,0, 0,0,0,0, 0,0,0,0,
                 'L','I','S','T', 22,0,0,0, 'a','d','t','l',
                 'l','a','b','l', 10,0,0,0, 1,0,0,0, 's','t','a','r','t',0 });
    EXPECT_EQ (l.tail, tail);
}

TEST (MarkerWavLayout, LengthFollowsTheLatestPositionWithFourSecondsAtLeast)
{
    // Frames come to floor((latest + 3) * 44100), never fewer than 176400. For 10.0 that is 13 *
    // 44100 = 573300, and 12.3456 gives 676740.96, which is rounded down. NaN and negative
    // positions fall back to the minimum.
    struct Case { std::vector<double> positions; uint64_t frames; };
    const Case cases[] = {
        { {},                    176400 },
        { { 0.5 },               176400 },
        { { 1.0 },               176400 },
        { { 10.0 },              573300 },
        { { 2.0, 10.0, 4.0 },    573300 },   // the latest, not the last
        { { 12.3456 },           676740 },   // 676740.96, rounded down
        { { std::nan ("") },     176400 },
        { { -5.0 },              176400 },
    };

    for (const auto& c : cases)
    {
        std::vector<Comment> comments;
        for (auto p : c.positions)
            comments.push_back ({ p, "x" });

        const auto l = velmarine::layOutMarkerWav (comments);
        EXPECT_EQ (l.frames, c.frames) << "positions " << ::testing::PrintToString (c.positions);
        EXPECT_EQ (l.dataBytes, 4 * l.frames);
        EXPECT_EQ (concat (l).size(), l.fileSize());
    }

    // 10 seconds gives 573300 frames at 4 bytes each, which is 2293200 bytes.
    EXPECT_EQ (velmarine::layOutMarkerWav ({ { 10.0, "x" } }).dataBytes, 2293200u);
}

TEST (MarkerWavLayout, SampleOffsetsAreRoundedDownAndNeverWrapBelowZero)
{
    // The offset is floor(seconds * 44100), so 12.3456 gives 544440. Anything not above zero,
    // including NaN, gives 0.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double seconds; uint32_t offset; };
    const Case cases[] = {
        { 0.0, 0 }, { 0.5, 22050 }, { 1.0, 44100 }, { 12.3456, 544440 }, { 10.0, 441000 },
        { 1.0 / 44100.0 * 0.999, 0 },
        // Not above zero: the marker goes to the start instead of past the end of the file.
        { -0.0, 0 }, { -1.0, 0 }, { -12.3456, 0 }, { -inf, 0 }, { std::nan (""), 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmarine::markerSampleOffset (c.seconds), c.offset) << "position " << c.seconds;

    // The same offsets end up in both position fields of the cue point, and M ignores them.
    const auto l = velmarine::layOutMarkerWav ({ { -3.0, "neg" }, { std::nan (""), "nan" }, { -inf, "minf" }, { 0.5, "half" } });
    ASSERT_FALSE (l.tooLarge);
    EXPECT_EQ (l.frames, 176400u);
    const auto points = readCuePoints (concat (l));
    ASSERT_EQ (points.size(), 5u);
    const uint32_t expected[] = { 0, 0, 0, 0, 22050 };
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (points[i].position, expected[i]);
        EXPECT_EQ (points[i].sampleOffset, expected[i]);
    }
}

TEST (MarkerWavLayout, LabelChunksCountUtf8BytesAndPadEvenTexts)
{
    // The chunk size is 4 id bytes plus the UTF-8 bytes plus a terminating zero, and a pad byte
    // follows when that sum is odd. For example, "ab" gives 4 + 2 + 1 = 7, then 8 header bytes and
    // 1 pad make 16; "abc" gives 8 with no pad.
    struct Case { juce::String text; uint32_t chunkSize; size_t totalBytes; };
    const Case cases[] = {
        { "ab",   7, 16 },   // even length: pad byte
        { "abc",  8, 16 },   // odd length: none
        { "",     5, 14 },
        { eAcute, 7, 16 },   // one letter, two bytes
        { juce::String::fromUTF8 ("Br\xc3\xbc" "cke \xe2\x99\xaa"), 5 + 11, 24 },
    };

    for (const auto& c : cases)
    {
        const auto l = velmarine::layOutMarkerWav ({ { 2.0, c.text } });
        const auto labels = readLabels (concat (l));
        ASSERT_EQ (labels.size(), 2u);
        EXPECT_EQ (labels[0].text, "start");
        EXPECT_EQ (labels[0].chunkSize, 10u);
        EXPECT_EQ (labels[1].id, 2u);
        EXPECT_EQ (labels[1].text, c.text.toStdString());
        EXPECT_EQ (labels[1].chunkSize, c.chunkSize) << c.text;
        EXPECT_EQ (labels[1].totalBytes, c.totalBytes) << c.text;

        // The comment label's text length plus its pad, found by taking the 12 header and id bytes
        // and the zero off totalBytes.
        const uint64_t l1 = (uint64_t) c.totalBytes - 12 - 1;   // L + P of the comment
        EXPECT_EQ (l.riffSize, 172 + l.dataBytes + 24 * 2 + (13 + 5) + (13 + l1));
        // The LIST size field sits after the 40-byte LGWV chunk, the 12-byte cue header, 48 bytes
        // for two cue points and the 4-byte "LIST" code.
        EXPECT_EQ (le32 (l.tail, 40 + 12 + 48 + 4) % 2, 0u) << "LIST size must be even";
    }
}

TEST (MarkerWavLayout, CommentsKeepTheirOrderAndEqualTimesGiveTwoCuePoints)
{
    const auto l = velmarine::layOutMarkerWav ({ { 5.0, "b" }, { 2.0, "a" }, { 2.0, "c" } });
    const auto bytes = concat (l);
    const auto points = readCuePoints (bytes);
    const auto labels = readLabels (bytes);
    ASSERT_EQ (points.size(), 4u);
    ASSERT_EQ (labels.size(), 4u);

    // Offsets follow the given order, not time order: 5.0 is 220500 and 2.0 is 88200, and the two
    // equal times each keep their own cue point.
    const uint32_t offsets[] = { 0, 220500, 88200, 88200 };
    const char* texts[] = { "start", "b", "a", "c" };

    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (points[i].id, i + 1);
        EXPECT_EQ (points[i].position, offsets[i]);
        EXPECT_EQ (points[i].sampleOffset, offsets[i]);
        EXPECT_EQ (points[i].chunk, "data");
        EXPECT_EQ (points[i].chunkStart, 0u);
        EXPECT_EQ (points[i].blockStart, 0u);
        EXPECT_EQ (labels[i].id, i + 1);
        EXPECT_EQ (labels[i].text, texts[i]);
    }

    const auto chunks = walkChunks (bytes);
    std::vector<std::string> codes;
    for (const auto& c : chunks)
        codes.push_back (c.code);
    EXPECT_EQ (codes, (std::vector<std::string> { "JUNK", "fmt ", "data", "LGWV", "cue ", "LIST" }));
    // The RIFF size covers everything after the first 8 bytes.
    EXPECT_EQ (le32 (bytes, 4), bytes.size() - 8);
}

TEST (MarkerWavLayout, RiffSizeAbove32BitsIsTooLarge)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double latest; size_t comments; size_t labelLength; bool tooLarge; };
    // The limit falls where the RIFF size would pass 4294967295: one short label allows 24344.885
    // but not 24344.886, and 1000 ten-letter labels lower it to between 24344.60 and 24344.62.
    const Case cases[] = {
        { 3600.0,     1,    1,  false },
        { 24344.885,  1,    1,  false },
        { 24344.886,  1,    1,  true },
        { 24344.60,   1000, 10, false },
        { 24344.62,   1000, 10, true },
        { inf,        1,    1,  true },
        { 1.0e300,    1,    1,  true },
    };

    for (const auto& c : cases)
    {
        // All comments sit at 1.0 except the last, which carries the latest position.
        std::vector<Comment> comments (c.comments, Comment { 1.0, juce::String::repeatedString ("x", (int) c.labelLength) });
        comments.back().position = c.latest;

        const auto l = velmarine::layOutMarkerWav (comments);
        EXPECT_EQ (l.tooLarge, c.tooLarge) << "latest " << c.latest << ", " << c.comments << " comments";

        if (! l.tooLarge)
        {
            EXPECT_LE (l.riffSize, 4294967295u);
            EXPECT_EQ (l.head.size() + l.dataBytes + l.tail.size(), l.fileSize());
        }
        else
        {
            // A layout that is too large carries no bytes at all.
            EXPECT_TRUE (l.head.empty());
            EXPECT_TRUE (l.tail.empty());
        }
    }
}

//==============================================================================================
// The writer, on disk

TEST (MarkerWavWriter, WritesTheLaidOutBytesUnderANewRandomName)
{
    IsolatedUserFolders folders;
    const std::vector<Comment> comments { { 10.0, "Intro" }, { 12.3456, eAcute }, { 0.5, "ab" } };

    const auto first = WavMarkerEditor::createWavWithMarkers (comments);
    const auto second = WavMarkerEditor::createWavWithMarkers (comments);

    ASSERT_TRUE (first.existsAsFile());
    ASSERT_TRUE (second.existsAsFile());
    EXPECT_NE (first, second);

    // A fixed prefix followed by 32 lowercase hex digits, so two calls give different names.
    const std::regex name ("velmarine_markers_[0-9a-f]{32}\\.wav");
    for (const auto& f : { first, second })
    {
        EXPECT_EQ (f.getParentDirectory(), folders.tempFolder());
        EXPECT_TRUE (std::regex_match (f.getFileName().toStdString(), name)) << f.getFileName();
    }

    const auto bytes = readBytes (first);
    // 116 head bytes, 4 bytes for each of 676740 frames (the latest position is 12.3456), then the
    // LGWV chunk, the cue chunk with four points and the label list.
    EXPECT_EQ (bytes.size(), 116u + 4u * 676740u + 40u + 12u + 24u * 4 + 12u + 18u + 18u + 16u + 16u);
    EXPECT_EQ (bytes, concat (velmarine::layOutMarkerWav (comments)));
    // The names differ but the contents are identical, so nothing in the bytes is random.
    EXPECT_EQ (bytes, readBytes (second));

    const auto labels = readLabels (bytes);
    ASSERT_EQ (labels.size(), 4u);
    EXPECT_EQ (labels[2].text, eAcute.toStdString());
    EXPECT_EQ (readCuePoints (bytes)[2].sampleOffset, 544440u);
}

TEST (MarkerWavWriter, EmptyListGivesA705822ByteFile)
{
    IsolatedUserFolders folders;
    const auto file = WavMarkerEditor::createWavWithMarkers ({});
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 705822);

    const auto bytes = readBytes (file);
    // The data chunk starts right after the 116-byte head and is all zeros.
    EXPECT_TRUE (std::all_of (bytes.begin() + 116, bytes.begin() + 116 + 705600, [] (uint8_t b) { return b == 0; }));
    EXPECT_EQ (folders.markerFiles().size(), 1);
}

TEST (MarkerWavWriter, FailuresGiveNoFileAndLeaveNothingBehind)
{
    TemporaryFolder scratch ("velmarine_editor_scratch");
    const auto plainFile = scratch.get().getChildFile ("not-a-folder");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    struct Case { const char* what; juce::File folder; std::vector<Comment> comments; };
    // The first two make file creation fail, and the last two are refused at layout time; in every
    // case the result is a default juce::File.
    const Case cases[] = {
        { "temporary folder is a file",    plainFile,                                  { { 1.0, "a" } } },
        { "temporary folder is missing",   scratch.get().getChildFile ("gone/deeper"), { { 1.0, "a" } } },
        { "too large",                     scratch.get(),                              { { 24344.886, "x" } } },
        { "infinitely late",               scratch.get(),                              { { std::numeric_limits<double>::infinity(), "x" } } },
    };

    for (const auto& c : cases)
    {
        ScopedEnvironmentVariable tmp ("TMPDIR", c.folder.getFullPathName());
        const auto file = WavMarkerEditor::createWavWithMarkers (c.comments);
        EXPECT_EQ (file, juce::File()) << c.what;
        EXPECT_EQ (file.getFullPathName(), juce::String()) << c.what;
    }

    // No partial file or folder is left in the scratch folder.
    EXPECT_EQ (scratch.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << "only the plain file";
}

TEST (MarkerWavWriter, AWriteThatFailsHalfwayDeletesThePartFile)
{
    IsolatedUserFolders folders;

    // A file size limit of 1 MB makes the 2.3 MB file fail in the middle of the silence.
    struct sigaction ignore {}, previousAction {};
    ignore.sa_handler = SIG_IGN;
    sigaction (SIGXFSZ, &ignore, &previousAction);
    rlimit previousLimit {};
    getrlimit (RLIMIT_FSIZE, &previousLimit);
    rlimit limit = previousLimit;
    // 1 MiB, below the 2293200 data bytes that 10 seconds needs.
    limit.rlim_cur = 1 << 20;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limit), 0);

    const auto file = WavMarkerEditor::createWavWithMarkers ({ { 10.0, "late" } });

    // Restored before the checks, so a failing ASSERT cannot leave the limit in place for later
    // tests.
    setrlimit (RLIMIT_FSIZE, &previousLimit);
    sigaction (SIGXFSZ, &previousAction, nullptr);

    EXPECT_EQ (file, juce::File());
    EXPECT_EQ (folders.markerFiles().size(), 0);

    // Below the limit the same call succeeds: the failure above came from the size limit.
    EXPECT_TRUE (WavMarkerEditor::createWavWithMarkers ({ { 10.0, "late" } }).existsAsFile());
}

//==============================================================================================
// An independent reader

TEST (MarkerWavWriter, LibsndfileReadsTheAudioFormatCuePointsAndLabels)
{
    IsolatedUserFolders folders;
    const std::vector<Comment> comments { { 10.0, "Verse" }, { 2.5, "Chorus" }, { 2.5, eAcute + " accent" },
                                          { 0.0, "" }, { 7.25, "ab" } };
    const auto file = WavMarkerEditor::createWavWithMarkers (comments);
    ASSERT_TRUE (file.existsAsFile());

    SF_INFO info {};
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    ASSERT_NE (sf, nullptr) << sf_strerror (nullptr);

    EXPECT_EQ (info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ (info.channels, 2);
    EXPECT_EQ (info.samplerate, 44100);
    EXPECT_EQ (info.frames, 573300);

    // Filled with 1, so a short read that leaves old values in the buffer would fail the silence
    // check.
    std::vector<short> samples (4096 * 2, 1);
    sf_count_t total = 0, read = 0;
    bool silent = true;
    while ((read = sf_readf_short (sf, samples.data(), 4096)) > 0)
    {
        total += read;
        silent = silent && std::all_of (samples.begin(), samples.begin() + read * 2, [] (short s) { return s == 0; });
    }
    EXPECT_EQ (total, 573300);
    EXPECT_TRUE (silent);

    uint32_t count = 0;
    ASSERT_EQ (sf_command (sf, SFC_GET_CUE_COUNT, &count, sizeof (count)), SF_TRUE);
    ASSERT_EQ (count, comments.size() + 1);

    // Room for 16 cue points; this test has 6.
    SF_CUES_VAR (16) cues {};
    ASSERT_EQ (sf_command (sf, SFC_GET_CUE, &cues, sizeof (cues)), SF_TRUE);
    ASSERT_EQ (cues.cue_count, count);

    // A four-letter code packed little-endian, which is how libsndfile returns fcc_chunk.
    const int32_t dataCode = 'd' | ('a' << 8) | ('t' << 16) | ('a' << 24);
    for (uint32_t i = 0; i < count; ++i)
    {
        const auto& cue = cues.cue_points[i];
        // Cue point 1 is the start marker at 0; each later one matches comments[i - 1], in the
        // given order.
        const auto seconds = i == 0 ? 0.0 : comments[i - 1].position;
        EXPECT_EQ (cue.indx, (int32_t) i + 1);
        EXPECT_EQ (cue.position, (uint32_t) std::floor (seconds * 44100.0));
        EXPECT_EQ (cue.sample_offset, (uint32_t) std::floor (seconds * 44100.0));
        EXPECT_EQ (cue.fcc_chunk, dataCode);
        EXPECT_EQ (cue.chunk_start, 0);
        EXPECT_EQ (cue.block_start, 0);
    }
    sf_close (sf);

    // libsndfile does not hand out the adtl labels; they are read from the file itself.
    const auto labels = readLabels (readBytes (file));
    ASSERT_EQ (labels.size(), count);
    for (uint32_t i = 0; i < count; ++i)
    {
        EXPECT_EQ (labels[i].id, i + 1);
        EXPECT_EQ (labels[i].text, i == 0 ? std::string ("start") : comments[i - 1].text.toStdString());
    }
}
