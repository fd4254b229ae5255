/*
 * Implements a set of obs_frontend_* functions on top of one in-memory state object, so that tests
 * can prepare what a caller sees and afterwards read what it did. Tests fill the state through the
 * fake_frontend functions; the obs_frontend_* functions read or change it, leaving counters and a
 * T-bar log behind. Each obs_frontend_* function first asks frontendExists(), so after shutDown()
 * it has no effect beyond a raised count, while the fake_frontend functions keep working. Profiles
 * are real folders on disk: switching, duplicating, deleting and saving touch files below the
 * folder given to setProfiles(). The state holds libobs references that reset() gives back.
 */
#include "tests/support/fake_frontend.h"

#include <QAbstractSlider>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QWidget>

#include <obs.hpp>
#include <util/bmem.h>
#include <util/config-file.h>

#include <cstring>

#include <utility>

namespace {

// Function and data together identify a registration: the same function registered with two data
// pointers makes two entries, removed separately.
struct EventCallback {
    obs_frontend_event_cb callback;
    void *data;
};

struct ToolsMenuItem {
    QString name;
    obs_frontend_cb callback;
    void *data;
};

constexpr int tbarClamp = 102; // how close to either end OBS settles a released T-bar

// The libobs objects here are raw pointers and there is no destructor to release them, so whoever
// overwrites one has to release or close it first. The widgets are held by QPointer, which turns
// null by itself when the widget is destroyed.
struct Frontend {
    QList<EventCallback> eventCallbacks;
    QList<ToolsMenuItem> toolsMenu;
    bool shutDown = false;
    int callsWithoutFrontend = 0;
    int unmatchedRemovals = 0;
    QPointer<QWidget> mainWindow;
    bool studioMode = false;
    QList<obs_source_t *> transitions; // each holds a reference
    // Holds a reference of its own, apart from the one the list above may hold on the same
    // transition.
    obs_source_t *currentTransition = nullptr;
    obs_source_t *previewScene = nullptr; // holds a reference
    int transitionDuration = 300;
    QPointer<QAbstractSlider> tbar;
    QStringList tbarCalls;
    int completed = 0;
    int cancelled = 0;
    QString profile = QStringLiteral("Untitled");
    QString sceneCollection = QStringLiteral("Untitled");
    QString profilesFolder;
    QList<fake_frontend::Profile> profiles;
    bool refuseSwitches = false;
    int switches = 0;
    int duplicates = 0;
    int deletions = 0;
    config_t *profileConfig = nullptr; // opened on demand, for the current profile
    obs_service_t *service = nullptr;  // holds a reference
    int serviceSaves = 0;
    // Indexed by the value of fake_frontend::Output, so the size must follow that enum: Stream is
    // 0, VirtualCamera is 3.
    bool outputs[4] = {false, false, false, false};

    // The current profile's folder; empty when it has none.
    QString profilePath() const
    {
        // Looks the path up on each call instead of storing it, so it follows changes to the name,
        // the list and the folder. With duplicate names the first entry wins.
        for (const fake_frontend::Profile &entry : profiles) {
            if (entry.name == profile)
                return QDir(profilesFolder).filePath(entry.folder);
        }
        return QString();
    }
    void closeProfileConfig()
    {
        config_close(profileConfig);
        // Null makes obs_frontend_get_profile_config() open the file again, by then that of the
        // new current profile.
        profileConfig = nullptr;
    }
    // OBS's profile switch: the profile's stream service is loaded from its "service.json".
    void switchTo(const QString &name)
    {
        // The name has to change first, because profilePath() below searches for the current
        // profile.
        profile = name;
        closeProfileConfig();
        const QByteArray file =
            QDir(profilePath()).filePath(QStringLiteral("service.json")).toUtf8();
        OBSDataAutoRelease stored = obs_data_create_from_json_file(file.constData());
        // A missing or unreadable file and a file without "type" both end up as an empty string,
        // which selects "rtmp_common" below. The text belongs to `stored`, which therefore has to
        // outlive the create call.
        const char *type = stored ? obs_data_get_string(stored, "type") : "";
        OBSDataAutoRelease settings = stored ? obs_data_get_obj(stored, "settings") : nullptr;
        OBSServiceAutoRelease loaded =
            obs_service_create(*type ? type : "rtmp_common", "default_service", settings, nullptr);
        // replaceService() takes its own reference; the one from the create call is dropped when
        // `loaded` goes out of scope.
        replaceService(loaded);
    }
    void replaceService(obs_service_t *next)
    {
        // The new reference is taken before the old one is released, so passing the service
        // already held cannot destroy it in between. Null just lets go of the current service.
        obs_service_t *previous = service;
        service = obs_service_get_ref(next);
        obs_service_release(previous);
    }

