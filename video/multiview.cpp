// The monitoring object: follows the state rebuilds, routes video commands to the main instance
// or to a sub-monitor of the quality a tablet asked for, and runs the maintenance pass.
#include "video/multiview_impl.h"

#include "common/failure.h"

#include <util/threading.h>

#include <exception>

namespace tavlo {

namespace {

bool isPreset(const QString &resolution)
{
    return resolution == QLatin1String("balanced") || resolution == QLatin1String("1080p") ||
           resolution == QLatin1String("source");
}

bool isTileId(const QJsonArray &tiles, const QString &id)
{
    for (const QJsonValue &tile : tiles) {
        if (tile.toObject().value(QStringLiteral("id")).toString() == id)
            return true;
    }
    return false;
}

} // namespace

Multiview::Multiview(QObject *parent) : QObject(parent), impl(std::make_unique<Impl>())
{
    // Tests and the benchmark run OBS on machines that render in software and always lag.
    impl->load->refusesWhileDropping =
        qEnvironmentVariable("TAVLO_MONITORING_IGNORES_DROPPED_FRAMES") != QLatin1String("1");
    connect(&maintenanceTimer, &QTimer::timeout, this, [this] { maintain(); });
    maintenanceTimer.start(maintenanceIntervalMs);
}

Multiview::~Multiview()
{
    try {
        stop();
    } catch (...) {
        // Nothing may leave a destructor.
    }
    if (warmUpThread.joinable())
        warmUpThread.join();
}

void Multiview::update(bool serverRouting, const QJsonArray &sources, bool studioMode)
{
    QJsonArray nextTiles;
    for (const QJsonValue &source : sources)
        nextTiles.append(
            QJsonObject{{QStringLiteral("id"), source.toObject().value(QStringLiteral("id"))}});

    // GStreamer starts (and, the first time on a machine, scans its plug-ins for seconds) before
    // a tablet asks, on a thread of its own that nothing but the unload waits for.
    if (serverRouting && !warmUpThread.joinable())
        warmUpThread = std::thread([] {
            os_set_thread_name("tavlo: video warm-up");
            WebRtcSession::warmUp();
        });

    // Tablets reconnect after this and get the new grid.
    if (serverRouting != impl->webrtc || nextTiles != impl->composition.tiles) {
        impl->stopAll();
        impl->composition.tiles = nextTiles;
        impl->webrtc = serverRouting;
        impl->computeLayout();
    }

    // Sub-monitors keep the tiles and routing they were made with.
    impl->studioMode = studioMode;
    impl->refreshMonitorItems();
    for (auto &subMonitor : impl->subMonitors) {
        subMonitor.second->studioMode = studioMode;
        subMonitor.second->refreshMonitorItems();
    }
}

QJsonObject Multiview::capabilities() const
{
    return impl->capabilities();
}

QJsonObject Multiview::command(const QJsonObject &request)
{
    if (!impl->webrtc)
        fail(QStringLiteral("Select Through OBS in Tavlo settings"));

    const QString action = request.value(QStringLiteral("action")).toString();
    if (action == QLatin1String("videoOpen") && request.contains(QStringLiteral("quality")))
        return subMonitorFor(request).command(request);

    const QString session = request.value(QStringLiteral("session")).toString();
    for (auto &subMonitor : impl->subMonitors) {
        if (subMonitor.second->hasPeer(session))
            return subMonitor.second->command(request);
    }
    return impl->command(request);
}

Multiview::Impl &Multiview::subMonitorFor(const QJsonObject &request)
{
    const QJsonObject quality = request.value(QStringLiteral("quality")).toObject();
    const QString resolution = quality.value(QStringLiteral("resolution")).toString();
    const QJsonValue adaptiveValue = quality.value(QStringLiteral("adaptive"));
    if (!isPreset(resolution) || !adaptiveValue.isBool())
        fail(QStringLiteral("Invalid monitor quality settings"));
    const bool adaptive = adaptiveValue.toBool();

    const QString monitor = resolution == QLatin1String("balanced")
                                ? QString()
                                : request.value(QStringLiteral("monitor")).toString();
    if (resolution != QLatin1String("balanced") && monitor.isEmpty())
        fail(QStringLiteral("Choose a video monitor"));
    if (!monitor.isEmpty() && monitor != QLatin1String("program") &&
        monitor != QLatin1String("preview") && !isTileId(impl->composition.tiles, monitor))
        fail(QStringLiteral("This video source is no longer available"));

    const QString key = Impl::subMonitorKey(monitor, resolution, adaptive);
    auto found = impl->subMonitors.find(key);
    if (found == impl->subMonitors.end()) {
        if (impl->subMonitors.size() >= size_t(Impl::maxSubMonitors))
            fail(QStringLiteral(
                "Too many high-quality previews. Use Balanced quality or fewer visible feeds."));
        auto subMonitor = std::make_unique<Impl>();
        subMonitor->webrtc = true;
        subMonitor->studioMode = impl->studioMode;
        subMonitor->composition.tiles = impl->composition.tiles;
        subMonitor->monitor = monitor;
        subMonitor->resolution = resolution;
        subMonitor->adaptive = adaptive;
        subMonitor->sessionFactory = impl->sessionFactory;
        subMonitor->load = impl->load;
        subMonitor->worker = impl->worker;
        found = impl->subMonitors.emplace(key, std::move(subMonitor)).first;
    }
    return *found->second;
}

void Multiview::stop()
{
    impl->stopAll();
    // Nothing of the monitors may outlive the service: OBS may be about to clear its sources.
    impl->worker->finish();
}

void Multiview::maintain()
{
    impl->load->sample();
    impl->maintain();
    auto &subMonitors = impl->subMonitors;
    for (auto subMonitor = subMonitors.begin(); subMonitor != subMonitors.end();) {
        Impl &instance = *subMonitor->second;
        // Tablets reopen and get the new size.
        if (instance.resolution == QLatin1String("source") && instance.pipeline &&
            !instance.composition.showsSourceAtItsSize(instance.monitor, instance.studioMode))
            instance.stopAll();
        instance.maintain();
        if (instance.peerCount() == 0)
            subMonitor = subMonitors.erase(subMonitor); // its destruction runs stopAll
        else
            ++subMonitor;
    }
}

} // namespace tavlo
