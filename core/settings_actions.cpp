// The actions that change Tavlo's settings: the video routing, and per source its mapping and
// its camera scene.
#include "core/settings_actions.h"

#include "common/command_table.h"
#include "common/failure.h"
#include "core/obs_websocket.h"

#include <exception>
#include <utility>

namespace tavlo {

namespace {

// Matches the whole text, case included; anything but an array is treated as an empty list.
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

// Used for creating the scene and for removing it after a failure, so the two requests cannot name
// different scenes.
QJsonObject sceneData(const QString &sceneName)
{
    return {{QStringLiteral("sceneName"), sceneName}};
}

} // namespace

SettingsActions::SettingsActions(ServiceAccess access) : service(std::move(access)) {}

void SettingsActions::registerActions(CommandTable &table)
{
    // The handlers keep a pointer to this object, so it has to outlive their use by the table.
    table.addChange(QStringLiteral("videoRouting"), obsReady,
                    [this](const QJsonObject &request) { setVideoRouting(request); });
    table.addChange(QStringLiteral("mapping"), obsReady,
                    [this](const QJsonObject &request) { mapSource(request); });
    table.addChange(QStringLiteral("cameraScene"), obsReady, [this](const QJsonObject &request) {
        // The source is looked up in the state document when the command runs, not when the action
        // is registered.
        createCameraScene(findSource(service.state(), request));
    });
}

void SettingsActions::setVideoRouting(const QJsonObject &request)
{
    const QString mode = request.value(QStringLiteral("mode")).toString();
    // Only these two words are ever stored; a request without a text "mode" arrives here as "" and
    // fails.
    if (mode != QLatin1String("direct") && mode != QLatin1String("server"))
        fail(QStringLiteral("Choose Direct NDI or Through OBS"));
    saveSettingsChange(
        service, [&mode](QJsonObject &next) { next.insert(QStringLiteral("videoRouting"), mode); });
}

void SettingsActions::mapSource(const QJsonObject &request)
{
    const QJsonObject source = findSource(service.state(), request);
    const QString id = source.value(QStringLiteral("id")).toString();
    requireTextIfPresent(request, QStringLiteral("ndiName"));
    const QString sceneName = request.value(QStringLiteral("sceneName")).toString();
    // "" is allowed and clears the mapping's scene. Other names are checked against the state
    // document as last built, so a scene created since then is still unknown.
    if (!sceneName.isEmpty() &&
        !containsString(service.state().value(QStringLiteral("scenes")), sceneName))
        fail(QStringLiteral("Unknown scene"));
    // Decides whether the request's NDI name counts. With server routing the stored one is left
    // alone; with direct routing it is overwritten, by "" when the request has none.
    const bool direct = !serverRoutingIn(service.settings());
    saveMappingChange(service, id, [&](QJsonObject &mapping) {
        mapping.insert(QStringLiteral("sceneName"), sceneName);
        if (direct)
            mapping.insert(QStringLiteral("ndiName"),
                           request.value(QStringLiteral("ndiName")).toString());
    });
}

// Each step needs the one before: the scene takes the item, the item's ID addresses the transform,
// and the mapping is written only once the scene is complete.
void SettingsActions::createCameraScene(const QJsonObject &source)
{
    const QString sourceName = source.value(QStringLiteral("name")).toString();
    const QString id = source.value(QStringLiteral("id")).toString();
    const QJsonValue scenes = service.state().value(QStringLiteral("scenes"));
    const QString baseName = QStringLiteral("Multiview · ") + sourceName;
    QString sceneName = baseName;
    // Numbering starts at 2 and stops at the first name not listed: if "Multiview · Cam" and
    // "Multiview · Cam 2" exist, the result is "Multiview · Cam 3".
    for (int number = 2; containsString(scenes, sceneName); ++number)
        sceneName = baseName + QLatin1Char(' ') + QString::number(number);

    // Must stay ahead of the try block. The catch removes the scene by name, and after a refused
    // creation that name could belong to a scene the user made.
    obsRequest(QStringLiteral("CreateScene"), sceneData(sceneName));
    try {
        const QJsonObject item = obsRequest(QStringLiteral("CreateSceneItem"),
                                            {{QStringLiteral("sceneName"), sceneName},
                                             {QStringLiteral("sourceName"), sourceName},
                                             {QStringLiteral("sceneItemEnabled"), true}});
        // The base size is the canvas on which scene items are placed, so bounds of that size
        // cover the full picture.
        const QJsonObject video = obsRequest(QStringLiteral("GetVideoSettings"));
        // The inner scale uses the smaller of the two ratios and so shows the whole source:
        // 1280x960 on a 1920x1080 canvas has ratios 1.5 and 1.125 and becomes 1440x1080.
        const QJsonObject transform{
            {QStringLiteral("positionX"), 0},
            {QStringLiteral("positionY"), 0},
            {QStringLiteral("alignment"), 5}, // top left
            {QStringLiteral("boundsType"), QStringLiteral("OBS_BOUNDS_SCALE_INNER")},
            {QStringLiteral("boundsWidth"), video.value(QStringLiteral("baseWidth"))},
            {QStringLiteral("boundsHeight"), video.value(QStringLiteral("baseHeight"))},
        };
        // The ID from the CreateSceneItem response is what tells OBS which item in the new scene
        // to change.
        obsRequest(QStringLiteral("SetSceneItemTransform"),
                   {{QStringLiteral("sceneName"), sceneName},
                    {QStringLiteral("sceneItemId"), item.value(QStringLiteral("sceneItemId"))},
                    {QStringLiteral("sceneItemTransform"), transform}});
        // Changes only the scene name, so the mapping's NDI name stays. A save that throws leads
        // to the catch below, which takes the scene away again.
        saveMappingChange(service, id, [&sceneName](QJsonObject &mapping) {
            mapping.insert(QStringLiteral("sceneName"), sceneName);
        });
    } catch (const std::exception &error) {
        // Leave no half-built scene behind.
        const QString message = failureMessage(error);
        // The message was taken beforehand, so a removal that fails as well does not replace the
        // first error.
        try {
            obsRequest(QStringLiteral("RemoveScene"), sceneData(sceneName));
        } catch (const std::exception &) {
        }
        fail(message);
    }
}

} // namespace tavlo
