// The service core's actions on audio inputs and on OBS's outputs (the stream and the
// recording).
#include "core/bridge.h"

#include "common/failure.h"
#include "core/obs_websocket.h"

#include <cmath>

namespace tavlo {

namespace {

// The command's "name" when it is one of the audio inputs of the state document.
QString audioInputName(const QJsonObject &state, const QJsonObject &request)
{
    const QString name = request.value(QStringLiteral("name")).toString();
    for (const QJsonValue &input : state.value(QStringLiteral("audioInputs")).toArray()) {
        if (input.toObject().value(QStringLiteral("name")).toString() == name)
            return name;
    }
    fail(QStringLiteral("Choose an audio input"));
}

} // namespace

void Bridge::setMute(const QJsonObject &request)
{
    const QString name = audioInputName(state, request);
    const QJsonValue muted = request.value(QStringLiteral("muted"));
    if (!muted.isBool())
        fail(QStringLiteral("Choose mute or unmute"));
    obsRequest(QStringLiteral("SetInputMute"),
               {{QStringLiteral("inputName"), name}, {QStringLiteral("inputMuted"), muted}});
}

void Bridge::setVolume(const QJsonObject &request)
{
    const QString name = audioInputName(state, request);
    const double db = request.value(QStringLiteral("db")).toDouble(-999);
    if (!std::isfinite(db) || db < -100 || db > 26)
        fail(QStringLiteral("Invalid audio level"));
    obsRequest(QStringLiteral("SetInputVolume"),
               {{QStringLiteral("inputName"), name}, {QStringLiteral("inputVolumeDb"), db}});
}

void Bridge::setStreamActive(const QJsonObject &request)
{
    setOutputActive(true, request);
}

void Bridge::setRecordActive(const QJsonObject &request)
{
    setOutputActive(false, request);
}

void Bridge::setOutputActive(bool stream, const QJsonObject &request)
{
    const QJsonValue enabledValue = request.value(QStringLiteral("enabled"));
    if (!enabledValue.isBool())
        fail(QStringLiteral("Choose start or stop"));
    const bool enabled = enabledValue.toBool();
    const bool active =
        obsRequest(stream ? QStringLiteral("GetStreamStatus") : QStringLiteral("GetRecordStatus"))
            .value(QStringLiteral("outputActive"))
            .toBool();
    if (enabled == active)
        return;
    // Only a start waits for the streaming setup: an output already as asked, or a stop, never.
    if (enabled && streamingSetupBusy())
        fail(QStringLiteral("Finish streaming setup before starting an output"));
    const QString verb = enabled ? QStringLiteral("Start") : QStringLiteral("Stop");
    if (!stream) {
        obsRequest(verb + QStringLiteral("Record"));
        return;
    }
    // The stream-start watch brackets the stream's start and stop.
    if (enabled)
        streaming.beforeStreamStart();
    else
        streaming.afterStreamStop();
    obsRequest(verb + QStringLiteral("Stream"));
    if (enabled)
        streaming.afterStreamStart();
}

} // namespace tavlo
