#pragma once

#include "common/module_files.h"

#include <QString>

namespace tavlo {

class Bridge;

// Module-wide state and the steps OBS drives through the module's exports. The exports
// themselves live in the module only; everything they do is here, so tests run the same steps.

void loadModuleLocale(const char *locale);
void freeModuleLocale();
bool lookupModuleString(const char *key, const char **out);

// Logs the plug-in's version and registers what the module adds to libobs (the monitoring
// output type); once, at load.
void loadModule();
void postLoadModule();
void unloadModule();

// The one service object, or null before post-load and after unload.
Bridge *bridgeInstance();

} // namespace tavlo
