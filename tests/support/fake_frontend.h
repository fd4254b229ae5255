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

// Forgets every registration, as a fresh OBS would have none.
void reset();

} // namespace fake_frontend
