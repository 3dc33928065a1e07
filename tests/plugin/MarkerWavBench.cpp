// Time and peak memory of writing marker files, beside dd writing the same number of bytes
// to the same folder in the same run.
#include "MarkerWavFile.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace
{
    // Peak resident memory of this process in kB since the last reset (VmHWM).
    long readStatusKb (const char* key)
    {
        // Returns the number after the first line that starts with key; std::stol skips the
        // leading spaces and stops at " kB". Returns -1 when the file or the key is missing.
        std::ifstream status ("/proc/self/status");
        std::string line;
        while (std::getline (status, line))
            if (line.rfind (key, 0) == 0)
                return std::stol (line.substr (std::string (key).size()));
        return -1;
    }

    void resetPeakMemory()
    {
        // On Linux, writing 5 to clear_refs resets the process's peak resident size, so VmHWM then
        // measures only what follows.
        std::ofstream ("/proc/self/clear_refs") << "5";
    }

    std::vector<Comment> commentsUpTo (double latest)
    {
        // A page's worth of comments, the latest one last.
        std::vector<Comment> comments;
        // Twenty positions evenly spaced below latest, then latest itself; for 600 that gives 0,
        // 30, ..., 570 and then 600.
        for (int i = 0; i < 20; ++i)
            comments.push_back ({ latest * i / 20.0, "Comment " + juce::String (i) });
        comments.push_back ({ latest, "Latest" });
        return comments;
    }

    void MarkerWavWriter (benchmark::State& state)
    {
        // The benchmark argument is the latest position in seconds, and it drives the file length.
        const auto comments = commentsUpTo ((double) state.range (0));
        const auto bytes = velmarine::layOutMarkerWav (comments).fileSize();
        long peakGrowthKb = 0, peakKb = 0;

        for (auto _ : state)
        {
            // The baseline is read before the reset, so peak minus baseline is the growth during
            // this one write.
            const auto baseline = readStatusKb ("VmRSS:");
            resetPeakMemory();
            const auto file = WavMarkerEditor::createWavWithMarkers (comments);
            const auto peak = readStatusKb ("VmHWM:");
            peakKb = std::max (peakKb, peak);
            peakGrowthKb = std::max (peakGrowthKb, peak - baseline);

            // The size check and the deletion are kept out of the timing, and deleting each file
            // keeps the folder from filling up.
            state.PauseTiming();
            if (file.getSize() != (juce::int64) bytes)
                state.SkipWithError ("marker file not written");
            file.deleteFile();
            state.ResumeTiming();
        }

        state.counters["bytes"] = (double) bytes;
        state.counters["peak_rss_kB"] = (double) peakKb;
        state.counters["peak_rss_growth_kB"] = (double) peakGrowthKb;
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes);
    }

    void DdSameBytes (benchmark::State& state)
    {
        const auto bytes = velmarine::layOutMarkerWav (commentsUpTo ((double) state.range (0))).fileSize();
        const auto target = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("velmarine_markers_bench_dd.wav");
        // dd with fsync, as the writer's flush syncs the file too.
        const auto command = "dd if=/dev/zero of='" + target.getFullPathName() + "' bs=65536 count="
                           + juce::String ((juce::int64) bytes) + " iflag=count_bytes conv=fsync status=none";

        for (auto _ : state)
        {
            if (std::system (command.toRawUTF8()) != 0)
                state.SkipWithError ("dd failed");

            state.PauseTiming();
            if (target.getSize() != (juce::int64) bytes)
                state.SkipWithError ("dd wrote a different length");
            target.deleteFile();
            state.ResumeTiming();
        }

        state.counters["bytes"] = (double) bytes;
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) bytes);
    }
}

// Real time is used because dd runs in a child process, whose work this process's CPU time would
// not include.
BENCHMARK (MarkerWavWriter)->Arg (10)->Arg (600)->Arg (3600)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (DdSameBytes)->Arg (10)->Arg (600)->Arg (3600)->Unit (benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
