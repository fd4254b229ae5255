#include "core/settings_store.h"

#include "common/failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>
#include <QUuid>

namespace tavlo {

QJsonObject readSettingsFile(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

QJsonObject withDefaultSettings(QJsonObject settings)
{
    if (settings.value(QStringLiteral("helperID")).toString().isEmpty())
        settings.insert(QStringLiteral("helperID"), newIdentifier());
    const auto setIfAbsent = [&settings](const QString &key, const QJsonValue &value) {
        if (!settings.contains(key))
            settings.insert(key, value);
    };
    setIfAbsent(QStringLiteral("port"), defaultPort);
    setIfAbsent(QStringLiteral("programNDI"), QStringLiteral("OBS Program"));
    setIfAbsent(QStringLiteral("previewNDI"), QStringLiteral("OBS Preview"));
    setIfAbsent(QStringLiteral("videoRouting"), QStringLiteral("server"));
    return settings;
}

void writeSettingsFile(const QString &path, const QJsonObject &settings)
{
    if (!path.isEmpty())
        QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    bool saved = false;
    if (file.open(QIODevice::WriteOnly)) {
        const QByteArray bytes = QJsonDocument(settings).toJson(QJsonDocument::Indented);
        saved = file.write(bytes) == bytes.size() && file.commit();
    }
    if (!saved)
        fail(QStringLiteral("Cannot save Tavlo settings: ") + file.errorString());
}

int settingsPort(const QJsonObject &settings)
{
    return settings.value(QStringLiteral("port")).toInt(defaultPort);
}

QString settingsString(const QJsonObject &settings, const QString &key)
{
    return settings.value(key).toString();
}

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tavlo
