#pragma once

#include <QJsonArray>
#include <QString>

namespace tavlo::streaming {

// The providers this OBS offers, each {"id", "name"}: every service of OBS's full list, then
// "Custom", then "WHIP" where OBS has it.
QJsonArray providerList();
bool offersProvider(const QJsonArray &providers, const QString &provider);

// What OBS's service properties say about one provider. The secrets are only flagged.
struct ServiceReading {
    QJsonArray servers; // {"id", "label"} per server choice
    QString dashboard;
    QString server;
    QString username;
    bool hasKey = false;
    bool useAuth = false;
    bool hasPassword = false;
};
// `selected`: the provider is the current stream service's, whose settings are read; otherwise
// only its server list and links are.
ServiceReading readService(const QString &provider, bool selected);

// How the tablet labels the key field for a provider.
QString keyLabel(const QString &provider);

} // namespace tavlo::streaming
