/*
 * Gives tests real libobs modules and colour sources, along with views of the process around them:
 * its mapped drivers, its threads and the monitor instance that holds a session.
 * openObsMediaModules() has to succeed before a ColourSource is built, because the image source
 * module registers the kind its constructor asks for. Each ColourSource holds one reference to its
 * source from constructor to destructor.
 */
#include "tests/support/obs_media.h"

#include "common/obs_compat.h"

#include <obs.hpp>

#include <QDir>

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace tavlo::test {

namespace {

bool openModule(const char *path)
{
    obs_module_t *module = nullptr;
    if (obs_open_module(&module, path, nullptr) != MODULE_SUCCESS || !obs_init_module(module))
        return false;
    // The module (with the libraries it brought in) stays mapped after libobs closes it at
    // shutdown: what they keep in their globals stays theirs instead of showing up as leaks.
    dlopen(path, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return true;
}

} // namespace

void keepGraphicsDriverLoaded()
{
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            if (info->dlpi_name && strstr(info->dlpi_name, "/dri/"))
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

bool openObsMediaModules()
{
    // The initialiser runs once and && stops at the first failure: if the encoder module does not
    // open, the image source module is not tried, and later calls retry neither.
    static const bool opened =
        openModule(TAVLO_OBS_X264_MODULE) && openModule(TAVLO_IMAGE_SOURCE_MODULE);
    return opened;
}

int threadCount()
{
    // The kernel keeps one directory per thread here, the calling thread included.
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

Multiview::Impl *instanceHolding(Multiview::Impl &main, const QString &session)
{
    if (main.hasPeer(session))
        return &main;
    for (auto &subMonitor : main.subMonitors) {
        if (subMonitor.second->hasPeer(session))
            return subMonitor.second.get();
    }
    return nullptr;
}

ColourSource::ColourSource(const char *name, uint32_t abgr, int width, int height)
{
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "color", abgr);
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    source = obs_source_create("color_source_v3", name, settings, nullptr);
}

ColourSource::~ColourSource()
{
    // Removing marks the source so that other holders let go of it; the release then gives up the
    // constructor's own reference.
    obs_source_remove(source);
    obs_source_release(source);
}

QString ColourSource::name() const
{
    return QString::fromUtf8(obs_source_get_name(source));
}

QString ColourSource::id() const
{
    return QString::fromUtf8(compat::sourceUuid(source));
}

void ColourSource::resize(int width, int height)
{
    // Only the size is set: obs_source_update merges these into the source's settings, so its
    // colour stays.
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    obs_source_update(source, settings);
}

} // namespace tavlo::test
