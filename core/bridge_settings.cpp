/*
 * Writes new settings to the file before adopting them in memory, refusing while saving is
 * blocked, and reads the routing choice from memory.
 */
#include "core/bridge.h"

#include "common/failure.h"
#include "core/settings_store.h"

namespace tavlo {

void Bridge::saveSettings(const QJsonObject &next)
{
    if (!settingsWriteBlocked.isEmpty())
        fail(QStringLiteral("Cannot save Tavlo settings: ") + settingsWriteBlocked);
    writeSettingsFile(settingsPath, next);
    settings = next;
}

bool Bridge::isServerRouting() const
{
    return settingsString(settings, QStringLiteral("videoRouting")) == QLatin1String("server");
}

} // namespace tavlo
