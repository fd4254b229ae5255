// The module handle and its configuration directory.
#include "common/module_files.h"

#include <obs-module.h>
#include <util/bmem.h>

#include <atomic>

namespace tavlo {

namespace {

// Atomic, so a read on one thread may coincide with the store on another.
std::atomic<obs_module_t *> currentModule{nullptr};

} // namespace

void setModuleHandle(obs_module_t *module)
{
    currentModule = module;
}

obs_module_t *moduleHandle()
{
    return currentModule;
}

QString moduleConfigFilePath(const char *file)
{
    obs_module_t *module = moduleHandle();
    if (!module)
        return {};
    // libobs allocates this string and the caller frees it, hence the copy into a QString before
    // bfree, which accepts null too.
    char *path = obs_module_get_config_path(module, file);
    const QString result = path ? QString::fromUtf8(path) : QString();
    bfree(path);
    return result;
}

} // namespace tavlo
