#pragma once

#include <QJsonValue>
#include <QString>

namespace tavlo {

// NDI addresses that OBS reports as local (127.x.x.x, localhost, [::1], each followed by a port)
// are useless to a tablet. Under the keys "url" and "ndiURL" such a host is replaced by the
// address through which the tablet reached this computer; nothing else is touched.
QJsonValue rewriteLoopbackUrls(const QJsonValue &value, const QString &address);

} // namespace tavlo
