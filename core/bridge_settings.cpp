/*
 * Keeps the settings in memory in step with their file and hands the port and helper ID on to the
 * transport.
 */
#include "core/bridge.h"

#include "common/failure.h"
#include "core/settings_store.h"

namespace tavlo {

void Bridge::saveSettings(const QJsonObject &next)
{
    if (!settingsWriteBlocked.isEmpty())
        fail(QStringLiteral("Cannot save Tavlo settings: ") + settingsWriteBlocked);
    // The file goes first: if writing throws, the settings in memory stay as they were.
    writeSettingsFile(settingsPath, next);
    settings = next;
}

void Bridge::applyTransportSettings(const QJsonObject &next, bool portChanged)
{
    // A non-empty status text restarts the transport even on an unchanged port.
    if (running && (portChanged || !transport.statusText().isEmpty()))
        transport.start(settingsPort(next), settingsString(next, QStringLiteral("helperID")));
}

QString Bridge::transportStatusText() const
{
    return transport.statusText();
}

QStringList Bridge::localIPv4Addresses()
{
    return Transport::localIPv4Addresses();
}

bool Bridge::isServerRouting() const
{
    return serverRoutingIn(settings);
}

} // namespace tavlo
