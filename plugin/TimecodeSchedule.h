#pragma once

// When the open editor sends the page its "timecodeUpdate" events. Kept apart from the editor
// so that tests can run the schedule against any clock and any host pace.
//
// A JUCE timer in a plug-in fires only when the host services the plug-in's run loop, and it
// counts its next period from the moment it fired: a 33 ms timer in a host that services every
// 30 ms fires every 60 ms. So the events follow a schedule of due times 1/30 s apart, checked
// by a faster timer: each check sends one event for every due time that has passed, and the
// schedule advances by whole periods, so that the average stays at 30 a second whatever the
// host's pace. Each due time gives one event, never two.

#include <cmath>

namespace velmarine
{
    inline constexpr int timecodeEventsPerSecond = 30;
    inline constexpr double timecodePeriodMs = 1000.0 / timecodeEventsPerSecond;

    // How often the editor checks the schedule: an event leaves at most this late where the
    // host services its run loop at once.
    inline constexpr int timecodeCheckIntervalMs = 5;

    // Due times further back than this are dropped instead of sent in one burst: after a host
    // that stood still (a modal dialog, a stalled machine) the page gets one event and the
    // schedule starts afresh. A host that services every 50 ms leaves at most two due times.
    inline constexpr double timecodeCatchUpLimitMs = 200.0;

    class TimecodeSchedule
    {
    public:
        // The first event is due one period after the start.
        void start (double nowMs) noexcept
        {
            nextDueMs = nowMs + timecodePeriodMs;
        }

        // The number of events to send at nowMs; the schedule moves past their due times.
        int takeDueEvents (double nowMs) noexcept
        {
            if (! (nowMs >= nextDueMs))
                return 0;

            const auto late = nowMs - nextDueMs;

            if (late > timecodeCatchUpLimitMs)
            {
                nextDueMs = nowMs + timecodePeriodMs;
                return 1;
            }

            const auto due = 1 + (int) std::floor (late / timecodePeriodMs);
            nextDueMs += due * timecodePeriodMs;
            return due;
        }

        double nextDue() const noexcept { return nextDueMs; }

    private:
        double nextDueMs = 0.0;
    };
}
