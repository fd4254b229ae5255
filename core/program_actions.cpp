// The actions on what goes to air (Studio Mode, scene switches, "auto" and "cut") and on the
// audio inputs.
#include "core/program_actions.h"

#include "common/command_table.h"
#include "common/failure.h"
#include "core/obs_websocket.h"

#include <QTimer>

#include <cmath>
#include <exception>
#include <utility>

namespace tavlo {

namespace {

// Asks OBS each time instead of using the state document, because the transition may have changed
// since that was built.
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

void requireStudioMode(const QJsonObject &state)
{
    // A state document without "studioMode" counts as Studio Mode being off.
    if (!state.value(QStringLiteral("studioMode")).toBool())
        fail(QStringLiteral("Enable OBS Studio Mode first"));
}

// The command's "name" when it is one of the audio inputs of the state document.
QString audioInputName(const QJsonObject &state, const QJsonObject &request)
{
    // The name is returned only on an exact match, so the callers never send OBS a request for an
    // input that is not listed.
    const QString name = request.value(QStringLiteral("name")).toString();
    for (const QJsonValue &input : state.value(QStringLiteral("audioInputs")).toArray()) {
        if (input.toObject().value(QStringLiteral("name")).toString() == name)
            return name;
    }
    fail(QStringLiteral("Choose an audio input"));
}

} // namespace

ProgramActions::ProgramActions(QObject *parent, ServiceAccess access)
    : QObject(parent), service(std::move(access))
{}

void ProgramActions::registerActions(CommandTable &table)
{
    using Request = const QJsonObject &;
    // The handlers capture this object, so the table must not run them once it is gone. Conditions
    // are combined as bit flags; the actions on scenes, Studio Mode and transitions below also
    // carry transitionIdle, the audio ones do not.
    table.addChange(QStringLiteral("prepare"), obsReady, [this](Request) { prepareStudioMode(); });
    table.addChange(QStringLiteral("studio"), obsReady | transitionIdle,
                    [this](Request request) { setStudioMode(request); });
    table.addChange(QStringLiteral("scene"), obsReady | transitionIdle,
                    [this](Request request) { chooseScene(request); });
    table.addChange(QStringLiteral("select"), obsReady | transitionIdle,
                    [this](Request request) { chooseSource(request); });
    table.addChange(QStringLiteral("mute"), obsReady,
                    [this](Request request) { setMute(request); });
    table.addChange(QStringLiteral("volume"), obsReady,
                    [this](Request request) { setVolume(request); });
    table.addChange(QStringLiteral("auto"), obsReady | transitionIdle,
                    [this](Request request) { runAuto(request); });
    table.addChange(QStringLiteral("cut"), obsReady | transitionIdle,
                    [this](Request) { runCut(); });
}

void ProgramActions::prepareStudioMode()
{
    // Only a stored true counts as completed; a missing key or another type lets the setup run.
    if (service.settings().value(QStringLiteral("studioSetupCompleted")) == QJsonValue(true))
        return;
    obsRequest(QStringLiteral("SetStudioModeEnabled"),
               {{QStringLiteral("studioModeEnabled"), true}});
    // Saved only after OBS has accepted the request, so a failure leaves the setup to be tried
    // again.
    saveSettingsChange(service, [](QJsonObject &next) {
        next.insert(QStringLiteral("studioSetupCompleted"), true);
    });
}

void ProgramActions::setStudioMode(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(QStringLiteral("enabled"));
    // toBool() would read a missing or non-boolean value as false and switch Studio Mode off,
    // hence the type check.
    if (!enabled.isBool())
        fail(QStringLiteral("Choose Studio Mode on or off"));
    obsRequest(QStringLiteral("SetStudioModeEnabled"),
               {{QStringLiteral("studioModeEnabled"), enabled}});
    // Switching off marks the setup as completed too, so a later "prepare" does not turn Studio
    // Mode back on against the user's choice.
    saveSettingsChange(service, [](QJsonObject &next) {
        next.insert(QStringLiteral("studioSetupCompleted"), true);
    });
}

void ProgramActions::chooseScene(const QJsonObject &request)
{
    switchScene(request.value(QStringLiteral("name")).toString(),
                request.value(QStringLiteral("direct")).toBool());
}

void ProgramActions::chooseSource(const QJsonObject &request)
{
    // A source without a mapped scene gives "", which switchScene refuses because it is not in the
    // scene list.
    const QJsonObject source = findSource(service.state(), request);
    switchScene(source.value(QStringLiteral("sceneName")).toString(),
                request.value(QStringLiteral("direct")).toBool());
}

void ProgramActions::switchScene(const QString &sceneName, bool direct)
{
    if (!service.state().value(QStringLiteral("scenes")).toArray().contains(QJsonValue(sceneName)))
        fail(QStringLiteral("Choose an OBS scene"));
    // The preview scene exists only in Studio Mode; a direct switch goes straight to program and
    // works without it. A request that leaves out "direct" takes the preview path.
    if (!direct)
        requireStudioMode(service.state());
    obsRequest(direct ? QStringLiteral("SetCurrentProgramScene")
                      : QStringLiteral("SetCurrentPreviewScene"),
               {{QStringLiteral("sceneName"), sceneName}});
}

void ProgramActions::runAuto(const QJsonObject &request)
{
    requireStudioMode(service.state());
    // Must come before the trigger to apply to it. Unlike in runCut, the chosen transition stays
    // current afterwards; without the key, OBS uses the one it has.
    if (request.contains(QStringLiteral("transitionName")))
        setCurrentTransition(request.value(QStringLiteral("transitionName")).toString());
    obsRequest(QStringLiteral("TriggerStudioModeTransition"));
}

// Borrows OBS's current transition: switches to the cut, triggers it and puts the previous one
// back, with restoreTransitionAfterCut following up in case OBS did not take it back at once.
void ProgramActions::runCut()
{
    requireStudioMode(service.state());
    const QJsonObject list = obsRequest(QStringLiteral("GetSceneTransitionList"));
    QString cutName;
    bool found = false;
    for (const QJsonValue &value : list.value(QStringLiteral("transitions")).toArray()) {
        const QJsonObject transition = value.toObject();
        // The kind identifies the cut because its name can differ between installations. If
        // several transitions are of this kind, the last one listed is used.
        if (transition.value(QStringLiteral("transitionKind")).toString() ==
            QLatin1String("cut_transition")) {
            cutName = transition.value(QStringLiteral("transitionName")).toString();
            found = true;
        }
    }
    if (!found)
        fail(QStringLiteral("OBS Cut transition was not found"));
    // Comes from the list fetched before the switch; read any later, the current transition would
    // be the cut itself.
    const QString previous = list.value(QStringLiteral("currentSceneTransitionName")).toString();

    // Outside the try block, since a refusal here leaves the user's transition current and nothing
    // to put back.
    setCurrentTransition(cutName);
    try {
        obsRequest(QStringLiteral("TriggerStudioModeTransition"));
    } catch (const std::exception &error) {
        // Put the user's transition back whatever happens; report the trigger's failure.
        const QString message = failureMessage(error);
        // An error while putting the transition back is dropped, so that the trigger's failure is
        // the one reported.
        try {
            setCurrentTransition(previous);
        } catch (const std::exception &) {
        }
        fail(message);
    }
    setCurrentTransition(previous);
    restoreTransitionAfterCut(previous, cutName);
}

// Checks, sets and checks again on a timer. With "Fade" before and "Cut" now, try 0 sees "Cut" and
// waits, try 1 sets "Fade", and try 2 sees "Fade" and ends. If OBS holds on to the cut, try 30 is
// the last, after 30 x 50 = 1500 ms.
void ProgramActions::restoreTransitionAfterCut(const QString &previous, const QString &cutName,
                                               int tries)
{
    // OBS 32 keeps the transition it is running: the user's transition goes back only once the
    // cut is over, at the latest within a second and a half. A transition chosen meanwhile (at
    // the computer or by a tablet) stays.
    constexpr int retryIntervalMs = 50;
    constexpr int maxTries = 30;
    // When the user's own transition was the cut, there is nothing to restore.
    if (!service.running() || previous == cutName)
        return;
    try {
        const QString current = currentTransitionName();
        // Any other name means that the restore worked or that somebody chose a new transition;
        // both end the retries.
        if (current != cutName)
            return;
        // runCut has set the transition just before try 0, so the first pass only looks whether
        // that held.
        if (tries > 0)
            setCurrentTransition(previous);
    } catch (const std::exception &) {
        return; // obs-websocket is gone; nothing is left to put back
    }
    // The names are captured by value because the references end with this call. With this object
    // as context, Qt drops the pending call when the object is destroyed.
    if (tries < maxTries)
        QTimer::singleShot(retryIntervalMs, this, [this, previous, cutName, tries] {
            restoreTransitionAfterCut(previous, cutName, tries + 1);
        });
}

void ProgramActions::setMute(const QJsonObject &request)
{
    const QString name = audioInputName(service.state(), request);
    const QJsonValue muted = request.value(QStringLiteral("muted"));
    // A missing or non-boolean value must not pass as false, which would unmute the input.
    if (!muted.isBool())
        fail(QStringLiteral("Choose mute or unmute"));
    obsRequest(QStringLiteral("SetInputMute"),
               {{QStringLiteral("inputName"), name}, {QStringLiteral("inputMuted"), muted}});
}

void ProgramActions::setVolume(const QJsonObject &request)
{
    const QString name = audioInputName(service.state(), request);
    // The default lies outside the range, so a missing or non-numeric level fails the same check
    // as one that is too low: "-6" sent as text becomes -999. The limits -100 and 26 themselves
    // are accepted.
    const double db = request.value(QStringLiteral("db")).toDouble(-999);
    if (!std::isfinite(db) || db < -100 || db > 26)
        fail(QStringLiteral("Invalid audio level"));
    obsRequest(QStringLiteral("SetInputVolume"),
               {{QStringLiteral("inputName"), name}, {QStringLiteral("inputVolumeDb"), db}});
}

} // namespace tavlo
