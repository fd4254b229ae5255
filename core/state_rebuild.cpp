// Rebuilding the state document from OBS: scenes and what each shows, video sources with the
// scenes that can carry them, audio inputs, NDI names, outputs and statistics.
#include "core/bridge.h"

#include "common/failure.h"
#include "core/obs_websocket.h"
#include "core/state_document.h"

#include <QJsonArray>

#include <exception>

namespace tavlo {

namespace {

const QString sceneSourceType = QStringLiteral("OBS_SOURCE_TYPE_SCENE");

// Audio devices are never video sources, whatever else they are.
bool isAudioDeviceKind(const QString &kind)
{
    // The marks are in lower case because the kind is lowered before the search; a mark with a
    // capital would never match. A match anywhere in the kind counts: "wasapi_input_capture" is
    // caught by "wasapi".
    static const QStringList marks = {QStringLiteral("coreaudio"),   QStringLiteral("wasapi"),
                                      QStringLiteral("pulse"),       QStringLiteral("alsa"),
                                      QStringLiteral("jack_output"), QStringLiteral("audio_input"),
                                      QStringLiteral("audio_output")};
    const QString lower = kind.toLower();
    for (const QString &mark : marks) {
        if (lower.contains(mark))
            return true;
    }
    return false;
}

QJsonObject inputRequestData(const QString &inputName)
{
    return {{QStringLiteral("inputName"), inputName}};
}

// The audio entry of an input, or an empty object for an input without audio.
QJsonObject audioEntry(const QString &inputName)
{
    // Both requests must succeed, so an entry never has a volume without a mute state. An
    // exception from either one ends here, whatever its cause, and the rebuild goes on to the next
    // input.
    try {
        const QJsonObject volume =
            obsRequest(QStringLiteral("GetInputVolume"), inputRequestData(inputName));
        const QJsonObject mute =
            obsRequest(QStringLiteral("GetInputMute"), inputRequestData(inputName));
        return {{QStringLiteral("name"), inputName},
                {QStringLiteral("volumeDb"), volume.value(QStringLiteral("inputVolumeDb"))},
                {QStringLiteral("muted"), mute.value(QStringLiteral("inputMuted"))}};
    } catch (const std::exception &) {
        return {};
    }
}

bool containsString(const QJsonArray &array, const QString &text)
{
    // An empty text matches only an array that holds an empty string, so a mapping without a scene
    // name normally counts as not found.
    return array.contains(QJsonValue(text));
}

} // namespace

void Bridge::refresh(Publish publish)
{
    if (!running || refreshing || sceneCollectionChanging)
        return;
    refreshing = true;
    const QJsonObject replaced = state;
    try {
        rebuildState();
    } catch (const std::exception &error) {
        // The tablets keep the last good picture, marked as disconnected, until the next try.
        state.insert(QStringLiteral("obsConnected"), false);
        state.insert(QStringLiteral("error"), failureMessage(error));
    }
    if (publish == Publish::Always || statePublishing.shouldSend(state, replaced))
        publishState();
    refreshing = false;
}

void Bridge::publishState()
{
    transport.broadcast("state", state);
    statePublishing.sent(state);
}

void Bridge::updateSection(const QString &key, const QJsonObject &section, SectionUpdate how)
{
    state.insert(key, section);
    // A rebuild may have carried the new status already (a command's rebuild finds the transition
    // it started running).
    if (how == SectionUpdate::Publish ||
        (how == SectionUpdate::PublishIfNew && !statePublishing.alreadySent(state)))
        publishState();
}

void Bridge::publishWaitingStats()
{
    if (running) // after OBS's exit the transport only waits for its teardown
        publishState();
}

QString Bridge::stateErrorText() const
{
    // The transport's message wins; the settings error shows only while the transport has nothing
    // to say.
    return transport.statusText().isEmpty() ? settingsError : transport.statusText();
}

void Bridge::rebuildState()
{
    const QJsonObject sceneList = obsRequest(QStringLiteral("GetSceneList"));
    const QJsonObject inputList = obsRequest(QStringLiteral("GetInputList"));
    const bool studioMode = obsRequest(QStringLiteral("GetStudioModeEnabled"))
                                .value(QStringLiteral("studioModeEnabled"))
                                .toBool();

    QJsonArray scenes;
    QHash<QString, QSet<QString>> membership;
    SceneItemLists itemLists;
    for (const QJsonValue &scene : sceneList.value(QStringLiteral("scenes")).toArray()) {
        const QString name = scene.toObject().value(QStringLiteral("sceneName")).toString();
        scenes.append(name);
        membership.insert(name, collectSceneSources(name, false, {}, itemLists));
    }

    const QString programScene =
        sceneList.value(QStringLiteral("currentProgramSceneName")).toString();
    const QString previewScene =
        studioMode ? sceneList.value(QStringLiteral("currentPreviewSceneName")).toString()
                   : QString();

    // What OBS has: every input, and the outputs and statistics. Nothing here changes OBS.
    StateReadings readings;
    readings.settings = settings;
    readings.serverRouting = isServerRouting();
    readings.studioMode = studioMode;
    const QJsonObject mappings = settings.value(QStringLiteral("mappings")).toObject();
    QStringList inputNames;
    for (const QJsonValue &inputValue : inputList.value(QStringLiteral("inputs")).toArray()) {
        const QJsonObject input = inputValue.toObject();
        const QString name = input.value(QStringLiteral("inputName")).toString();
        const QString kind = input.value(QStringLiteral("inputKind")).toString();
        inputNames.append(name);

        const QJsonObject audio = audioEntry(name);
        if (!audio.isEmpty())
            readings.audioInputs.append(audio);

        if (isAudioDeviceKind(kind))
            continue;
        SourceReading reading;
        reading.name = name;
        reading.kind = kind;
        reading.kindValue = input.value(QStringLiteral("inputKind"));
        reading.inputSettings =
            obsRequest(QStringLiteral("GetInputSettings"), inputRequestData(name))
                .value(QStringLiteral("inputSettings"))
                .toObject();
        const QString uuid = input.value(QStringLiteral("inputUuid")).toString();
        reading.id = uuid.isEmpty() ? name : uuid;
        reading.mapping = mappings.value(reading.id).toObject();
        readings.sources.push_back(reading);
    }
    const QJsonObject stream = obsRequest(QStringLiteral("GetStreamStatus"));
    const QJsonObject record = obsRequest(QStringLiteral("GetRecordStatus"));
    const QJsonObject stats = obsRequest(QStringLiteral("GetStats"));

    // What follows from it in OBS, before the document is put together: each source's monitor
    // filter, the off-air renderer, the video monitors and the volume meters.
    for (ServiceFeature *feature : features)
        feature->follow(readings);

    // The document: the core's part, then each feature's.
    QJsonArray sources;
    for (size_t index = 0; index < readings.sources.size(); ++index) {
        const SourceReading &reading = readings.sources[index];
        const QString &name = reading.name;
        QJsonArray candidateScenes;
        QStringList singleSourceScenes;
        for (const QJsonValue &sceneValue : std::as_const(scenes)) {
            const QSet<QString> members = membership.value(sceneValue.toString());
            if (!members.contains(name))
                continue;
            candidateScenes.append(sceneValue);
            if (members.size() == 1)
                singleSourceScenes.append(sceneValue.toString());
        }
        QString sceneName = reading.mapping.value(QStringLiteral("sceneName")).toString();
        if (!containsString(scenes, sceneName))
            sceneName = singleSourceScenes.size() == 1 ? singleSourceScenes.first() : QString();

        QJsonObject entry{
            {QStringLiteral("id"), reading.id},
            {QStringLiteral("name"), name},
            {QStringLiteral("kind"), reading.kindValue},
            {QStringLiteral("candidateScenes"), candidateScenes},
            {QStringLiteral("onProgram"), membership.value(programScene).contains(name)},
            {QStringLiteral("onPreview"),
             studioMode && membership.value(previewScene).contains(name)},
        };
        if (!sceneName.isEmpty())
            entry.insert(QStringLiteral("sceneName"), sceneName);
        for (ServiceFeature *feature : features)
            feature->describeSource(readings, index, entry);
        sources.append(entry);
    }

    QJsonObject next{
        {QStringLiteral("obsConnected"), true},
        {QStringLiteral("hostKind"), QStringLiteral("obs-plugin")},
        {QStringLiteral("studioMode"), studioMode},
        {QStringLiteral("programScene"), programScene},
        {QStringLiteral("previewScene"), previewScene},
        {QStringLiteral("sources"), sources},
        {QStringLiteral("scenes"), scenes},
        {QStringLiteral("captureDevices"), QJsonArray()},
        {QStringLiteral("audioInputs"), readings.audioInputs},
        {QStringLiteral("videoRouting"), routingName(readings.serverRouting)},
        {QStringLiteral("streaming"), stream.value(QStringLiteral("outputActive"))},
        {QStringLiteral("recording"), record.value(QStringLiteral("outputActive"))},
        {QStringLiteral("stats"), stats},
        {QStringLiteral("settingsCapabilities"),
         QJsonArray{QStringLiteral("firstConnectionSetup"), QStringLiteral("streamingSetup"),
                    QStringLiteral("manualTransitions")}},
    };
    for (ServiceFeature *feature : features)
        feature->describe(readings, next);
    const QString error = stateErrorText();
    if (!error.isEmpty())
        next.insert(QStringLiteral("error"), error);

    state = next;
    // Changes made at the computer to what the document shows reach tablets at once.
    QStringList sceneNames;
    for (const QJsonValue &scene : std::as_const(scenes))
        sceneNames.append(scene.toString());
    for (auto list = itemLists.constBegin(); list != itemLists.constEnd(); ++list) {
        if (list.key().startsWith(QLatin1String("group:")))
            sceneNames.append(list.key().mid(6));
    }
    changeSignals.follow(inputNames, sceneNames);
}

// Walks down from one scene or group and returns the names of the sources at the ends. The path is
// passed by value, so each branch knows only its own ancestors: if A holds B and C and both hold
// D, D is walked under each, and only a real cycle is cut.
QSet<QString> Bridge::collectSceneSources(const QString &sceneName, bool isGroup,
                                          QSet<QString> path, SceneItemLists &itemLists) const
{
    // A scene that contains itself, directly or through others, ends the walk.
    if (path.contains(sceneName))
        return {};
    path.insert(sceneName);

    // Nested scenes lie on many paths; within one rebuild each list is asked for once.
    const QString listKey =
        (isGroup ? QStringLiteral("group:") : QStringLiteral("scene:")) + sceneName;
    auto itemList = itemLists.constFind(listKey);
    if (itemList == itemLists.constEnd()) {
        // An exception here passes up through all the nested walks and ends the rebuild, so no
        // scene is left with a partial set.
        const QJsonObject response = obsRequest(isGroup ? QStringLiteral("GetGroupSceneItemList")
                                                        : QStringLiteral("GetSceneItemList"),
                                                {{QStringLiteral("sceneName"), sceneName}});
        itemList =
            itemLists.insert(listKey, response.value(QStringLiteral("sceneItems")).toArray());
    }
    // A copy (cheap: shared until written): the nested walks below insert more lists into the
    // hash, which may move its entries and leave a reference into it dangling.
    const QJsonArray items = *itemList;
    QSet<QString> members;
    for (const QJsonValue &itemValue : items) {
        const QJsonObject item = itemValue.toObject();
        // A hidden item adds nothing, and a hidden nested scene or group hides all it holds. An
        // item without the key differs from true and is skipped too.
        if (item.value(QStringLiteral("sceneItemEnabled")) != QJsonValue(true))
            continue;
        const QString source = item.value(QStringLiteral("sourceName")).toString();
        const bool group = item.value(QStringLiteral("isGroup")).toBool();
        // Containers are replaced by their contents and never appear as members themselves. The
        // set merges a source that occurs several times, so the size test in rebuildState counts
        // distinct sources.
        if (group || item.value(QStringLiteral("sourceType")).toString() == sceneSourceType)
            members.unite(collectSceneSources(source, group, path, itemLists));
        else
            members.insert(source);
    }
    return members;
}

} // namespace tavlo
