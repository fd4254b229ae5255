// A monitor's private scene: the tile sources in their rectangles, and the program and preview
// (or the one monitored source), swapped only when what they should show changed.
#include "video/multiview_impl.h"

#include "common/obs_compat.h"

#include <graphics/vec2.h>
#include <obs-frontend-api.h>
#include <obs.hpp>

namespace tavlo {

namespace {

// Keeps an OBS scene in step with the rectangles held in `layout`. composeScene creates the scene,
// fills in the grid's tiles once and ends in refreshMonitorItems, which can then be called again
// whenever the program or preview may have changed. Both go through addTileItem, which looks the
// rectangle up by key, so the layout must be computed before the scene is composed.
const char *const sceneName = "Tavlo compressed multiview";

int rectangleValue(const QJsonObject &rectangle, const char *key)
{
    return rectangle.value(QLatin1String(key)).toInt();
}

} // namespace

// Each branch hands the caller a reference to release, or null, so callers hold the result in an
// OBSSourceAutoRelease.
obs_source_t *Multiview::Impl::resolveMonitorSource() const
{
    if (monitor == QLatin1String("program"))
        return obs_get_output_source(0);
    if (monitor == QLatin1String("preview"))
        return studioMode ? obs_frontend_get_current_preview_scene() : nullptr;
    return compat::sourceReferenceById(monitor.toUtf8().constData());
}

obs_sceneitem_t *Multiview::Impl::addTileItem(obs_source_t *source, const QString &key)
{
    if (!source || !scene)
        return nullptr;
    obs_sceneitem_t *item = obs_scene_add(scene, source);
    if (!item)
        return nullptr; // OBS refuses a source that would contain the scene itself
    const QJsonObject rectangle = layout.value(key).toObject();
    vec2 position;
    vec2_set(&position, float(rectangleValue(rectangle, "x")),
             float(rectangleValue(rectangle, "y")));
    vec2 bounds;
    vec2_set(&bounds, float(rectangleValue(rectangle, "width")),
             float(rectangleValue(rectangle, "height")));
    obs_sceneitem_set_pos(item, &position);
    // Scales the source to fit inside the rectangle with its aspect ratio kept: a 1024 x 768
    // source in a 640 x 360 box shows at 480 x 360.
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
    obs_sceneitem_set_bounds(item, &bounds);
    return item;
}

void Multiview::Impl::placeItem(obs_sceneitem_t *&item, obs_source_t *wanted, const QString &key)
{
    // When `wanted` is null, an existing item is removed and `item` becomes null, so the box goes
    // empty.
    if (item && obs_sceneitem_get_source(item) == wanted)
        return; // a steady program and preview cost nothing per rebuild
    if (item)
        obs_sceneitem_remove(item);
    item = addTileItem(wanted, key);
}

void Multiview::Impl::refreshMonitorItems()
{
    if (!scene)
        return;
    if (!monitor.isEmpty()) {
        OBSSourceAutoRelease source = resolveMonitorSource();
        placeItem(programItem, source, monitor);
        return;
    }
    OBSSourceAutoRelease program = obs_get_output_source(0);
    OBSSourceAutoRelease preview = studioMode ? obs_frontend_get_current_preview_scene() : nullptr;
    placeItem(programItem, program, QStringLiteral("program"));
    placeItem(previewItem, preview, QStringLiteral("preview"));
}

// `programItem` and `previewItem` must not still point into an earlier scene here, because
// placeItem reads the item it is given.
void Multiview::Impl::composeScene()
{
    scene = obs_scene_create_private(sceneName);
    if (monitor.isEmpty()) {
        for (const QJsonValue &tile : std::as_const(tiles)) {
            const QString id = tile.toObject().value(QStringLiteral("id")).toString();
            OBSSourceAutoRelease source = compat::sourceReferenceById(id.toUtf8().constData());
            addTileItem(source, id);
        }
    }
    refreshMonitorItems();
}

} // namespace tavlo
