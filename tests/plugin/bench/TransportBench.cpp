// Transport benchmarks: the audio thread's cost per block against a pass-through processor,
// heap allocations inside processBlock, and the time from a play/stop change on the audio
// thread to the loopback database's receipt of the PATCH.

#include "BroadcastServer.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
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

    // One request as the worker sends it, timed on this thread: JUCE's libcurl back end
    // included.
    void BM_SendBroadcastRequest (benchmark::State& state)
    {
        LoopbackDatabase db;
        const juce::URL address (velmarine::broadcastAddress (db.baseUrl(), "bench", "tok"));
        const auto body = velmarine::broadcastBody (true, 1.0, 1);

        for (auto _ : state)
            velmarine::sendBroadcastRequest (address, body);

        state.counters["received"] = (double) db.count();
    }

    // Real 20 ms timer on this (the message) thread, real worker, audio blocks of 1 ms on
    // their own thread; each sample flips the host between playing and stopped.
    void BM_PlayChangeToDatabaseReceipt (benchmark::State& state)
    {
        const int samples = (int) state.range (0);
        LoopbackDatabase db;
        velmarine::test::setDatabaseBaseUrl (db.baseUrl());

        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        head.seconds = 1.0;
        p.setPlayHead (&head);
        p.prepareToPlay (sampleRate, 48);

        std::atomic<bool> wantPlaying { false };
        std::atomic<bool> stop { false };
        std::atomic<int64_t> changeAtNs { 0 };

        std::thread audio ([&]
        {
            bool published = false;
            juce::AudioBuffer<float> buffer (2, 48);
            buffer.clear();
            juce::MidiBuffer midi;

            while (! stop.load())
            {
                const auto want = wantPlaying.load();
                head.playing = want;
                const auto before = std::chrono::steady_clock::now();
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
        pumpMessagesUntil ([&] { return db.count() >= 1 && ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));

        std::vector<double> latenciesMs;
        std::mt19937 random (42);
        std::uniform_int_distribution<int> phase (0, 19);

        for (auto _ : state)
        {
            latenciesMs.clear();

            for (int i = 0; i < samples; ++i)
            {
                // Start at a random point of the timer's period.
                pumpMessagesUntil ([] { return false; }, std::chrono::milliseconds (phase (random)));

                const auto before = db.count();
                const auto previousChange = changeAtNs.load();
                wantPlaying = ! wantPlaying.load();

                const bool received = pumpMessagesUntil ([&] { return db.count() > before; }, std::chrono::seconds (10));
                if (! received || changeAtNs.load() == previousChange)
                {
                    state.SkipWithError ("no update reached the database");
                    break;
                }

                const auto request = db.all()[before];
                const auto latency = request.receivedAt.time_since_epoch().count() - changeAtNs.load();
                latenciesMs.push_back ((double) latency / 1.0e6);

                pumpMessagesUntil ([&] { return ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
            }
        }

        p.disableBackgroundBroadcast();
        stop = true;
        audio.join();
        pumpMessagesUntil ([&] { return ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
        p.setPlayHead (nullptr);
        velmarine::test::resetBuildSettings();

        state.counters["samples"] = (double) latenciesMs.size();
        state.counters["p50_ms"] = percentile (latenciesMs, 0.50);
        state.counters["p99_ms"] = percentile (latenciesMs, 0.99);
        state.counters["max_ms"] = percentile (latenciesMs, 1.0);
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
BENCHMARK (BM_SendBroadcastRequest)->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_PlayChangeToDatabaseReceipt)->Arg (100)->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
