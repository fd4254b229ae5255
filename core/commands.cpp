#include "core/bridge.h"

#include "core/failure.h"

namespace tavlo {

QJsonObject Bridge::command(const QJsonObject &request)
{
    Q_UNUSED(request);
    fail(QStringLiteral("Unsupported command"));
}

} // namespace tavlo
