#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A stand-in for obs-websocket's in-process API, for unit tests. It publishes the same procedure
// handler interface obs-websocket does ("obs_websocket_api_get_ph" on libobs' global procedure
// handler, then "call_request", "register_event_callback", "unregister_event_callback" on its own
// handler) and answers requests from an in-memory OBS the way obs-websocket 5 does: the same
// request and field names, status codes and error comments. It records every request, can be told
// to fail a chosen request, and emits events through the registered callbacks.
namespace fake_obs {

struct Input {
    QString name;
    QString kind; // "inputKind", e.g. "ffmpeg_source", "color_source_v3", "pulse_input_capture"
    QJsonObject settings;  // "inputSettings"
    bool hasAudio = false; // inputs without audio answer GetInputVolume/GetInputMute with an error
    double volumeDb = 0.0;
    bool muted = false;
    QString uuid; // reported as "inputUuid" only when uuids are enabled (obs-websocket 5.3+)
};

struct SceneItem {
    int id = 0;            // "sceneItemId", unique within its scene, assigned when added
    QString sourceName;    // an input, a scene (nested scene) or a group
    bool enabled = true;   // "sceneItemEnabled"
    QJsonObject transform; // "sceneItemTransform"
};

struct Filter {
    QString name;
    QString kind; // "filterKind"
    QJsonObject settings;
    bool enabled = true;
};

struct Transition {
    QString name;
    QString kind; // "transitionKind", e.g. "cut_transition", "fade_transition"
};

class FakeObsWebSocket {
public:
    static FakeObsWebSocket &instance();

    // Registers "obs_websocket_api_get_ph" on obs_get_proc_handler(). Safe to call repeatedly;
    // libobs must be started. Until installed, the plug-in finds no obs-websocket.
    void install();
    // Destroys the procedure handlers install() made (they are libobs allocations), so libobs
    // reports no leaks at shutdown. The test environment calls it just before obs_shutdown().
    static void shutdown();
    // While unavailable, "obs_websocket_api_get_ph" answers without a "ph" (obs-websocket not
    // loaded). Available after install() by default.
    void setAvailable(bool available);
    // obs-websocket 5.1 has no "register_event_callback"/"unregister_event_callback"; with
    // events unsupported those procedures are absent from its handler. Supported by default.
    void setEventsSupported(bool supported);
    // obs-websocket 5.3+ reports "inputUuid" in GetInputList; 5.1 does not. Off by default.
    void setReportUuids(bool report);

    // Forgets the whole model, every recorded request and every planned failure, and returns
    // availability, events and uuids to their defaults. Registered callbacks stay registered.
    void reset();

    // The model -----------------------------------------------------------------------------
    // Scenes keep the order they were added in (OBS's scene list, first at the top).
    void addScene(const QString &name);
    void addGroup(const QString &name);
    void addInput(const Input &input);
    // Adds an item showing `source` (an input, scene or group) at the top of `scene` (a scene or
    // a group) and returns its id.
    int addSceneItem(const QString &scene, const QString &source, bool enabled = true);
    void addFilter(const QString &source, const Filter &filter);
    void setTransitions(const QList<Transition> &transitions, const QString &current);
    // Drops the next `count` transition changes after each trigger, as OBS 32 does while the
    // transition it started still runs.
    void ignoreTransitionChangesAfterTrigger(int count);
    void setProgramScene(const QString &name);
    void setPreviewScene(const QString &name);
    void setStudioMode(bool enabled);
    void setStreaming(bool active);
    void setRecording(bool active);
    void setStats(const QJsonObject &stats);
    void setVideoSettings(int baseWidth, int baseHeight, int outputWidth, int outputHeight);

    // Reading the model back.
    QStringList sceneNames() const;
    bool hasScene(const QString &name) const;
    QList<SceneItem> sceneItems(const QString &sceneOrGroup) const;
    const Input *input(const QString &name) const;
    QList<Filter> filters(const QString &source) const;
    QString programScene() const;
    QString previewScene() const;
    bool studioMode() const;
    bool streaming() const;
    bool recording() const;
    QString currentTransition() const;
    // Names of the transitions TriggerStudioModeTransition ran with, in order.
    QStringList triggeredTransitions() const;

    // Requests ------------------------------------------------------------------------------
    struct Request {
        QString type;
        QJsonObject data; // the parsed "request_data"; empty when none was sent
    };
    QList<Request> requests() const;
    QStringList requestTypes() const;
    int requestCount(const QString &type) const;
    void clearRequests();

    // Makes requests of `type` fail with `status` and `comment` (the comment may be empty).
    // `times` < 0 fails every such request until clearFailures(); otherwise the next `times`.
    // A failing request changes nothing in the model.
    void failRequest(const QString &type, int status, const QString &comment, int times = -1);
    void clearFailures();

    // Runs `interruption` on the calling thread when the next request of `type` arrives, before
    // it is answered, then forgets it: what OBS does meanwhile on that thread (OBS 29 runs its
    // whole exit from its SIGINT handler, on top of whatever the UI thread was doing). reset()
    // forgets a planned interruption that never ran.
    void interruptNextRequest(const QString &type, std::function<void()> interruption);

    // Events --------------------------------------------------------------------------------
    // Calls every registered callback, on the calling thread, with intent 0, the event type and
    // the data as JSON text.
    void emitEvent(const QString &type, const QJsonObject &data = {});
    int registeredCallbackCount() const;

    // Everything else lives in the implementation.
    struct State;

private:
    FakeObsWebSocket();
    std::unique_ptr<State> state;
};

} // namespace fake_obs
