// The off-air renderer: a private scene of every provisioned monitor source, rendered by a view
// whose tiny output nobody watches.
#include "ndi/off_air_monitor.h"

#include "common/obs_compat.h"
#include "ndi/monitor_filters.h"

#include <graphics/vec2.h>
#include <obs-frontend-api.h>
#include <obs.h>
#include <util/base.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace tavlo {

namespace {

constexpr float checkIntervalSeconds = 2.0f;
constexpr int gridColumns = 4;
constexpr int cellWidth = 320;
constexpr int cellHeight = 180;
constexpr uint32_t viewOutputWidth = 128;
constexpr uint32_t viewOutputHeight = 72;
const char *const separateModuleName = "vantrel-monitor";
const char *const sceneName = "Vantrel off-air render";

// One per loaded module. Only the two flags are shared with the graphics thread; the elapsed
// time is the graphics thread's own and everything else the UI thread's.
struct OffAirState {
    std::atomic<bool> enabled{false};
    std::atomic<bool> rebuildQueued{false};
    float elapsed = 0.0f;
    obs_scene_t *scene = nullptr;
    obs_view_t *view = nullptr;
    video_t *video = nullptr;
    QStringList sources;
    QSize canvas;
};

OffAirState &offAir()
{
    static OffAirState state;
    return state;
}

// The view's frames are wanted only for the rendering that produces them.
void ignoreFrame(void *, struct video_data *) {}

void tearDown()
{
    OffAirState &state = offAir();
    if (state.video) {
        video_output_disconnect(state.video, ignoreFrame, nullptr);
        state.video = nullptr;
    }
    if (state.view) {
        obs_view_set_source(state.view, 0, nullptr);
        obs_view_remove(state.view);
        obs_view_destroy(state.view);
        state.view = nullptr;
    }
    if (state.scene) {
        obs_scene_release(state.scene);
        state.scene = nullptr;
    }
    state.sources.clear();
    state.canvas = {};
}

bool isProvisioned(obs_source_t *source)
{
    if (!(obs_source_get_output_flags(source) & OBS_SOURCE_VIDEO))
        return false;
    obs_source_t *filter = obs_source_get_filter_by_name(source, monitorFilterName);
    if (!filter)
        return false;
    const char *kind = obs_source_get_id(filter);
    const bool provisioned =
        obs_source_enabled(filter) && kind && std::strcmp(kind, monitorFilterKind) == 0;
    obs_source_release(filter);
    return provisioned;
}

bool collectProvisioned(void *param, obs_source_t *source)
{
    if (isProvisioned(source)) {
        if (obs_source_t *reference = obs_source_get_ref(source))
            static_cast<std::vector<obs_source_t *> *>(param)->push_back(reference);
    }
    return true;
}

std::string uuidOf(obs_source_t *source)
{
    const char *uuid = compat::sourceUuid(source);
    return uuid ? std::string(uuid) : std::string();
}

// Builds scene and view for the sources, in order; false when OBS would not render them.
bool build(const std::vector<obs_source_t *> &sources, const obs_video_info &current)
{
    OffAirState &state = offAir();
    state.scene = obs_scene_create_private(sceneName);
    for (size_t i = 0; i < sources.size(); ++i) {
        obs_sceneitem_t *item = obs_scene_add(state.scene, sources[i]);
        if (!item)
            continue;
        vec2 position;
        vec2_set(&position, float(int(i) % gridColumns * cellWidth),
                 float(int(i) / gridColumns * cellHeight));
        vec2 bounds;
        vec2_set(&bounds, float(cellWidth), float(cellHeight));
        obs_sceneitem_set_pos(item, &position);
        obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
        obs_sceneitem_set_bounds(item, &bounds);
    }

    obs_video_info video = current;
    const int rows = (int(sources.size()) + gridColumns - 1) / gridColumns;
    video.base_width = gridColumns * cellWidth;
    video.base_height = uint32_t(rows * cellHeight);
    video.output_width = viewOutputWidth;
    video.output_height = viewOutputHeight;
    video.output_format = VIDEO_FORMAT_RGBA;
    video.gpu_conversion = false;
    state.canvas = QSize(int(video.base_width), int(video.base_height));

    state.view = obs_view_create();
    obs_view_set_source(state.view, 0, obs_scene_get_source(state.scene));
    video_t *output = obs_view_add2(state.view, &video);
    if (!output)
        return false;
    if (!video_output_connect(output, nullptr, ignoreFrame, nullptr))
        return false;
    state.video = output;
    return true;
}

void rebuild(void *)
{
    OffAirState &state = offAir();
    state.rebuildQueued = false;
    if (!state.enabled)
        return;

    std::vector<obs_source_t *> sources;
    obs_enum_sources(collectProvisioned, &sources);
    std::vector<std::pair<std::string, obs_source_t *>> ordered;
    ordered.reserve(sources.size());
    for (obs_source_t *source : sources)
        ordered.emplace_back(uuidOf(source), source);
    // Byte order of the UTF-8 text; a prefix sorts first.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList ids;
    std::vector<obs_source_t *> sorted;
    for (const auto &[uuid, source] : ordered) {
        ids.append(QString::fromStdString(uuid));
        sorted.push_back(source);
    }

    if (ids != state.sources) {
        tearDown();
        obs_video_info current{};
        // Without OBS video nothing is built; the next check tries again.
        if (!sorted.empty() && obs_get_video_info(&current)) {
            if (build(sorted, current)) {
                state.sources = ids;
                blog(LOG_INFO, "[Vantrel] Rendering %zu provisioned monitor sources",
                     sorted.size());
            } else {
                blog(LOG_ERROR, "[Vantrel] Could not start off-air rendering");
                tearDown();
            }
        }
    }
    // The scene holds its own references to what it shows.
    for (obs_source_t *source : sources)
        obs_source_release(source);
}

void onTick(void *, float seconds)
{
    OffAirState &state = offAir();
    state.elapsed += seconds;
    if (state.elapsed < checkIntervalSeconds || !state.enabled)
        return;
    state.elapsed = 0.0f;
    // At most one rebuild waits on the UI thread at a time.
    if (!state.rebuildQueued.exchange(true))
        obs_queue_task(OBS_TASK_UI, rebuild, nullptr, false);
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
    // OBS is about to drop the sources the scene shows; the renderer stays on and the next check
    // builds from whatever exists then.
    if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP)
        tearDown();
}

} // namespace

void enableOffAirMonitor()
{
    OffAirState &state = offAir();
    if (state.enabled || obs_get_module(separateModuleName))
        return;
    state.enabled = true;
    obs_add_tick_callback(onTick, nullptr);
    obs_frontend_add_event_callback(onFrontendEvent, nullptr);
    blog(LOG_INFO, "[Vantrel] Off-air monitor ready");
}

void disableOffAirMonitor()
{
    OffAirState &state = offAir();
    if (!state.enabled)
        return;
    state.enabled = false;
    obs_remove_tick_callback(onTick, nullptr);
    obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
    tearDown();
}

bool offAirMonitorEnabled()
{
    return offAir().enabled;
}

QStringList offAirRenderedSources()
{
    return offAir().sources;
}

obs_scene_t *offAirScene()
{
    return offAir().scene;
}

QSize offAirCanvasSize()
{
    return offAir().canvas;
}

} // namespace tavlo
