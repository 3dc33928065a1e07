#include "TimecodeSchedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using velmarine::TimecodeSchedule;
using velmarine::timecodePeriodMs;

namespace
{
    // The editor's checks as a host lets them run: the check timer fires at the first service
    // of the run loop at least one check interval after it last fired (what a JUCE timer does
    // in a plug-in), and the host services every paceMs (at once when 0). Counts the events
    // over the given time, and the due times that passed in it.
    struct Run
    {
        int events = 0;
        int dueTimesPassed = 0;
    };

    Run runHost (double paceMs, double seconds, double jitterMs = 0.0, unsigned seed = 1)
    {
        std::mt19937 random (seed);
        std::uniform_real_distribution<double> jitter (0.0, jitterMs);

        TimecodeSchedule schedule;
        const double start = 1000.0;
        schedule.start (start);

        Run run;
        double lastCheck = start;
        const double step = paceMs > 0.0 ? paceMs : 1.0;

        for (double t = start + step; t <= start + seconds * 1000.0; t += step)
        {
            const auto now = t + (jitterMs > 0.0 ? jitter (random) : 0.0);

            if (now - lastCheck < velmarine::timecodeCheckIntervalMs)
                continue;

            lastCheck = now;
            run.events += schedule.takeDueEvents (now);
        }

        run.dueTimesPassed = (int) std::floor (seconds * 1000.0 / timecodePeriodMs + 1.0e-9);
        return run;
    }
}

TEST (TimecodeSchedule, ThirtyEventsASecondWhateverTheHostsPace)
{
    for (const double pace : { 0.0, 10.0, 16.0, 20.0, 30.0, 33.0, 34.0, 40.0, 50.0, 60.0, 100.0 })
    {
        const auto run = runHost (pace, 10.0);
        // Never more events than due times (one event per due time), at most the last one or
        // two still to come when the run ends.
        EXPECT_LE (run.events, run.dueTimesPassed) << "serviced every " << pace << " ms";
        EXPECT_GE (run.events, run.dueTimesPassed - (int) std::ceil (pace / timecodePeriodMs) - 1) << "serviced every " << pace << " ms";
    }

    // A host whose service times wander by up to 15 ms.
    for (unsigned seed = 1; seed <= 5; ++seed)
    {
        const auto run = runHost (30.0, 10.0, 15.0, seed);
        EXPECT_LE (run.events, run.dueTimesPassed);
        EXPECT_GE (run.events, run.dueTimesPassed - 2);
    }
}

TEST (TimecodeSchedule, EachCheckSendsOneEventPerPassedDueTime)
{
    TimecodeSchedule schedule;
    schedule.start (0.0);

    struct Step { double now; int events; };
    const Step steps[] = {
        { 0.0, 0 },               // the first event is due one period after the start
        { 33.0, 0 },
        { 33.4, 1 },              // due at 33.33
        { 33.4, 0 },              // the same due time never sends twice
        { 60.0, 0 },
        { 100.5, 2 },             // 66.7 and 100.0: two due times, two events
        { 199.0, 2 },             // 133.3 and 166.7
        { 199.0, 0 },
        { 250.0, 2 },             // 200.0 and 233.3: a host that services every 50 ms
        { 1250.0, 1 },            // a second late: one event, the missed ones dropped
        { 1283.0, 0 },            // the schedule starts again from that event
        { 1283.4, 1 },
        { 1000.0, 0 },            // a clock that went back sends nothing
        { std::nan (""), 0 },
    };

    for (const auto& s : steps)
        EXPECT_EQ (schedule.takeDueEvents (s.now), s.events) << "at " << s.now;
}

TEST (TimecodeSchedule, CatchesUpTwoHundredMillisecondsButNoMore)
{
    // A host that stood still for 190 ms gets the six events due meanwhile; one that stood
    // still for longer gets one.
    TimecodeSchedule late;
    late.start (0.0);
    EXPECT_EQ (late.takeDueEvents (timecodePeriodMs + 190.0), 6);

    TimecodeSchedule later;
    later.start (0.0);
    EXPECT_EQ (later.takeDueEvents (timecodePeriodMs + 200.5), 1);
    EXPECT_DOUBLE_EQ (later.nextDue(), timecodePeriodMs + 200.5 + timecodePeriodMs);
}
