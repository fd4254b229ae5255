#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace tavlo {

// One obs-websocket request: the reply's data, or a failure with its message. The service hands
// its in-process caller to the features, which never reach obs-websocket on their own.
using ObsRequest =
    std::function<QJsonObject(const QString &requestType, const QJsonObject &requestData)>;

} // namespace tavlo
