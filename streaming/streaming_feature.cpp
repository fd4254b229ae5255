/*
 * Connects the streaming setup to the tablet service: setup requests go to Streaming::command(),
 * while starting and stopping the stream or the recording become OBS requests. Section updates
 * flow the other way, through the callback set in the constructor. A start is refused while a
 * setup operation runs, and the stream's start is also handed to the setup's watch.
 */
#include "streaming/streaming_feature.h"

#include "common/command_table.h"
#include "common/failure.h"

#include <utility>

namespace tavlo {

StreamingFeature::StreamingFeature(QObject *parent, ServiceAccess access)
    : service(std::move(access)), streaming(parent)
{
    streaming.onChanged = [this] {
        // A change notified while the service is not running is dropped here; describe() supplies
        // the section whenever the whole document is built.
        if (service.running())
            service.updateSection(QStringLiteral("streamingSetup"), streaming.state(),
                                  SectionUpdate::PublishIfNew);
    };
}

bool StreamingFeature::busy()
{
    return streaming.state().value(QStringLiteral("busy")).toBool();
}

void StreamingFeature::registerActions(CommandTable &table)
{
    table.add(QStringLiteral("streamingSetup"), obsReady | transitionIdleForSetup,
              [this](const QJsonObject &request) { return streaming.command(request); });
    // Starting an output also waits for the streaming setup, once it knows it would start.
    table.addChange(QStringLiteral("stream"), obsReady,
                    [this](const QJsonObject &request) { setOutputActive(true, request); });
    table.addChange(QStringLiteral("record"), obsReady,
                    [this](const QJsonObject &request) { setOutputActive(false, request); });
}

void StreamingFeature::describe(const StateReadings &, QJsonObject &document)
{
    document.insert(QStringLiteral("streamingSetup"), streaming.state());
}

void StreamingFeature::setOutputActive(bool stream, const QJsonObject &request)
{
    const QJsonValue enabledValue = request.value(QStringLiteral("enabled"));
    if (!enabledValue.isBool())
        fail(QStringLiteral("Choose start or stop"));
    const bool enabled = enabledValue.toBool();
    const bool active =
        service
            .obsRequest(
                stream ? QStringLiteral("GetStreamStatus") : QStringLiteral("GetRecordStatus"), {})
            .value(QStringLiteral("outputActive"))
            .toBool();
    if (enabled == active)
        return;
    // Only a start waits for the streaming setup: an output already as asked, or a stop, never.
    if (enabled && busy())
        fail(QStringLiteral("Finish streaming setup before starting an output"));
    // Verb and output together name the request, for example "StopRecord" or "StartStream".
    const QString verb = enabled ? QStringLiteral("Start") : QStringLiteral("Stop");
    if (!stream) {
        service.obsRequest(verb + QStringLiteral("Record"), {});
        return;
    }
    // The stream-start watch brackets the stream's start and stop.
    if (enabled)
        streaming.beforeStreamStart();
    else
        streaming.afterStreamStop();
    // beforeStreamStart() can fail and so keep this request from being sent. The watch is armed
    // only after it, so a request that throws leaves no deadline running. For a stop, the watch
    // has already ended when OBS begins to stop.
    service.obsRequest(verb + QStringLiteral("Stream"), {});
    if (enabled)
        streaming.afterStreamStart();
}

} // namespace tavlo
