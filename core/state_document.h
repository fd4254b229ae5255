#pragma once

#include <QJsonObject>

namespace tavlo {

// The state document before the first rebuild: not connected, nothing listed, the configured NDI
// names and the routing from the settings.
QJsonObject initialStateDocument(const QJsonObject &settings, bool serverRouting);

QString routingName(bool serverRouting);

} // namespace tavlo
