#pragma once

#include <obs-frontend-api.h>

#include <QList>
#include <QString>
#include <QStringList>

class QAbstractSlider;
class QWidget;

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

// OBS's main window (null until set) and Studio Mode (off until set).
void setMainWindow(QWidget *window);
void setStudioMode(bool enabled);
// The scene on preview (the frontend keeps its own reference; none until set). Like OBS, the
// frontend hands it out only while Studio Mode is on.
void setPreviewScene(obs_source_t *scene);

// OBS's transition list in its order, with the current transition (either may be empty) and the
// transition duration in milliseconds (300 until set). The frontend keeps its own references.
void setTransitions(const QList<obs_source_t *> &transitions, obs_source_t *current);
void setTransitionDuration(int milliseconds);
QString currentTransitionName();

// The slider OBS's frontend drives as its T-bar (OBS's own reference to it; null until set).
// Like OBS 29, setting the T-bar position moves the transition but not the slider, and releasing
// it completes the transition when the slider stands at 921 or above and cancels it at 102 or
// below, both putting the slider back to 0 with its signals blocked; in between nothing happens.
void setTBar(QAbstractSlider *slider);
QAbstractSlider *tbarSlider();
// The plug-in's T-bar calls in order: "set <position>" and "release".
QStringList tbarCalls();
void clearTBarCalls();
int completedManualTransitions();
int cancelledManualTransitions();

// The current profile and scene collection ("Untitled" until set).
void setProfile(const QString &name);
void setSceneCollection(const QString &name);

// OBS's profiles: `folder` holds one folder per profile (OBS's "basic/profiles"); the list names
// each profile and its folder there, in OBS's order. The current profile's path, its
// configuration ("basic.ini") and where its stream service is saved follow setProfile().
struct Profile {
    QString name;
    QString folder;
};
void setProfiles(const QString &folder, const QList<Profile> &profiles);
// Switching profiles, as OBS does it: the profile's stream service is loaded from its
// "service.json" (a default "rtmp_common" one without it). While refused, a switch changes
// nothing, as when OBS shows a dialog instead.
// Duplicating a profile (obs_frontend_duplicate_profile) copies the current profile's folder under
// the new name and switches to the copy, as OBS does; refused switches refuse it too.
void refuseProfileSwitches(bool refuse);
int profileSwitches();
int profileDuplicates();
// Deleting a profile (obs_frontend_delete_profile) removes its folder and its entry; the current
// profile is kept, as the plug-in never deletes it.
int profileDeletions();

// OBS's stream service (the frontend keeps its own reference; null for none) and how often it
// was saved into the current profile's "service.json".
void setStreamingService(obs_service_t *service);
int streamingServiceSaves();

enum class Output { Stream, Recording, ReplayBuffer, VirtualCamera };
void setOutputActive(Output output, bool active);

// Forgets every registration and all of OBS's state above, as a fresh OBS would have none
// (releasing the transitions, the preview scene, the stream service and the profile
// configuration it holds).
void reset();

} // namespace fake_frontend
