#pragma once

#include "common/command_table.h"
#include "common/service_feature.h"
#include "core/change_signals.h"
#include "core/live_meters.h"
#include "core/program_actions.h"
#include "core/settings_actions.h"
#include "core/state_publishing.h"
#include "ndi/ndi_feature.h"
#include "streaming/streaming_feature.h"
#include "transitions/transitions_feature.h"
#include "transport/transport.h"
#include "video/video_feature.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

namespace tavlo {

// The tablet service: one per loaded module, created once OBS has loaded every module, started
// when OBS has finished loading and stopped when it exits. Its core owns the transport, the
// settings, the state document with its rebuilds and the timers that drive them, and the table of
// actions; the features (common/service_feature.h) add their actions, their parts of the
// document and their reactions to the service's lifecycle and to OBS. Everything runs on OBS's
// UI thread.
class Bridge : public QObject {
public:
    explicit Bridge(QObject *parent);
    ~Bridge() override;

    void start();
    void stop();
    // Stops the service at OBS's exit event. OBS 29 sends that event from its SIGINT handler, on
    // top of whatever the UI thread was doing, which may be one of this service's own calls. So
    // the service only stops serving here; the transport, the meters and the program audio tap
    // are torn down once control is back in the event loop (or by stop() at unload, whichever
    // comes first).
    void stopAtExit();

    // Settings. A writer copies the current object, changes the copy and saves it; the copy is
    // adopted only once it is on disk.
    void saveSettings(const QJsonObject &next);
    bool isServerRouting() const;
    // After the settings window saved `next`: a port or discovery that failed to start gets
    // another try, and a new port moves the server, while the service runs.
    void applyTransportSettings(const QJsonObject &next, bool portChanged);
    // The tablets' transport's problem in words for the user; empty while it serves.
    QString transportStatusText() const;
    // This computer's IPv4 addresses a tablet may connect to.
    static QStringList localIPv4Addresses();
    // The last failure of the settings window's Apply (empty after one that succeeded); the state
    // document reports it as its "error" when the transport has no problem of its own.
    void setSettingsError(const QString &message) { settingsError = message; }

    // The NDI runtime's line in the settings window's status list: how NDI discovery stands, in
    // words for the user. The constructor installs the NDI runtime's status text.
    std::function<QString()> ndiStatusText;

    // An obs-websocket event, on the UI thread.
    void handleObsEvent(const QString &eventType);
    // An event of OBS's frontend (an obs_frontend_event), on the UI thread. Exit and the start
    // at finished loading are the module's; this takes what they mean for the state document.
    void handleFrontendEvent(int event);
    // OBS changed: one rebuild shortly after the last of a burst of changes.
    void scheduleRefresh();

    // State document. A rebuild for a tablet's command or the settings window's Apply sends the
    // new document whatever it holds; the service's own rebuilds (the periodic one, those after
    // OBS's changes) send it only when it changed, its statistics alone at most every 3 s. The
    // stored document is always the newest rebuild's.
    enum class Publish { Always, IfChanged };
    void refresh(Publish publish = Publish::Always);
    void publishState();

    // Volume meters: follow the audio inputs of a rebuild; send every level to the tablets.
    void syncMeters(const QJsonArray &audioInputs) { liveMeters.meterInputs(audioInputs); }
    void publishMeters() { liveMeters.publish(); }
    QStringList meteredInputs() const { return liveMeters.meteredInputs(); }

    // The NDI scan step: a changed discovery list replaces the known one and schedules a
    // rebuild; an unchanged one causes nothing.
    void updateNdiSources(const QJsonArray &discovered) { ndi.discovery().update(discovered); }
    void scanNdiSources() { ndi.discovery().scan(); }
    const QJsonArray &discoveredNdiSources() const { return ndi.discovery().discovered(); }

    // One command from a tablet; the reply object, or a failure carrying the message.
    QJsonObject command(const QJsonObject &request);

    bool isRunning() const { return running; }
    const QJsonObject &currentSettings() const { return settings; }
    const QJsonObject &stateDocument() const { return state; }
    const QString &settingsFilePath() const { return settingsPath; }
    const Transport &tabletTransport() const { return transport; }
    Transport &tabletTransport() { return transport; }
    TransitionControl &transitions() { return transitionsFeature.control(); }
    Multiview &videoMonitoring() { return video.monitors(); }
    Streaming &streamingSetup() { return streamingFeature.setup(); }

    bool isSceneCollectionChanging() const { return sceneCollectionChanging; }
    bool isRefreshScheduled() const { return refreshDebounceTimer.isActive(); }
    const ChangeSignals &obsChangeSignals() const { return changeSignals; }

private:
    // Both obs-websocket and the frontend announce a scene-collection switch, in either order
    // (obs-websocket's events arrive later, through the event loop); whichever says it first
    // opens or closes the bracket, and the other's late word on the same switch changes nothing.
    enum class Announcer { ObsWebSocket, Frontend };
    void collectionChanging(Announcer from);
    void collectionChanged(Announcer from);

    void loadSettings();

    // What the features may use of the service.
    ServiceAccess serviceAccess();
    // A feature's status section changed.
    void updateSection(const QString &key, const QJsonObject &section, SectionUpdate how);
    // The statistics interval ended: the document that waited goes out.
    void publishWaitingStats();
    // State rebuild: the reads, the features' follow-ups, then the document.
    void rebuildState();
    using SceneItemLists = QHash<QString, QJsonArray>; // one rebuild's answers, by scene
    QSet<QString> collectSceneSources(const QString &sceneName, bool isGroup, QSet<QString> path,
                                      SceneItemLists &itemLists) const;
    QString stateErrorText() const;

    // Commands: the guards, in their order, before an action's handler.
    void checkGuards(unsigned guards, const QJsonObject &request);

    Transport transport;
    QTimer refreshTimer;
    QTimer refreshDebounceTimer;
    StatePublishing statePublishing;
    ChangeSignals changeSignals;
    // The features, and the order they start, follow a rebuild and stop in: a T-bar session is
    // rolled back first, while OBS is still there; video sessions end before the transport goes.
    TransitionsFeature transitionsFeature;
    StreamingFeature streamingFeature;
    NdiFeature ndi;
    VideoFeature video;
    LiveMeters liveMeters;
    ProgramActions programActions;
    SettingsActions settingsActions;
    const std::vector<ServiceFeature *> features;
    CommandTable commands;
    QJsonObject settings;
    QJsonObject state;
    QString settingsPath;
    QString settingsError;
    QString settingsWriteBlocked; // why the settings file must not be written; empty when it may
    bool running = false;
    bool teardownPending = false; // stopAtExit() left the teardown to the event loop
    bool refreshing = false;
    bool sceneCollectionChanging = false;
    int collectionSwitches = 0;        // switches announced so far, by anyone
    int changingAnnounced[2] = {0, 0}; // by announcer
    int changedAnnounced[2] = {0, 0};
};

} // namespace tavlo
