/* An OBS module for end-to-end tests that registers the one thing of DistroAV the plug-in relies
 * on: the video filter kind "ndi_filter" with its string setting "ndi_filter_ndiname". It sends
 * nothing anywhere; it passes its source's picture through and logs, once per filter, when it
 * first renders, so a test can tell that a source off air is being rendered. */
#include <obs-module.h>

#include <stdbool.h>

OBS_DECLARE_MODULE()

struct test_ndi_filter {
    obs_source_t *context;
    bool rendered;
};

static const char *filter_name(void *unused)
{
    UNUSED_PARAMETER(unused);
    return "NDI Output (test)";
}

static void *filter_create(obs_data_t *settings, obs_source_t *context)
{
    UNUSED_PARAMETER(settings);
    struct test_ndi_filter *filter = bzalloc(sizeof(*filter));
    filter->context = context;
    return filter;
}

static void filter_destroy(void *data)
{
    bfree(data);
}

static void filter_render(void *data, gs_effect_t *effect)
{
    UNUSED_PARAMETER(effect);
    struct test_ndi_filter *filter = data;
    if (!filter->rendered) {
        filter->rendered = true;
        obs_source_t *parent = obs_filter_get_parent(filter->context);
        obs_data_t *settings = obs_source_get_settings(filter->context);
        blog(LOG_INFO, "[test ndi_filter] rendering '%s' as '%s'",
             parent ? obs_source_get_name(parent) : "",
             obs_data_get_string(settings, "ndi_filter_ndiname"));
        obs_data_release(settings);
    }
    obs_source_skip_video_filter(filter->context);
}

static void filter_defaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "ndi_filter_ndiname", "");
}

bool obs_module_load(void)
{
    struct obs_source_info info = {
        .id = "ndi_filter",
        .type = OBS_SOURCE_TYPE_FILTER,
        .output_flags = OBS_SOURCE_VIDEO,
        .get_name = filter_name,
        .create = filter_create,
        .destroy = filter_destroy,
        .video_render = filter_render,
        .get_defaults = filter_defaults,
    };
    obs_register_source(&info);
    return true;
}
