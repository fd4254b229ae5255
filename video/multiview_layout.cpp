// A monitor's picture: the multiview grid or a single source, the quality presets that size and
// cap it, and the capability object that describes it to tablets.
#include "video/multiview_impl.h"

#include "common/failure.h"

#include <obs.hpp>

#include <algorithm>

namespace tavlo {

namespace {

// Turns a monitor choice into a picture size, a rectangle per key, and frame rate and bitrate
// caps. computeLayout takes one of two paths: a fixed-width grid that grows downwards with its
// tile count, or one source filling the whole picture. The members it sets are what capabilities
// reports and what the scene's items are placed by, so a scene composed earlier does not follow a
// new layout by itself.
constexpr int64_t referencePixels = 1920 * 1080;
constexpr int64_t referenceBitrateKbps = 12000;
constexpr int minCapKbps = 2000;
constexpr int maxCapKbps = 48000;
constexpr int maxSourceSide = 4096;
constexpr int64_t maxSourcePixels = 3840 * 2160;
constexpr int gridFps = 15;
constexpr int gridCapKbps = 3000;
constexpr int singleSourceFps = 30;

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

} // namespace

int Multiview::Impl::bitrateCapKbps(int width, int height)
{
    // The product needs 64 bits: 3840 x 2160 x 12000 is about 99.5 billion. That size gives
    // exactly 48000, and 1280 x 720 gives 5333.
    const int64_t scaled = int64_t(width) * height * referenceBitrateKbps / referencePixels;
    return int(std::clamp<int64_t>(scaled, minCapKbps, maxCapKbps));
}

QString Multiview::Impl::subMonitorKey(const QString &monitor, const QString &resolution,
                                       bool adaptive)
{
    // For example "program/1080p/auto"; the grid's empty monitor gives a key that starts with the
    // slash.
    return monitor + QLatin1Char('/') + resolution +
           (adaptive ? QStringLiteral("/auto") : QStringLiteral("/fixed"));
}

void Multiview::Impl::computeLayout()
{
    if (monitor.isEmpty()) {
        const int count = int(tiles.size());
        // Up to 16 tiles are 320 x 180 each, 17 to 64 are 160 x 90, and more are 80 x 45.
        const int columns = count <= 16 ? 4 : count <= 64 ? 8 : 16;
        const int tileWidth = gridWidth / columns;
        const int tileHeight = tileWidth * 9 / 16;
        const int rows = (count + columns - 1) / columns;

        width = gridWidth;
        // An empty grid still keeps one row, 360 + 180 = 540 high. Rounding matters for the
        // smallest tiles: 65 of them make 5 rows of 45, so 585 becomes 586.
        height = roundUpToEven(boxHeight + tileHeight * std::max(rows, 1));
        maxBitrateKbps = gridCapKbps;
        maxFps = gridFps;
        layout = {{QStringLiteral("program"), rectangle(boxWidth, 0, boxWidth, boxHeight)},
                  {QStringLiteral("preview"), rectangle(0, 0, boxWidth, boxHeight)}};
        for (int i = 0; i < count; ++i) {
            // Tiles fill row by row: index 5 in 4 columns lands at x 320, y 540. A repeated id
            // keeps only its last rectangle.
            layout.insert(tiles.at(i).toObject().value(QStringLiteral("id")).toString(),
                          rectangle(i % columns * tileWidth, boxHeight + i / columns * tileHeight,
                                    tileWidth, tileHeight));
        }
        return;
    }

    OBSSourceAutoRelease source = resolveMonitorSource();
    const int sourceWidth = source ? int(obs_source_get_width(source)) : 0;
    const int sourceHeight = source ? int(obs_source_get_height(source)) : 0;
    int pictureWidth = 1920;
    int pictureHeight = 1080;
    // The 1080p preset skips these checks, so it lays out even when the source is missing or has
    // no size yet.
    if (resolution != QLatin1String("1080p")) {
        if (sourceWidth == 0 || sourceHeight == 0)
            fail(QStringLiteral("The source has no video size yet. Check its camera connection."));
        // Both limits count: 4096 x 2160 passes the side limit but has too many pixels, while an
        // upright 2160 x 3840 is accepted.
        if (sourceWidth > maxSourceSide || sourceHeight > maxSourceSide ||
            int64_t(sourceWidth) * sourceHeight > maxSourcePixels)
            fail(QStringLiteral("This source exceeds supported source-resolution monitoring (up "
                                "to 4K). Choose 1080p."));
        pictureWidth = roundUpToEven(sourceWidth);
        pictureHeight = roundUpToEven(sourceHeight);
    }
    // Members are written only after the checks above, so a refused source leaves the previous
    // layout whole.
    width = pictureWidth;
    height = pictureHeight;
    maxBitrateKbps = bitrateCapKbps(width, height);
    maxFps = singleSourceFps;
    layout = {{monitor, rectangle(0, 0, width, height)}};
}

bool Multiview::Impl::showsSourceAtItsSize() const
{
    OBSSourceAutoRelease source = resolveMonitorSource();
    // Rounded the same way as in computeLayout; otherwise a source 853 wide would never match its
    // 854 wide picture, and the maintenance pass would keep ending its sessions.
    const int sourceWidth = source ? roundUpToEven(int(obs_source_get_width(source))) : 0;
    const int sourceHeight = source ? roundUpToEven(int(obs_source_get_height(source))) : 0;
    return sourceWidth == width && sourceHeight == height;
}

QJsonObject Multiview::Impl::capabilities() const
{
    return {
        {QStringLiteral("transport"), webrtc ? QStringLiteral("webrtc") : QStringLiteral("ndi")},
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), height},
        {QStringLiteral("tiles"), layout},
        {QStringLiteral("maxFPS"), maxFps},
        {QStringLiteral("maxBitrateKbps"), maxBitrateKbps},
        {QStringLiteral("encoding"), encoding()},
        {QStringLiteral("bitrateKbps"), bitrateKbps},
        {QStringLiteral("qualityControls"), true},
        {QStringLiteral("resolution"), resolution},
        {QStringLiteral("adaptive"), adaptive},
    };
}

} // namespace tavlo
