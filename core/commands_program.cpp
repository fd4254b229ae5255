// The service core's actions on what goes to air: Studio Mode, scene switches and the studio
// transitions ("auto" and "cut").
#include "core/bridge.h"

#include "common/failure.h"
#include "core/obs_websocket.h"

#include <QTimer>

#include <exception>

namespace tavlo {

namespace {

QString currentTransitionName()
{
    return obsRequest(QStringLiteral("GetCurrentSceneTransition"))
        .value(QStringLiteral("transitionName"))
        .toString();
}

void setCurrentTransition(const QString &name)
{
    obsRequest(QStringLiteral("SetCurrentSceneTransition"),
               {{QStringLiteral("transitionName"), name}});
}

// Judges by the state document, so by the last rebuild, without asking OBS again.
void requireStudioMode(const QJsonObject &state)
{
    if (!state.value(QStringLiteral("studioMode")).toBool())
        fail(QStringLiteral("Enable OBS Studio Mode first"));
}

} // namespace

void Bridge::prepareStudioMode(const QJsonObject &)
{
    // Only a stored true skips the setup; a missing value or one of another type compares unequal.
    if (settings.value(QStringLiteral("studioSetupCompleted")) == QJsonValue(true))
        return;
    obsRequest(QStringLiteral("SetStudioModeEnabled"),
               {{QStringLiteral("studioModeEnabled"), true}});
    // Recorded after the request, so a request that throws leaves the setup to be tried again by
    // the next "prepare".
    saveSettingsChange(
        [](QJsonObject &next) { next.insert(QStringLiteral("studioSetupCompleted"), true); });
}

void Bridge::setStudioMode(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(QStringLiteral("enabled"));
    if (!enabled.isBool())
        fail(QStringLiteral("Choose Studio Mode on or off"));
    obsRequest(QStringLiteral("SetStudioModeEnabled"),
               {{QStringLiteral("studioModeEnabled"), enabled}});
    // Switching by hand, on or off, also counts as the completed setup, so a later "prepare" does
    // not turn Studio Mode back on.
    saveSettingsChange(
        [](QJsonObject &next) { next.insert(QStringLiteral("studioSetupCompleted"), true); });
}

void Bridge::chooseScene(const QJsonObject &request)
{
    switchScene(request.value(QStringLiteral("name")).toString(),
                request.value(QStringLiteral("direct")).toBool());
}

void Bridge::chooseSource(const QJsonObject &request)
{
    const QJsonObject source = findSource(request);
    switchScene(source.value(QStringLiteral("sceneName")).toString(),
                request.value(QStringLiteral("direct")).toBool());
}

void Bridge::switchScene(const QString &sceneName, bool direct)
{
    // A missing name arrives as an empty string and is looked up like any other.
    if (!state.value(QStringLiteral("scenes")).toArray().contains(QJsonValue(sceneName)))
        fail(QStringLiteral("Choose an OBS scene"));
    // Without "direct" the scene goes to the preview, which OBS has only in Studio Mode.
    if (!direct)
        requireStudioMode(state);
    obsRequest(direct ? QStringLiteral("SetCurrentProgramScene")
                      : QStringLiteral("SetCurrentPreviewScene"),
               {{QStringLiteral("sceneName"), sceneName}});
}

void Bridge::runAuto(const QJsonObject &request)
{
    requireStudioMode(state);
    // Without the key, OBS runs whichever transition is current; a name that is given stays
    // selected afterwards.
    if (request.contains(QStringLiteral("transitionName")))
        setCurrentTransition(request.value(QStringLiteral("transitionName")).toString());
    obsRequest(QStringLiteral("TriggerStudioModeTransition"));
}

// Cuts by making OBS's cut the current transition, triggering it, then putting the previous one
// back.
void Bridge::runCut(const QJsonObject &)
{
    requireStudioMode(state);
    const QJsonObject list = obsRequest(QStringLiteral("GetSceneTransitionList"));
    QString cutName;
    bool found = false;
    for (const QJsonValue &value : list.value(QStringLiteral("transitions")).toArray()) {
        const QJsonObject transition = value.toObject();
        // Matched by kind, since the name is only a label; if several match, the last one is used.
        if (transition.value(QStringLiteral("transitionKind")).toString() ==
            QLatin1String("cut_transition")) {
            cutName = transition.value(QStringLiteral("transitionName")).toString();
            found = true;
        }
    }
    if (!found)
        fail(QStringLiteral("OBS Cut transition was not found"));
    // Comes from the list fetched before the switch below, so it still names the user's
    // transition.
    const QString previous = list.value(QStringLiteral("currentSceneTransitionName")).toString();

    setCurrentTransition(cutName);
    try {
        obsRequest(QStringLiteral("TriggerStudioModeTransition"));
    } catch (const std::exception &error) {
        // Put the user's transition back whatever happens; report the trigger's failure.
        const QString message = failureMessage(error);
        try {
            setCurrentTransition(previous);
        } catch (const std::exception &) {
        }
        fail(message);
    }
    // A first attempt at once; the call after it checks whether OBS took it and repeats it if not.
    setCurrentTransition(previous);
    restoreTransitionAfterCut(previous, cutName);
}

void Bridge::restoreTransitionAfterCut(const QString &previous, const QString &cutName, int tries)
{
    // OBS 32 keeps the transition it is running: the user's transition goes back only once the
    // cut is over, at the latest within a second and a half. A transition chosen meanwhile (at
    // the computer or by a tablet) stays.
    constexpr int retryIntervalMs = 50;
    constexpr int maxTries = 30;
    // Checked on each try, so a stop between two tries ends the chain. With equal names there is
    // nothing to restore, and the comparison below could not tell success from failure.
    if (!running || previous == cutName)
        return;
    try {
        const QString current = currentTransitionName();
        if (current != cutName)
            return;
        // The first call only looks, as runCut has just set the transition. With "Fade" before
        // "Cut": try 0 reads "Cut" and waits 50 ms, try 1 sets "Fade", try 2 reads "Fade" and
        // ends.
        if (tries > 0)
            setCurrentTransition(previous);
    } catch (const std::exception &) {
        return; // obs-websocket is gone; nothing is left to put back
    }
    // The last try is number 30, after 30 waits of 50 ms, or 1500 ms plus the time the requests
    // take. With this object as context, a pending try is dropped if the service is destroyed.
    if (tries < maxTries)
        QTimer::singleShot(retryIntervalMs, this, [this, previous, cutName, tries] {
            restoreTransitionAfterCut(previous, cutName, tries + 1);
        });
}

} // namespace tavlo
