// Construction, start and stop of the tablet service.
#include "core/bridge.h"

#include "common/module_files.h"
#include "core/settings_store.h"
#include "core/state_document.h"

#include <QMetaObject>

#include <exception>

namespace tavlo {

namespace {

constexpr int refreshIntervalMs = 3000;
// A document whose only news is OBS's statistics goes out at most this often.
constexpr int statsIntervalMs = 3000;
constexpr int ndiChangeDebounceMs = 100;

} // namespace

Bridge::Bridge(QObject *parent)
    : QObject(parent), transport(this), ndiDiscovery(this), multiview(this),
      transitionControl(this), streaming(this),
      statePublishing(this, statsIntervalMs, [this] { publishWaitingStats(); }),
      changeSignals(this,
                    [this] {
                        // Signals that were already on their way when the service stopped are
                        // dropped.
                        if (running)
                            scheduleRefresh();
                    }),
      liveMeters(this, [this](const QJsonObject &levels) { transport.broadcast("meters", levels); })
{
    loadSettings();
    state = initialStateDocument(settings, isServerRouting());

    transitionControl.onChanged = [this] {
        if (running)
            publishSection(QStringLiteral("transition"), transitionControl.status());
    };
    streaming.onChanged = [this] {
        if (running)
            publishSection(QStringLiteral("streamingSetup"), streaming.state());
    };
    ndiStatusText = [this] { return ndiDiscovery.statusText(); };
    // A change of what NDI discovery sees is shown shortly, with any that follow at once.
    ndiDiscovery.onChanged = [this] { refreshDebounceTimer.start(ndiChangeDebounceMs); };
    transport.stateProvider = [this] { return state; };
    transport.commandHandler = [this](const QJsonObject &request) { return command(request); };

    refreshDebounceTimer.setSingleShot(true);
    connect(&refreshDebounceTimer, &QTimer::timeout, this, [this] { refresh(Publish::IfChanged); });
    connect(&refreshTimer, &QTimer::timeout, this, [this] { refresh(Publish::IfChanged); });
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

    transitionControl.start();
    streaming.start();
    transport.start(settingsPort(settings), settingsString(settings, QStringLiteral("helperID")));
    changeSignals.watchSourceList();
    ndiDiscovery.start();
    refresh();

    refreshTimer.start(refreshIntervalMs);
    liveMeters.start();
}

void Bridge::stop()
{
    transitionControl.stop(); // a T-bar session is rolled back while OBS is still there
    streaming.stop();
    teardownPending = false;
    running = false;
    refreshTimer.stop();
    ndiDiscovery.stop();
    refreshDebounceTimer.stop();
    statePublishing.reset(); // the tablets' streams end below
    changeSignals.stop();
    multiview.stop(); // every video session ends before the tablets lose their connections
    transport.stop();
    liveMeters.stop(); // and with it the program tap and every volume meter
}

void Bridge::stopAtExit()
{
    // Whatever the interrupted call was doing goes on after the exit returns: a rebuild may still
    // publish or add meters, a socket write or a discovery answer finishes on its socket. With
    // running cleared no rebuild or command reaches OBS, which is clearing its scenes by now. The
    // teardown is a queued call, which Qt delivers from the event loop only, never inside a call
    // still on the stack.
    running = false;
    transitionControl.stopAtExit(); // its poll would reach a frontend that is going away
    streaming.stop();               // and so would this one's
    multiview.stop();               // its private scenes hold sources OBS is about to clear
    changeSignals.forgetSources();  // disconnected while the sources are still there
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
