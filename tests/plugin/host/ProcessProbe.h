#pragma once

// What a JUCE test host holds (descriptors, threads, children, as ChildProcesses.h reads them),
// so that a test can tell that a window left nothing behind.
#include "ChildProcesses.h"
#include "LoopbackService.h"

#include <string>

namespace velmarine::host
{
    using namespace velmarine::processes;

    //==============================================================================
    struct Holdings
    {
        size_t descriptors = 0, threads = 0, children = 0;

        bool operator== (const Holdings& h) const
        {
            return descriptors == h.descriptors && threads == h.threads && children == h.children;
        }

        bool noMoreThan (const Holdings& h) const
        {
            return descriptors <= h.descriptors && threads <= h.threads && children <= h.children;
        }

        std::string toString() const
        {
            return std::to_string (descriptors) + " descriptors, " + std::to_string (threads) + " threads, "
                 + std::to_string (children) + " child processes";
        }
    };

    inline Holdings holdings()
    {
        return { numericEntries ("/proc/self/fd").size(), numericEntries ("/proc/self/task").size(), childProcesses().size() };
    }

    // What the host holds once nothing has changed for a second (at most ten seconds): after a
    // window has closed, its helper's connections to the page server close a little later, and
    // a thread is counted until it has returned.
    inline Holdings steadyHoldings()
    {
        auto last = holdings();
        auto steadySince = juce::Time::getMillisecondCounter();

        pumpUntil ([&]
        {
            const auto now = holdings();

            if (! (now == last))
            {
                last = now;
                steadySince = juce::Time::getMillisecondCounter();
            }

            return juce::Time::getMillisecondCounter() - steadySince >= 1000;
        }, 10000);

        return last;
    }

    // What the host holds after the windows, once it is back to the count before them (at most
    // ten seconds).
    inline Holdings holdingsAfter (const Holdings& before)
    {
        pumpUntil ([&] { return holdings().noMoreThan (before); }, 10000);
        return holdings();
    }

    inline void expectNoGrowth (const Holdings& before, const Holdings& after)
    {
        EXPECT_LE (after.descriptors, before.descriptors);
        EXPECT_LE (after.threads, before.threads);
        EXPECT_LE (after.children, before.children);
    }
}
