// What tells the service that OBS changed: obs-websocket events (forwarded to the UI thread) and
// changes of the NDI discovery list. Both only schedule a rebuild.
#include "core/bridge.h"

#include "core/meter.h"

#include <QJsonArray>

namespace tavlo {

namespace {

constexpr int eventDebounceMs = 150;
constexpr int ndiChangeDebounceMs = 100;

} // namespace

void Bridge::handleObsEvent(const QString &eventType)
{
    if (eventType == QLatin1String("CurrentSceneCollectionChanging")) {
        // OBS is about to unload the collection: nothing may touch its sources until it is back.
        sceneCollectionChanging = true;
        refreshDebounceTimer.stop();
        meters.clear();
        ndiResolveCache.clear();
        state.insert(QStringLiteral("sources"), QJsonArray());
        state.insert(QStringLiteral("obsConnected"), false);
        publishState();
        return;
    }
    if (eventType == QLatin1String("CurrentSceneCollectionChanged"))
        sceneCollectionChanging = false;
    // A burst of events collapses into one rebuild after the last of them.
    refreshDebounceTimer.start(eventDebounceMs);
}

void Bridge::updateNdiSources(const QJsonArray &discovered)
{
    if (discovered == ndiSources)
        return;
    ndiSources = discovered;
    refreshDebounceTimer.start(ndiChangeDebounceMs);
}

} // namespace tavlo
