/*
 * Measures stalls of a Qt event loop by recording the monotonic time at each tick of a 5 ms timer
 * and later searching the intervals between ticks.
 */
#include "tests/support/event_loop_gaps.h"

#include <time.h>

namespace tavlo::test {

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

EventLoopGaps::EventLoopGaps() : startSeconds(monotonicSeconds())
{
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &timer,
                     [this] { ticks.push_back(monotonicSeconds()); });
    timer.start(5);
}

EventLoopGaps::Gap EventLoopGaps::longestWithin(double fromSeconds, double toSeconds) const
{
    Gap longest;
    double previous = startSeconds;
    const auto consider = [&](double tick) {
        const double milliseconds = (tick - previous) * 1000;
        // Overlapping the window in part is enough: ticks at 1.000 s and 1.080 s give 80 ms for
        // the window from 1.050 s to 1.060 s.
        if (tick > fromSeconds && previous < toSeconds && milliseconds > longest.milliseconds)
            longest = {previous, milliseconds};
        previous = tick;
    };
    for (double tick : ticks)
        consider(tick);
    consider(monotonicSeconds());
    return longest;
}

} // namespace tavlo::test
