// Monitor filters: finding or creating a source's NDI output filter, and switching it with the
// routing. The plug-in never removes one: server routing only disables them.
#include "ndi/monitor_filters.h"

#include "common/failure.h"

#include <QJsonArray>
#include <QJsonObject>

#include <obs.h>

#include <cstring>

namespace tavlo {

namespace {

// Names the source and its monitor filter as the filter requests below expect them; callers add
// further fields, such as "filterEnabled", to the returned object.
QJsonObject filterRequestData(const QString &sourceName)
{
    return {{QStringLiteral("sourceName"), sourceName},
            {QStringLiteral("filterName"), QLatin1String(monitorFilterName)}};
}

} // namespace

QString defaultMonitorNdiName(const QString &sourceId)
{
    // An id shorter than 12 characters goes in whole; "0a1b2c3d-4e5f-6789" gives
    // "Multiview-0a1b2c3d-4e5".
    return QStringLiteral("Multiview-") + sourceId.left(12);
}

QString provisionMonitorFilter(const ObsRequest &obsRequest, const QString &sourceName,
                               const QString &sourceId)
{
    // A reply without a "filters" array reads as an empty list, so the filter is then created.
    const QJsonArray filters = obsRequest(QStringLiteral("GetSourceFilterList"),
                                          {{QStringLiteral("sourceName"), sourceName}})
                                   .value(QStringLiteral("filters"))
                                   .toArray();
    bool exists = false;
    for (const QJsonValue &value : filters) {
        const QJsonObject filter = value.toObject();
        if (filter.value(QStringLiteral("filterName")).toString() !=
            QLatin1String(monitorFilterName))
            continue;
        // A filter of the user's that happens to carry the name is never taken over.
        if (filter.value(QStringLiteral("filterKind")).toString() !=
            QLatin1String(monitorFilterKind))
            fail(QStringLiteral("Another filter uses the Tavlo monitor name"));
        exists = true;
    }

    if (!exists) {
        QJsonObject created = filterRequestData(sourceName);
        created.insert(QStringLiteral("filterKind"), QLatin1String(monitorFilterKind));
        // The default NDI name is written only on creation, which is why later calls leave a
        // renamed output alone.
        created.insert(QStringLiteral("filterSettings"),
                       QJsonObject{{monitorFilterNdiNameSetting, defaultMonitorNdiName(sourceId)}});
        obsRequest(QStringLiteral("CreateSourceFilter"), created);
    }

    // Reading the filter back lets a found and a new filter share the steps below, with the state
    // and name that OBS reports.
    const QJsonObject filter =
        obsRequest(QStringLiteral("GetSourceFilter"), filterRequestData(sourceName));
    // Comparing with JSON true means that a missing or non-boolean value also leads to the enable
    // request.
    if (filter.value(QStringLiteral("filterEnabled")) != QJsonValue(true)) {
        QJsonObject enable = filterRequestData(sourceName);
        enable.insert(QStringLiteral("filterEnabled"), true);
        obsRequest(QStringLiteral("SetSourceFilterEnabled"), enable);
    }

    // An existing filter keeps the NDI name the user gave it.
    const QString ndiName = filter.value(QStringLiteral("filterSettings"))
                                .toObject()
                                .value(monitorFilterNdiNameSetting)
                                .toString();
    // Failing here undoes nothing: the filter stays in place and enabled.
    if (ndiName.isEmpty())
        fail(QStringLiteral("Set an NDI output name for this source’s monitor filter"));
    return ndiName;
}

void switchMonitorFilter(const QString &sourceName, const QString &ndiName, bool directRouting)
{
    // This lookup and the filter lookup each return a reference of their own, which the releases
    // at the end give back.
    obs_source_t *source = obs_get_source_by_name(sourceName.toUtf8().constData());
    if (!source)
        return;
    obs_source_t *filter = obs_source_get_filter_by_name(source, monitorFilterName);
    // Without a filter the kind stays null, which keeps strcmp from being called on it.
    const char *kind = filter ? obs_source_get_id(filter) : nullptr;
    if (kind && std::strcmp(kind, monitorFilterKind) == 0) {
        if (directRouting) {
            obs_data_t *settings = obs_source_get_settings(filter);
            // The text belongs to the settings object, so it is copied into a QString before the
            // settings are released.
            const QString outputName = QString::fromUtf8(
                obs_data_get_string(settings, monitorFilterNdiNameSetting.toUtf8().constData()));
            obs_data_release(settings);
            // With output name "Cam", both "Cam" and "STUDIO (Cam)" match, but "STUDIO (Big Cam)"
            // does not, since " (" must come right before the name. An empty output name is ruled
            // out first, or it would equal an empty ndiName. Without a match the filter keeps its
            // present state.
            const bool matches =
                !outputName.isEmpty() &&
                (ndiName == outputName ||
                 ndiName.endsWith(QStringLiteral(" (") + outputName + QLatin1Char(')')));
            if (matches)
                obs_source_set_enabled(filter, true);
        } else if (obs_source_enabled(filter)) {
            obs_source_set_enabled(filter, false);
        }
    }
    // Reached with a null filter when the source has none; libobs ignores a null release.
    obs_source_release(filter);
    obs_source_release(source);
}

} // namespace tavlo
