#pragma once

#include <QJsonArray>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tavlo {

// The NDI runtime, found and loaded at run time (the plug-in never links it), and the one NDI
// finder the service keeps open while it lives. Discovery is a non-blocking snapshot of what the
// finder has seen so far. While no runtime is loaded every discovery repeats the whole search, so
// a runtime installed while OBS runs is picked up at the next scan; once loaded it stays loaded
// until the process ends. UI thread only.
class NdiRuntime {
public:
    NdiRuntime() = default;
    ~NdiRuntime();
    NdiRuntime(const NdiRuntime &) = delete;
    NdiRuntime &operator=(const NdiRuntime &) = delete;

    // True when a finder exists, after searching for the runtime if none did yet.
    bool ensureLoaded();
    // The senders the finder sees, as {"name", "url"} objects in the runtime's order; empty
    // without a runtime.
    QJsonArray discover();
    // One line for the user: whether discovery works, or what to install.
    QString statusText() const;

    // Where the runtime is looked for, in order; the environment is read afresh on each call.
    static QStringList candidatePaths();

    // The runtime's records, as its programming interface lays them out.
    struct FindCreateSettings {
        bool showLocalSources;
        const char *groups;
        const char *extraIps;
    };
    struct SourceRecord {
        const char *ndiName;
        const char *urlAddress;
    };
    using GetCurrentSources = const SourceRecord *(*)(void *finder, std::uint32_t *count);
    using FindDestroy = void (*)(void *finder);

private:
    bool tryCandidate(const QString &path);

    QLibrary library;
    void *finder = nullptr;
    GetCurrentSources getCurrentSources = nullptr;
    FindDestroy findDestroy = nullptr;
};

} // namespace tavlo
