#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <obs.hpp>

namespace tavlo {

// A monitor's picture and the private scene that composes it: the picture's size and tile
// rectangles for the multiview grid (preview and program on top, one tile per video source below)
// or for a single source, and the scene's items in those rectangles, swapped only when what they
// should show changed. It knows nothing of sessions or encoding; every call is given what it reads
// beyond the tiles. UI thread only.
class MonitorComposition {
public:
    static constexpr int gridWidth = 1280;
    static constexpr int boxWidth = 640; // the preview and program boxes on top of the grid
    static constexpr int boxHeight = 360;

    // What a picture of the laid-out size may use.
    struct Caps {
        int maxFps = 0;
        int maxBitrateKbps = 0;
    };

    // The bitrate cap for a picture: 12000 kbit/s at 1920 x 1080, scaled by pixel count and held
    // between 2000 and 48000.
    static int bitrateCapKbps(int width, int height);
    // The source `monitor` names ("program", "preview" in Studio Mode only, or a source id): a
    // new reference, or null.
    static obs_source_t *resolveMonitorSource(const QString &monitor, bool studioMode);

    // Picture size and `layout` for the grid of `tiles` (empty `monitor`) or for the single source
    // at the `resolution` preset, and the caps that come with them; fails with a message for a
    // source that has no size yet or is larger than 4K, changing nothing.
    Caps computeLayout(const QString &monitor, const QString &resolution, bool studioMode);
    // The picture is the monitored source's size rounded up to even (0 x 0 without a source).
    bool showsSourceAtItsSize(const QString &monitor, bool studioMode) const;
    // Creates the private scene with an item per tile (the grid's) and the monitor items.
    void composeScene(const QString &monitor, bool studioMode);
    // Brings the program and preview items (or the single source's item) up to date, replacing
    // one only when the source it should show changed. Does nothing without `scene`.
    void refreshMonitorItems(const QString &monitor, bool studioMode);
    // Lets go of the scene and its items; an encoder's view may hold the scene a while longer.
    void releaseScene();

    QJsonArray tiles;   // the grid's video sources, objects with their "id"
    QJsonObject layout; // the rectangles by "program", "preview" or source id
    int width = 1280;
    int height = 720;
    OBSSceneAutoRelease scene;              // the private scene, while the picture is composed
    obs_sceneitem_t *programItem = nullptr; // the single source's item too
    obs_sceneitem_t *previewItem = nullptr;

private:
    // Adds the source to `scene` in the rectangle `layout` holds under `key`; null when there is
    // no source (or OBS refuses it).
    obs_sceneitem_t *addTileItem(obs_source_t *source, const QString &key);
    void placeItem(obs_sceneitem_t *&item, obs_source_t *wanted, const QString &key);
};

} // namespace tavlo
