// A monitor's picture: its size and tile rectangles with the caps that come with them, and the
// private scene that composes it. UI thread only.
#include "video/monitor_composition.h"

#include "common/failure.h"
#include "common/obs_compat.h"

#include <graphics/vec2.h>
#include <obs-frontend-api.h>

#include <algorithm>

namespace tavlo {

namespace {

const char *const sceneName = "Tavlo compressed multiview";
constexpr int64_t referencePixels = 1920 * 1080;
constexpr int64_t referenceBitrateKbps = 12000;
constexpr int minCapKbps = 2000;
constexpr int maxCapKbps = 48000;
constexpr int maxSourceSide = 4096;
constexpr int64_t maxSourcePixels = 3840 * 2160;
constexpr int gridFps = 15;
constexpr int gridCapKbps = 3000;
constexpr int singleSourceFps = 30;

// NV12 stores colour at half the width and height, so the picture needs even sides: 719 becomes
// 720, and 720 stays.
int roundUpToEven(int value)
{
    return value + (value & 1);
}

QJsonObject rectangle(int x, int y, int width, int height)
{
    return {{QStringLiteral("x"), x},
            {QStringLiteral("y"), y},
            {QStringLiteral("width"), width},
            {QStringLiteral("height"), height}};
}

int rectangleValue(const QJsonObject &rectangle, const char *key)
{
    return rectangle.value(QLatin1String(key)).toInt();
}

} // namespace

int MonitorComposition::bitrateCapKbps(int width, int height)
{
    // Scales linearly with the area: 1280x720 gets 5333 kbps, 640x360 would get 1333 and is raised
    // to 2000, and 3840x2160 lands exactly on the 48000 limit. The 64-bit product is needed, since
    // 1920 * 1080 * 12000 already overflows 32 bits.
    const int64_t scaled = int64_t(width) * height * referenceBitrateKbps / referencePixels;
    return int(std::clamp<int64_t>(scaled, minCapKbps, maxCapKbps));
}

// The result is a reference the caller must release, or null, as for "preview" outside Studio
// Mode. Anything but the two reserved names is taken as a source id.
obs_source_t *MonitorComposition::resolveMonitorSource(const QString &monitor, bool studioMode)
{
    if (monitor == QLatin1String("program"))
        return obs_get_output_source(0);
    if (monitor == QLatin1String("preview"))
        return studioMode ? obs_frontend_get_current_preview_scene() : nullptr;
    return compat::sourceReferenceById(monitor.toUtf8().constData());
}

MonitorComposition::Caps MonitorComposition::computeLayout(const QString &monitor,
                                                           const QString &resolution,
                                                           bool studioMode)
{
    if (monitor.isEmpty()) {
        const int count = int(tiles.size());
        // 16 tiles still fit 4 columns, 17 switch to 8 and 65 to 16, so more tiles get smaller
        // before the picture grows far in height.
        const int columns = count <= 16 ? 4 : count <= 64 ? 8 : 16;
        const int tileWidth = gridWidth / columns;
        const int tileHeight = tileWidth * 9 / 16;
        // Rounds up: 5 tiles in 4 columns give (5 + 3) / 4 = 2 rows. Without tiles the height
        // below still counts one row.
        const int rows = (count + columns - 1) / columns;

        width = gridWidth;
        height = roundUpToEven(boxHeight + tileHeight * std::max(rows, 1));
        layout = {{QStringLiteral("program"), rectangle(boxWidth, 0, boxWidth, boxHeight)},
                  {QStringLiteral("preview"), rectangle(0, 0, boxWidth, boxHeight)}};
        for (int i = 0; i < count; ++i) {
            // With 4 columns, tile 5 lands in column 1 of row 1, counted from zero, below the two
            // large boxes.
            layout.insert(tiles.at(i).toObject().value(QStringLiteral("id")).toString(),
                          rectangle(i % columns * tileWidth, boxHeight + i / columns * tileHeight,
                                    tileWidth, tileHeight));
        }
        return {gridFps, gridCapKbps};
    }

    OBSSourceAutoRelease source = resolveMonitorSource(monitor, studioMode);
    const int sourceWidth = source ? int(obs_source_get_width(source)) : 0;
    const int sourceHeight = source ? int(obs_source_get_height(source)) : 0;
    int pictureWidth = 1920;
    int pictureHeight = 1080;
    // At 1080p the source is scaled into a fixed picture, so neither a missing source nor its size
    // matters.
    if (resolution != QLatin1String("1080p")) {
        if (sourceWidth == 0 || sourceHeight == 0)
            fail(QStringLiteral("The source has no video size yet. Check its camera connection."));
        // Both limits apply: 4096x2000 passes, 4096x2160 has too many pixels, and an upright
        // 2160x3840 passes. fail leaves by exception, so the previous size and layout stay
        // untouched.
        if (sourceWidth > maxSourceSide || sourceHeight > maxSourceSide ||
            int64_t(sourceWidth) * sourceHeight > maxSourcePixels)
            fail(QStringLiteral("This source exceeds supported source-resolution monitoring (up "
                                "to 4K). Choose 1080p."));
        pictureWidth = roundUpToEven(sourceWidth);
        pictureHeight = roundUpToEven(sourceHeight);
    }
    width = pictureWidth;
    height = pictureHeight;
    layout = {{monitor, rectangle(0, 0, width, height)}};
    return {singleSourceFps, bitrateCapKbps(width, height)};
}

bool MonitorComposition::showsSourceAtItsSize(const QString &monitor, bool studioMode) const
{
    OBSSourceAutoRelease source = resolveMonitorSource(monitor, studioMode);
    // Rounded as in computeLayout, so a 1279x719 source matches its 1280x720 picture. A missing
    // source counts as 0x0.
    const int sourceWidth = source ? roundUpToEven(int(obs_source_get_width(source))) : 0;
    const int sourceHeight = source ? roundUpToEven(int(obs_source_get_height(source))) : 0;
    return sourceWidth == width && sourceHeight == height;
}

obs_sceneitem_t *MonitorComposition::addTileItem(obs_source_t *source, const QString &key)
{
    if (!source || !scene)
        return nullptr;
    obs_sceneitem_t *item = obs_scene_add(scene, source);
    if (!item)
        return nullptr; // OBS refuses a source that would contain the scene itself
    // The layout must be computed before items are added: an unknown key gives an empty rectangle
    // at the origin.
    const QJsonObject rectangle = layout.value(key).toObject();
    vec2 position;
    vec2_set(&position, float(rectangleValue(rectangle, "x")),
             float(rectangleValue(rectangle, "y")));
    vec2 bounds;
    vec2_set(&bounds, float(rectangleValue(rectangle, "width")),
             float(rectangleValue(rectangle, "height")));
    obs_sceneitem_set_pos(item, &position);
    // Scales the source to fit inside its rectangle with its proportions kept, so a 4:3 source in
    // a 16:9 tile leaves space at the sides.
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
    obs_sceneitem_set_bounds(item, &bounds);
    return item;
}

void MonitorComposition::placeItem(obs_sceneitem_t *&item, obs_source_t *wanted, const QString &key)
{
    // Only the source is compared, not the rectangle, so a new layout needs a newly composed
    // scene.
    if (item && obs_sceneitem_get_source(item) == wanted)
        return; // a steady program and preview cost nothing per rebuild
    if (item)
        obs_sceneitem_remove(item);
    // A null source leaves the slot empty. A refused one does too, and is tried again at the next
    // refresh.
    item = addTileItem(wanted, key);
}

void MonitorComposition::refreshMonitorItems(const QString &monitor, bool studioMode)
{
    if (!scene)
        return;
    if (!monitor.isEmpty()) {
        OBSSourceAutoRelease source = resolveMonitorSource(monitor, studioMode);
        // A single monitor uses the program slot whatever its source is; the preview slot stays
        // unused.
        placeItem(programItem, source, monitor);
        return;
    }
    OBSSourceAutoRelease program = obs_get_output_source(0);
    OBSSourceAutoRelease preview = studioMode ? obs_frontend_get_current_preview_scene() : nullptr;
    placeItem(programItem, program, QStringLiteral("program"));
    placeItem(previewItem, preview, QStringLiteral("preview"));
}

void MonitorComposition::composeScene(const QString &monitor, bool studioMode)
{
    // programItem and previewItem must not point into an earlier scene at this point, because
    // placeItem would read and remove through them; releaseScene clears them.
    scene = obs_scene_create_private(sceneName);
    if (monitor.isEmpty()) {
        for (const QJsonValue &tile : std::as_const(tiles)) {
            const QString id = tile.toObject().value(QStringLiteral("id")).toString();
            OBSSourceAutoRelease source = compat::sourceReferenceById(id.toUtf8().constData());
            // A tile whose source no longer exists is skipped and its place stays empty; the
            // others keep their positions.
            addTileItem(source, id);
        }
    }
    refreshMonitorItems(monitor, studioMode);
}

void MonitorComposition::releaseScene()
{
    scene = nullptr;
    // The item pointers are borrowed from the scene, so they are dropped together with it.
    programItem = nullptr;
    previewItem = nullptr;
}

} // namespace tavlo
