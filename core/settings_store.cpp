/*
 * Loads, completes and saves the settings object. loadStoredSettings() sorts the file into one of
 * four states and yields an object that withDefaultSettings() can fill in, even when nothing
 * usable was found. writeSettingsFile() does not look at writeBlockedReason, so its caller has to
 * check that before saving.
 */
#include "core/settings_store.h"

#include "common/failure.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>
#include <QUuid>

#include <util/base.h>

namespace tavlo {

SettingsFileContent readSettingsFile(const QString &path)
{
    SettingsFileContent content;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return content;
    QFile file(path);
    // Set ahead of the work so that each early return below reports Unreadable; only a complete
    // read can change it.
    content.status = SettingsFileStatus::Unreadable;
    if (!file.open(QIODevice::ReadOnly))
        return content;
    const QByteArray bytes = file.readAll();
    // A read that broke off must not reach the parser: its partial text would count as Unusable,
    // and the file would be moved aside.
    if (file.error() != QFileDevice::NoError)
        return content;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // An empty file ends here as a parse error, and a valid array such as [1] because it is not an
    // object.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        content.status = SettingsFileStatus::Unusable;
        return content;
    }
    content.status = SettingsFileStatus::Usable;
    content.settings = document.object();
    return content;
}

QString setAsideSettingsFile(const QString &path)
{
    const QString base = path + QStringLiteral(".invalid-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = base;
    // exists() follows symbolic links and reports false for a broken one, hence the separate link
    // test. If the base name and "-2" are taken, the loop stops at "-3".
    for (int number = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++number)
        aside = base + QLatin1Char('-') + QString::number(number);
    // rename() never replaces an existing file.
    return QFile::rename(path, aside) ? aside : QString();
}

StoredSettings loadStoredSettings(const QString &path)
{
    const SettingsFileContent content = readSettingsFile(path);
    StoredSettings stored;
    stored.settings = content.settings;
    // Kept in a variable because the log calls below use its constData() pointer.
    const QByteArray file = QDir::toNativeSeparators(path).toUtf8();
    if (content.status == SettingsFileStatus::Unreadable) {
        stored.writeBlockedReason = path + QStringLiteral(" could not be read when OBS started");
        blog(LOG_WARNING,
             "[Tavlo] Cannot read %s; starting with default settings and leaving the file as "
             "it is",
             file.constData());
    } else if (content.status == SettingsFileStatus::Unusable) {
        // Once the move succeeds the path is free, so writeBlockedReason stays empty and saving is
        // allowed.
        const QString aside = setAsideSettingsFile(path);
        if (aside.isEmpty()) {
            stored.writeBlockedReason =
                path + QStringLiteral(" is not valid JSON and could not be moved aside");
            blog(LOG_WARNING,
                 "[Tavlo] %s is not a valid settings file and cannot be moved aside; starting "
                 "with default settings and leaving the file as it is",
                 file.constData());
        } else {
            blog(LOG_WARNING,
                 "[Tavlo] %s is not a valid settings file; kept it as %s and started with "
                 "default settings",
                 file.constData(), QDir::toNativeSeparators(aside).toUtf8().constData());
        }
    }
    return stored;
}

QJsonObject withDefaultSettings(QJsonObject settings)
{
    if (settings.value(QStringLiteral("helperID")).toString().isEmpty())
        settings.insert(QStringLiteral("helperID"), newIdentifier());
    const auto setIfAbsent = [&settings](const QString &key, const QJsonValue &value) {
        // Only the key's presence counts: a stored null or a value of the wrong type stays, and
        // the lenient readers deal with it.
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
    // The result is not checked, because a directory that could not be created makes open() below
    // fail.
    if (!path.isEmpty())
        QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    bool saved = false;
    if (file.open(QIODevice::WriteOnly)) {
        const QByteArray bytes = QJsonDocument(settings).toJson(QJsonDocument::Indented);
        // A short write skips commit(), so the temporary file is discarded and the old settings
        // remain.
        saved = file.write(bytes) == bytes.size() && file.commit();
    }
    if (!saved)
        fail(QStringLiteral("Cannot save Tavlo settings: ") + file.errorString());
}

int settingsPort(const QJsonObject &settings)
{
    // A missing port, a string such as "4456" or a fraction such as 4456.5 gives defaultPort.
    return settings.value(QStringLiteral("port")).toInt(defaultPort);
}

QString settingsString(const QJsonObject &settings, const QString &key)
{
    // A missing key or a value that is not a string gives an empty string.
    return settings.value(key).toString();
}

QString newIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tavlo
