/*
 * Lists OBS's profiles with the provider each one streams to, and finds a free name for a new
 * profile. The names come from the frontend and the providers from the profile folders on disk;
 * the two are joined by the name inside each "basic.ini", not by the folder's name. A folder that
 * cannot be read costs a profile its provider, not its place in the list.
 */
#include "streaming/profile_catalog.h"

#include "streaming/obs_setup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <obs-frontend-api.h>
#include <util/util.hpp>

namespace tavlo::streaming {

namespace {

QStringList profileNames()
{
    // One allocation holds the pointers and the strings.
    const BPtr<char *> names = obs_frontend_get_profiles();
    QStringList list;
    // The array ends with a null pointer; a null array gives an empty list.
    for (char **name = names.Get(); name && *name; ++name)
        list.append(QString::fromUtf8(*name));
    return list;
}

QString profilesFolder()
{
    // For a current path of "profiles/Live/" the cleaned path is "profiles/Live" and its parent
    // "profiles". Uncleaned, the trailing separator would make the profile's own folder the
    // answer.
    const BPtr<char> current = obs_frontend_get_current_profile_path();
    if (!current.Get())
        return QString();
    // The path may end in a separator; the folder of all profiles is its parent either way.
    return QFileInfo(QDir::cleanPath(QString::fromUtf8(current.Get()))).absolutePath();
}

// The profile name its "basic.ini" gives; empty when the file does not open.
QString folderProfileName(const QDir &folder)
{
    ConfigFile config;
    const QByteArray path = folder.filePath(QStringLiteral("basic.ini")).toUtf8();
    // CONFIG_OPEN_EXISTING keeps the lookup from creating a file in a folder that has none.
    if (config.Open(path.constData(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS)
        return QString();
    return QString::fromUtf8(config_get_string(config, "General", "Name"));
}

QString serviceFileProvider(const QDir &folder)
{
    QFile file(folder.filePath(QStringLiteral("service.json")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Broken JSON yields a null document, so it ends here just like a file that holds no object.
    if (!document.isObject())
        return QString();
    const QJsonObject service = document.object();
    const QString name = service.value(QStringLiteral("settings"))
                             .toObject()
                             .value(QStringLiteral("service"))
                             .toString();
    // Same rule as currentServiceName, so a profile shows the same provider whether it is current
    // or read from disk.
    if (!name.isEmpty())
        return name;
    return service.value(QStringLiteral("type")).toString() == QLatin1String("whip_custom")
               ? QStringLiteral("WHIP")
               : QStringLiteral("Custom");
}

} // namespace

QJsonArray profileList()
{
    const QStringList names = profileNames();
    QHash<QString, QString> providers;
    const QString folder = profilesFolder();
    if (!folder.isEmpty()) {
        const QDir profiles(folder);
        // Sorting by name makes it predictable which folder wins when two give the same profile
        // name.
        const QStringList entries =
            profiles.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &entry : entries) {
            const QDir profile(profiles.filePath(entry));
            const QString name = folderProfileName(profile);
            // Folders whose profile the frontend does not list are ignored.
            if (!name.isEmpty() && names.contains(name))
                providers.insert(name, serviceFileProvider(profile)); // a later folder wins
        }
    }

    const QString current = currentProfileName();
    QJsonArray list;
    for (const QString &name : names) {
        const bool isCurrent = name == current;
        // A profile without a matching folder gets an empty provider from the hash.
        list.append(QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("provider"), isCurrent ? currentServiceName() : providers.value(name)},
            {QStringLiteral("current"), isCurrent},
        });
    }
    return list;
}

QString providerProfileName(const QString &provider, const QJsonArray &profiles)
{
    QSet<QString> taken;
    for (const QJsonValue &entry : profiles)
        taken.insert(entry.toObject().value(QStringLiteral("name")).toString());
    const QString base = QStringLiteral("Tavlo \u00b7 ") + provider;
    QString name = base;
    // If "Tavlo · Twitch" and "Tavlo · Twitch 2" are taken, the loop tries 2, then 3, and returns
    // "Tavlo · Twitch 3". The comparison is case-sensitive.
    for (int number = 2; taken.contains(name); ++number)
        name = base + QLatin1Char(' ') + QString::number(number);
    return name;
}

} // namespace tavlo::streaming
