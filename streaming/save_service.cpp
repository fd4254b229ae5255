// "saveService": a new stream destination for OBS, saved through OBS's own settings window.
#include "streaming/streaming.h"

#include "common/failure.h"

namespace tavlo {

QJsonObject Streaming::saveService(const QJsonObject &request)
{
    Q_UNUSED(request);
    serviceSavingUnavailable();
}

void Streaming::serviceSavingUnavailable()
{
    fail(QStringLiteral("Saving stream settings from the tablet is not available in this Tavlo "
                        "version. Use OBS Settings to change them."));
}

} // namespace tavlo
