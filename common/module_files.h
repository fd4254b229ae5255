#pragma once

#include <QString>

struct obs_module;
typedef struct obs_module obs_module_t;

namespace tavlo {

// The module OBS loaded this code as, and the files it keeps in its configuration directory.
// Set once at load by the module's exports (tests set their own); read by every room.
void setModuleHandle(obs_module_t *module);
obs_module_t *moduleHandle();

// Absolute path of a file in the module's configuration directory; empty without a module.
QString moduleConfigFilePath(const char *file);

} // namespace tavlo
