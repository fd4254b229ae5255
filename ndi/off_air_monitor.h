#pragma once

#include <QSize>
#include <QStringList>

struct obs_scene;
typedef struct obs_scene obs_scene_t;

namespace tavlo {

// The off-air renderer: in direct routing every source that carries an enabled monitor filter
// sends its picture over NDI, but OBS renders a source only while something shows it. This keeps
// every such source in a private scene that a tiny, unwatched view renders each frame, so cameras
// that are neither on program nor on preview still feed their filters. Module-wide; switched on
// and off by the service. Every 2 s of rendered time it checks whether the set of those sources
// changed and rebuilds the scene when it did. UI thread, except the check's trigger, which runs on
// OBS's graphics thread and touches only atomic flags.

// Does nothing when already on, or when OBS has the separate "vantrel-monitor" module loaded
// (that module does this job instead).
void enableOffAirMonitor();
// Does nothing when off; otherwise stops the checks and tears the scene and view down.
void disableOffAirMonitor();

// What tests and diagnostics can see (UI thread).
bool offAirMonitorEnabled();
// Ids (UUIDs, or names where libobs has no UUIDs) of the sources being rendered, in scene order.
QStringList offAirRenderedSources();
// The private scene while rendering (the module's reference; null otherwise) and its canvas.
obs_scene_t *offAirScene();
QSize offAirCanvasSize();

} // namespace tavlo
