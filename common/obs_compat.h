#pragma once

// Where libobs differs between the versions the plug-in is built against (29 on Debian, newer
// elsewhere), the difference is bridged here.

#include <media-io/audio-io.h>
#include <obs.h>

#include <type_traits>
#include <utility>

namespace tavlo::compat {

template <typename T, typename = void> struct HasAllowClipping : std::false_type {};
template <typename T>
struct HasAllowClipping<T, std::void_t<decltype(std::declval<T &>().allow_clipping)>>
    : std::true_type {};

// Newer libobs lets an audio connection ask for clipping; the plug-in never wants it, and 29
// never clips.
template <typename Info> void disallowClipping(Info &info)
{
    if constexpr (HasAllowClipping<Info>::value)
        info.allow_clipping = false;
}

// A source's lasting identity: its UUID where libobs has them (30 and newer), else its name,
// which is what obs-websocket reports as the id on 29 too.
inline const char *sourceUuid(obs_source_t *source)
{
#if LIBOBS_API_MAJOR_VER >= 30
    return obs_source_get_uuid(source);
#else
    return obs_source_get_name(source);
#endif
}

// The source whose lasting identity (sourceUuid above) is `id`: a new reference the caller
// releases, or null. A source the user deleted counts as gone even while something (the
// plug-in's own scenes included) still holds it, which keeps libobs finding it.
inline obs_source_t *sourceReferenceById(const char *id)
{
#if LIBOBS_API_MAJOR_VER >= 30
    obs_source_t *source = obs_get_source_by_uuid(id);
#else
    obs_source_t *source = obs_get_source_by_name(id);
#endif
    if (source && obs_source_removed(source)) {
        obs_source_release(source);
        return nullptr;
    }
    return source;
}

// Lets the encoder take only every `divisor`-th frame of its video where libobs can (30 and
// newer); false on 29, where the encoder runs at OBS's frame rate.
inline bool setFrameRateDivisor(obs_encoder_t *encoder, uint32_t divisor)
{
#if LIBOBS_API_MAJOR_VER >= 30
    return obs_encoder_set_frame_rate_divisor(encoder, divisor);
#else
    (void)encoder;
    (void)divisor;
    return false;
#endif
}

} // namespace tavlo::compat
