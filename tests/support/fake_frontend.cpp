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
};

Frontend &frontend()
{
    static Frontend instance;
    return instance;
}

} // namespace

extern "C" {

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data)
{
    frontend().eventCallbacks.append({callback, private_data});
}

void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void *private_data)
{
    auto &callbacks = frontend().eventCallbacks;
    for (int i = 0; i < callbacks.size(); ++i) {
        if (callbacks[i].callback == callback && callbacks[i].data == private_data) {
            callbacks.removeAt(i);
            return;
        }
    }
}

void obs_frontend_add_tools_menu_item(const char *name, obs_frontend_cb callback,
                                      void *private_data)
{
    frontend().toolsMenu.append({QString::fromUtf8(name), callback, private_data});
}

} // extern "C"

namespace fake_frontend {

void emitEvent(obs_frontend_event event)
{
    // A copy: a callback may remove itself.
    const QList<EventCallback> callbacks = frontend().eventCallbacks;
    for (const EventCallback &entry : callbacks)
        entry.callback(event, entry.data);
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

void reset()
{
    frontend() = Frontend();
}

} // namespace fake_frontend
