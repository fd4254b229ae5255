/*
 * Registers three minimal transition kinds with libobs and can hold one of them at a chosen point
 * on the program output. The kinds share their callbacks and use the libobs source itself as their
 * private data, so there is nothing to allocate or free. ProgramTransition starts video first,
 * since time advances with frames, then puts the transition between two scenes on channel 0;
 * standAt() sets the manual time and spins the event loop until libobs reports it.
 */
#include "tests/support/test_transitions.h"

#include "tests/support/test_client.h"

#include <obs.h>

#include <QElapsedTimer>

namespace tavlo::test {

namespace {

struct Kind {
    const char *id;
    const char *displayName;
    bool fixed;
};

const Kind kinds[] = {
    {"cut_transition", "Cut", true},
    {"fade_transition", "Fade", false},
    {"swipe_transition", "Swipe", false},
};

void *createKind(obs_data_t *, obs_source_t *source, bool fixed)
{
    // Makes libobs treat the transition as having a fixed length, here 0 ms, whatever duration is
    // asked for.
    if (fixed)
        obs_transition_enable_fixed(source, true, 0);
    return source; // nothing of its own to keep
}

void destroyKind(void *) {}

void drawNothing(void *, gs_texture_t *, gs_texture_t *, float, uint32_t, uint32_t) {}

void renderKind(void *data, gs_effect_t *)
{
    obs_transition_video_render(static_cast<obs_source_t *>(data), drawNothing);
}

float fadeOut(void *, float t)
{
    // t runs from 0 to 1: at 0.25 the old scene plays at 0.75 and the new one at 0.25, so the two
    // gains add up to 1.
    return 1.0f - t;
}

float fadeIn(void *, float t)
{
    return t;
}

bool renderAudio(void *data, uint64_t *timestamp, obs_source_audio_mix *audio, uint32_t mixers,
                 size_t channels, size_t sampleRate)
{
    return obs_transition_audio_render(static_cast<obs_source_t *>(data), timestamp, audio, mixers,
                                       channels, sampleRate, fadeOut, fadeIn);
}

// A transition's time moves only with video frames: a small, slow canvas is enough.
void ensureVideo()
{
    static bool started = false;
    if (started)
        return;
    obs_video_info video = {};
    video.graphics_module = "libobs-opengl";
    video.fps_num = 30;
    video.fps_den = 1;
    video.base_width = video.output_width = 64;
    video.base_height = video.output_height = 64;
    video.output_format = VIDEO_FORMAT_NV12;
    video.gpu_conversion = true;
    video.colorspace = VIDEO_CS_709;
    video.range = VIDEO_RANGE_PARTIAL;
    video.scale_type = OBS_SCALE_BILINEAR;
    const int result = obs_reset_video(&video);
    if (result != OBS_VIDEO_SUCCESS)
        qFatal("obs_reset_video failed (%d)", result);
    started = true;
}

// The callbacks are plain C function pointers, so their lambdas can't capture anything. The index
// is a template parameter to let them reach their row of kinds all the same.
template <int index> void registerKind()
{
    obs_source_info info = {};
    info.id = kinds[index].id;
    info.type = OBS_SOURCE_TYPE_TRANSITION;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = [](void *) { return kinds[index].displayName; };
    info.create = [](obs_data_t *settings, obs_source_t *source) {
        return createKind(settings, source, kinds[index].fixed);
    };
    info.destroy = destroyKind;
    info.video_render = renderKind;
    info.audio_render = renderAudio; // libobs requires it of every transition
    obs_register_source(&info);
}

} // namespace

void registerTestTransitions()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    // One call per row of kinds; a new row needs its own call here.
    registerKind<0>();
    registerKind<1>();
    registerKind<2>();
}

obs_source_t *createTransition(const char *kind, const QString &name)
{
    return obs_source_create_private(kind, name.toUtf8().constData(), nullptr);
}

// Takes a reference of its own, so the caller still has to release theirs.
ProgramTransition::ProgramTransition(obs_source_t *source)
    : transition(obs_source_get_ref(source)), from(obs_scene_create_private("Transition from")),
      to(obs_scene_create_private("Transition to"))
{
    ensureVideo();
    obs_transition_set(transition, obs_scene_get_source(from));
    obs_set_output_source(0, transition);
}

ProgramTransition::~ProgramTransition()
{
    // The output lets go first, so that the transition is off the program when its scenes are
    // cleared.
    obs_set_output_source(0, nullptr);
    obs_transition_clear(transition); // lets go of the two scenes
}

void ProgramTransition::standAt(float time)
{
    // Started on the first call only; later calls move the same running transition to another
    // time.
    if (!running) {
        obs_transition_start(transition, OBS_TRANSITION_MODE_MANUAL, 0, obs_scene_get_source(to));
        running = true;
    }
    // Without torque a manual transition stands exactly where it is set, from the next frame on.
    obs_transition_set_manual_torque(transition, 0.0f, 0.0f);
    obs_transition_set_manual_time(transition, time);
    QElapsedTimer waited;
    waited.start();
    // The exact comparison works because the value read back is the one that was set, not a
    // computed one. After 5 seconds the wait ends without reporting a failure.
    while (obs_transition_get_time(transition) != time && waited.elapsed() < 5000)
        spin(5);
}

} // namespace tavlo::test
