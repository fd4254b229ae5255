// Tablet commands: the dispatch through the table of actions, the guards, the actions the
// components answer, and the helpers the service core's own actions share.
// Every check reads the state document as last built, not a fresh query.
#include "core/bridge.h"

#include "common/failure.h"
#include "core/command_table.h"

namespace tavlo {

QJsonObject Bridge::command(const QJsonObject &request)
{
    const CommandEntry &entry = findCommand(request.value(QStringLiteral("action")).toString());
    checkGuards(entry.guards, request);
    return (this->*entry.handler)(request);
}

void Bridge::checkGuards(unsigned guards, const QJsonObject &request)
{
    // After OBS's exit event the transport may still answer until its teardown; OBS is clearing
    // its scenes by then, so no command may reach it.
    if ((guards & serviceRunning) && !running)
        fail(QStringLiteral("OBS is closing"));
    if ((guards & collectionLoaded) && sceneCollectionChanging)
        fail(QStringLiteral("Wait for the OBS scene collection to finish loading"));
    if ((guards & setupIdleForTBar) && streamingSetupBusy())
        fail(QStringLiteral("Finish OBS profile or stream setup before using the T-bar"));
    if (guards & transitionIdleForSetup) {
        const QString operation = request.value(QStringLiteral("operation")).toString();
        if ((operation == QLatin1String("useProfile") ||
             operation == QLatin1String("saveService")) &&
            transitionControl.busy())
            fail(QStringLiteral(
                "Finish the current transition before changing profiles or stream settings"));
    }
    // Switching scenes or running a transition while one is under way.
    if ((guards & transitionIdle) && transitionControl.busy())
        fail(QStringLiteral("Finish the current transition first"));
}

QJsonObject Bridge::answerVideo(const QJsonObject &request)
{
    return multiview.command(request);
}

QJsonObject Bridge::moveTBar(const QJsonObject &request)
{
    const QJsonObject reply = transitionControl.command(request);
    state.insert(QStringLiteral("transition"), transitionControl.status());
    return reply;
}

QJsonObject Bridge::chooseTransition(const QJsonObject &request)
{
    QJsonObject selection = request;
    selection.insert(QStringLiteral("phase"), QStringLiteral("select"));
    const QJsonObject reply = transitionControl.command(selection);
    state.insert(QStringLiteral("transition"), reply);
    publishState();
    return reply;
}

QJsonObject Bridge::answerStreamingSetup(const QJsonObject &request)
{
    return streaming.command(request);
}

void Bridge::rebuildOnly(const QJsonObject &) {}

void Bridge::refuseUnknownAction(const QJsonObject &)
{
    fail(QStringLiteral("Unsupported command"));
}

bool Bridge::streamingSetupBusy()
{
    return streaming.state().value(QStringLiteral("busy")).toBool();
}

QJsonObject Bridge::findSource(const QJsonObject &request) const
{
    const QString id = request.value(QStringLiteral("sourceID")).toString();
    for (const QJsonValue &source : state.value(QStringLiteral("sources")).toArray()) {
        if (source.toObject().value(QStringLiteral("id")).toString() == id)
            return source.toObject();
    }
    fail(QStringLiteral("Unknown source"));
}

void Bridge::saveSettingsChange(const std::function<void(QJsonObject &)> &change)
{
    QJsonObject next = settings;
    change(next);
    saveSettings(next);
}

void Bridge::saveMappingChange(const QString &sourceId,
                               const std::function<void(QJsonObject &)> &change)
{
    saveSettingsChange([&](QJsonObject &next) {
        QJsonObject mappings = next.value(QStringLiteral("mappings")).toObject();
        QJsonObject mapping = mappings.value(sourceId).toObject();
        change(mapping);
        mappings.insert(sourceId, mapping);
        next.insert(QStringLiteral("mappings"), mappings);
    });
}

} // namespace tavlo
