#pragma once

#include <cstdint>

namespace tavlo {

// How many of OBS's frames the monitoring encoder takes one of, so that it runs at no more than
// `maxFps`: max(1, ceil(fpsNum / (fpsDen x maxFps))) in unsigned 32-bit arithmetic.
inline uint32_t frameRateDivisor(uint32_t fpsNum, uint32_t fpsDen, uint32_t maxFps)
{
    const uint32_t perCappedFrame = fpsDen * maxFps;
    if (perCappedFrame == 0)
        return 1;
    const uint32_t divisor = fpsNum / perCappedFrame + (fpsNum % perCappedFrame != 0 ? 1 : 0);
    return divisor < 1 ? 1 : divisor;
}

// The RTP timestamp (90 kHz) of a packet whose presentation time is `pts` in units of
// timebaseNum / timebaseDen seconds, counted from the session's `start`: the product in signed
// 64 bits, the division truncating, the sum cut to 32 bits.
inline uint32_t rtpTimestamp(uint32_t start, int64_t pts, int32_t timebaseNum, int32_t timebaseDen)
{
    if (timebaseDen == 0)
        return start;
    const int64_t ticks = pts * int64_t(timebaseNum) * 90000 / int64_t(timebaseDen);
    return uint32_t(uint64_t(start) + uint64_t(ticks));
}

} // namespace tavlo
