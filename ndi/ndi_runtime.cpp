// Finding the NDI runtime, keeping one finder open, and taking snapshots of the senders it sees.
#include "ndi/ndi_runtime.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>

#include <obs.h>

#include <dlfcn.h>

namespace tavlo {

namespace {

using Initialize = bool (*)();
using FindCreate = void *(*)(const NdiRuntime::FindCreateSettings *settings);

// The runtime's Linux file names, newest first; each place is tried with both.
const char *const libraryNames[] = {"libndi.so.6", "libndi.so.5"};

QString fromRuntimeText(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Where OBS's own libobs lives (its plug-ins sit in "obs-plugins" beside it); empty when unknown.
QString libobsDirectory()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&obs_get_version), &info) || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

NdiRuntime::~NdiRuntime()
{
    if (finder && findDestroy)
        findDestroy(finder);
    // The library stays mapped: it was loaded with the prevent-unload hint, as the runtime's
    // own threads may outlive the finder.
}

QStringList NdiRuntime::candidatePaths()
{
    QStringList directories;
    // Directories the user points at explicitly.
    for (const char *variable : {"NDI_RUNTIME_DIR_V6", "NDI_RUNTIME_DIR_V5"}) {
        const QString directory = qEnvironmentVariable(variable);
        if (!directory.isEmpty())
            directories.append(directory);
    }
    // OBS's own directories: its executable's and its plug-in directory.
    const QString appDirectory = QCoreApplication::applicationDirPath();
    if (!appDirectory.isEmpty())
        directories.append(appDirectory);
    const QString obsLibraries = libobsDirectory();
    if (!obsLibraries.isEmpty())
        directories.append(obsLibraries + QStringLiteral("/obs-plugins"));
    // Where the runtime's Linux installer puts it.
    directories.append(QStringLiteral("/usr/local/lib"));
    directories.append(QStringLiteral("/usr/lib"));

    QStringList candidates;
    for (const QString &directory : std::as_const(directories)) {
        for (const char *name : libraryNames)
            candidates.append(directory + QLatin1Char('/') + QLatin1String(name));
    }
    // Bare names leave the choice to the system's library search.
    for (const char *name : libraryNames)
        candidates.append(QLatin1String(name));
    return candidates;
}

bool NdiRuntime::ensureLoaded()
{
    if (finder)
        return true;
    const QStringList candidates = candidatePaths();
    for (const QString &candidate : candidates) {
        if (tryCandidate(candidate))
            return true;
    }
    return false;
}

bool NdiRuntime::tryCandidate(const QString &path)
{
    library.setFileName(path);
    library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library.load())
        return false;

    const auto initialize = reinterpret_cast<Initialize>(library.resolve("NDIlib_initialize"));
    const auto findCreate = reinterpret_cast<FindCreate>(library.resolve("NDIlib_find_create_v2"));
    getCurrentSources =
        reinterpret_cast<GetCurrentSources>(library.resolve("NDIlib_find_get_current_sources"));
    findDestroy = reinterpret_cast<FindDestroy>(library.resolve("NDIlib_find_destroy"));

    if (initialize && findCreate && getCurrentSources && findDestroy && initialize()) {
        const FindCreateSettings settings{true, nullptr, nullptr};
        finder = findCreate(&settings);
        if (finder)
            return true;
    }
    library.unload();
    return false;
}

QJsonArray NdiRuntime::discover()
{
    if (!ensureLoaded())
        return {};
    std::uint32_t count = 0;
    // The snapshot query: it returns what the finder has seen so far, without waiting.
    const SourceRecord *records = getCurrentSources(finder, &count);
    QJsonArray senders;
    if (!records)
        return senders;
    for (std::uint32_t i = 0; i < count; ++i) {
        senders.append(
            QJsonObject{{QStringLiteral("name"), fromRuntimeText(records[i].ndiName)},
                        {QStringLiteral("url"), fromRuntimeText(records[i].urlAddress)}});
    }
    return senders;
}

QString NdiRuntime::statusText() const
{
    return finder ? QStringLiteral("NDI discovery ready")
                  : QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS");
}

} // namespace tavlo
