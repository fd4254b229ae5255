#include "core/bridge.h"

#include "core/settings_store.h"

namespace tavlo {

void Bridge::saveSettings(const QJsonObject &next)
{
    writeSettingsFile(settingsPath, next);
    settings = next;
}

bool Bridge::isServerRouting() const
{
    return settingsString(settings, QStringLiteral("videoRouting")) == QLatin1String("server");
}

} // namespace tavlo
