// The NDI senders for direct routing: discovery every 2 s, and what a configured name resolves to.
#include "ndi/ndi_discovery.h"

namespace tavlo {

NdiDiscovery::NdiDiscovery(QObject *parent) : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, [this] { scan(); });
}

void NdiDiscovery::start()
{
    senders = runtime.discover();
    timer.start(scanIntervalMs);
}

void NdiDiscovery::stop()
{
    timer.stop();
}

void NdiDiscovery::scan()
{
    update(runtime.discover());
}

void NdiDiscovery::update(const QJsonArray &discovered)
{
    if (discovered == senders)
        return;
    senders = discovered;
    if (onChanged)
        onChanged();
}

QJsonObject NdiDiscovery::resolve(const QString &configuredName)
{
    if (configuredName.isEmpty())
        return {};
    const QString suffix = QStringLiteral(" (") + configuredName + QLatin1Char(')');
    int suffixMatches = 0;
    QJsonObject lastSuffixMatch;
    for (const QJsonValue &value : std::as_const(senders)) {
        const QJsonObject source = value.toObject();
        const QString name = source.value(QStringLiteral("name")).toString();
        if (name == configuredName) {
            resolved.insert(configuredName, source);
            return source;
        }
        if (name.endsWith(suffix)) {
            ++suffixMatches;
            lastSuffixMatch = source;
        }
    }
    if (suffixMatches == 1) {
        resolved.insert(configuredName, lastSuffixMatch);
        return lastSuffixMatch;
    }
    // A source that dropped out of discovery keeps its last known address.
    return resolved.value(configuredName, QJsonObject{{QStringLiteral("name"), configuredName}});
}

} // namespace tavlo
