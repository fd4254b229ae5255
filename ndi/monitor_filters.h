#pragma once

#include "common/obs_request.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace tavlo {

// The monitor filter: DistroAV's NDI output filter, named the same on every source, which
// publishes a source's picture under an NDI name so tablets can pull it in direct routing. Its
// name and kind are plain text, as libobs's calls take them.
inline constexpr char monitorFilterName[] = "Vantrel Monitor";
inline constexpr char monitorFilterKind[] = "ndi_filter";
inline const QString monitorFilterNdiNameSetting = QStringLiteral("ndi_filter_ndiname");

// The NDI output name a new monitor filter gets: "Multiview-" and the first 12 characters of the
// source's id.
QString defaultMonitorNdiName(const QString &sourceId);

// Finds the monitor filter of the source named `sourceName` or creates it (named after
// `sourceId`), enables it, and returns its NDI output name; fails with a message when another
// filter has the name or the filter has no NDI name.
QString provisionMonitorFilter(const ObsRequest &request, const QString &sourceName,
                               const QString &sourceId);

// Follows the routing with the monitor filter of the source named `sourceName`, if it has one:
// in direct routing it is enabled when its NDI output name is the source's NDI name (exactly, or
// as the "(name)" at its end); in server routing it is disabled. Never fails; a missing source or
// filter means nothing to do.
void switchMonitorFilter(const QString &sourceName, const QString &ndiName, bool directRouting);

} // namespace tavlo
