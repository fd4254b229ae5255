// The functions OBS looks up in the module. Each hands over to the module lifecycle.
#include "plugin/module_lifecycle.h"

#include <obs-module.h>

namespace {

// The libobs API version the plug-in is made for, 32.2.2 packed as major << 24 | minor << 16 |
// patch. OBS 29 loads modules that report a newer API.
constexpr uint32_t moduleApiVersion = (32u << 24) | (2u << 16) | 2u;
static_assert(moduleApiVersion == 537001986u);

} // namespace

extern "C" {

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
    tavlo::setModuleHandle(module);
}

MODULE_EXPORT obs_module_t *obs_current_module(void)
{
    return tavlo::moduleHandle();
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
    return moduleApiVersion;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
    tavlo::loadModuleLocale(locale);
}

MODULE_EXPORT void obs_module_free_locale(void)
{
    tavlo::freeModuleLocale();
}

MODULE_EXPORT bool obs_module_get_string(const char *val, const char **out)
{
    return tavlo::lookupModuleString(val, out);
}

MODULE_EXPORT const char *obs_module_name(void)
{
    return "Tavlo for OBS";
}

MODULE_EXPORT const char *obs_module_description(void)
{
    return "Tavlo tablet control, discovery and monitoring inside OBS";
}

MODULE_EXPORT bool obs_module_load(void)
{
    tavlo::loadModule();
    return true;
}

MODULE_EXPORT void obs_module_post_load(void)
{
    tavlo::postLoadModule();
}

MODULE_EXPORT void obs_module_unload(void)
{
    tavlo::unloadModule();
}

} // extern "C"
