// A monitor instance's quality: the key of the sub-monitor that holds it, the caps it takes from
// its picture's layout, and the capability object that describes it to tablets. UI thread.
#include "video/multiview_impl.h"

namespace tavlo {

QString Multiview::Impl::subMonitorKey(const QString &monitor, const QString &resolution,
                                       bool adaptive)
{
    return monitor + QLatin1Char('/') + resolution +
           (adaptive ? QStringLiteral("/auto") : QStringLiteral("/fixed"));
}

void Multiview::Impl::computeLayout()
{
    const MonitorComposition::Caps caps =
        composition.computeLayout(monitor, resolution, studioMode);
    maxFps = caps.maxFps;
    maxBitrateKbps = caps.maxBitrateKbps;
}

void Multiview::Impl::refreshMonitorItems()
{
    composition.refreshMonitorItems(monitor, studioMode);
}

QJsonObject Multiview::Impl::capabilities() const
{
    return {
        {QStringLiteral("transport"), webrtc ? QStringLiteral("webrtc") : QStringLiteral("ndi")},
        {QStringLiteral("width"), composition.width},
        {QStringLiteral("height"), composition.height},
        {QStringLiteral("tiles"), composition.layout},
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
