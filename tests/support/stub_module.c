/* A module that does nothing. Named "tavlo", tests open it with libobs so that the plug-in's code,
 * linked into the test, gets a real module handle: libobs then resolves the configuration
 * directory and the locale files exactly as it does inside OBS. Named "vantrel-monitor", it is
 * the separate off-air renderer the plug-in leaves that job to. */
#include <obs-module.h>

OBS_DECLARE_MODULE()

bool obs_module_load(void)
{
    return true;
}
