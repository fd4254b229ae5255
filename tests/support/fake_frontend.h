#pragma once

#include <obs-frontend-api.h>

#include <QString>
#include <QStringList>

// A stand-in for OBS's frontend library, linked into the tests instead of it: the plug-in calls
// the same obs_frontend_* functions, and tests play OBS's part through these controls.
namespace fake_frontend {

void emitEvent(obs_frontend_event event);
int eventCallbackCount();

QStringList toolsMenuItems();
// Chooses the Tools menu item as a user would; false when there is no such item.
bool chooseToolsMenuItem(const QString &name);

// OBS takes its frontend down after the exit event and before it unloads modules. After this,
// every obs_frontend_* call reaches nothing and is counted, as OBS logs "Tried to call ... with no
// callbacks!" for each.
void shutDown();
int callsWithoutFrontend();
// Removals of an event callback that is not registered.
int unmatchedRemovals();

// Forgets every registration and brings the frontend back, as a fresh OBS would be.
void reset();

} // namespace fake_frontend
