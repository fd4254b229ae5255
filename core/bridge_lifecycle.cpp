// Construction, start and stop of the tablet service.
#include "core/bridge.h"

#include "common/module_files.h"
#include "core/obs_websocket.h"
#include "core/settings_store.h"
#include "core/state_document.h"

#include <QMetaObject>

#include <exception>

namespace tavlo {

namespace {

constexpr int refreshIntervalMs = 3000;
// A document whose only news is OBS's statistics goes out at most this often.
constexpr int statsIntervalMs = 3000;

} // namespace

Bridge::Bridge(QObject *parent)
    : QObject(parent), transport(this),
      statePublishing(this, statsIntervalMs, [this] { publishWaitingStats(); }),
      changeSignals(this,
                    [this] {
                        // Signals that were already on their way when the service stopped are
                        // dropped.
                        if (running)
                            scheduleRefresh();
                    }),
      transitionsFeature(this, serviceAccess()), streamingFeature(this, serviceAccess()),
      ndi(this, serviceAccess()), video(this, serviceAccess()),
      liveMeters(this,
                 [this](const QJsonObject &levels) { transport.broadcast("meters", levels); }),
      programActions(this, serviceAccess()), settingsActions(serviceAccess()),
      features{&transitionsFeature, &streamingFeature, &ndi, &video, &liveMeters,
               &programActions,     &settingsActions}
{
    loadSettings();
    state = initialStateDocument(settings, isServerRouting());

    commands.addChange(QStringLiteral("refresh"), obsReady, [](const QJsonObject &) {});
    for (ServiceFeature *feature : features)
        feature->registerActions(commands);

    ndiStatusText = [this] { return ndi.statusText(); };
    transport.stateProvider = [this] { return state; };
    transport.commandHandler = [this](const QJsonObject &request) { return command(request); };

    refreshDebounceTimer.setSingleShot(true);
    connect(&refreshDebounceTimer, &QTimer::timeout, this, [this] { refresh(Publish::IfChanged); });
    connect(&refreshTimer, &QTimer::timeout, this, [this] { refresh(Publish::IfChanged); });
}

ServiceAccess Bridge::serviceAccess()
{
    ServiceAccess access;
    access.running = [this] { return running; };
    access.settings = [this]() -> const QJsonObject & { return settings; };
    access.saveSettings = [this](const QJsonObject &next) { saveSettings(next); };
    access.state = [this]() -> const QJsonObject & { return state; };
    access.updateSection = [this](const QString &key, const QJsonObject &section,
                                  SectionUpdate how) { updateSection(key, section, how); };
    access.scheduleRefresh = [this](int delayMs) { refreshDebounceTimer.start(delayMs); };
    access.obsRequest = &obsRequest;
    return access;
}

Bridge::~Bridge()
{
    try {
        stop();
    } catch (...) {
        // Nothing may leave a destructor; stop() reports its own problems.
    }
}

void Bridge::loadSettings()
{
    settingsPath = moduleConfigFilePath("settings.json");
    const StoredSettings stored = loadStoredSettings(settingsPath);
    settings = withDefaultSettings(stored.settings);
    settingsWriteBlocked = stored.writeBlockedReason;
    if (!settingsWriteBlocked.isEmpty())
        return; // a file that is there but could not be used is never overwritten
    try {
        saveSettings(settings);
    } catch (const std::exception &) {
        // A read-only configuration only costs persistence; the defaults stay in memory.
    }
}

void Bridge::start()
{
    if (running)
        return;
    if (teardownPending)
        stop(); // what the exit left behind goes before anything starts again
    running = true;

    for (ServiceFeature *feature : features)
        feature->start();
    transport.start(settingsPort(settings), settingsString(settings, QStringLiteral("helperID")));
    changeSignals.watchSourceList();
    refresh();
    refreshTimer.start(refreshIntervalMs);
}

void Bridge::stop()
{
    // While the service still counts as running, so that what the features report on their way
    // out (a T-bar session rolled back) still reaches the tablets.
    for (ServiceFeature *feature : features)
        feature->stop();
    teardownPending = false;
    running = false;
    refreshTimer.stop();
    refreshDebounceTimer.stop();
    statePublishing.reset(); // the tablets' streams end below
    changeSignals.stop();
    transport.stop();
}

void Bridge::stopAtExit()
{
    // Whatever the interrupted call was doing goes on after the exit returns: a rebuild may still
    // publish or add meters, a socket write or a discovery answer finishes on its socket. With
    // running cleared no rebuild or command reaches OBS, which is clearing its scenes by now. The
    // teardown is a queued call, which Qt delivers from the event loop only, never inside a call
    // still on the stack.
    running = false;
    for (ServiceFeature *feature : features)
        feature->stopAtExit();
    changeSignals.forgetSources(); // disconnected while the sources are still there
    if (teardownPending)
        return;
    teardownPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (teardownPending)
                stop();
        },
        Qt::QueuedConnection);
}

} // namespace tavlo
