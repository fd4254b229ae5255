#pragma once

#include <QJsonObject>
#include <QString>

namespace tavlo {

// The plug-in's own settings file, "settings.json" in the module's configuration directory.
// It is read once when the service object is built; afterwards every change is written first and
// adopted only when the write succeeded.

constexpr int defaultPort = 4456;

enum class SettingsFileStatus {
    Missing,    // nothing there yet: the defaults are written
    Usable,     // a JSON object
    Unreadable, // there, but it could not be opened or read (now): never overwritten
    Unusable,   // read, but not JSON or not an object
};

struct SettingsFileContent {
    SettingsFileStatus status = SettingsFileStatus::Missing;
    QJsonObject settings; // the file's object; empty unless Usable
};

// What is at the path now. Problems are not reported: the caller decides.
SettingsFileContent readSettingsFile(const QString &path);

// Moves an unusable file aside to "<path>.invalid-<local time>" (with "-2", "-3", ... when that
// name is taken: an earlier file is never overwritten) so that a hand edit with a typo is not
// lost when the defaults are written. The new path, or an empty string when it could not be moved.
QString setAsideSettingsFile(const QString &path);

// The settings to start from: the file's object, or an empty one when there is none to use, and
// whether the file may be written. An unusable file is moved aside first (and may then be
// replaced); one that exists but cannot be read, or cannot be moved aside, must not be written
// while the service runs. Each of these cases logs a warning naming the file.
struct StoredSettings {
    QJsonObject settings;
    QString writeBlockedReason; // empty when the file may be written
};
StoredSettings loadStoredSettings(const QString &path);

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
