/*
 * Runs x264 by itself on a loop of raw pictures, one per frame interval, and turns the bytes it
 * produced and the CPU ticks it used into rates. The thread is named before the encoder opens, and
 * a snapshot of ticks by thread id is taken on either side of the loop; the difference is the
 * cost. Naming and snapshots share one constant, which is what ties x264's threads to the
 * measurement.
 */
#include "bench/x264_alone.h"

#include "bench/thread_cpu.h"

#include <chrono>
#include <cstring>
#include <map>
#include <pthread.h>
#include <sys/types.h>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace tavlo::bench {

namespace {

// Linux takes at most 15 characters for a thread name; a longer one would be refused and no thread
// would match.
constexpr const char *threadName = "x264 alone";

// The list ends with a null pointer. An unknown name gives 0, just as a match on the first entry
// does.
int indexOf(const char *const *names, const char *wanted)
{
    for (int i = 0; names[i]; ++i) {
        if (strcmp(names[i], wanted) == 0)
            return i;
    }
    return 0;
}

// What OBS's x264 encoder makes of the monitoring encoder's settings (CBR at the bitrate, a
// keyframe each second, no B-frames, baseline, veryfast, zerolatency) for an NV12, Rec. 709,
// partial-range picture. The thread count is left to x264, as OBS leaves it, unless the settings
// name one.
x264_param_t obsLikeParameters(const X264AloneSettings &settings)
{
    x264_param_t param;
    // Fills the whole structure, so it has to come before the individual settings.
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    // Multiplies before dividing to lose less to truncation: 2 s at 30000/1001 gives 59 frames,
    // not 58.
    param.i_keyint_max = int(uint32_t(settings.keyintSec) * settings.fpsNum / settings.fpsDen);
    param.b_vfr_input = 0;
    param.rc.i_vbv_max_bitrate = settings.bitrateKbps;
    param.rc.i_vbv_buffer_size = settings.bitrateKbps; // no custom buffer size
    param.rc.i_bitrate = settings.bitrateKbps;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_fps_num = settings.fpsNum;
    param.i_fps_den = settings.fpsDen;
    // The timebase is one frame's duration, so a picture's timestamp is simply its index.
    param.i_timebase_num = settings.fpsDen;
    param.i_timebase_den = settings.fpsNum;
    param.i_log_level = X264_LOG_WARNING;
    param.vui.i_colorprim = indexOf(x264_colorprim_names, "bt709");
    param.vui.i_transfer = indexOf(x264_transfer_names, "bt709");
    param.vui.i_colmatrix = indexOf(x264_colmatrix_names, "bt709");
    param.vui.b_fullrange = 0;
    // CBR: average bitrate with filler data.
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.b_filler = 1;
    param.rc.f_rf_constant = 0;
    param.i_csp = X264_CSP_NV12;
    param.b_repeat_headers = 0; // the parameter sets travel apart, as OBS's encoder hands them out
    if (settings.threads > 0)
        param.i_threads = settings.threads;
    // Comes last because it switches off whatever the earlier settings enabled that the profile
    // does not allow.
    x264_param_apply_profile(&param, "baseline");
    return param;
}

// The ticks of this thread and of every thread x264 made from it, by thread id.
std::map<int, uint64_t> ticksOfNamed()
{
    std::map<int, uint64_t> byThread;
    for (const ThreadTicks &thread : threadTicks()) {
        if (thread.name == threadName)
            byThread[thread.tid] = thread.ticks;
    }
    return byThread;
}

void encode(const std::vector<Nv12Frame> &frames, const X264AloneSettings &settings,
            X264AloneResult &result)
{
    pthread_setname_np(pthread_self(), threadName);
    x264_param_t param = obsLikeParameters(settings);
    x264_t *encoder = x264_encoder_open(&param);
    // The loop picks pictures modulo the list's size, so an empty list must end here; `opened`
    // then stays false.
    if (!encoder || frames.empty()) {
        if (encoder)
            x264_encoder_close(encoder);
        return;
    }
    result.opened = true;
    x264_param_t actual;
    // Read back from the open encoder, where an automatic thread count has become a real number.
    x264_encoder_parameters(encoder, &actual);
    result.threads = actual.i_threads;

    using Clock = std::chrono::steady_clock;
    const auto frameTime = std::chrono::duration<double>(double(settings.fpsDen) / settings.fpsNum);
    // Slice threads exist once the encoder is open; those x264 may start later count from 0.
    const std::map<int, uint64_t> before = ticksOfNamed();
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(settings.milliseconds);
    uint64_t bytes = 0;
    uint64_t fillerBytes = 0;
    for (int64_t index = 0; Clock::now() < end; ++index) {
        const Nv12Frame &frame = frames[size_t(index) % frames.size()];
        x264_picture_t picture;
        x264_picture_init(&picture);
        picture.i_pts = index;
        picture.img.i_csp = X264_CSP_NV12;
        picture.img.i_plane = 2;
        picture.img.i_stride[0] = frame.lumaStride;
        picture.img.i_stride[1] = frame.chromaStride;
        picture.img.plane[0] = const_cast<uint8_t *>(frame.luma.data());
        picture.img.plane[1] = const_cast<uint8_t *>(frame.chroma.data());
        x264_picture_t encoded;
        x264_nal_t *nals = nullptr;
        int nalCount = 0;
        const int size = x264_encoder_encode(encoder, &nals, &nalCount, &picture, &encoded);
        // Zero means no output yet and a negative size is an error; neither may reach the unsigned
        // sum.
        if (size > 0)
            bytes += uint64_t(size);
        for (int i = 0; i < nalCount; ++i)
            fillerBytes += nals[i].i_type == NAL_FILLER ? uint64_t(nals[i].i_payload) : 0;
        ++result.frames;
        // Each deadline counts from the start, so delays do not add up: at 30 fps, 33.3 ms, then
        // 66.7 ms. After a slow picture the wait returns at once until the pace is regained.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(frameTime * double(index + 1)));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken before the close, which ends x264's threads and with them their tick counts.
    const std::map<int, uint64_t> after = ticksOfNamed();
    x264_encoder_close(encoder);

    const int caller = int(gettid());
    uint64_t ticks = 0;
    uint64_t callerTicks = 0;
    for (const auto &[tid, now] : after) {
        const auto was = before.find(tid);
        const uint64_t spent = now - (was == before.end() ? 0 : was->second);
        ticks += spent;
        if (tid == caller)
            callerTicks = spent;
    }
    result.measuredThreads = int(after.size());
    // Divides by the time really elapsed, since the last picture may run past the end: 3,750,000
    // bytes in 10 s are 3000 kbps, filler included.
    result.kbps = double(bytes) * 8 / 1000 / seconds;
    result.fillerKbps = double(fillerBytes) * 8 / 1000 / seconds;
    // At 100 ticks per second, 450 ticks over 10 s are 45 percent; several busy threads can exceed
    // 100.
    result.corePercent = 100.0 * double(ticks) / ticksPerSecond() / seconds;
    result.callerPercent = 100.0 * double(callerTicks) / ticksPerSecond() / seconds;
}

} // namespace

X264AloneResult encodeAlone(const std::vector<Nv12Frame> &frames, const X264AloneSettings &settings)
{
    X264AloneResult result;
    encode(frames, settings, result);
    return result;
}

} // namespace tavlo::bench
