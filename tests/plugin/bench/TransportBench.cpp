// Transport benchmarks: the audio thread's cost per block against a pass-through processor,
// heap allocations inside processBlock, the time from a play/stop change on the audio thread
// to the loopback database's receipt of the PATCH, and the updates of a play burst that reach
// it in the 0.3 s after a play start; the network ones also with 1,100 descriptors open.

#include "BroadcastRequest.h"
#include "BroadcastServer.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

//==============================================================================================
// Every heap allocation of the process goes through these; only the ones made on a thread
// that has counting switched on are counted.

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
    thread_local bool countAllocations = false;
    std::atomic<long long> countedAllocations { 0 };

    inline void noteAllocation()
    {
        if (countAllocations)
            countedAllocations.fetch_add (1, std::memory_order_relaxed);
    }
}

extern "C"
{
    void* malloc (size_t n)                 { noteAllocation(); return __libc_malloc (n); }
    void* calloc (size_t n, size_t size)    { noteAllocation(); return __libc_calloc (n, size); }
    void* realloc (void* p, size_t n)       { noteAllocation(); return __libc_realloc (p, n); }
    void* memalign (size_t a, size_t n)     { noteAllocation(); return __libc_memalign (a, n); }
    void* aligned_alloc (size_t a, size_t n) { noteAllocation(); return __libc_memalign (a, n); }

    int posix_memalign (void** out, size_t a, size_t n)
    {
        noteAllocation();
        *out = __libc_memalign (a, n);
        return *out != nullptr ? 0 : 12; // ENOMEM
    }
}

using namespace transport_test;

namespace
{
    constexpr int blockSize = 512;
    constexpr double sampleRate = 48000.0;

