#pragma once

#include <QTimer>

#include <vector>

namespace tavlo::test {

// Seconds of the system's monotonic clock, the clock Python's time.monotonic() reads: times that
// another process on this machine prints compare with it.
double monotonicSeconds();

// How long this thread's event loop stood still. From construction a 5 ms timer ticks on the
// thread and the time of every tick is kept; the time between two ticks is a gap in which the
// thread ran no event at all (a request handled in one go, a blocking wait).
class EventLoopGaps {
public:
    EventLoopGaps();

    struct Gap {
        double startSeconds = 0; // monotonic clock
        double milliseconds = 0;
    };
    // The longest gap that overlaps the window [fromSeconds, toSeconds], counted whole; a gap
    // still going on (no tick since the last one) counts up to now.
    Gap longestWithin(double fromSeconds, double toSeconds) const;

private:
    double startSeconds;
    std::vector<double> ticks;
    QTimer timer;
};

} // namespace tavlo::test
