#include "tests/support/fake_frontend.h"

#include <QList>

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

struct Frontend {
    QList<EventCallback> eventCallbacks;
    QList<ToolsMenuItem> toolsMenu;
    bool shutDown = false;
    int callsWithoutFrontend = 0;
    int unmatchedRemovals = 0;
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

void reset()
{
    frontend() = Frontend();
}

} // namespace fake_frontend
