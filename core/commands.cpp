// Tablet commands: routing by action, the guards, and the actions the service core runs itself.
// Every check reads the state document as last built, not a fresh query.
#include "core/bridge.h"

#include "common/failure.h"
#include "core/obs_websocket.h"

#include <QJsonArray>
#include <QTimer>

#include <cmath>
#include <exception>

namespace tavlo {

namespace {

// A missing value or one that is not an array converts to an empty array, so the answer is then
// false and the caller's check rejects the name.
bool containsString(const QJsonValue &array, const QString &text)
{
    return array.toArray().contains(QJsonValue(text));
}

// NDI names are text; a number or an object would be stored and then read back as "".
void requireTextIfPresent(const QJsonObject &request, const QString &key)
{
    if (request.contains(key) && !request.value(key).isString())
        fail(QStringLiteral("Enter the NDI name as text"));
}

QJsonObject sceneData(const QString &sceneName)
{
    return {{QStringLiteral("sceneName"), sceneName}};
}

// Actions that would switch scenes or run a transition while one is under way.
bool changesTheProgram(const QString &action)
{
    // The T-bar and transitionSelect are absent because command hands them to transitionControl
    // before this list is consulted.
    static const QStringList actions = {QStringLiteral("scene"), QStringLiteral("select"),
                                        QStringLiteral("studio"), QStringLiteral("auto"),
                                        QStringLiteral("cut")};
    return actions.contains(action);
}

// Asks OBS itself, since the transition can change at the computer between two rebuilds of the
// state document.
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

} // namespace

// Answers one tablet request or throws through fail. The order of the guards matters: closing
// comes first, then video actions, which are allowed during a collection switch, then everything
// that needs a loaded collection. Branches that delegate return the component's own reply; the
// remaining actions go through runCoreAction and end with a rebuild.
QJsonObject Bridge::command(const QJsonObject &request)
{
    const QString action = request.value(QStringLiteral("action")).toString();

    // After OBS's exit event the transport may still answer until its teardown; OBS is clearing
    // its scenes by then, so no command may reach it.
    if (!running)
        fail(QStringLiteral("OBS is closing"));

    // Video sessions belong to the monitoring component, which answers every "video…" action
    // except the routing choice, even while a scene collection loads.
    if (action.startsWith(QLatin1String("video")) && action != QLatin1String("videoRouting"))
        return multiview.command(request);

    // During a switch collectionChanging has emptied the source list and stopped
    // transitionControl, so lookups and transitions have nothing valid to work on.
    if (sceneCollectionChanging)
        fail(QStringLiteral("Wait for the OBS scene collection to finish loading"));

    if (action == QLatin1String("tbar")) {
        if (streamingSetupBusy())
            fail(QStringLiteral("Finish OBS profile or stream setup before using the T-bar"));
        // The new status is read back after the command and put into the state document without
        // publishing it here; the tablet that moved the T-bar gets its answer from the reply.
        const QJsonObject reply = transitionControl.command(request);
        state.insert(QStringLiteral("transition"), transitionControl.status());
        return reply;
    }
    if (action == QLatin1String("transitionSelect")) {
        // The request is copied so its phase can be forced to "select": whatever phase the tablet
        // sent, this action can only choose a transition.
        QJsonObject selection = request;
        selection.insert(QStringLiteral("phase"), QStringLiteral("select"));
        const QJsonObject reply = transitionControl.command(selection);
        state.insert(QStringLiteral("transition"), reply);
        // Published at once, because this branch returns before the refresh at the end.
        publishState();
        return reply;
    }
    if (action == QLatin1String("streamingSetup")) {
        const QString operation = request.value(QStringLiteral("operation")).toString();
        // Only these two operations are held back by a running transition; the others pass through
        // to the streaming component meanwhile.
        if ((operation == QLatin1String("useProfile") ||
             operation == QLatin1String("saveService")) &&
            transitionControl.busy())
            fail(QStringLiteral(
                "Finish the current transition before changing profiles or stream settings"));
        return streaming.command(request);
    }
    if (changesTheProgram(action) && transitionControl.busy())
        fail(QStringLiteral("Finish the current transition first"));

    // A failure in here throws past the refresh, so the ok reply is sent only after the action has
    // completed.
    runCoreAction(action, request);
    refresh();
    return {{QStringLiteral("ok"), true}};
}

// Each known action ends in a return, so reaching the end means the name is unknown. Failures are
// thrown, and the caller does the rebuild; an action added here needs its own return.
void Bridge::runCoreAction(const QString &action, const QJsonObject &request)
{
    // Nothing to do: the rebuild that command runs afterwards is the whole action.
    if (action == QLatin1String("refresh"))
        return;

    if (action == QLatin1String("prepare")) {
        // A one-time step: Studio Mode is switched on only until the flag is stored as true. A
        // missing flag or one of another type counts as not done.
        if (settings.value(QStringLiteral("studioSetupCompleted")) != QJsonValue(true)) {
            obsRequest(QStringLiteral("SetStudioModeEnabled"),
                       {{QStringLiteral("studioModeEnabled"), true}});
            // Saved after OBS has accepted the request. If that request throws, the flag stays
            // unset and the next "prepare" tries again.
            saveSettingsChange([](QJsonObject &next) {
                next.insert(QStringLiteral("studioSetupCompleted"), true);
            });
        }
        return;
    }

    if (action == QLatin1String("studio")) {
        const QJsonValue enabled = request.value(QStringLiteral("enabled"));
        if (!enabled.isBool())
            fail(QStringLiteral("Choose Studio Mode on or off"));
        obsRequest(QStringLiteral("SetStudioModeEnabled"),
                   {{QStringLiteral("studioModeEnabled"), enabled}});
        // An explicit choice also completes the setup, even when it is off; otherwise a later
        // "prepare" would turn Studio Mode on against the user's choice.
        saveSettingsChange(
            [](QJsonObject &next) { next.insert(QStringLiteral("studioSetupCompleted"), true); });
        return;
    }

    if (action == QLatin1String("videoRouting")) {
        const QString mode = request.value(QStringLiteral("mode")).toString();
        if (mode != QLatin1String("direct") && mode != QLatin1String("server"))
            fail(QStringLiteral("Choose Direct NDI or Through OBS"));
        saveSettingsChange(
            [&mode](QJsonObject &next) { next.insert(QStringLiteral("videoRouting"), mode); });
        return;
    }

    if (action == QLatin1String("outputs")) {
        requireTextIfPresent(request, QStringLiteral("programNDI"));
        requireTextIfPresent(request, QStringLiteral("previewNDI"));
        // Keys absent from the request keep their stored value, while an empty text that is
        // present replaces it. Sending only programNDI therefore leaves previewNDI alone.
        saveSettingsChange([&request](QJsonObject &next) {
            for (const QString &key :
                 {QStringLiteral("programNDI"), QStringLiteral("previewNDI")}) {
                if (request.contains(key))
                    next.insert(key, request.value(key));
            }
        });
        return;
    }

    if (action == QLatin1String("scene")) {
        switchScene(request.value(QStringLiteral("name")).toString(),
                    request.value(QStringLiteral("direct")).toBool());
        return;
    }

    if (action == QLatin1String("select")) {
        // Selecting a source means switching to the scene the state document gives for it;
        // switchScene then checks that scene like one named by the tablet.
        const QJsonObject source = findSource(request);
        switchScene(source.value(QStringLiteral("sceneName")).toString(),
                    request.value(QStringLiteral("direct")).toBool());
        return;
    }

    if (action == QLatin1String("mute") || action == QLatin1String("volume")) {
        const QString name = request.value(QStringLiteral("name")).toString();
        bool known = false;
        // Goes through the whole list and remembers a match, so a name that is not an audio input
        // never reaches OBS.
        for (const QJsonValue &input : state.value(QStringLiteral("audioInputs")).toArray())
            known = known || input.toObject().value(QStringLiteral("name")).toString() == name;
        if (!known)
            fail(QStringLiteral("Choose an audio input"));
        if (action == QLatin1String("mute")) {
            const QJsonValue muted = request.value(QStringLiteral("muted"));
            if (!muted.isBool())
                fail(QStringLiteral("Choose mute or unmute"));
            obsRequest(QStringLiteral("SetInputMute"), {{QStringLiteral("inputName"), name},
                                                        {QStringLiteral("inputMuted"), muted}});
        } else {
            // A missing or non-numeric level becomes -999, which the range check below refuses.
            // Both ends are allowed: -100 and 26 pass, 26.1 does not.
            const double db = request.value(QStringLiteral("db")).toDouble(-999);
            if (!std::isfinite(db) || db < -100 || db > 26)
                fail(QStringLiteral("Invalid audio level"));
            obsRequest(QStringLiteral("SetInputVolume"), {{QStringLiteral("inputName"), name},
                                                          {QStringLiteral("inputVolumeDb"), db}});
        }
        return;
    }

    if (action == QLatin1String("stream") || action == QLatin1String("record")) {
        setOutputActive(action, request);
        return;
    }

    if (action == QLatin1String("auto") || action == QLatin1String("cut")) {
        runStudioTransition(action, request);
        return;
    }

    if (action == QLatin1String("mapping")) {
        const QJsonObject source = findSource(request);
        const QString id = source.value(QStringLiteral("id")).toString();
        requireTextIfPresent(request, QStringLiteral("ndiName"));
        const QString sceneName = request.value(QStringLiteral("sceneName")).toString();
        // An empty scene name is accepted and stored, which clears the source's scene; only a name
        // that is given must exist.
        if (!sceneName.isEmpty() &&
            !containsString(state.value(QStringLiteral("scenes")), sceneName))
            fail(QStringLiteral("Unknown scene"));
        // With server routing the stored NDI name is left as it was, so it is still there after a
        // return to direct. With direct routing a request without ndiName stores empty text.
        const bool direct = !isServerRouting();
        saveMappingChange(id, [&](QJsonObject &mapping) {
            mapping.insert(QStringLiteral("sceneName"), sceneName);
            if (direct)
                mapping.insert(QStringLiteral("ndiName"),
                               request.value(QStringLiteral("ndiName")).toString());
        });
        return;
    }

    if (action == QLatin1String("cameraScene")) {
        createCameraScene(findSource(request));
        return;
    }

    if (action == QLatin1String("provision")) {
        const QJsonObject source = findSource(request);
        const QString id = source.value(QStringLiteral("id")).toString();
        // The filter is set up before anything is saved: if this throws, neither mapping mentions
        // a name that was not provisioned.
        const QString ndiName =
            provisionMonitorFilter(source.value(QStringLiteral("name")).toString(), id);
        const bool direct = !isServerRouting();
        // Both maps change in one save. The relay name is recorded in either routing mode; the
        // source's own NDI name is replaced only in direct mode, and its other mapping keys, such
        // as sceneName, are kept.
        saveSettingsChange([&](QJsonObject &next) {
            QJsonObject relayMappings = next.value(QStringLiteral("relayMappings")).toObject();
            relayMappings.insert(id, ndiName);
            next.insert(QStringLiteral("relayMappings"), relayMappings);
            if (!direct)
                return;
            QJsonObject mappings = next.value(QStringLiteral("mappings")).toObject();
            QJsonObject mapping = mappings.value(id).toObject();
            mapping.insert(QStringLiteral("ndiName"), ndiName);
            mappings.insert(id, mapping);
            next.insert(QStringLiteral("mappings"), mappings);
        });
        return;
    }

    fail(QStringLiteral("Unsupported command"));
}

bool Bridge::streamingSetupBusy()
{
    return streaming.state().value(QStringLiteral("busy")).toBool();
}

// Returns a copy of the first source with this id from the state document. It never returns
// without a match, so callers can use the result unchecked.
QJsonObject Bridge::findSource(const QJsonObject &request) const
{
    const QString id = request.value(QStringLiteral("sourceID")).toString();
    for (const QJsonValue &source : state.value(QStringLiteral("sources")).toArray()) {
        if (source.toObject().value(QStringLiteral("id")).toString() == id)
            return source.toObject();
    }
    fail(QStringLiteral("Unknown source"));
}

// direct goes to program and works without Studio Mode; otherwise the scene goes to preview, which
// exists only in Studio Mode. Callers read a missing flag as false, meaning preview.
void Bridge::switchScene(const QString &sceneName, bool direct)
{
    if (!containsString(state.value(QStringLiteral("scenes")), sceneName))
        fail(QStringLiteral("Choose an OBS scene"));
    if (!direct && !state.value(QStringLiteral("studioMode")).toBool())
        fail(QStringLiteral("Enable OBS Studio Mode first"));
    obsRequest(direct ? QStringLiteral("SetCurrentProgramScene")
                      : QStringLiteral("SetCurrentPreviewScene"),
               sceneData(sceneName));
}

void Bridge::setOutputActive(const QString &action, const QJsonObject &request)
{
    const QJsonValue enabledValue = request.value(QStringLiteral("enabled"));
    if (!enabledValue.isBool())
        fail(QStringLiteral("Choose start or stop"));
    const bool enabled = enabledValue.toBool();
    const bool stream = action == QLatin1String("stream");
    // Unlike the checks against the state document, this asks OBS for the output's present status.
    // A repeated start or stop then ends quietly instead of sending a request that does not apply.
    const bool active =
        obsRequest(stream ? QStringLiteral("GetStreamStatus") : QStringLiteral("GetRecordStatus"))
            .value(QStringLiteral("outputActive"))
            .toBool();
    if (enabled == active)
        return;
    // Only a start is held back by the setup; stopping stays possible at any time.
    if (enabled && streamingSetupBusy())
        fail(QStringLiteral("Finish streaming setup before starting an output"));
    const QString verb = enabled ? QStringLiteral("Start") : QStringLiteral("Stop");
    if (!stream) {
        obsRequest(verb + QStringLiteral("Record"));
        return;
    }
    // The stream-start watch brackets the stream's start and stop.
    if (enabled)
        streaming.beforeStreamStart();
    else
        streaming.afterStreamStop();
    // The verb completes the request name, giving StartStream or StopStream. If the start is
    // refused, the exception skips afterStreamStart.
    obsRequest(verb + QStringLiteral("Stream"));
    if (enabled)
        streaming.afterStreamStart();
}

void Bridge::runStudioTransition(const QString &action, const QJsonObject &request)
{
    if (!state.value(QStringLiteral("studioMode")).toBool())
        fail(QStringLiteral("Enable OBS Studio Mode first"));

    // A transition named in the request becomes OBS's current one and stays so after the run;
    // without a name the current one is used.
    if (action == QLatin1String("auto")) {
        if (request.contains(QStringLiteral("transitionName")))
            setCurrentTransition(request.value(QStringLiteral("transitionName")).toString());
        obsRequest(QStringLiteral("TriggerStudioModeTransition"));
        return;
    }

    // Cut is found by its kind because its name can differ between installations. The same reply
    // also holds the current transition's name, needed to put it back afterwards.
    const QJsonObject list = obsRequest(QStringLiteral("GetSceneTransitionList"));
    QString cutName;
    bool found = false;
    for (const QJsonValue &value : list.value(QStringLiteral("transitions")).toArray()) {
        const QJsonObject transition = value.toObject();
        if (transition.value(QStringLiteral("transitionKind")).toString() ==
            QLatin1String("cut_transition")) {
            cutName = transition.value(QStringLiteral("transitionName")).toString();
            found = true;
        }
    }
    if (!found)
        fail(QStringLiteral("OBS Cut transition was not found"));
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
    // Put back at once for the case where OBS accepts it during the cut; the call after it checks
    // whether it held and repeats it if not.
    setCurrentTransition(previous);
    restoreTransitionAfterCut(previous, cutName);
}

// Looks at the current transition and, while it is still the cut, sets the previous one again and
// schedules another look. A count of 0 only looks, since the caller has just set it.
void Bridge::restoreTransitionAfterCut(const QString &previous, const QString &cutName, int tries)
{
    // OBS 32 keeps the transition it is running: the user's transition goes back only once the
    // cut is over, at the latest within a second and a half. A transition chosen meanwhile (at
    // the computer or by a tablet) stays.
    constexpr int retryIntervalMs = 50;
    // 30 retries 50 ms apart make 1500 ms of waiting, plus the time the requests take.
    constexpr int maxTries = 30;
    // If the user's transition was the cut itself, there is nothing to restore, and the check
    // below could never tell that it was done.
    if (!running || previous == cutName)
        return;
    try {
        const QString current = currentTransitionName();
        // Any other name ends the retries: either the restore has held or somebody has chosen
        // another transition.
        if (current != cutName)
            return;
        if (tries > 0)
            setCurrentTransition(previous);
    } catch (const std::exception &) {
        return; // obs-websocket is gone; nothing is left to put back
    }
    // The timer is bound to this object, so Qt drops the call if the bridge is destroyed first.
    // Names and count are captured by value because this call has returned by then.
    if (tries < maxTries)
        QTimer::singleShot(retryIntervalMs, this, [this, previous, cutName, tries] {
            restoreTransitionAfterCut(previous, cutName, tries + 1);
        });
}

// Builds a scene showing one source over the whole canvas and maps the source to it. The steps
// depend on each other: the item needs the scene, the transform needs the item's id, and the
// mapping is saved once all of it stands.
void Bridge::createCameraScene(const QJsonObject &source)
{
    const QString sourceName = source.value(QStringLiteral("name")).toString();
    const QString id = source.value(QStringLiteral("id")).toString();
    const QJsonValue scenes = state.value(QStringLiteral("scenes"));
    const QString baseName = QStringLiteral("Multiview · ") + sourceName;
    QString sceneName = baseName;
    // Numbering starts at 2, as the plain name counts as the first: with "Multiview · Cam" and
    // "Multiview · Cam 2" taken, the result is "Multiview · Cam 3".
    for (int number = 2; containsString(scenes, sceneName); ++number)
        sceneName = baseName + QLatin1Char(' ') + QString::number(number);

    // Outside the try block: if creation fails there is no scene of ours, and the cleanup must not
    // remove one with that name.
    obsRequest(QStringLiteral("CreateScene"), sceneData(sceneName));
    try {
        const QJsonObject item = obsRequest(QStringLiteral("CreateSceneItem"),
                                            {{QStringLiteral("sceneName"), sceneName},
                                             {QStringLiteral("sourceName"), sourceName},
                                             {QStringLiteral("sceneItemEnabled"), true}});
        const QJsonObject video = obsRequest(QStringLiteral("GetVideoSettings"));
        // The bounds are the base canvas, and the inner scaling keeps the aspect ratio: a 1280x720
        // source on a 1920x1080 canvas grows by 1.5 and fills it, while a 4:3 source leaves part
        // of the width free.
        const QJsonObject transform{
            {QStringLiteral("positionX"), 0},
            {QStringLiteral("positionY"), 0},
            {QStringLiteral("alignment"), 5}, // top left
            {QStringLiteral("boundsType"), QStringLiteral("OBS_BOUNDS_SCALE_INNER")},
            {QStringLiteral("boundsWidth"), video.value(QStringLiteral("baseWidth"))},
            {QStringLiteral("boundsHeight"), video.value(QStringLiteral("baseHeight"))},
        };
        obsRequest(QStringLiteral("SetSceneItemTransform"),
                   {{QStringLiteral("sceneName"), sceneName},
                    {QStringLiteral("sceneItemId"), item.value(QStringLiteral("sceneItemId"))},
                    {QStringLiteral("sceneItemTransform"), transform}});
        // Inside the try block, so a failed save removes the scene too, and no scene is left
        // without its mapping.
        saveMappingChange(id, [&sceneName](QJsonObject &mapping) {
            mapping.insert(QStringLiteral("sceneName"), sceneName);
        });
    } catch (const std::exception &error) {
        // Leave no half-built scene behind.
        const QString message = failureMessage(error);
        try {
            obsRequest(QStringLiteral("RemoveScene"), sceneData(sceneName));
        } catch (const std::exception &) {
        }
        fail(message);
    }
}

// The change works on a copy. If it throws or the save is refused, the settings in memory stay as
// they were.
void Bridge::saveSettingsChange(const std::function<void(QJsonObject &)> &change)
{
    QJsonObject next = settings;
    change(next);
    saveSettings(next);
}

// Edits one source's mapping and leaves the other sources alone. QJsonObject hands out nested
// objects as copies, so each level has to be inserted back or the edit is lost. A source without a
// mapping starts from an empty one.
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
