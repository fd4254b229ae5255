// What tells the service that OBS changed: obs-websocket events (forwarded to the UI thread),
// OBS's frontend events, libobs signals of the sources the state document lists, and changes of
// the NDI discovery list. All of them only schedule one rebuild for a burst; a scene-collection
// switch closes the service to OBS until the new collection is there.
#include "core/bridge.h"

#include <QJsonArray>

#include <obs-frontend-api.h>

namespace tavlo {

namespace {

constexpr int eventDebounceMs = 150;

// Frontend events after which the state document may differ.
bool changesTheState(int event)
{
    switch (event) {
    case OBS_FRONTEND_EVENT_SCENE_CHANGED:
    case OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED:
    case OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED:
    case OBS_FRONTEND_EVENT_STUDIO_MODE_ENABLED:
    case OBS_FRONTEND_EVENT_STUDIO_MODE_DISABLED:
    case OBS_FRONTEND_EVENT_TRANSITION_CHANGED:
    case OBS_FRONTEND_EVENT_TRANSITION_LIST_CHANGED:
    case OBS_FRONTEND_EVENT_TRANSITION_DURATION_CHANGED:
    case OBS_FRONTEND_EVENT_STREAMING_STARTING:
    case OBS_FRONTEND_EVENT_STREAMING_STARTED:
    case OBS_FRONTEND_EVENT_STREAMING_STOPPING:
    case OBS_FRONTEND_EVENT_STREAMING_STOPPED:
    case OBS_FRONTEND_EVENT_RECORDING_STARTING:
    case OBS_FRONTEND_EVENT_RECORDING_STARTED:
    case OBS_FRONTEND_EVENT_RECORDING_STOPPING:
    case OBS_FRONTEND_EVENT_RECORDING_STOPPED:
    case OBS_FRONTEND_EVENT_PROFILE_CHANGED:
        return true;
    default:
        return false;
    }
}

} // namespace

void Bridge::scheduleRefresh()
{
    // Restarted by each change, so a burst collapses into one rebuild after the last of them.
    refreshDebounceTimer.start(eventDebounceMs);
}

void Bridge::handleObsEvent(const QString &eventType)
{
    if (eventType == QLatin1String("CurrentSceneCollectionChanging")) {
        collectionChanging(Announcer::ObsWebSocket);
        return;
    }
    if (eventType == QLatin1String("CurrentSceneCollectionChanged")) {
        collectionChanged(Announcer::ObsWebSocket);
        return;
    }
    scheduleRefresh();
}

void Bridge::handleFrontendEvent(int event)
{
    switch (event) {
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
        collectionChanging(Announcer::Frontend);
        return;
    case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
        collectionChanged(Announcer::Frontend);
        return;
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
        // OBS loads the collection after the service has started: tablets get it at once.
        refresh(Publish::IfChanged);
        return;
    default:
        if (changesTheState(event))
            scheduleRefresh();
        return;
    }
}

void Bridge::collectionChanging(Announcer from)
{
    // The n-th "changing" of an announcer belongs to the n-th switch; one already announced by
    // the other announcer changes nothing.
    if (++changingAnnounced[int(from)] <= collectionSwitches)
        return;
    ++collectionSwitches;

    // OBS is about to unload the collection: nothing may touch its sources until it is back.
    for (ServiceFeature *feature : features)
        feature->collectionChanging();
    sceneCollectionChanging = true;
    refreshDebounceTimer.stop();
    changeSignals.forgetSources();
    state.insert(QStringLiteral("sources"), QJsonArray());
    state.insert(QStringLiteral("obsConnected"), false);
    if (running) // after OBS's exit the transport only waits for its teardown
        publishState();
}

void Bridge::collectionChanged(Announcer from)
{
    // A late "changed" of an earlier switch must not end the current one.
    if (++changedAnnounced[int(from)] < collectionSwitches || !sceneCollectionChanging)
        return;
    sceneCollectionChanging = false;
    if (running) {
        for (ServiceFeature *feature : features)
            feature->collectionChanged();
    }
    if (from == Announcer::Frontend)
        refresh(Publish::IfChanged); // the frontend speaks once the collection is there
    else
        scheduleRefresh();
}

} // namespace tavlo
