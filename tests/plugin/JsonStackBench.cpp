// Stack that JUCE's JSON parser takes per level of nesting in this build, and in all for the
// deepest text it accepts: each parse runs on a thread whose stack is painted first, and the
// deepest byte that changed tells how much was used. Time is that of painting the stack and
// parsing once on a new thread.
#include "MarkerExport.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>

namespace
{
    // Far more than a parse within the limit takes, and little enough to paint quickly.
    constexpr size_t paintedStackBytes = 1u << 20;
    constexpr unsigned char paint = 0xa5;

    // Bytes of stack used by work on a fresh thread (beyond what starting a thread takes, which
    // cancels out between two depths).
    size_t stackUsedBy (std::function<void()> work)
    {
        auto* stack = static_cast<unsigned char*> (mmap (nullptr, paintedStackBytes, PROT_READ | PROT_WRITE,
                                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (stack == MAP_FAILED)
            return 0;

        std::memset (stack, paint, paintedStackBytes);

        pthread_attr_t attributes;
        pthread_attr_init (&attributes);
        pthread_attr_setstack (&attributes, stack, paintedStackBytes);

        pthread_t thread;
        const auto started = pthread_create (&thread, &attributes, [] (void* w) -> void*
        {
            (*static_cast<std::function<void()>*> (w))();
            return nullptr;
        }, &work) == 0;

        if (started)
            pthread_join (thread, nullptr);

        pthread_attr_destroy (&attributes);

        // The stack grows down from the end of the block.
        size_t untouched = 0;
        while (untouched < paintedStackBytes && stack[untouched] == paint)
            ++untouched;

        munmap (stack, paintedStackBytes);
        return started ? paintedStackBytes - untouched : 0;
    }

    juce::String repeated (const char* text, int times)
    {
        return juce::String::repeatedString (text, times);
    }

    enum Shape { arrays, objects, markerValue };

    juce::String nested (Shape shape, int depth)
    {
        switch (shape)
        {
            case arrays:      return repeated ("[", depth) + repeated ("]", depth);
            case objects:     return repeated ("{\"a\":", depth) + "0" + repeated ("}", depth);
            case markerValue: return "[{\"position\": 1, \"value\": " + nested (arrays, depth - 2) + "}]";
        }

        return {};
    }

    void parseAs (Shape shape, const juce::String& text)
    {
        if (shape == markerValue)
            benchmark::DoNotOptimize (velmarine::parseMarkerComments (text));
        else
            benchmark::DoNotOptimize (juce::JSON::parse (text));
    }

    // range(0): shape; range(1): depth of the text, beyond the limit for a refused one.
    void JsonParseStack (benchmark::State& state)
    {
        const auto shape = static_cast<Shape> (state.range (0));
        const auto depth = static_cast<int> (state.range (1));
        constexpr int shallow = 4;
        const auto shallowText = nested (shape, shallow);
        const auto text = nested (shape, depth);
        size_t shallowBytes = 0, bytes = 0;

        for (auto _ : state)
        {
            state.PauseTiming();
            shallowBytes = stackUsedBy ([&] { parseAs (shape, shallowText); });
            state.ResumeTiming();
            bytes = stackUsedBy ([&] { parseAs (shape, text); });
        }

        state.counters["limit"] = juce::JSON::maximumNestingDepth;
        state.counters["stack_bytes"] = (double) bytes;

        // A refused text also pays for the exception that unwinds it, which is no level's cost.
        if (depth <= juce::JSON::maximumNestingDepth)
            state.counters["stack_bytes_per_level"] = ((double) bytes - (double) shallowBytes) / (depth - shallow);
    }
}

BENCHMARK (JsonParseStack)
    ->ArgNames ({ "shape", "depth" })
    ->Args ({ arrays, juce::JSON::maximumNestingDepth })
    ->Args ({ objects, juce::JSON::maximumNestingDepth })
    ->Args ({ markerValue, juce::JSON::maximumNestingDepth })
    ->Args ({ arrays, 100000 })
    ->Args ({ objects, 100000 })
    ->Iterations (5)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
