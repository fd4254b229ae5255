#include "video/video_feature.h"

#include "common/command_table.h"

#include <utility>

namespace tavlo {

VideoFeature::VideoFeature(QObject *parent, ServiceAccess access)
    : service(std::move(access)), multiview(parent)
{}

void VideoFeature::registerActions(CommandTable &table)
{
    // Video sessions are answered even while a scene collection loads; "videoRouting" has an
    // entry of its own, and an exact entry wins over this one.
    table.add(QStringLiteral("video*"), serviceRunning,
              [this](const QJsonObject &request) { return multiview.command(request); });
}

void VideoFeature::follow(const StateReadings &readings)
{
    // A rebuild that OBS's exit interrupted (OBS 29 exits from its signal handler) must not give
    // the monitors new items: their scenes would hold sources that OBS is clearing.
    if (!service.running())
        return;
    QJsonArray sourceIds;
    for (const SourceReading &reading : readings.sources)
        sourceIds.append(QJsonObject{{QStringLiteral("id"), reading.id}});
    multiview.update(readings.serverRouting, sourceIds, readings.studioMode);
}

void VideoFeature::describe(const StateReadings &, QJsonObject &document)
{
    document.insert(QStringLiteral("video"), multiview.capabilities());
}

} // namespace tavlo
