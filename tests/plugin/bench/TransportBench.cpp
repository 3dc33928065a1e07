// Transport benchmarks: the audio thread's cost per block against a pass-through processor,
// heap allocations inside processBlock, and the broadcast to an HTTPS database whose
// certificate the system's trust store vouches for (run under tests/support/with-test-ca.sh),
// on loopback and behind a relay that makes a round trip of 50 ms: one request (also with
// 1,100 descriptors open), and whole sessions of one processor, each with a kept connection
// and with a new connection for every update, side by side.

#include "BroadcastRequest.h"
#include "BroadcastServer.h"
#include "LoopbackRelay.h"
#include "TestBuildSettings.h"
#include "TransportTestSupport.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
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

    // CPU time that a thread of this process has used so far, in nanoseconds, or -1.
    long long threadCpuNs (int tid)
    {
        std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/schedstat");
        long long ns = -1;
        return (in >> ns) ? ns : -1;
    }

    // The broadcast's worker: the process's one thread named as JUCE names a pool's threads.
    int findWorkerThread()
    {
        int found = -1, count = 0;

        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            std::ifstream in (entry.path() / "comm");
            std::string name;

            if (std::getline (in, name) && name == "Pool")
            {
                found = std::stoi (entry.path().filename().string());
                ++count;
            }
        }

        return count == 1 ? found : -1;
    }

    // The database over HTTPS, its certificate trusted through the system's trust store
    // (tests/support/with-test-ca.sh), either on loopback or behind a relay that delays each
    // direction, connection set-up included. Either it keeps connections open, or it closes
    // each after its answer, so that every request pays for a new TCP connection, a full TLS
    // handshake and the trust store's loading, as every request did before JUCE's client
    // kept connections.
    struct Network
    {
        LoopbackDatabase db;
        std::unique_ptr<LoopbackRelay> relay;

        Network (int oneWayDelayMs, bool keptConnections, int idleSeconds = 5)
            : db (DatabaseOptions { true, ! keptConnections, idleSeconds })
        {
            if (db.isRunning() && oneWayDelayMs > 0)
                relay = std::make_unique<LoopbackRelay> (db.listenPort(), std::chrono::milliseconds (oneWayDelayMs));
        }

        bool isRunning() const { return db.isRunning() && (relay == nullptr || relay->port() > 0); }

        std::string url() const
        {
            return relay != nullptr ? "https://127.0.0.1:" + std::to_string (relay->port()) : db.baseUrl();
        }
    };

    constexpr const char* noHttpsDatabase = "no HTTPS database: run under tests/support/with-test-ca.sh";

    // One request as the worker sends it, timed on this thread: JUCE's libcurl back end
    // included. Arguments: kept connections (0: a new one for every request), descriptors
    // held open.
    void BM_SendBroadcastRequest (benchmark::State& state)
    {
        const auto held = holdDescriptors (state, (int) state.range (1));
        Network net (0, state.range (0) != 0, 1);  // this thread's kept connection idles out soon

        if (! net.isRunning())
        {
            state.SkipWithError (noHttpsDatabase);
            return;
        }

        const juce::URL address (velmarine::broadcastAddress (net.url(), "bench", "tok"));
        const auto body = velmarine::broadcastBody (true, 1.0, 1);
        timespec cpuBefore {}, cpuAfter {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &cpuBefore);

        for (auto _ : state)
            velmarine::sendBroadcastRequest (address, body);

        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
        const auto cpuMs = (double) (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1.0e3 + (double) (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1.0e6;
        const auto received = (double) net.db.count();
        state.counters["received"] = received;
        state.counters["connections"] = (double) net.db.connections();
        state.counters["cpu_ms_per_request"] = received > 0 ? cpuMs / received : 0.0;
    }

    // The processor with a real 20 ms timer on this (the message) thread, its real worker, and
    // audio blocks of 1 ms on their own thread, whose host plays or stops as asked. While it
    // plays, the position stands still or moves with the wall clock, as `moving` says.
    struct LiveHost
    {
        Network& net;
        std::atomic<bool> moving { false };
        VelmarinePluginAudioProcessor p;
        FakePlayHead head;
        std::atomic<bool> wantPlaying { false };
        std::atomic<int64_t> changeAtNs { 0 };  // start of the block that published the last change
        std::atomic<bool> stop { false };
        std::thread audio;
        bool ready = false;

        explicit LiveHost (Network& network) : net (network)
        {
            velmarine::test::setDatabaseBaseUrl (net.url());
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
                    if (want && moving.load())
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
            ready = pumpMessagesUntil ([this] { return net.db.count() >= 1 && ! p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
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

        void idle (std::chrono::milliseconds time) { pumpMessagesUntil ([] { return false; }, time); }

        // Flips the host between playing and stopped at a random point of the timer's period;
        // the time at which the audio thread published it, or nothing.
        std::optional<int64_t> flip (std::mt19937& random)
        {
            std::uniform_int_distribution<int> phase (0, 19);
            idle (std::chrono::milliseconds (phase (random)));

            const auto previousChange = changeAtNs.load();
            wantPlaying = ! wantPlaying.load();

            if (! pumpMessagesUntil ([&] { return changeAtNs.load() != previousChange; }, std::chrono::seconds (10)))
                return std::nullopt;

            return changeAtNs.load();
        }
    };

    // One broadcast session of one processor. First, each of `flips` samples flips the host
    // between playing and stopped, its position standing still (so that no burst follows a
    // start), and times the first update that the database receives after it: from the audio
    // block that published the change to the database's receipt. Then each of `starts` samples
    // starts the host playing, its position moving with the wall clock, and counts the updates
    // that the database receives in the 0.3 s after the start: the play change and the burst
    // that follows it (at most 15 at the timer's pace). Over the whole session: the connections that the database
    // accepted per 100 updates, and the worker thread's CPU time per update, connection set-up
    // included. Arguments: one-way delay of the relay in ms (0: none), kept connections (0:
    // the database closes each connection after its answer).
    void BM_BroadcastSession (benchmark::State& state)
    {
        constexpr int flips = 100, starts = 20;
        Network net ((int) state.range (0), state.range (1) != 0);

        if (! net.isRunning())
        {
            state.SkipWithError (noHttpsDatabase);
            return;
        }

        std::vector<double> latenciesMs, updatesIn300Ms;
        double connectionsPer100 = 0.0, cpuMsPerUpdate = 0.0;

        for (auto _ : state)
        {
            LiveHost live (net);
            const auto worker = findWorkerThread();

            if (! live.ready || worker < 0)
            {
                state.SkipWithError (live.ready ? "the broadcast's worker thread was not found" : "the first update did not arrive");
                break;
            }

            std::mt19937 random (42);

            for (int i = 0; i < flips; ++i)
            {
                const auto before = net.db.count();
                const auto changeAt = live.flip (random);
                const bool received = changeAt.has_value()
                                   && pumpMessagesUntil ([&] { return net.db.count() > before; }, std::chrono::seconds (10));

                if (! received)
                {
                    state.SkipWithError ("no update reached the database");
                    return;
                }

                const auto request = net.db.all()[before];
                latenciesMs.push_back ((double) (request.receivedAt.time_since_epoch().count() - *changeAt) / 1.0e6);
                pumpMessagesUntil ([&] { return ! live.p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
            }

            if (live.wantPlaying.load())
                live.flip (random);

            live.moving = true;

            for (int i = 0; i < starts; ++i)
            {
                const auto before = net.db.count();
                const auto startAt = live.flip (random);

                if (! startAt.has_value())
                {
                    state.SkipWithError ("the host did not start");
                    return;
                }

                // Everything sent in the window has arrived well before this.
                live.idle (std::chrono::milliseconds (600));

                int inWindow = 0;
                const auto all = net.db.all();

                for (size_t k = before; k < all.size(); ++k)
                {
                    const auto sinceStart = all[k].receivedAt.time_since_epoch().count() - *startAt;

                    if (sinceStart >= 0 && sinceStart <= 300000000 && all[k].body.find ("\"isPlaying\":true") != std::string::npos)
                        ++inWindow;
                }

                updatesIn300Ms.push_back (inWindow);

                live.flip (random);  // stop again, and let the stop update go out
                live.idle (std::chrono::milliseconds (300));
            }

            pumpMessagesUntil ([&] { return ! live.p.isBroadcastRequestPending(); }, std::chrono::seconds (10));
            const auto updates = (double) net.db.count();
            connectionsPer100 = 100.0 * (double) net.db.connections() / updates;
            cpuMsPerUpdate = (double) threadCpuNs (worker) / 1.0e6 / updates;
            state.counters["updates"] = updates;
        }

        state.counters["connections_per_100_updates"] = connectionsPer100;
        state.counters["worker_cpu_ms_per_update"] = cpuMsPerUpdate;
        state.counters["play_stop_p50_ms"] = percentile (latenciesMs, 0.50);
        state.counters["play_stop_p99_ms"] = percentile (latenciesMs, 0.99);
        state.counters["play_stop_max_ms"] = percentile (latenciesMs, 1.0);
        state.counters["updates_in_300ms_p50"] = percentile (updatesIn300Ms, 0.50);
        state.counters["updates_in_300ms_min"] = updatesIn300Ms.empty() ? 0.0 : *std::min_element (updatesIn300Ms.begin(), updatesIn300Ms.end());
    }

    // Prints the ratio of each processBlock benchmark to the pass-through after the run, and
    // the broadcast sessions side by side, a new connection per update against a kept one.
    struct SummaryReporter final : benchmark::ConsoleReporter
    {
        std::map<std::string, double> nsPerIteration;
        std::vector<std::pair<std::string, std::map<std::string, double>>> sessions;

        void ReportRuns (const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
            {
                if (run.iterations > 0)
                    nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();

                if (run.benchmark_name().rfind ("BM_BroadcastSession", 0) == 0 && ! run.error_occurred)
                {
                    std::map<std::string, double> counters;
                    for (const auto& [name, counter] : run.counters)
                        counters[name] = counter.value;
                    sessions.emplace_back (run.benchmark_name(), counters);
                }
            }
        }

        void Finalize() override
        {
            ConsoleReporter::Finalize();
            const auto base = nsPerIteration.find ("BM_PassThroughProcessBlock");

            if (base != nsPerIteration.end())
                for (const auto& [name, ns] : nsPerIteration)
                    if (name.rfind ("BM_ProcessBlock", 0) == 0)
                        std::printf ("ratio %s / BM_PassThroughProcessBlock = %.2f (%.1f ns vs %.1f ns per %d-sample block)\n",
                                     name.c_str(), ns / base->second, ns, base->second, blockSize);

            if (sessions.empty())
                return;

            std::printf ("\nbroadcast over HTTPS (system trust store)   conn/100  cpu ms/upd  p50 ms  p99 ms  max ms  upd in 0.3 s (p50, min)\n");
            for (auto& [name, c] : sessions)
            {
                const auto relayed = name.find ("one_way_ms:0/") == std::string::npos;
                const auto kept = name.find ("kept:1") != std::string::npos;
                std::printf ("%-9s %-32s %8.1f  %10.2f  %6.1f  %6.1f  %6.1f  %4.0f, %.0f\n",
                             relayed ? "50 ms RTT" : "loopback",
                             kept ? "kept connection" : "new connection per update",
                             c["connections_per_100_updates"], c["worker_cpu_ms_per_update"],
                             c["play_stop_p50_ms"], c["play_stop_p99_ms"], c["play_stop_max_ms"],
                             c["updates_in_300ms_p50"], c["updates_in_300ms_min"]);
            }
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
BENCHMARK (BM_SendBroadcastRequest)->ArgNames ({ "kept", "descriptors" })
    ->Args ({ 0, 0 })->Args ({ 1, 0 })->Args ({ 0, 1100 })->Args ({ 1, 1100 })
    ->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (BM_BroadcastSession)->ArgNames ({ "one_way_ms", "kept" })
    ->Args ({ 0, 0 })->Args ({ 0, 1 })->Args ({ 25, 0 })->Args ({ 25, 1 })
    ->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
