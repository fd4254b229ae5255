// The service core's actions that change Tavlo's settings: the video routing, the NDI outputs,
// and per source its mapping, its camera scene and its monitor filter.
#include "core/bridge.h"

#include "common/failure.h"
#include "core/obs_websocket.h"
#include "ndi/monitor_filters.h"

#include <exception>

namespace tavlo {

namespace {

// A value that is not an array converts to an empty one, so a state document without "scenes"
// contains no name at all.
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

// CreateScene and its clean-up RemoveScene share this data, so both name the same scene.
QJsonObject sceneData(const QString &sceneName)
{
    return {{QStringLiteral("sceneName"), sceneName}};
}

} // namespace

void Bridge::setVideoRouting(const QJsonObject &request)
{
    const QString mode = request.value(QStringLiteral("mode")).toString();
    // A missing or non-text mode has become "" by now and fails here, before anything is saved.
    if (mode != QLatin1String("direct") && mode != QLatin1String("server"))
        fail(QStringLiteral("Choose Direct NDI or Through OBS"));
    saveSettingsChange(
        [&mode](QJsonObject &next) { next.insert(QStringLiteral("videoRouting"), mode); });
}

void Bridge::setNdiOutputs(const QJsonObject &request)
{
    // Both names are checked ahead of the save, so a bad preview name cannot leave a new program
    // name stored on its own.
    requireTextIfPresent(request, QStringLiteral("programNDI"));
    requireTextIfPresent(request, QStringLiteral("previewNDI"));
    saveSettingsChange([&request](QJsonObject &next) {
        for (const QString &key : {QStringLiteral("programNDI"), QStringLiteral("previewNDI")}) {
            // An absent key keeps its stored name, while a present "" replaces it: {"programNDI":
            // "A"} leaves previewNDI as it was.
            if (request.contains(key))
                next.insert(key, request.value(key));
        }
    });
}

void Bridge::mapSource(const QJsonObject &request)
{
    const QJsonObject source = findSource(request);
    const QString id = source.value(QStringLiteral("id")).toString();
    requireTextIfPresent(request, QStringLiteral("ndiName"));
    const QString sceneName = request.value(QStringLiteral("sceneName")).toString();
    // An empty scene name passes and is stored as "", which takes the scene out of the mapping;
    // any other name must be in the state document's list.
    if (!sceneName.isEmpty() && !containsString(state.value(QStringLiteral("scenes")), sceneName))
        fail(QStringLiteral("Unknown scene"));
    // With server routing the mapping keeps the NDI name it has, whatever the request says. With
    // direct routing the name is replaced, and a request without "ndiName" stores "".
    const bool direct = !isServerRouting();
    saveMappingChange(id, [&](QJsonObject &mapping) {
        mapping.insert(QStringLiteral("sceneName"), sceneName);
        if (direct)
            mapping.insert(QStringLiteral("ndiName"),
                           request.value(QStringLiteral("ndiName")).toString());
    });
}

void Bridge::provisionSource(const QJsonObject &request)
{
    const QJsonObject source = findSource(request);
    const QString id = source.value(QStringLiteral("id")).toString();
    // The filter comes before the save because its NDI name is what gets stored; if this call
    // throws, the settings stay untouched.
    const QString ndiName =
        provisionMonitorFilter(&obsRequest, source.value(QStringLiteral("name")).toString(), id);
    const bool direct = !isServerRouting();
    saveSettingsChange([&](QJsonObject &next) {
        // toObject() returns a copy, so each edited object has to be inserted back into its parent
        // or the change is lost. A missing "relayMappings" starts as an empty object, and the
        // entries of other sources survive.
        QJsonObject relayMappings = next.value(QStringLiteral("relayMappings")).toObject();
        relayMappings.insert(id, ndiName);
        next.insert(QStringLiteral("relayMappings"), relayMappings);
        // The relay name is kept for either routing, but the source's own mapping changes only
        // when the routing is direct.
        if (!direct)
            return;
        QJsonObject mappings = next.value(QStringLiteral("mappings")).toObject();
        // Starting from the stored mapping keeps its other keys, such as "sceneName".
        QJsonObject mapping = mappings.value(id).toObject();
        mapping.insert(QStringLiteral("ndiName"), ndiName);
        mappings.insert(id, mapping);
        next.insert(QStringLiteral("mappings"), mappings);
    });
}

void Bridge::addCameraScene(const QJsonObject &request)
{
    createCameraScene(findSource(request));
}

// Works in a fixed order: the scene must exist before the source can be put in it, the item's ID
// is needed for the transform, and the mapping is saved last so that it never points to a scene
// that failed on the way.
void Bridge::createCameraScene(const QJsonObject &source)
{
    const QString sourceName = source.value(QStringLiteral("name")).toString();
    const QString id = source.value(QStringLiteral("id")).toString();
    const QJsonValue scenes = state.value(QStringLiteral("scenes"));
    const QString baseName = QStringLiteral("Multiview · ") + sourceName;
    QString sceneName = baseName;
    // Takes the first free name: with "Multiview · Cam" in use it tries "Multiview · Cam 2", then
    // "Multiview · Cam 3".
    for (int number = 2; containsString(scenes, sceneName); ++number)
        sceneName = baseName + QLatin1Char(' ') + QString::number(number);

    // Stays outside the try block: when OBS refuses to create the scene, for example because the
    // name was taken since the state was built, the clean-up would otherwise remove a scene that
    // is not ours.
    obsRequest(QStringLiteral("CreateScene"), sceneData(sceneName));
    try {
        const QJsonObject item = obsRequest(QStringLiteral("CreateSceneItem"),
                                            {{QStringLiteral("sceneName"), sceneName},
                                             {QStringLiteral("sourceName"), sourceName},
                                             {QStringLiteral("sceneItemEnabled"), true}});
        const QJsonObject video = obsRequest(QStringLiteral("GetVideoSettings"));
        // The bounds are the whole canvas and the source keeps its shape inside them: on a
        // 1920x1080 canvas a 1280x960 source is scaled by 1.125 to 1440x1080.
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
        // Saved inside the try block, so a failed save removes the new scene as well.
        saveMappingChange(id, [&sceneName](QJsonObject &mapping) {
            mapping.insert(QStringLiteral("sceneName"), sceneName);
        });
    } catch (const std::exception &error) {
        // Leave no half-built scene behind.
        const QString message = failureMessage(error);
        // The removal can fail too; that second error is dropped so that the caller gets the one
        // that started it.
        try {
            obsRequest(QStringLiteral("RemoveScene"), sceneData(sceneName));
        } catch (const std::exception &) {
        }
        fail(message);
    }
}

} // namespace tavlo
