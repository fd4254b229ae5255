#include "tests/support/fake_frontend.h"

#include <QAbstractSlider>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <util/bmem.h>

#include <utility>

namespace {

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

struct Frontend {
    QList<EventCallback> eventCallbacks;
    QList<ToolsMenuItem> toolsMenu;
    bool shutDown = false;
    int callsWithoutFrontend = 0;
    int unmatchedRemovals = 0;
    QPointer<QWidget> mainWindow;
    bool studioMode = false;
    QList<obs_source_t *> transitions; // each holds a reference
    obs_source_t *currentTransition = nullptr;
    obs_source_t *previewScene = nullptr; // holds a reference
    int transitionDuration = 300;
    QPointer<QAbstractSlider> tbar;
    QStringList tbarCalls;
    int completed = 0;
    int cancelled = 0;
    QString profile = QStringLiteral("Untitled");
    QString sceneCollection = QStringLiteral("Untitled");

    void releaseTransitions()
    {
        for (obs_source_t *transition : std::as_const(transitions))
            obs_source_release(transition);
        transitions.clear();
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

void settleTBar()
{
    QAbstractSlider *tbar = frontend().tbar;
    const bool wasBlocked = tbar->blockSignals(true);
    tbar->setValue(0);
    tbar->blockSignals(wasBlocked);
}

} // namespace

extern "C" {

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data)
{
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
    return obs_source_get_ref(frontend().previewScene);
}

void obs_frontend_get_transitions(struct obs_frontend_source_list *sources)
{
    if (!frontendExists())
        return;
    for (obs_source_t *transition : std::as_const(frontend().transitions)) {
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
    state.tbarCalls.append(QStringLiteral("release"));
    if (!state.tbar)
        return;
    const int value = state.tbar->value();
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
    return bstrdup(frontend().profile.toUtf8().constData());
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
            item.callback(item.data);
            return true;
        }
    }
    return false;
}

void shutDown()
{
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
    state.releasePreviewScene();
    state.previewScene = obs_source_get_ref(scene);
}

void setTransitions(const QList<obs_source_t *> &transitions, obs_source_t *current)
{
    Frontend &state = frontend();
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
    frontend().profile = name;
}

void setSceneCollection(const QString &name)
{
    frontend().sceneCollection = name;
}

void reset()
{
    frontend().releaseTransitions();
    frontend().releasePreviewScene();
    frontend() = Frontend();
}

} // namespace fake_frontend