    // The baseline: a processor with the same buses whose processBlock only passes the audio
    // through, the way ours does.
    struct PassThroughProcessor final : juce::AudioProcessor
    {
        PassThroughProcessor()
            : juce::AudioProcessor (BusesProperties()
                                        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                        .withOutput ("Output", juce::AudioChannelSet::stereo(), true)) {}

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            juce::ScopedNoDenormals noDenormals;
            const auto channels = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());
            for (int channel = 0; channel < channels; ++channel)
                juce::ignoreUnused (buffer.getWritePointer (channel));
        }

        using juce::AudioProcessor::processBlock;
        const juce::String getName() const override { return "pass"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    template <typename Processor>
    void runBlocks (benchmark::State& state, Processor& p)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        juce::MidiBuffer midi;

        countedAllocations = 0;
        long long blocks = 0;

        for (auto _ : state)
        {
            countAllocations = true;
            p.processBlock (buffer, midi);
            countAllocations = false;
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            ++blocks;
        }

        state.counters["allocations_per_block"] = (double) countedAllocations.load() / (double) std::max (1LL, blocks);
        state.counters["allocations"] = (double) countedAllocations.load();
    }

    void BM_PassThroughProcessBlock (benchmark::State& state)
    {
        PassThroughProcessor p;
        FakePlayHead head;
        head.playing = true;
        head.seconds = 10.0;
        p.setPlayHead (&head);
        p.prepareToPlay (sampleRate, blockSize);
        runBlocks (state, p);
        p.setPlayHead (nullptr);
    }

    // Playing, no seek: the play head read, the clock and the published snapshot.
    void BM_ProcessBlock (benchmark::State& state)
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        head.playing = true;
        head.seconds = 10.0;
        p.setPlayHead (&head);
        p.prepareToPlay (sampleRate, blockSize);
        runBlocks (state, p);
        p.setPlayHead (nullptr);
    }

    // A seek that never arrives: a check every 4th block, each building the MMC message
    // (the machine has no MIDI output, so it goes no further).
    void BM_ProcessBlockWhileSeeking (benchmark::State& state)
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        head.seconds = 0.0;
        p.setPlayHead (&head);
        p.prepareToPlay (sampleRate, blockSize);
        p.seekToTime (1.0e6);
        runBlocks (state, p);
        state.counters["still_seeking"] = p.isSeekPending() ? 1 : 0;
        p.setPlayHead (nullptr);
    }

    // Like the above, with a sink that takes the message on the audio thread, so that every
    // check hands a complete message on.
    struct NullSink final : velmarine::MmcSink
    {
        std::atomic<int> count { 0 };
        void send (const juce::MidiMessage& m) noexcept override
        {
            benchmark::DoNotOptimize (m.getRawData());
            count.fetch_add (1, std::memory_order_relaxed);
        }
    };

    void BM_ProcessBlockWhileSeekingWithSink (benchmark::State& state)
    {
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        NullSink sink;
        head.seconds = 0.0;
        p.setPlayHead (&head);
        p.setMmcSinkForTesting (&sink);
        p.prepareToPlay (sampleRate, blockSize);
        p.seekToTime (1.0e6);
        runBlocks (state, p);
        state.counters["messages"] = sink.count.load();
        p.setPlayHead (nullptr);
    }

    // What a block's transport work is made of, one part at a time.
    void BM_PartPlayHeadQuery (benchmark::State& state)
    {
        FakePlayHead head;
        head.seconds = 10.0;
        juce::AudioPlayHead* playHead = &head;
        for (auto _ : state)
            benchmark::DoNotOptimize (playHead->getPosition());
    }

    void BM_PartClockRead (benchmark::State& state)
    {
        for (auto _ : state)
            benchmark::DoNotOptimize (juce::Time::currentTimeMillis());
    }

    void BM_PartFourSeqCstStores (benchmark::State& state)
    {
        std::atomic<double> a { 0.0 }, b { 0.0 };
        std::atomic<bool> c { false };
        std::atomic<int64_t> d { 0 };
        double x = 0.0;
        for (auto _ : state)
        {
            x += 1.0;
            a.store (x);
            c.store (true);
            b.store (x);
            d.store ((int64_t) x);
        }
        benchmark::DoNotOptimize (x);
    }

    // The allocation counter itself: one counted allocation per iteration.
    void BM_AllocationCounterSelfCheck (benchmark::State& state)
    {
        countedAllocations = 0;
        long long n = 0;
        for (auto _ : state)
        {
            countAllocations = true;
            auto* p = new int (7);
            countAllocations = false;
            benchmark::DoNotOptimize (p);
            delete p;
            ++n;
        }
        state.counters["allocations_per_iteration"] = (double) countedAllocations.load() / (double) std::max (1LL, n);
    }

    //==========================================================================================

    double percentile (std::vector<double> v, double p)
    {
        if (v.empty())
            return 0.0;
        std::sort (v.begin(), v.end());
        const auto index = (size_t) std::ceil (p * (double) v.size()) - 1;
        return v[std::min (index, v.size() - 1)];
    }

    // Descriptors held open for the benchmarks that run "with many files open": the given
    // count, opened before the database and the processor, so that their sockets are
    // numbered above 1,023 as in a DAW.
    std::unique_ptr<OpenDescriptors> holdDescriptors (benchmark::State& state, int count)
    {
        if (count <= 0)
            return {};

        auto held = std::make_unique<OpenDescriptors> (count);
        state.counters["descriptors"] = (double) held->size();
        state.counters["next_descriptor"] = OpenDescriptors::next();
        return held;
    }

    // One request as the worker sends it, timed on this thread: JUCE's libcurl back end
    // included. Argument: descriptors held open.
    void BM_SendBroadcastRequest (benchmark::State& state)
    {
        const auto held = holdDescriptors (state, (int) state.range (0));
        LoopbackDatabase db;
        const juce::URL address (velmarine::broadcastAddress (db.baseUrl(), "bench", "tok"));
        const auto body = velmarine::broadcastBody (true, 1.0, 1);

        for (auto _ : state)
            velmarine::sendBroadcastRequest (address, body);

        state.counters["received"] = (double) db.count();
    }

    // The processor with a real 20 ms timer on this (the message) thread, its real worker, and
    // audio blocks of 1 ms on their own thread, whose host plays or stops as asked. While it
    // plays, the position stands still or moves with the wall clock.
    struct LiveHost
    {
        const bool moving;
        LoopbackDatabase db;
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        std::atomic<bool> wantPlaying { false };
        std::atomic<int64_t> changeAtNs { 0 };  // start of the block that published the last change
        std::atomic<bool> stop { false };
        std::thread audio;

        explicit LiveHost (bool positionMovesWhilePlaying) : moving (positionMovesWhilePlaying)
        {
            velmarine::test::setDatabaseBaseUrl (db.baseUrl());
            head.seconds = 1.0;
            p.setPlayHead (&head);
            p.prepareToPlay (sampleRate, 48);

            audio = std::thread ([this]
            {
                bool published = false;
                std::chrono::steady_clock::time_point playedFrom;
                double playedFromSeconds = 1.0;
                juce::AudioBuffer<float> buffer (2, 48);
                buffer.clear();
                juce::MidiBuffer midi;

                while (! stop.load())
                {
                    const auto want = wantPlaying.load();
                    const auto before = std::chrono::steady_clock::now();

                    if (want && ! published)
                    {
                        playedFrom = before;
                        playedFromSeconds = *head.seconds;
                    }

                    head.playing = want;
                    if (want && moving)
                        head.seconds = playedFromSeconds + std::chrono::duration<double> (before - playedFrom).count();

                    p.processBlock (buffer, midi);

                    if (want != published)
                    {
                        published = want;
                        changeAtNs = before.time_since_epoch().count();
                    }

                    std::this_thread::sleep_until (before + std::chrono::milliseconds (1));
                }
            });

            p.enableBackgroundBroadcast ("bench", "tok");
            pumpMessagesUntil ([this] { return db.count() >= 1 && ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
        }

        ~LiveHost()
        {
            p.disableBackgroundBroadcast();
            stop = true;
            audio.join();
            pumpMessagesUntil ([this] { return ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
            p.setPlayHead (nullptr);
            velmarine::test::resetBuildSettings();
        }

        // Flips the host between playing and stopped at a random point of the timer's period;
        // the time at which the audio thread published it, or nothing.
        std::optional<int64_t> flip (std::mt19937& random)
        {
            std::uniform_int_distribution<int> phase (0, 19);
            pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (phase (random)));

            const auto previousChange = changeAtNs.load();
            wantPlaying = ! wantPlaying.load();

            if (! pumpMessagesUntil ([&] { return changeAtNs.load() != previousChange; }, std::chrono::seconds (10)))
                return std::nullopt;

            return changeAtNs.load();
        }
    };

    // Each sample flips the host between playing and stopped, its position standing still, and
    // times the first update that the database receives after it. Arguments: samples,
    // descriptors held open.
    void BM_PlayChangeToDatabaseReceipt (benchmark::State& state)
    {
        const int samples = (int) state.range (0);
        const auto held = holdDescriptors (state, (int) state.range (1));
        LiveHost live (false);
        std::vector<double> latenciesMs;
        std::mt19937 random (42);

        for (auto _ : state)
        {
            latenciesMs.clear();

            for (int i = 0; i < samples; ++i)
            {
                const auto before = live.db.count();
                const auto changeAt = live.flip (random);
                const bool received = changeAt.has_value()
                                   && pumpMessagesUntil ([&] { return live.db.count() > before; }, std::chrono::seconds (10));

                if (! received)
                {
                    state.SkipWithError ("no update reached the database");
                    break;
                }

                const auto request = live.db.all()[before];
                latenciesMs.push_back ((double) (request.receivedAt.time_since_epoch().count() - *changeAt) / 1.0e6);
                pumpMessagesUntil ([&] { return ! live.p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
            }
        }

        state.counters["samples"] = (double) latenciesMs.size();
        state.counters["p50_ms"] = percentile (latenciesMs, 0.50);
        state.counters["p99_ms"] = percentile (latenciesMs, 0.99);
        state.counters["max_ms"] = percentile (latenciesMs, 1.0);
    }

    // Each sample starts the host playing, its position moving with the wall clock, and counts
    // the updates that the database receives in the 0.3 s after the start: the play change and
    // the burst that follows it (at most 15 at the timer's pace). Arguments: samples,
    // descriptors held open.
    void BM_PlayBurstUpdatesIn300Ms (benchmark::State& state)
    {
        const int samples = (int) state.range (0);
        const auto held = holdDescriptors (state, (int) state.range (1));
        LiveHost live (true);
        std::vector<double> updates, burst;
        std::mt19937 random (43);

        for (auto _ : state)
        {
            updates.clear();
            burst.clear();

            for (int i = 0; i < samples; ++i)
            {
                const auto before = live.db.count();
                const auto startAt = live.flip (random);

                if (! startAt.has_value())
                {
                    state.SkipWithError ("the host did not start");
                    break;
                }

                // Everything sent in the window has arrived well before this.
                pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (600));

                int inWindow = 0, burstInWindow = 0;
                const auto all = live.db.all();

                for (size_t k = before; k < all.size(); ++k)
                {
                    const auto sinceStart = all[k].receivedAt.time_since_epoch().count() - *startAt;

                    if (sinceStart >= 0 && sinceStart <= 300000000 && all[k].body.find ("\"isPlaying\":true") != std::string::npos)
                    {
                        ++inWindow;
                        if (inWindow > 1)
                            ++burstInWindow;  // the first one is the play change itself
                    }
                }

                updates.push_back (inWindow);
                burst.push_back (burstInWindow);

                live.flip (random);  // stop again, and let the stop update go out
                pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (300));
            }
        }

        state.counters["samples"] = (double) updates.size();
        state.counters["updates_p50"] = percentile (updates, 0.50);
        state.counters["updates_min"] = updates.empty() ? 0.0 : *std::min_element (updates.begin(), updates.end());
        state.counters["burst_p50"] = percentile (burst, 0.50);
        state.counters["burst_min"] = burst.empty() ? 0.0 : *std::min_element (burst.begin(), burst.end());
        state.counters["burst_max"] = percentile (burst, 1.0);
    }

    // Prints the ratio of each processBlock benchmark to the pass-through after the run.
    struct RatioReporter final : benchmark::ConsoleReporter
    {
        std::map<std::string, double> nsPerIteration;

        void ReportRuns (const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
                if (run.iterations > 0)
                    nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        }

        void Finalize() override
        {
            ConsoleReporter::Finalize();
            const auto base = nsPerIteration.find ("BM_PassThroughProcessBlock");
            if (base == nsPerIteration.end())
                return;

            for (const auto& [name, ns] : nsPerIteration)
                if (name.rfind ("BM_ProcessBlock", 0) == 0)
                    std::printf ("ratio %s / BM_PassThroughProcessBlock = %.2f (%.1f ns vs %.1f ns per %d-sample block)\n",
                                 name.c_str(), ns / base->second, ns, base->second, blockSize);
        }
    };
}

BENCHMARK (BM_PassThroughProcessBlock);
BENCHMARK (BM_ProcessBlock);
BENCHMARK (BM_ProcessBlockWhileSeeking);
BENCHMARK (BM_ProcessBlockWhileSeekingWithSink);
BENCHMARK (BM_PartPlayHeadQuery);
BENCHMARK (BM_PartClockRead);
BENCHMARK (BM_PartFourSeqCstStores);
BENCHMARK (BM_AllocationCounterSelfCheck);
BENCHMARK (BM_SendBroadcastRequest)->Arg (0)->Arg (1100)->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_PlayChangeToDatabaseReceipt)->Args ({ 100, 0 })->Args ({ 100, 1100 })->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PlayBurstUpdatesIn300Ms)->Args ({ 20, 0 })->Args ({ 20, 1100 })->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
