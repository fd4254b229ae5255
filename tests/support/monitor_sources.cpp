/*
 * Registers small libobs source types for monitor tests, two cameras and two filters, and offers
 * helpers to create them and inspect the filters on a source. registerMonitorTypes() must run
 * before the helpers that create sources or filters. The filters draw nothing of their own and
 * pass the picture through, while the NDI one also counts its renders. The inspecting helpers look
 * a filter up by name, read one property and release it again.
 */
#include "tests/support/monitor_sources.h"

#include <obs.h>

#include <atomic>

namespace tavlo::test {

namespace {

const char *videoName(void *)
{
    return "Tavlo test video";
}
void *createVideo(obs_data_t *, obs_source_t *)
{
    // libobs takes a null result as a failed creation, so this type, which has no state, returns
    // the address of a shared dummy. destroyNothing() matches it, as there is nothing to free.
    static int token;
    return &token;
}
void destroyNothing(void *) {}
uint32_t videoWidth(void *)
{
    return 320;
}
uint32_t videoHeight(void *)
{
    return 180;
}
void renderNothing(void *, gs_effect_t *) {}

// A camera of a given size, set when it is made: 0 x 0 plays one that has no frame yet.
struct SizedVideo {
    uint32_t width;
    uint32_t height;
};

const char *sizedVideoName(void *)
{
    return "Tavlo test video of a given size";
}
void *createSizedVideo(obs_data_t *settings, obs_source_t *)
{
    // A missing setting reads as 0, so a source made without settings is a 0 x 0 camera.
    return new SizedVideo{uint32_t(obs_data_get_int(settings, "width")),
                          uint32_t(obs_data_get_int(settings, "height"))};
}
void destroySizedVideo(void *data)
{
    delete static_cast<SizedVideo *>(data);
}
uint32_t sizedVideoWidth(void *data)
{
    return static_cast<SizedVideo *>(data)->width;
}
uint32_t sizedVideoHeight(void *data)
{
    return static_cast<SizedVideo *>(data)->height;
}

// The state of one filter instance. The count is atomic because libobs renders on its graphics
// thread while a test reads it from another.
struct NdiFilter {
    obs_source_t *context;
    std::atomic<int> renders{0};
};

const char *ndiFilterName(void *)
{
    return "NDI Output (test)";
}
void *createNdiFilter(obs_data_t *, obs_source_t *context)
{
    return new NdiFilter{context};
}
void destroyNdiFilter(void *data)
{
    delete static_cast<NdiFilter *>(data);
}
void renderNdiFilter(void *data, gs_effect_t *)
{
    auto *filter = static_cast<NdiFilter *>(data);
    ++filter->renders;
    // Renders what lies beneath the filter unchanged; without this call the source would vanish
    // from the picture while the filter is on.
    obs_source_skip_video_filter(filter->context);
}

struct ColorFilter {
    obs_source_t *context;
};
const char *colorFilterName(void *)
{
    return "Color Correction (test)";
}
void *createColorFilter(obs_data_t *, obs_source_t *context)
{
    return new ColorFilter{context};
}
void destroyColorFilter(void *data)
{
    delete static_cast<ColorFilter *>(data);
}
void renderColorFilter(void *data, gs_effect_t *)
{
    obs_source_skip_video_filter(static_cast<ColorFilter *>(data)->context);
}

// Returns a new reference, or null when no filter has that name. Callers release it in both cases,
// as obs_source_release() ignores null.
obs_source_t *filterOf(obs_source_t *source, const QString &filterName)
{
    return obs_source_get_filter_by_name(source, filterName.toUtf8().constData());
}

} // namespace

void registerMonitorTypes()
{
    // The static initializer runs once per process, so repeated calls don't register an id twice,
    // which libobs would reject. libobs must already be started at the first call, since later
    // ones do nothing. The info structs can be local because libobs copies them.
    static const bool registered = [] {
        obs_source_info video{};
        video.id = "tavlo_test_video";
        video.type = OBS_SOURCE_TYPE_INPUT;
        video.output_flags = OBS_SOURCE_VIDEO;
        video.get_name = videoName;
        video.create = createVideo;
        video.destroy = destroyNothing;
        video.get_width = videoWidth;
        video.get_height = videoHeight;
        video.video_render = renderNothing;
        obs_register_source(&video);

        obs_source_info sized{};
        sized.id = "tavlo_test_sized_video";
        sized.type = OBS_SOURCE_TYPE_INPUT;
        sized.output_flags = OBS_SOURCE_VIDEO;
        sized.get_name = sizedVideoName;
        sized.create = createSizedVideo;
        sized.destroy = destroySizedVideo;
        sized.get_width = sizedVideoWidth;
        sized.get_height = sizedVideoHeight;
        sized.video_render = renderNothing;
        obs_register_source(&sized);

        obs_source_info ndi{};
        ndi.id = "ndi_filter";
        // The filter types set no size callbacks: libobs takes a filter's size from the source it
        // is applied to.
        ndi.type = OBS_SOURCE_TYPE_FILTER;
        ndi.output_flags = OBS_SOURCE_VIDEO;
        ndi.get_name = ndiFilterName;
        ndi.create = createNdiFilter;
        ndi.destroy = destroyNdiFilter;
        ndi.video_render = renderNdiFilter;
        obs_register_source(&ndi);

        obs_source_info color{};
        color.id = "color_filter_v2";
        color.type = OBS_SOURCE_TYPE_FILTER;
        color.output_flags = OBS_SOURCE_VIDEO;
        color.get_name = colorFilterName;
        color.create = createColorFilter;
        color.destroy = destroyColorFilter;
        color.video_render = renderColorFilter;
        obs_register_source(&color);
        return true;
    }();
    (void)registered;
}

// The caller owns the returned reference and must release it; the same holds for
// createSizedVideoSource().
obs_source_t *createVideoSource(const QString &name)
{
    return obs_source_create("tavlo_test_video", name.toUtf8().constData(), nullptr, nullptr);
}

obs_source_t *createSizedVideoSource(const QString &name, int width, int height)
{
    obs_data_t *settings = obs_data_create();
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_source_t *source =
        obs_source_create("tavlo_test_sized_video", name.toUtf8().constData(), settings, nullptr);
    // The source holds its own reference to the settings, so this one can go right after creation.
    obs_data_release(settings);
    return source;
}

void addFilter(obs_source_t *source, const QString &kind, const QString &name,
               const QString &ndiName, bool enabled)
{
    obs_data_t *settings = obs_data_create();
    // With an empty name the setting is left unset, and filterNdiName() then reads back an empty
    // string.
    if (!ndiName.isEmpty())
        obs_data_set_string(settings, "ndi_filter_ndiname", ndiName.toUtf8().constData());
    obs_source_t *filter =
        obs_source_create_private(kind.toUtf8().constData(), name.toUtf8().constData(), settings);
    obs_data_release(settings);
    // Set before the filter is attached, so a disabled filter is never rendered on the source, not
    // even for one frame.
    obs_source_set_enabled(filter, enabled);
    obs_source_filter_add(source, filter);
    // The source took its own reference when the filter was added, so from here the filter lives
    // as long as it stays attached.
    obs_source_release(filter);
}

// Gives the number of renders so far, or -1 when the filter is missing or of another kind, which
// keeps "never rendered" (0) apart from "not there".
int ndiFilterRenders(obs_source_t *source, const QString &filterName)
{
    obs_source_t *filter = filterOf(source, filterName);
    int renders = -1;
    // The id is checked before the cast because the data pointer has no type: a color filter's
    // data is a ColorFilter, which has no counter to read.
    if (filter && QLatin1String(obs_source_get_id(filter)) == QLatin1String("ndi_filter"))
        renders = static_cast<NdiFilter *>(obs_obj_get_data(filter))->renders;
    obs_source_release(filter);
    return renders;
}

// Three answers in one int: 1 for enabled, 0 for disabled and -1 for no such filter. Compare with
// 1 rather than testing for truth, as -1 also counts as true.
int filterEnabled(obs_source_t *source, const QString &filterName)
{
    obs_source_t *filter = filterOf(source, filterName);
    const int enabled = filter ? int(obs_source_enabled(filter)) : -1;
    obs_source_release(filter);
    return enabled;
}

QString filterKind(obs_source_t *source, const QString &filterName)
{
    obs_source_t *filter = filterOf(source, filterName);
    const QString kind = filter ? QString::fromUtf8(obs_source_get_id(filter)) : QString();
    obs_source_release(filter);
    return kind;
}

// Empty both when the filter is missing and when it has no NDI name; filterKind() tells the two
// apart.
QString filterNdiName(obs_source_t *source, const QString &filterName)
{
    obs_source_t *filter = filterOf(source, filterName);
    QString name;
    if (filter) {
        // Getting the settings adds a reference of its own, released separately from the filter's.
        // The text is copied into the QString before that, because the pointer belongs to the
        // settings.
        obs_data_t *settings = obs_source_get_settings(filter);
        name = QString::fromUtf8(obs_data_get_string(settings, "ndi_filter_ndiname"));
        obs_data_release(settings);
    }
    obs_source_release(filter);
    return name;
}

int filterCount(obs_source_t *source)
{
    return int(obs_source_filter_count(source));
}

} // namespace tavlo::test
