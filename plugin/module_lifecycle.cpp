#include "plugin/module_lifecycle.h"

#include "common/module_files.h"
#include "common/version.h"
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "ndi/off_air_monitor.h"
#include "plugin/deferred_interrupt.h"
#include "ui/settings_window.h"
#include "video/webrtc_output.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <util/base.h>
#include <util/bmem.h>
#include <util/text-lookup.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace tavlo {

namespace {

struct ModuleState {
    lookup_t *textLookup = nullptr;
    // Guarded: the application object (the service's parent) may delete it before unload.
    QPointer<Bridge> bridge;
    bool frontendCallbackAdded = false;
    bool wsCallbackRegistered = false;
};

ModuleState &moduleState()
{
    static ModuleState state;
    return state;
}

void onFrontendEvent(enum obs_frontend_event event, void *);

// OBS takes its frontend down after the exit event and before it unloads modules; a removal after
// that reaches no callback table (OBS 30 logs a complaint). So the callback goes at the exit event,
// and unload removes it only when no exit event came.
void removeFrontendCallback()
{
    ModuleState &state = moduleState();
    if (!state.frontendCallbackAdded)
        return;
    state.frontendCallbackAdded = false;
    obs_frontend_remove_event_callback(onFrontendEvent, nullptr);
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
    Bridge *bridge = bridgeInstance();
    if (!bridge)
        return;
    switch (event) {
    case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
    case OBS_FRONTEND_EVENT_EXIT:
        // OBS clears its scenes and sources between these two events (OBS 31 and later warn of
        // and then crash on any source still held), so the exit starts at the first of them.
        bridge->stopAtExit();
        // The renderer's scene holds sources OBS is about to release.
        disableOffAirMonitor();
        // OBS calls the callbacks from the last to the first, so one may remove itself.
        if (event == OBS_FRONTEND_EVENT_EXIT)
            removeFrontendCallback();
        break;
    case OBS_FRONTEND_EVENT_FINISHED_LOADING:
        // Whichever comes first, this or the zero-delay timer, starts the service; when the
        // timer did, this is when OBS has its collection and the document fills in.
        if (bridge->isRunning())
            bridge->handleFrontendEvent(event);
        else
            bridge->start();
        break;
    default:
        bridge->handleFrontendEvent(event);
        break;
    }
}

void onToolsMenuItem(void *)
{
    openSettingsDialog(bridgeInstance());
}

} // namespace

void loadModuleLocale(const char *locale)
{
    ModuleState &state = moduleState();
    if (state.textLookup)
        text_lookup_destroy(state.textLookup);
    state.textLookup = obs_module_load_locale(moduleHandle(), "en-US", locale);
}

void freeModuleLocale()
{
    ModuleState &state = moduleState();
    text_lookup_destroy(state.textLookup);
    state.textLookup = nullptr;
}

bool lookupModuleString(const char *key, const char **out)
{
    return text_lookup_getstr(moduleState().textLookup, key, out);
}

Bridge *bridgeInstance()
{
    return moduleState().bridge.data();
}

void loadModule()
{
    // Which release is loaded, in the log a user attaches to a problem report.
    blog(LOG_INFO, "[Tavlo] Plugin version %s", pluginVersion);
    registerWebRtcOutput();
}

void postLoadModule()
{
    ModuleState &state = moduleState();
    auto *bridge = new Bridge(QCoreApplication::instance());
    state.bridge = bridge;

    state.wsCallbackRegistered = registerObsEventCallback(bridge);
    blog(LOG_INFO, state.wsCallbackRegistered
                       ? "[Tavlo] obs-websocket event callback registered"
                       : "[Tavlo] obs-websocket event callback not available");

    obs_frontend_add_event_callback(onFrontendEvent, nullptr);
    state.frontendCallbackAdded = true;
    obs_frontend_add_tools_menu_item("Tavlo", onToolsMenuItem, nullptr);
    if (deferInterruptToEventLoop())
        blog(LOG_INFO, "[Tavlo] SIGINT closes OBS from its event loop while the plug-in is loaded");

    // Whichever comes first, this or OBS's finished-loading event, starts the service.
    QTimer::singleShot(0, bridge, [] {
        if (Bridge *current = bridgeInstance())
            current->start();
    });
    blog(LOG_INFO, "[Tavlo] OBS plugin loaded; tablet service starts with OBS");
}

void unloadModule()
{
    ModuleState &state = moduleState();
    restoreInterruptHandler();
    if (state.wsCallbackRegistered)
        unregisterObsEventCallback();
    state.wsCallbackRegistered = false;
    removeFrontendCallback();
    disableOffAirMonitor();
    if (Bridge *bridge = state.bridge.data()) {
        bridge->stop();
        delete bridge;
    }
    state.bridge.clear();
}

} // namespace tavlo
