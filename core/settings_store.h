#pragma once

#include <QJsonObject>
#include <QString>

namespace tavlo {

// The plug-in's own settings file, "settings.json" in the module's configuration directory.
// It is read once when the service object is built; afterwards every change is written first and
// adopted only when the write succeeded.

constexpr int defaultPort = 4456;

// The file's object; an empty object when the file is missing, unreadable, not JSON or not an
// object. Problems are not reported: the caller fills in defaults.
QJsonObject readSettingsFile(const QString &path);

// Fills in what is missing: a new helper ID when the stored one is missing, not a string or empty;
// port, NDI names and routing only when their key is absent. Present keys are never replaced.
QJsonObject withDefaultSettings(QJsonObject settings);

// Writes the object atomically (temporary file, then rename), creating missing directories.
// Fails with "Cannot save Tavlo settings: <reason>"; the old file then stays as it was.
void writeSettingsFile(const QString &path, const QJsonObject &settings);

// Lenient readers of individual settings.
int settingsPort(const QJsonObject &settings);
QString settingsString(const QJsonObject &settings, const QString &key);

// A new identifier as handed to tablets: 36 lower-case characters, 8-4-4-4-12, no braces.
QString newIdentifier();

} // namespace tavlo
