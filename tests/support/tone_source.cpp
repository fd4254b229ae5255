/*
 * Provides a libobs audio input that plays a generated sine from a thread of its own. The create
 * functions pack amplitudes and the emitting flag into settings, which toneCreate() reads back
 * while libobs builds the source. An emitting tone computes one block of samples and hands it to
 * libobs again every 10 ms until toneDestroy() stops the thread. Registration happens on first
 * use, so callers need no setup call.
 */
#include "tests/support/tone_source.h"

#include <obs.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace tavlo::test {

namespace {

constexpr uint32_t sampleRate = 48000;
constexpr uint32_t framesPerBlock = 480; // 10 ms

// State of one source, shared with its thread. The amplitudes are written before the thread starts
// and not changed later, so running is the one field that needs to be atomic.
struct Tone {
    obs_source_t *source = nullptr;
    double left = 0.0;
    double right = 0.0;
    std::atomic<bool> running{false};
    std::thread thread;

    void run()
    {
        // A 1 kHz sine repeats every 48 samples, so one block serves every time.
        std::vector<float> leftSamples(framesPerBlock);
        std::vector<float> rightSamples(framesPerBlock);
        for (uint32_t i = 0; i < framesPerBlock; ++i) {
            // A block holds 480 / 48 = 10 whole periods, so repeated blocks join without a jump.
            // At i = 12 the sine is 1 and the sample equals the channel's amplitude.
            const double sine = std::sin(2.0 * M_PI * 1000.0 * i / sampleRate);
            leftSamples[i] = float(left * sine);
            rightSamples[i] = float(right * sine);
        }
        // An absolute deadline that moves on by 480 / 48000 s = 10,000,000 ns per block. Sleeping
        // until it, not for a fixed time, keeps the time spent in the loop from adding up as
        // drift.
        uint64_t next = os_gettime_ns();
        while (running.load()) {
            obs_source_audio audio{};
            audio.data[0] = reinterpret_cast<const uint8_t *>(leftSamples.data());
            audio.data[1] = reinterpret_cast<const uint8_t *>(rightSamples.data());
            audio.frames = framesPerBlock;
            audio.speakers = SPEAKERS_STEREO;
            audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
            audio.samples_per_sec = sampleRate;
            audio.timestamp = next;
            obs_source_output_audio(source, &audio);
            next += 10000000ULL;
            os_sleepto_ns(next);
        }
    }
};

const char *toneName(void *)
{
    return "Tavlo test tone";
}

void *toneCreate(obs_data_t *settings, obs_source_t *source)
{
    auto *tone = new Tone;
    tone->source = source;
    tone->left = obs_data_get_double(settings, "left");
    tone->right = obs_data_get_double(settings, "right");
    if (obs_data_get_bool(settings, "emitting")) {
        // Has to be set before the thread starts, or run() could see false and end at once.
        tone->running = true;
        tone->thread = std::thread([tone] { tone->run(); });
    }
    return tone;
}

void toneDestroy(void *data)
{
    auto *tone = static_cast<Tone *>(data);
    // The flag is cleared, then the thread joined, and only then is the memory freed, because
    // run() uses it until its last pass. A tone that does not emit has no thread to join.
    tone->running = false;
    if (tone->thread.joinable())
        tone->thread.join();
    delete tone;
}

} // namespace

void registerToneSource()
{
    static bool registered = false;
    if (registered)
        return;
    obs_source_info info{};
    info.id = "tavlo_test_tone";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_AUDIO;
    info.get_name = toneName;
    info.create = toneCreate;
    info.destroy = toneDestroy;
    obs_register_source(&info);
    registered = true;
}

namespace {

obs_source_t *createTone(const QString &name, double left, double right, bool emitting)
{
    registerToneSource();
    obs_data_t *settings = obs_data_create();
    obs_data_set_double(settings, "left", left);
    obs_data_set_double(settings, "right", right);
    obs_data_set_bool(settings, "emitting", emitting);
    obs_source_t *source =
        obs_source_create("tavlo_test_tone", name.toUtf8().constData(), settings, nullptr);
    // Drops this function's own reference; toneCreate() has already read the values during
    // obs_source_create.
    obs_data_release(settings);
    return source;
}

} // namespace

obs_source_t *createToneSource(const QString &name, double amplitude, bool emitting)
{
    return createTone(name, amplitude, amplitude, emitting);
}

obs_source_t *createStereoToneSource(const QString &name, double left, double right)
{
    return createTone(name, left, right, true);
}

} // namespace tavlo::test