    void releaseTransitions()
    {
        for (obs_source_t *transition : std::as_const(transitions))
            obs_source_release(transition);
        transitions.clear();
        // Released separately from the loop: a current transition that is also in the list was
        // referenced twice.
        obs_source_release(currentTransition);
        currentTransition = nullptr;
    }

    void releasePreviewScene()
    {
        obs_source_release(previewScene);
        previewScene = nullptr;
    }
};

Frontend &frontend()
{
    // Built on first use and kept for the whole run, so state carries over from one test to the
    // next until reset().
    static Frontend instance;
    return instance;
}

// False, and the call counted, once the frontend is gone.
bool frontendExists()
{
    if (!frontend().shutDown)
        return true;
    ++frontend().callsWithoutFrontend;
    return false;
}

// Puts the slider back without its listeners hearing valueChanged. The caller must have checked
// that there is a slider. The earlier blocking state is restored rather than switched off, so a
// slider that was already blocked stays blocked.
void settleTBar()
{
    QAbstractSlider *tbar = frontend().tbar;
    const bool wasBlocked = tbar->blockSignals(true);
    tbar->setValue(0);
    tbar->blockSignals(wasBlocked);
}

bool hasProfile(const Frontend &state, const QString &name)
{
    for (const fake_frontend::Profile &entry : std::as_const(state.profiles)) {
        if (entry.name == name)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data)
{
    // Duplicates are kept: a pair added twice is called twice per event and needs two removals.
    if (frontendExists())
        frontend().eventCallbacks.append({callback, private_data});
}

void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void *private_data)
{
    if (!frontendExists())
        return;
    auto &callbacks = frontend().eventCallbacks;
    for (int i = 0; i < callbacks.size(); ++i) {
        if (callbacks[i].callback == callback && callbacks[i].data == private_data) {
            // Removes just the first match and returns at once, as the indexes after it have
            // shifted. With entries A, B, A, removing A leaves B, A.
            callbacks.removeAt(i);
            return;
        }
    }
    ++frontend().unmatchedRemovals;
}

void obs_frontend_add_tools_menu_item(const char *name, obs_frontend_cb callback,
                                      void *private_data)
{
    if (frontendExists())
        frontend().toolsMenu.append({QString::fromUtf8(name), callback, private_data});
}

void *obs_frontend_get_main_window(void)
{
    if (!frontendExists())
        return nullptr;
    // Null both before a window is set and after the window was destroyed.
    return frontend().mainWindow.data();
}

bool obs_frontend_preview_program_mode_active(void)
{
    if (!frontendExists())
        return false;
    return frontend().studioMode;
}

obs_source_t *obs_frontend_get_current_preview_scene(void)
{
    if (!frontendExists() || !frontend().studioMode)
        return nullptr;
    // Hands out a new reference, which the caller has to release.
    return obs_source_get_ref(frontend().previewScene);
}

void obs_frontend_get_transitions(struct obs_frontend_source_list *sources)
{
    if (!frontendExists())
        return;
    for (obs_source_t *transition : std::as_const(frontend().transitions)) {
        // Each entry appended to the caller's list carries its own reference, to be released by
        // the caller. Entries already in the list stay.
        obs_source_t *reference = obs_source_get_ref(transition);
        da_push_back(sources->sources, &reference);
    }
}

obs_source_t *obs_frontend_get_current_transition(void)
{
    if (!frontendExists())
        return nullptr;
    return obs_source_get_ref(frontend().currentTransition);
}

void obs_frontend_set_current_transition(obs_source_t *transition)
{
    if (!frontendExists())
        return;
    obs_source_t *previous = frontend().currentTransition;
    // Taking the new reference before releasing the old one keeps the transition alive when it is
    // set to itself. It need not be in the transition list.
    frontend().currentTransition = obs_source_get_ref(transition);
    obs_source_release(previous);
}

int obs_frontend_get_transition_duration(void)
{
    if (!frontendExists())
        return 0;
    return frontend().transitionDuration;
}

void obs_frontend_set_tbar_position(int position)
{
    if (!frontendExists())
        return;
    frontend().tbarCalls.append(QStringLiteral("set %1").arg(position));
}

void obs_frontend_release_tbar(void)
{
    if (!frontendExists())
        return;
    Frontend &state = frontend();
    // Logged before the slider check, so a release shows up in tbarCalls() even when no slider is
    // set.
    state.tbarCalls.append(QStringLiteral("release"));
    if (!state.tbar)
        return;
    const int value = state.tbar->value();
    // With a range of 0 to 1023, 921 leaves 102 and completes, while 920 leaves 103 and falls
    // through; at the other end 102 cancels and 103 does nothing. On a range so short that both
    // tests hold, completing wins because it is tested first.
    if (state.tbar->maximum() - value <= tbarClamp) {
        ++state.completed;
        settleTBar();
    } else if (value <= tbarClamp) {
        ++state.cancelled;
        settleTBar();
    }
}

int obs_frontend_get_tbar_position(void)
{
    if (!frontendExists())
        return 0;
    return frontend().tbar ? frontend().tbar->value() : 0;
}

char *obs_frontend_get_current_profile(void)
{
    if (!frontendExists())
        return nullptr;
    // The copy comes from bmem, so the caller frees it with bfree().
    return bstrdup(frontend().profile.toUtf8().constData());
}

char **obs_frontend_get_profiles(void)
{
    if (!frontendExists())
        return nullptr;
    // Like OBS: one allocation holding the pointers, a null after them, then the strings.
    const QList<fake_frontend::Profile> &profiles = frontend().profiles;
    QList<QByteArray> names;
    // Counted in UTF-8 bytes, not characters, with one byte per name for its terminator. Profiles
    // "A" and "Live" need three pointers, 24 bytes where a pointer has 8, plus 2 and 5 bytes: 31
    // in all. Without profiles only the null pointer remains.
    size_t size = (profiles.size() + 1) * sizeof(char *);
    for (const fake_frontend::Profile &entry : profiles) {
        names.append(entry.name.toUtf8());
        size += names.last().size() + 1;
    }
    auto **list = static_cast<char **>(bmalloc(size));
    // The strings start behind the pointers and their closing null, hence the extra 1. As
    // everything is one block, a single bfree() of the list frees the names too.
    char *text = reinterpret_cast<char *>(list + profiles.size() + 1);
    for (qsizetype i = 0; i < names.size(); ++i) {
        list[i] = text;
        std::memcpy(text, names[i].constData(), names[i].size() + 1);
        text += names[i].size() + 1;
    }
    list[names.size()] = nullptr;
    return list;
}

char *obs_frontend_get_current_profile_path(void)
{
    if (!frontendExists())
        return nullptr;
    // Empty when the current profile's name is not in the list, as with the default "Untitled"
    // until setProfiles() names it.
    const QString path = frontend().profilePath();
    // OBS ends the path with a separator.
    return path.isEmpty() ? nullptr : bstrdup((path + QLatin1Char('/')).toUtf8().constData());
}

void obs_frontend_set_current_profile(const char *name)
{
    if (!frontendExists())
        return;
    Frontend &state = frontend();
    const QString next = QString::fromUtf8(name);
    const bool known = hasProfile(state, next);
    if (!known || state.refuseSwitches)
        return;
    // Naming the profile that is already current also counts and loads its service from disk
    // again.
    ++state.switches;
    state.switchTo(next);
}

void obs_frontend_duplicate_profile(const char *name)
{
    if (!frontendExists())
        return;
    Frontend &state = frontend();
    const QString next = QString::fromUtf8(name);
    const bool known = hasProfile(state, next);
    // OBS refuses a name it has; a refused switch is OBS showing a dialog instead.
    if (known || state.refuseSwitches || state.profilePath().isEmpty())
        return;

    // The copy's folder: the name in safe characters, numbered when taken.
    QString base = next;
    // One underscore per replaced character: "My Show!" becomes "My_Show_". If that folder exists,
    // "My_Show_2" is tried, then "My_Show_3"; the number is added to `base`, so numbers don't pile
    // up.
    base.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
    QDir profiles(state.profilesFolder);
    QString folder = base;
    for (int number = 2; profiles.exists(folder); ++number)
        folder = base + QString::number(number);
    profiles.mkpath(folder);
    // Has to be resolved while the source is still the current profile, so before switchTo()
    // below.
    const QDir from(state.profilePath());
    const QDir to(profiles.filePath(folder));
    // Copies plain files and leaves subfolders out.
    for (const QString &file : from.entryList(QDir::Files))
        QFile::copy(from.filePath(file), to.filePath(file));
    // Its configuration names the copy.
    QFile ini(to.filePath(QStringLiteral("basic.ini")));
    // Stays empty when the source had no "basic.ini"; the copy then still gets one with just its
    // name.
    QByteArray content;
    if (ini.open(QIODevice::ReadOnly))
        content = ini.readAll();
    ini.close();
    QByteArray rewritten = "[General]\nName=" + next.toUtf8() + "\n";
    for (const QByteArray &line : content.split('\n')) {
        // The header and the new name are already written, so the old ones are dropped along with
        // blank lines. "[General]", "Name=Old", "A=1" becomes "[General]", "Name=New", "A=1".
        if (!line.startsWith("Name=") && line != "[General]" && !line.isEmpty())
            rewritten += line + "\n";
    }
    if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ini.write(rewritten);

    // The entry must exist before switchTo(), which finds the copy's folder through the list. This
    // switch raises `duplicates` but not `switches`.
    state.profiles.append({next, folder});
    ++state.duplicates;
    state.switchTo(next);
}

void obs_frontend_delete_profile(const char *name)
{
    if (!frontendExists())
        return;
    Frontend &state = frontend();
    const QString doomed = QString::fromUtf8(name);
    // OBS would switch away from a current profile first; the plug-in never asks for that.
    if (doomed == state.profile)
        return;
    for (qsizetype i = 0; i < state.profiles.size(); ++i) {
        if (state.profiles[i].name != doomed)
            continue;
        // The folder goes before the entry, because the entry holds the folder's name. Refused
        // switches have no influence here, and an unknown name changes nothing.
        QDir(QDir(state.profilesFolder).filePath(state.profiles[i].folder)).removeRecursively();
        state.profiles.removeAt(i);
        ++state.deletions;
        return;
    }
}

config_t *obs_frontend_get_profile_config(void)
{
    if (!frontendExists())
        return nullptr;
    Frontend &state = frontend();
    // Opened once and then shared: callers must not close it, and the pointer is dead after a
    // profile switch, setProfile(), setProfiles() or reset(). If "basic.ini" cannot be opened the
    // pointer stays null and the next call tries again.
    if (!state.profileConfig && !state.profilePath().isEmpty()) {
        const QByteArray file =
            QDir(state.profilePath()).filePath(QStringLiteral("basic.ini")).toUtf8();
        config_open(&state.profileConfig, file.constData(), CONFIG_OPEN_EXISTING);
    }
    return state.profileConfig;
}

obs_service_t *obs_frontend_get_streaming_service(void)
{
    if (!frontendExists())
        return nullptr;
    // Unlike the scene and transition getters, this adds no reference, so the caller must not
    // release the result.
    return frontend().service;
}

void obs_frontend_save_streaming_service(void)
{
    if (!frontendExists())
        return;
    Frontend &state = frontend();
    // Counts the request itself, even when there is no service or no profile folder to write to.
    ++state.serviceSaves;
    if (!state.service || state.profilePath().isEmpty())
        return;
    OBSDataAutoRelease stored = obs_data_create();
    OBSDataAutoRelease settings = obs_service_get_settings(state.service);
    // "type" and "settings" are the keys switchTo() reads back, so both places have to change
    // together.
    obs_data_set_string(stored, "type", obs_service_get_type(state.service));
    obs_data_set_obj(stored, "settings", settings);
    const QByteArray file =
        QDir(state.profilePath()).filePath(QStringLiteral("service.json")).toUtf8();
    obs_data_save_json(stored, file.constData());
}

bool obs_frontend_streaming_active(void)
{
    // frontendExists() comes first so that a call after shutDown() is counted and answers false.
    return frontendExists() && frontend().outputs[int(fake_frontend::Output::Stream)];
}

bool obs_frontend_recording_active(void)
{
    return frontendExists() && frontend().outputs[int(fake_frontend::Output::Recording)];
}

bool obs_frontend_replay_buffer_active(void)
{
    return frontendExists() && frontend().outputs[int(fake_frontend::Output::ReplayBuffer)];
}

bool obs_frontend_virtualcam_active(void)
{
    return frontendExists() && frontend().outputs[int(fake_frontend::Output::VirtualCamera)];
}

char *obs_frontend_get_current_scene_collection(void)
{
    if (!frontendExists())
        return nullptr;
    return bstrdup(frontend().sceneCollection.toUtf8().constData());
}

} // extern "C"

