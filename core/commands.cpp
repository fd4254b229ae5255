// Tablet commands: the dispatch through the table of actions and the guards in their order. The
// actions themselves are the features'; the core adds only "refresh".
#include "core/bridge.h"

#include "common/failure.h"

namespace tavlo {

QJsonObject Bridge::command(const QJsonObject &request)
{
    const CommandTable::Entry *entry =
        commands.find(request.value(QStringLiteral("action")).toString());
    if (!entry) {
        checkGuards(obsReady, request);
        fail(QStringLiteral("Unsupported command"));
    }
    checkGuards(entry->guards, request);
    if (entry->handler)
        return entry->handler(request);
    // A change, then the rebuild that publishes it.
    entry->change(request);
    refresh();
    return {{QStringLiteral("ok"), true}};
}

void Bridge::checkGuards(unsigned guards, const QJsonObject &request)
{
    // After OBS's exit event the transport may still answer until its teardown; OBS is clearing
    // its scenes by then, so no command may reach it.
    if ((guards & serviceRunning) && !running)
        fail(QStringLiteral("OBS is closing"));
    if ((guards & collectionLoaded) && sceneCollectionChanging)
        fail(QStringLiteral("Wait for the OBS scene collection to finish loading"));
    if ((guards & setupIdleForTBar) && streamingFeature.busy())
        fail(QStringLiteral("Finish OBS profile or stream setup before using the T-bar"));
    if (guards & transitionIdleForSetup) {
        const QString operation = request.value(QStringLiteral("operation")).toString();
        if ((operation == QLatin1String("useProfile") ||
             operation == QLatin1String("saveService")) &&
            transitionsFeature.busy())
            fail(QStringLiteral(
                "Finish the current transition before changing profiles or stream settings"));
    }
    // Switching scenes or running a transition while one is under way.
    if ((guards & transitionIdle) && transitionsFeature.busy())
        fail(QStringLiteral("Finish the current transition first"));
}

} // namespace tavlo
