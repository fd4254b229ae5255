#include "tests/support/stream_services.h"

#include <obs-module.h>

namespace tavlo::test {

namespace {

bool openModule(const char *path, const char *dataPath)
{
    obs_module_t *module = nullptr;
    return obs_open_module(&module, path, dataPath) == MODULE_SUCCESS && obs_init_module(module);
}

} // namespace

bool openStreamServiceModules()
{
    // The outputs first: OBS 30 offers only services whose protocol an output registered.
    static const bool opened = openModule(TAVLO_OBS_OUTPUTS_MODULE, nullptr) &&
                               openModule(TAVLO_RTMP_SERVICES_MODULE, TAVLO_RTMP_SERVICES_DATA);
    return opened;
}

} // namespace tavlo::test