namespace fake_frontend {

void emitEvent(obs_frontend_event event)
{
    // As OBS does: from the last to the first, each entry copied before its call, so a callback
    // may remove itself.
    const auto &callbacks = frontend().eventCallbacks;
    for (qsizetype i = callbacks.size(); i > 0; --i) {
        // A callback may have removed more than itself. If the last of three entries removes
        // itself and another, one is left: index 2 is skipped and index 1 still gets its call.
        if (i > callbacks.size())
            continue;
        const EventCallback entry = callbacks[i - 1];
        entry.callback(event, entry.data);
    }
}

int eventCallbackCount()
{
    return int(frontend().eventCallbacks.size());
}

QStringList toolsMenuItems()
{
    QStringList names;
    for (const ToolsMenuItem &item : std::as_const(frontend().toolsMenu))
        names.append(item.name);
    return names;
}

bool chooseToolsMenuItem(const QString &name)
{
    for (const ToolsMenuItem &item : std::as_const(frontend().toolsMenu)) {
        if (item.name == name) {
            // Returns right after the call, so the loop does not go on over a list the callback
            // may have changed. Among items of the same name the first one is chosen.
            item.callback(item.data);
            return true;
        }
    }
    return false;
}

void shutDown()
{
    // Releases nothing: the state stays readable for the tests, and references are held until
    // reset().
    frontend().shutDown = true;
}

int callsWithoutFrontend()
{
    return frontend().callsWithoutFrontend;
}

int unmatchedRemovals()
{
    return frontend().unmatchedRemovals;
}

void setMainWindow(QWidget *window)
{
    frontend().mainWindow = window;
}

void setStudioMode(bool enabled)
{
    frontend().studioMode = enabled;
}

void setPreviewScene(obs_source_t *scene)
{
    Frontend &state = frontend();
    // The old reference goes first, so the caller must hold its own reference to `scene` during
    // the call.
    state.releasePreviewScene();
    state.previewScene = obs_source_get_ref(scene);
}

void setTransitions(const QList<obs_source_t *> &transitions, obs_source_t *current)
{
    Frontend &state = frontend();
    // As with the preview scene, the caller's own references must keep the new transitions alive
    // here.
    state.releaseTransitions();
    for (obs_source_t *transition : transitions)
        state.transitions.append(obs_source_get_ref(transition));
    state.currentTransition = obs_source_get_ref(current);
}

void setTransitionDuration(int milliseconds)
{
    frontend().transitionDuration = milliseconds;
}

QString currentTransitionName()
{
    // Empty when there is no current transition.
    return QString::fromUtf8(obs_source_get_name(frontend().currentTransition));
}

void setTBar(QAbstractSlider *slider)
{
    frontend().tbar = slider;
}

QAbstractSlider *tbarSlider()
{
    return frontend().tbar;
}

QStringList tbarCalls()
{
    return frontend().tbarCalls;
}

void clearTBarCalls()
{
    frontend().tbarCalls.clear();
}

int completedManualTransitions()
{
    return frontend().completed;
}

int cancelledManualTransitions()
{
    return frontend().cancelled;
}

void setProfile(const QString &name)
{
    // Changes the name alone: unlike a switch by the plug-in, it loads no service and raises no
    // counter.
    frontend().profile = name;
    frontend().closeProfileConfig();
}

void setProfiles(const QString &folder, const QList<Profile> &profiles)
{
    frontend().profilesFolder = folder;
    frontend().profiles = profiles;
    // The current profile may now lie in another folder, so its configuration has to be opened
    // anew.
    frontend().closeProfileConfig();
}

void refuseProfileSwitches(bool refuse)
{
    frontend().refuseSwitches = refuse;
}

int profileSwitches()
{
    return frontend().switches;
}

void setStreamingService(obs_service_t *service)
{
    frontend().replaceService(service);
}

int profileDuplicates()
{
    return frontend().duplicates;
}

int profileDeletions()
{
    return frontend().deletions;
}

int streamingServiceSaves()
{
    return frontend().serviceSaves;
}

void setOutputActive(Output output, bool active)
{
    frontend().outputs[int(output)] = active;
}

void setSceneCollection(const QString &name)
{
    frontend().sceneCollection = name;
}

void reset()
{
    // The four releases must come before the assignment at the end, which overwrites the raw
    // pointers and would leak what they hold.
    frontend().releaseTransitions();
    frontend().releasePreviewScene();
    frontend().replaceService(nullptr);
    frontend().closeProfileConfig();
    // Also clears the counters, the slider and the main window, and undoes shutDown().
    frontend() = Frontend();
}

} // namespace fake_frontend
