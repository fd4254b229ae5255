/*
 * Helpers that read and change the service's JSON objects. Both savers work on a copy and hand it
 * to the service whole, the mapping one by wrapping its edit in the general one.
 */
#include "common/service_feature.h"

#include "common/failure.h"

namespace tavlo {

bool serverRoutingIn(const QJsonObject &settings)
{
    // A missing or non-string value reads as an empty string and so counts as not routed through
    // the server.
    return settings.value(QStringLiteral("videoRouting")).toString() == QLatin1String("server");
}

QJsonObject findSource(const QJsonObject &state, const QJsonObject &request)
{
    const QString id = request.value(QStringLiteral("sourceID")).toString();
    for (const QJsonValue &source : state.value(QStringLiteral("sources")).toArray()) {
        if (source.toObject().value(QStringLiteral("id")).toString() == id)
            return source.toObject();
    }
    fail(QStringLiteral("Unknown source"));
}

void saveSettingsChange(const ServiceAccess &service,
                        const std::function<void(QJsonObject &)> &change)
{
    QJsonObject next = service.settings();
    // If the change throws, the save is never reached and the current settings stay as they were.
    change(next);
    service.saveSettings(next);
}

void saveMappingChange(const ServiceAccess &service, const QString &sourceId,
                       const std::function<void(QJsonObject &)> &change)
{
    saveSettingsChange(service, [&](QJsonObject &next) {
        // Values come out as copies, so each level is put back after the edit; a missing one
        // starts as an empty object.
        QJsonObject mappings = next.value(QStringLiteral("mappings")).toObject();
        QJsonObject mapping = mappings.value(sourceId).toObject();
        change(mapping);
        mappings.insert(sourceId, mapping);
        next.insert(QStringLiteral("mappings"), mappings);
    });
}

} // namespace tavlo
