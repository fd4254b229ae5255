#pragma once

#include <QJsonArray>

namespace tavlo::streaming {

// OBS's profiles in the frontend's order, each {"name", "provider", "current"}. The provider comes
// from the profile folder's "service.json" (empty when it cannot be read); the current profile
// shows the live stream service's provider, whatever its file says.
QJsonArray profileList();

} // namespace tavlo::streaming
