#pragma once

#include <cstdint>
#include <vector>

// libx264 on its own, set up as OBS's x264 encoder sets itself up from the monitoring encoder's
// settings, encoding raw NV12 pictures paced at the picture's frame rate: what the encode alone
// costs, to set beside the whole monitoring path.
namespace tavlo::bench {

// One raw picture as OBS's view hands it out: the luma plane and the interleaved chroma plane.
struct Nv12Frame {
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
    int lumaStride = 0;
    int chromaStride = 0;
};

struct X264AloneSettings {
    int width = 0;
    int height = 0;
    uint32_t fpsNum = 30; // the encoder's rate, after any frame-rate divisor
    uint32_t fpsDen = 1;
    int bitrateKbps = 3000;
    int keyintSec = 1;
    int threads = 0;          // 0: x264's own choice, as OBS leaves it
    int milliseconds = 10000; // how long to encode for
};

struct X264AloneResult {
    bool opened = false;
    int threads = 0;          // the thread count x264 settled on (its slice threads)
    int frames = 0;           // pictures encoded
    double kbps = 0;          // what it produced
    double fillerKbps = 0;    // of that, CBR filler data (NAL units of type 12)
    double corePercent = 0;   // CPU of the encoding thread and every thread x264 made, per core
    double callerPercent = 0; // of that, the thread that calls x264_encoder_encode
    int measuredThreads = 0;  // the encoding thread and x264's own
};

// Encodes `frames` over and over for `settings.milliseconds`. Call it on a thread of its own: it
// names that thread, so that the threads x264 makes (which inherit their creator's name) can be
// told from the rest of the process; the CPU is read from /proc like the monitoring path's.
X264AloneResult encodeAlone(const std::vector<Nv12Frame> &frames,
                            const X264AloneSettings &settings);

} // namespace tavlo::bench
