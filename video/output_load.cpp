// The monitoring's share of OBS: libobs's frame counters over a sliding window, and the count of
// hardware encoder sessions its monitors hold.
#include "video/output_load.h"

#include "common/failure.h"

#include <obs.h>

namespace tavlo {

namespace {

bool exceeds(uint64_t dropped, uint64_t total)
{
    return total > 0 && double(dropped) > OutputLoad::maxDroppedShare * double(total);
}

} // namespace

OutputLoad::Counters OutputLoad::readObs()
{
    Counters now;
    // The service may run before OBS's video is up or after it ended.
    obs_video_info video{};
    if (!obs_initialized() || !obs_get_video_info(&video))
        return now;
    now.lagged = obs_get_lagged_frames();
    now.rendered = obs_get_total_frames();
    if (video_t *output = obs_get_video()) {
        now.skipped = video_output_get_skipped_frames(output);
        now.output = video_output_get_total_frames(output);
    }
    return now;
}

void OutputLoad::sample()
{
    const Counters now = counters ? counters() : Counters{};
    // A counter that went back (OBS reset its video) starts the window again.
    if (!window.empty()) {
        const Counters &last = window.back();
        if (now.lagged < last.lagged || now.rendered < last.rendered ||
            now.skipped < last.skipped || now.output < last.output)
            window.clear();
    }
    window.push_back(now);
    while (window.size() > size_t(windowSeconds) + 1)
        window.pop_front();
}

bool OutputLoad::dropping() const
{
    if (window.size() < 2)
        return false;
    const Counters &first = window.front();
    const Counters &last = window.back();
    return exceeds(last.lagged - first.lagged, last.rendered - first.rendered) ||
           exceeds(last.skipped - first.skipped, last.output - first.output);
}

void OutputLoad::checkRoomForAPicture() const
{
    if (refusesWhileDropping && dropping())
        fail(QStringLiteral(
            "OBS is dropping frames. Close a video preview or choose Balanced quality."));
}

} // namespace tavlo
