#pragma once

#include <QJsonArray>
#include <QString>

namespace tavlo::streaming {

// OBS's profiles in the frontend's order, each {"name", "provider", "current"}. The provider comes
// from the profile folder's "service.json" (empty when it cannot be read); the current profile
// shows the live stream service's provider, whatever its file says.
QJsonArray profileList();
// The name for a new profile of `provider`: "Tavlo · <provider>", numbered from " 2" on when
// `profiles` (entries as above) already holds it.
QString providerProfileName(const QString &provider, const QJsonArray &profiles);

} // namespace tavlo::streaming
