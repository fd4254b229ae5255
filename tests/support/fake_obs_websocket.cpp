/*
 * Answers obs-websocket's in-process requests from a model in memory that tests fill and inspect.
 * install() adds a procedure to libobs's global handler; calling it yields a second handler, whose
 * call_request parses and records the request, applies planned failures and then dispatches to a
 * method of Answerer. A Refusal thrown there becomes the answer's status and comment. The model
 * lies behind one mutex and the event callbacks behind another, and the procedures reach both
 * through a file-wide pointer. libobs must be running before install(), and shutdown() destroys
 * the handlers.
 */
#include "tests/support/fake_obs_websocket.h"

#include "core/obs_websocket_records.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUuid>

#include <callback/calldata.h>
#include <callback/proc.h>
#include <obs.h>
#include <util/bmem.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Behaviour follows obs-websocket 5.1.0, the version Debian's OBS 29 ships: its request handlers
// (src/requesthandler/RequestHandler_*.cpp), its field checks (src/requesthandler/rpc/Request.cpp)
// and its in-process API (src/WebSocketApi.cpp). The comments and status codes are the ones it
// sends.
namespace fake_obs {

namespace {

using RequestResponse = tavlo::ObsWebSocketResponse;
using EventCallback = tavlo::ObsWebSocketEventCallback;

// obs-websocket's request status codes.
enum Status : int {
    // These numbers leave unchanged as the response's statusCode, so renumbering one changes what
    // the caller of call_request receives.
    Success = 100,
    MissingRequestType = 203,
    UnknownRequestType = 204,
    MissingRequestField = 300,
    MissingRequestData = 301,
    InvalidRequestField = 400,
    InvalidRequestFieldType = 401,
    RequestFieldOutOfRange = 402,
    RequestFieldEmpty = 403,
    TooManyRequestFields = 404,
    OutputRunning = 500,
    OutputNotRunning = 501,
    StudioModeNotActive = 506,
    ResourceNotFound = 600,
    ResourceAlreadyExists = 601,
    InvalidResourceType = 602,
    NotEnoughResources = 603,
    InvalidResourceState = 604,
    InvalidFilterKind = 607,
    ResourceCreationFailed = 700,
    CannotAct = 703,
};

// Thrown while answering a request; becomes the answer's status and comment.
struct Refusal {
    int status;
    // May be empty; callRequest() then leaves the response's comment pointer null.
    QString comment;
};

// A scene or a group. Items refer to their source by name, so removing a source means going
// through the items of every entry.
struct SceneEntry {
    QString name;
    QString uuid;
    bool group = false;
    QList<SceneItem> items; // bottom first, as OBS enumerates them
    // Counts up and is not lowered when items go, so an ID is not handed out twice in one scene.
    // The first item gets 1.
    int lastItemId = 0;
};

// A prepared answer for requests of one type. It is used before the handler runs, so a failure
// planned for SetInputMute leaves the input as it was.
struct PlannedFailure {
    QString type;
    int status;
    QString comment;
    int remaining; // < 0: until cleared
};

// What answer() hands to callRequest(). Without data the response's responseData stays null, which
// differs from an empty object, sent as {}.
struct Outcome {
    int status = Success;
    QString comment;
    std::optional<QJsonObject> data;
};

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QJsonObject defaultStats()
{
    return {
        {"cpuUsage", 2.5},
        {"memoryUsage", 512.0},
        {"availableDiskSpace", 102400.0},
        {"activeFps", 30.0},
        {"averageFrameRenderTime", 1.2},
        {"renderSkippedFrames", 0},
        {"renderTotalFrames", 18000},
        {"outputSkippedFrames", 0},
        {"outputTotalFrames", 18000},
        // Requests through the in-process API have no WebSocket session to count.
        {"webSocketSessionIncomingMessages", QJsonValue::Null},
        {"webSocketSessionOutgoingMessages", QJsonValue::Null},
    };
}

// "HH:MM:SS.mmm", as obs-websocket formats output durations.
QString timecode(qint64 ms)
{
    // Hours are not wrapped into days: 3725042 ms is 3725 s and 42 ms, giving 01:02:05.042, and
    // 100 hours print as 100:00:00.000.
    const qint64 secs = ms / 1000;
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", secs / 3600, (secs / 60) % 60,
                             secs % 60, ms % 1000);
}

// The model writes "none" as an empty name; in the JSON answers that has to become null.
QJsonValue nameOrNull(const QString &name)
{
    return name.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(name);
}

// The values setSceneItemTransform() accepts for boundsType; the comparison is exact and
// case-sensitive.
const QStringList boundsTypes = {
    "OBS_BOUNDS_NONE",        "OBS_BOUNDS_STRETCH",        "OBS_BOUNDS_SCALE_INNER",
    "OBS_BOUNDS_SCALE_OUTER", "OBS_BOUNDS_SCALE_TO_WIDTH", "OBS_BOUNDS_SCALE_TO_HEIGHT",
    "OBS_BOUNDS_MAX_ONLY",
};

} // namespace

// The model with all the procedures need. The helper methods take no lock and expect the caller to
// hold mutex. answer() is the exception: it locks mutex itself and must be called without it,
// because std::mutex is not recursive.
struct FakeObsWebSocket::State {
    mutable std::mutex mutex;

    // Scenes and groups share one list; scenes in OBS's scene list order, first at the top.
    std::vector<SceneEntry> scenes;
    // Held through pointers, so the address input() gives to a test survives the vector growing
    // when more inputs are added.
    std::vector<std::unique_ptr<Input>> inputs;
    // Keyed by the name of the scene, group or input. Requests use these lists just for sources
    // libobs does not have; for the others they go to libobs.
    QHash<QString, QList<Filter>> filters;
    QList<Transition> transitions;
    QString currentTransition;
    QString program;
    // May hold a name while Studio Mode is off; readers therefore check studio as well.
    QString preview;
    bool studio = false;
    bool streaming = false;
    bool recording = false;
    // Started when the output goes from stopped to running and read just while it runs, so an old
    // value left from an earlier run does no harm.
    QElapsedTimer streamClock;
    QElapsedTimer recordClock;
    QJsonObject stats = defaultStats();
    int baseWidth = 1920;
    int baseHeight = 1080;
    int outputWidth = 1920;
    int outputHeight = 1080;
    QStringList triggered;
    // Transition changes OBS 32 drops while the transition it started still runs.
    int changesIgnoredAfterTrigger = 0;
    // What is left of that number. With 2 set, a trigger puts 2 here, the next two changes answer
    // success and do nothing, and the third takes effect.
    int changesToIgnore = 0;

    // In order of arrival, including requests that were refused or failed as planned.
    QList<Request> requests;
    QList<PlannedFailure> failures;
    // Belongs to the function below: callRequest() runs it once, just before it answers the next
    // request of this type.
    QString interruptedType;
    std::function<void()> interruption;

    // When false, getHandler() still reports success but sets no handler pointer.
    bool available = true;
    bool eventsSupported = true;
    // Switches the UUID fields in the answers. The model gives its sources UUIDs either way, so
    // this can change at any time.
    bool reportUuids = false;

    proc_handler_t *globalHandler = nullptr; // where "obs_websocket_api_get_ph" was added
    // Both are created by the same install() call. The second lacks the two procedures for event
    // callbacks.
    proc_handler_t *handlerWithEvents = nullptr;
    proc_handler_t *handlerWithoutEvents = nullptr;

    // Guards callbacks alone, so a callback list change does not have to wait for a request that
    // is being answered.
    mutable std::mutex callbackMutex;
    QList<EventCallback> callbacks;

    // Finds groups too. The pointer goes stale once a scene or group is added or removed, since
    // the vector holds its entries by value.
    SceneEntry *findScene(const QString &name)
    {
        for (SceneEntry &scene : scenes)
            if (scene.name == name)
                return &scene;
        return nullptr;
    }
    // The cast only lets the search above serve both overloads; nothing is changed, and the result
    // is const again.
    const SceneEntry *findScene(const QString &name) const
    {
        return const_cast<State *>(this)->findScene(name);
    }
    // Const, yet it returns an input that can be changed: the pointers in the vector do not pass
    // constness on. Handlers that set volume or mute rely on this.
    Input *findInput(const QString &name) const
    {
        for (const auto &input : inputs)
            if (input->name == name)
                return input.get();
        return nullptr;
    }
    // Scenes, groups and inputs share one set of names, as sources do in OBS, so a new name is
    // checked against both lists.
    bool sourceExists(const QString &name) const { return findScene(name) || findInput(name); }
    // Empty for an unknown name; getSceneList() turns that into null.
    QString uuidOf(const QString &source) const
    {
        if (const Input *input = findInput(source))
            return input->uuid;
        if (const SceneEntry *scene = findScene(source))
            return scene->uuid;
        return {};
    }
    // Whether `scene` shows `source`, directly or through nested scenes and groups.
    bool contains(const SceneEntry &scene, const QString &source) const
    {
        // Searches depth first. If A shows B and B shows Camera, then A contains Camera through B.
        // The recursion ends only if no scene shows itself, which createSceneItem() ensures by
        // calling this before it adds an item.
        for (const SceneItem &item : scene.items) {
            if (item.sourceName == source)
                return true;
            const SceneEntry *nested = findScene(item.sourceName);
            if (nested && contains(*nested, source))
                return true;
        }
        return false;
    }
    // Scenes and groups take the canvas size; an input takes the "width" and "height" of its
    // settings, and 0 where they are missing. An input with 1280 and 720 there starts with both
    // its source size and its shown size at 1280 by 720, as the scale is 1.
    QJsonObject defaultTransform(const QString &source) const
    {
        double width = 0;
        double height = 0;
        if (findScene(source)) {
            width = baseWidth;
            height = baseHeight;
        } else if (const Input *input = findInput(source)) {
            width = input->settings.value("width").toDouble();
            height = input->settings.value("height").toDouble();
        }
        return {
            {"alignment", 5},       {"boundsAlignment", 0},
            {"boundsHeight", 0.0},  {"boundsType", "OBS_BOUNDS_NONE"},
            {"boundsWidth", 0.0},   {"cropBottom", 0},
            {"cropLeft", 0},        {"cropRight", 0},
            {"cropTop", 0},         {"height", height},
            {"positionX", 0.0},     {"positionY", 0.0},
            {"rotation", 0.0},      {"scaleX", 1.0},
            {"scaleY", 1.0},        {"sourceHeight", height},
            {"sourceWidth", width}, {"width", width},
        };
    }
    // Does no checks: the callers make sure that the source exists and the nesting is allowed.
    // Appending puts the item on top, as items run bottom first. The transform is a snapshot, so
    // later changes to the canvas size do not reach it.
    int addItem(SceneEntry &scene, const QString &source, bool enabled)
    {
        SceneItem item;
        item.id = ++scene.lastItemId;
        item.sourceName = source;
        item.enabled = enabled;
        item.transform = defaultTransform(source);
        scene.items.append(item);
        return item.id;
    }
    void removeScene(const QString &name)
    {
        for (auto it = scenes.begin(); it != scenes.end(); ++it) {
            if (it->name == name) {
                scenes.erase(it);
                // The erase has made the iterator invalid, so the loop must not go on.
                break;
            }
        }
        // Otherwise a new scene of the same name would start with the old one's filters.
        filters.remove(name);
        for (SceneEntry &scene : scenes) {
            // Runs backwards, so that removing an item does not shift the ones still to be looked
            // at. A scene can show the same source more than once.
            for (int i = int(scene.items.size()) - 1; i >= 0; --i)
                if (scene.items[i].sourceName == name)
                    scene.items.removeAt(i);
        }
        // OBS always shows some scene while there is one.
        const QStringList remaining = sceneNames();
        // With no scene left, value(0) is an empty string, which stands for none. This comes
        // before the preview, which may fall back to the new program scene.
        if (program == name)
            program = remaining.value(0);
        if (preview == name)
            preview = studio ? program : QString();
    }
    // Leaves groups out, keeping the order from the top. Checks such as "is this the last scene"
    // therefore do not count groups.
    QStringList sceneNames() const
    {
        QStringList names;
        for (const SceneEntry &scene : scenes)
            if (!scene.group)
                names.append(scene.name);
        return names;
    }
    // Expects mutex to be held. The handlers and the callbacks stay, because libobs still has the
    // procedure and a plug-in that remains registered across a reset should go on receiving
    // events.
    void resetModel()
    {
        scenes.clear();
        inputs.clear();
        filters.clear();
        transitions.clear();
        currentTransition.clear();
        program.clear();
        preview.clear();
        studio = false;
        streaming = false;
        recording = false;
        stats = defaultStats();
        baseWidth = outputWidth = 1920;
        baseHeight = outputHeight = 1080;
        triggered.clear();
        changesIgnoredAfterTrigger = changesToIgnore = 0;
        requests.clear();
        failures.clear();
        interruptedType.clear();
        interruption = nullptr;
        available = true;
        eventsSupported = true;
        reportUuids = false;
    }
    // The oldest plan for the type wins, so two plans for one type follow each other. A plan for 2
    // times goes from 2 to 1 on the first request and from 1 to 0 on the second, where it is
    // removed; the third request reaches its handler. A negative count is not lowered, so that
    // plan hides later ones for the type until failures are cleared.
    std::optional<PlannedFailure> takeFailure(const QString &type)
    {
        for (int i = 0; i < failures.size(); ++i) {
            if (failures[i].type != type)
                continue;
            // Copied first, because removing the entry below would leave a reference dangling.
            const PlannedFailure failure = failures[i];
            if (failures[i].remaining > 0 && --failures[i].remaining == 0)
                failures.removeAt(i);
            return failure;
        }
        return std::nullopt;
    }

    Outcome answer(const QString &type, const char *requestData);
};

namespace {

// The procedures are added with a null data pointer and find the model through this instead. The
// constructor sets it, so it is there before install() can add a procedure.
FakeObsWebSocket::State *theState = nullptr;

// Reads request fields with obs-websocket's checks and its comments.
class Fields {
public:
    Fields(const QJsonObject &data, bool hasData) : data(data), hasData(hasData) {}

    // A field sent as null counts as absent: "inputKind": null lists inputs of all kinds, just as
    // leaving the field out does.
    bool contains(const QString &key) const
    {
        const QJsonValue value = data.value(key);
        return !value.isUndefined() && !value.isNull();
    }
    QJsonValue value(const QString &key) const { return data.value(key); }
    const QJsonObject &all() const { return data; }

    // The first failing check decides the status: no data at all, then a missing field, then the
    // wrong type, then an empty value.
    QString string(const QString &key, bool allowEmpty = false) const
    {
        require(key);
        return optionalString(key, allowEmpty);
    }
    // The optional... readers do not accept a missing field: an undefined value is no string and
    // is refused with InvalidRequestFieldType. Callers test contains() first.
    QString optionalString(const QString &key, bool allowEmpty = false) const
    {
        const QJsonValue value = data.value(key);
        if (!value.isString())
            throw Refusal{InvalidRequestFieldType, field(key) + "` must be a string."};
        if (value.toString().isEmpty() && !allowEmpty)
            throw Refusal{RequestFieldEmpty, field(key) + "` must not be empty."};
        return value.toString();
    }
    bool boolean(const QString &key) const
    {
        require(key);
        return optionalBoolean(key);
    }
    bool optionalBoolean(const QString &key) const
    {
        const QJsonValue value = data.value(key);
        if (!value.isBool())
            throw Refusal{InvalidRequestFieldType, field(key) + "` must be boolean."};
        return value.toBool();
    }
    double number(const QString &key, double min = -INFINITY, double max = INFINITY) const
    {
        require(key);
        return optionalNumber(key, min, max);
    }
    double optionalNumber(const QString &key, double min = -INFINITY, double max = INFINITY) const
    {
        const QJsonValue value = data.value(key);
        if (!value.isDouble())
            throw Refusal{InvalidRequestFieldType, field(key) + "` must be a number."};
        const double number = value.toDouble();
        // Both bounds are inclusive: with 0 to 20, 20 passes and 20.5 is refused. std::to_string
        // prints six decimals, so the comment speaks of 20.000000.
        if (number < min)
            throw Refusal{RequestFieldOutOfRange, field(key) + "` is below the minimum of `" +
                                                      QString::fromStdString(std::to_string(min)) +
                                                      "`"};
        if (number > max)
            throw Refusal{RequestFieldOutOfRange, field(key) + "` is above the maximum of `" +
                                                      QString::fromStdString(std::to_string(max)) +
                                                      "`"};
        return number;
    }
    QJsonObject object(const QString &key, bool allowEmpty = false) const
    {
        require(key);
        return optionalObject(key, allowEmpty);
    }
    // allowEmpty lets {} through, which filter settings need, while an empty transform is refused.
    QJsonObject optionalObject(const QString &key, bool allowEmpty = false) const
    {
        const QJsonValue value = data.value(key);
        if (!value.isObject())
            throw Refusal{InvalidRequestFieldType, field(key) + "` must be an object."};
        if (value.toObject().isEmpty() && !allowEmpty)
            throw Refusal{RequestFieldEmpty, field(key) + "` must not be empty."};
        return value.toObject();
    }

private:
    // Opens a backtick that the caller's text has to close, hence the backtick at the start of
    // each message above.
    static QString field(const QString &key) { return "The field value of `" + key; }
    // Separates two cases: a request without data gets MissingRequestData, while one with {} gets
    // MissingRequestField.
    void require(const QString &key) const
    {
        if (!hasData)
            throw Refusal{MissingRequestData,
                          "Your request data is missing or invalid (non-object)"};
        if (!contains(key))
            throw Refusal{MissingRequestField, "Your request is missing the `" + key + "` field."};
    }

    QJsonObject data;
    bool hasData;
};

// What scene() accepts. Inputs are refused whichever of these is chosen.
enum class SceneFilter { SceneOnly, GroupOnly, SceneOrGroup };

// Answers one request from the model. Runs with the model locked.
class Answerer {
public:
    using Handler = std::optional<QJsonObject> (Answerer::*)();

    // Keeps references, so the state and the fields must outlive it; one is made for each request.
    // Handlers return nullopt for success without data and throw a Refusal otherwise, checking
    // before they change the model.
    Answerer(FakeObsWebSocket::State &state, const Fields &fields) : s(state), f(fields) {}

    static const QHash<QString, Handler> &handlers()
    {
        // Built once, on first use. A handler has to be listed here to be reachable: other names,
        // including ones in a different case, are answered with UnknownRequestType.
        static const QHash<QString, Handler> table = {
            {"GetSceneList", &Answerer::getSceneList},
            {"GetInputList", &Answerer::getInputList},
            {"GetStudioModeEnabled", &Answerer::getStudioModeEnabled},
            {"SetStudioModeEnabled", &Answerer::setStudioModeEnabled},
            {"GetInputVolume", &Answerer::getInputVolume},
            {"SetInputVolume", &Answerer::setInputVolume},
            {"GetInputMute", &Answerer::getInputMute},
            {"SetInputMute", &Answerer::setInputMute},
            {"GetInputSettings", &Answerer::getInputSettings},
            {"GetStreamStatus", &Answerer::getStreamStatus},
            {"GetRecordStatus", &Answerer::getRecordStatus},
            {"StartStream", &Answerer::startStream},
            {"StopStream", &Answerer::stopStream},
            {"StartRecord", &Answerer::startRecord},
            {"StopRecord", &Answerer::stopRecord},
            {"GetStats", &Answerer::getStats},
            {"GetSceneItemList", &Answerer::getSceneItemList},
            {"GetGroupSceneItemList", &Answerer::getGroupSceneItemList},
            {"GetSourceFilterList", &Answerer::getSourceFilterList},
            {"GetSourceFilter", &Answerer::getSourceFilter},
            {"CreateSourceFilter", &Answerer::createSourceFilter},
            {"SetSourceFilterEnabled", &Answerer::setSourceFilterEnabled},
            {"SetCurrentProgramScene", &Answerer::setCurrentProgramScene},
            {"SetCurrentPreviewScene", &Answerer::setCurrentPreviewScene},
            {"GetSceneTransitionList", &Answerer::getSceneTransitionList},
            {"GetCurrentSceneTransition", &Answerer::getCurrentSceneTransition},
            {"SetCurrentSceneTransition", &Answerer::setCurrentSceneTransition},
            {"TriggerStudioModeTransition", &Answerer::triggerStudioModeTransition},
            {"CreateScene", &Answerer::createScene},
            {"RemoveScene", &Answerer::removeScene},
            {"CreateSceneItem", &Answerer::createSceneItem},
            {"GetVideoSettings", &Answerer::getVideoSettings},
            {"SetSceneItemTransform", &Answerer::setSceneItemTransform},
        };
        return table;
    }

private:
    // Looking things up ---------------------------------------------------------------------
    enum class Kind { Input, Scene, Group };

    // Reads the name from the field `key`, writes it to `name` and tells what it belongs to. The
    // filter requests ignore the kind and call this for its refusal of unknown names.
    Kind source(const QString &key, QString &name) const
    {
        name = f.string(key);
        if (s.findInput(name))
            return Kind::Input;
        if (const SceneEntry *scene = s.findScene(name))
            return scene->group ? Kind::Group : Kind::Scene;
        throw Refusal{ResourceNotFound, "No source was found by the name of `" + name + "`."};
    }
    // The result refers into the scenes vector and must not be used after a scene is added or
    // removed.
    SceneEntry &scene(SceneFilter filter = SceneFilter::SceneOnly) const
    {
        QString name;
        const Kind kind = source("sceneName", name);
        if (kind == Kind::Input)
            throw Refusal{InvalidResourceType, "The specified source is not a scene."};
        if (filter == SceneFilter::SceneOnly && kind == Kind::Group)
            throw Refusal{InvalidResourceType, "The specified source is not a scene. (Is group)"};
        if (filter == SceneFilter::GroupOnly && kind == Kind::Scene)
            throw Refusal{InvalidResourceType, "The specified source is not a group. (Is scene)"};
        return *s.findScene(name);
    }
    Input &input() const
    {
        QString name;
        if (source("inputName", name) != Kind::Input)
            throw Refusal{InvalidResourceType, "The specified source is not an input."};
        return *s.findInput(name);
    }
    // Called after input(), so an unknown name is reported as ResourceNotFound and not as a
    // missing audio capability.
    static void requireAudio(const Input &input)
    {
        if (!input.hasAudio)
            throw Refusal{InvalidResourceState, "The specified input does not support audio."};
    }
    // Looks in the model alone, so callers try libobsFilter() first. `index`, when given, receives
    // the position in the source's list.
    Filter &filter(int *index = nullptr) const
    {
        QString sourceName;
        source("sourceName", sourceName);
        const QString filterName = f.string("filterName");
        // Not a copy: the filter returned from this list is the model's own, so
        // setSourceFilterEnabled() can change it. A source without filters gets an empty list
        // here, which reads the same as having no entry.
        QList<Filter> &list = s.filters[sourceName];
        for (int i = 0; i < list.size(); ++i) {
            if (list[i].name == filterName) {
                if (index)
                    *index = i;
                return list[i];
            }
        }
        throw Refusal{ResourceNotFound, "No filter was found in the source `" + sourceName +
                                            "` with the name `" + filterName + "`."};
    }
    SceneItem &sceneItem(SceneFilter filter) const
    {
        SceneEntry &owner = scene(filter);
        // Negative IDs fail the range check. The cast drops a fraction, so 2.7 finds item 2.
        const auto id = qint64(f.number("sceneItemId", 0));
        for (SceneItem &item : owner.items)
            if (item.id == id)
                return item;
        throw Refusal{ResourceNotFound, "No scene items were found in scene `" + owner.name +
                                            "` with the ID `" + QString::number(id) + "`."};
    }
    void requireStudioMode() const
    {
        if (!s.studio)
            throw Refusal{StudioModeNotActive, {}};
    }

    // Scenes --------------------------------------------------------------------------------
    std::optional<QJsonObject> getSceneList()
    {
        const QStringList names = s.sceneNames();
        QJsonArray scenes;
        // obs-websocket lists the bottom scene first, numbering from the bottom.
        for (int i = int(names.size()) - 1; i >= 0; --i) {
            // With A, B and C from the top, C comes first with index 0, then B with 1 and A with
            // 2.
            QJsonObject scene{{"sceneIndex", int(names.size()) - 1 - i}, {"sceneName", names[i]}};
            if (s.reportUuids)
                scene["sceneUuid"] = s.uuidOf(names[i]);
            scenes.append(scene);
        }
        const QString preview = s.studio ? s.preview : QString();
        QJsonObject data{{"currentProgramSceneName", nameOrNull(s.program)},
                         {"currentPreviewSceneName", nameOrNull(preview)},
                         {"scenes", scenes}};
        if (s.reportUuids) {
            data["currentProgramSceneUuid"] = nameOrNull(s.uuidOf(s.program));
            data["currentPreviewSceneUuid"] = nameOrNull(s.uuidOf(preview));
        }
        return data;
    }
    std::optional<QJsonObject> setCurrentProgramScene()
    {
        s.program = scene().name;
        return std::nullopt;
    }
    std::optional<QJsonObject> setCurrentPreviewScene()
    {
        // Comes before the scene lookup, so without Studio Mode even an unknown scene name is
        // answered with StudioModeNotActive.
        requireStudioMode();
        s.preview = scene().name;
        return std::nullopt;
    }
    std::optional<QJsonObject> createScene()
    {
        const QString name = f.string("sceneName");
        if (s.sourceExists(name))
            throw Refusal{ResourceAlreadyExists, "A source already exists by that scene name."};
        SceneEntry scene;
        scene.name = name;
        scene.uuid = newUuid();
        // Goes to the end of the list, which is the bottom, so GetSceneList reports it first with
        // index 0.
        s.scenes.push_back(scene);
        if (s.program.isEmpty())
            s.program = name;
        if (!s.reportUuids)
            return std::nullopt;
        return QJsonObject{{"sceneUuid", scene.uuid}};
    }
    std::optional<QJsonObject> removeScene()
    {
        // A copy, not a reference: the entry that owns the name is erased by s.removeScene(),
        // which goes on comparing with it.
        const QString name = scene().name;
        if (s.sceneNames().size() < 2)
            throw Refusal{NotEnoughResources,
                          "You cannot remove the last scene in the collection."};
        s.removeScene(name);
        return std::nullopt;
    }

    // Studio mode and transitions ------------------------------------------------------------
    std::optional<QJsonObject> getStudioModeEnabled()
    {
        return QJsonObject{{"studioModeEnabled", s.studio}};
    }
    std::optional<QJsonObject> setStudioModeEnabled()
    {
        const bool enabled = f.boolean("studioModeEnabled");
        // Asking for the mode that is already set changes nothing; otherwise a repeated "on" would
        // overwrite a preview scene chosen since.
        if (enabled != s.studio) {
            s.studio = enabled;
            // Entering studio mode, OBS previews the program scene.
            s.preview = enabled ? s.program : QString();
        }
        return std::nullopt;
    }
    std::optional<QJsonObject> getSceneTransitionList()
    {
        QJsonArray list;
        QString currentKind;
        for (const Transition &transition : std::as_const(s.transitions)) {
            // How OBS's bundled transitions answer obs_transition_fixed() and
            // obs_source_configurable().
            const bool fixed =
                transition.kind == "cut_transition" || transition.kind == "obs_stinger_transition";
            const bool configurable =
                transition.kind != "cut_transition" && transition.kind != "fade_transition";
            list.append(QJsonObject{{"transitionConfigurable", configurable},
                                    {"transitionFixed", fixed},
                                    {"transitionKind", transition.kind},
                                    {"transitionName", transition.name}});
            // If two transitions share the name, the first one's kind is reported, matching
            // getCurrentSceneTransition(). A current name that is not in the list leaves the kind
            // null.
            if (transition.name == s.currentTransition && currentKind.isEmpty())
                currentKind = transition.kind;
        }
        return QJsonObject{{"currentSceneTransitionName", nameOrNull(s.currentTransition)},
                           {"currentSceneTransitionKind", nameOrNull(currentKind)},
                           {"transitions", list}};
    }
    std::optional<QJsonObject> getCurrentSceneTransition()
    {
        for (const Transition &transition : std::as_const(s.transitions)) {
            if (transition.name == s.currentTransition)
                return QJsonObject{{"transitionName", transition.name},
                                   {"transitionKind", transition.kind}};
        }
        // Reached when the current name is empty or not in the list.
        throw Refusal{ResourceNotFound, "There is no current scene transition."};
    }
    std::optional<QJsonObject> setCurrentSceneTransition()
    {
        const QString name = f.string("transitionName");
        for (const Transition &transition : std::as_const(s.transitions)) {
            if (transition.name == name) {
                // A dropped change answers success like a real one, so the caller can notice it
                // only by reading the current transition back. Unknown names are refused further
                // down and do not use up the count.
                if (s.changesToIgnore > 0) {
                    --s.changesToIgnore;
                    return std::nullopt;
                }
                s.currentTransition = name;
                return std::nullopt;
            }
        }
        throw Refusal{ResourceNotFound, "No scene transition was found by that name."};
    }
    std::optional<QJsonObject> triggerStudioModeTransition()
    {
        requireStudioMode();
        // OBS swaps the scenes: the preview goes to program, the old program to preview.
        std::swap(s.program, s.preview);
        // Recorded at the moment of the trigger, so a test can tell whether a transition was
        // selected in time or too late.
        s.triggered.append(s.currentTransition);
        // Overwrites what an earlier trigger left and does not add to it.
        s.changesToIgnore = s.changesIgnoredAfterTrigger;
        return std::nullopt;
    }

    // Inputs --------------------------------------------------------------------------------
    std::optional<QJsonObject> getInputList()
    {
        QString kind;
        if (f.contains("inputKind"))
            kind = f.optionalString("inputKind");
        // Strips a version at the end: "color_source_v3" becomes "color_source", and a kind
        // without such an ending stays as it is.
        static const QRegularExpression version("_v\\d+$");
        QJsonArray inputs;
        for (const auto &input : s.inputs) {
            // Compares the full kind, so asking for "color_source" does not list an input of kind
            // "color_source_v3".
            if (!kind.isEmpty() && input->kind != kind)
                continue;
            QJsonObject entry{{"inputKind", input->kind},
                              {"inputName", input->name},
                              {"unversionedInputKind", QString(input->kind).remove(version)}};
            if (s.reportUuids)
                entry["inputUuid"] = input->uuid;
            inputs.append(entry);
        }
        return QJsonObject{{"inputs", inputs}};
    }
    std::optional<QJsonObject> getInputSettings()
    {
        const Input &in = input();
        return QJsonObject{{"inputSettings", in.settings}, {"inputKind", in.kind}};
    }
    std::optional<QJsonObject> getInputVolume()
    {
        const Input &in = input();
        requireAudio(in);
        // The model stores silence as minus infinity, which JSON has no number for. Other levels
        // are converted with 10^(dB/20): 0 dB gives 1 and -20 dB gives 0.1.
        const bool silent = std::isinf(in.volumeDb) && in.volumeDb < 0;
        // obs-websocket reports -100 dB for a volume of 0 (-inf dB).
        return QJsonObject{{"inputVolumeMul", silent ? 0.0 : std::pow(10.0, in.volumeDb / 20.0)},
                           {"inputVolumeDb", silent ? -100.0 : in.volumeDb}};
    }
    std::optional<QJsonObject> setInputVolume()
    {
        Input &in = input();
        requireAudio(in);
        // Each field given is checked for type and range before the two are counted. A request
        // with both fields, one of them out of range, is therefore answered with
        // RequestFieldOutOfRange and not TooManyRequestFields.
        const bool hasMul = f.contains("inputVolumeMul");
        const double mul = hasMul ? f.optionalNumber("inputVolumeMul", 0, 20) : 0;
        const bool hasDb = f.contains("inputVolumeDb");
        const double db = hasDb ? f.optionalNumber("inputVolumeDb", -100, 26) : 0;
        if (hasMul && hasDb)
            throw Refusal{TooManyRequestFields, "You may only specify one volume field."};
        if (!hasMul && !hasDb)
            throw Refusal{MissingRequestField, "You must specify one volume field."};
        // Decibels are stored as sent, and a multiplier is converted: 0.5 becomes about -6.02 dB.
        // A multiplier of 0 has no logarithm and becomes minus infinity. Sending -100 dB is not
        // the same as silence: it reads back as a multiplier of 0.00001.
        if (hasDb)
            in.volumeDb = db;
        else
            in.volumeDb = mul == 0 ? -INFINITY : 20.0 * std::log10(mul);
        return std::nullopt;
    }
    std::optional<QJsonObject> getInputMute()
    {
        const Input &in = input();
        requireAudio(in);
        return QJsonObject{{"inputMuted", in.muted}};
    }
    std::optional<QJsonObject> setInputMute()
    {
        Input &in = input();
        // Read before the audio check, so a wrong value is reported as such even for an input
        // without audio.
        const bool muted = f.boolean("inputMuted");
        requireAudio(in);
        in.muted = muted;
        return std::nullopt;
    }

    // Outputs -------------------------------------------------------------------------------
    std::optional<QJsonObject> getStreamStatus()
    {
        // Bytes and frames are derived from the elapsed milliseconds: after 2000 ms the answer has
        // 1500000 bytes and 60 frames. Stopped, all of them are 0.
        const qint64 duration = s.streaming ? s.streamClock.elapsed() : 0;
        return QJsonObject{{"outputActive", s.streaming},
                           {"outputReconnecting", false},
                           {"outputTimecode", timecode(duration)},
                           {"outputDuration", double(duration)},
                           {"outputCongestion", 0.0},
                           {"outputBytes", double(duration * 750)},
                           {"outputSkippedFrames", 0},
                           {"outputTotalFrames", double(duration * 30 / 1000)}};
    }
    std::optional<QJsonObject> getRecordStatus()
    {
        // Works like the stream status with its own rate: 2000 ms give 2500000 bytes.
        const qint64 duration = s.recording ? s.recordClock.elapsed() : 0;
        return QJsonObject{{"outputActive", s.recording},
                           {"outputPaused", false},
                           {"outputTimecode", timecode(duration)},
                           {"outputDuration", double(duration)},
                           {"outputBytes", double(duration * 1250)}};
    }
    std::optional<QJsonObject> startStream()
    {
        // A second start is refused and leaves the clock running from the first.
        if (s.streaming)
            throw Refusal{OutputRunning, {}};
        s.streaming = true;
        s.streamClock.start();
        return std::nullopt;
    }
    std::optional<QJsonObject> stopStream()
    {
        if (!s.streaming)
            throw Refusal{OutputNotRunning, {}};
        s.streaming = false;
        return std::nullopt;
    }
    std::optional<QJsonObject> startRecord()
    {
        if (s.recording)
            throw Refusal{OutputRunning, {}};
        s.recording = true;
        s.recordClock.start();
        return std::nullopt;
    }
    std::optional<QJsonObject> stopRecord()
    {
        if (!s.recording)
            throw Refusal{OutputNotRunning, {}};
        s.recording = false;
        // A fixed path, so tests can compare it. StopRecord is the one start or stop request here
        // that answers with data.
        return QJsonObject{{"outputPath", "/home/obs/Videos/2024-05-04 12-00-00.mkv"}};
    }

    // General -------------------------------------------------------------------------------
    std::optional<QJsonObject> getStats() { return s.stats; }
    std::optional<QJsonObject> getVideoSettings()
    {
        return QJsonObject{{"fpsNumerator", 30},           {"fpsDenominator", 1},
                           {"baseWidth", s.baseWidth},     {"baseHeight", s.baseHeight},
                           {"outputWidth", s.outputWidth}, {"outputHeight", s.outputHeight}};
    }

    // Scene items ---------------------------------------------------------------------------
    QJsonObject itemJson(const SceneItem &item, int index) const
    {
        // The index is passed in because an item does not know its own place in the list.
        QJsonObject json{{"sceneItemId", item.id},
                         {"sceneItemIndex", index},
                         {"sceneItemEnabled", item.enabled},
                         {"sceneItemLocked", false},
                         {"sceneItemTransform", item.transform},
                         {"sceneItemBlendMode", "OBS_BLEND_NORMAL"},
                         {"sourceName", item.sourceName}};
        if (const Input *input = s.findInput(item.sourceName)) {
            json["sourceType"] = "OBS_SOURCE_TYPE_INPUT";
            json["inputKind"] = input->kind;
            json["isGroup"] = QJsonValue::Null;
        } else {
            // Scenes and groups both report the scene type; isGroup tells them apart.
            const SceneEntry *scene = s.findScene(item.sourceName);
            json["sourceType"] = "OBS_SOURCE_TYPE_SCENE";
            json["inputKind"] = QJsonValue::Null;
            json["isGroup"] = scene && scene->group;
        }
        if (s.reportUuids)
            json["sourceUuid"] = s.uuidOf(item.sourceName);
        return json;
    }
    // The index is the position in the list, so 0 is the bottom item.
    QJsonObject itemList(const SceneEntry &owner) const
    {
        QJsonArray items;
        for (int i = 0; i < owner.items.size(); ++i)
            items.append(itemJson(owner.items[i], i));
        return {{"sceneItems", items}};
    }
    std::optional<QJsonObject> getSceneItemList() { return itemList(scene()); }
    std::optional<QJsonObject> getGroupSceneItemList()
    {
        return itemList(scene(SceneFilter::GroupOnly));
    }
    std::optional<QJsonObject> createSceneItem()
    {
        // Takes scenes only; a group as the target is refused. Tests can fill groups through
        // addSceneItem().
        SceneEntry &owner = scene();
        QString sourceName;
        source("sourceName", sourceName);
        // Has its own status. The check further down covers the indirect case and would miss this
        // one, since contains() looks at the items and not at the scene itself.
        if (sourceName == owner.name)
            throw Refusal{CannotAct, "You cannot create scene item of a scene within itself."};
        bool enabled = true;
        if (f.contains("sceneItemEnabled"))
            enabled = f.optionalBoolean("sceneItemEnabled");
        // libobs refuses an item that would make a scene show itself.
        const SceneEntry *nested = s.findScene(sourceName);
        // If A already shows B, adding A to B is refused here, because A contains B. Letting it
        // through would make contains() recurse without end.
        if (nested && s.contains(*nested, owner.name))
            throw Refusal{ResourceCreationFailed, "Failed to create the scene item."};
        return QJsonObject{{"sceneItemId", s.addItem(owner, sourceName, enabled)}};
    }
    std::optional<QJsonObject> setSceneItemTransform()
    {
        SceneItem &item = sceneItem(SceneFilter::SceneOrGroup);
        // The nested object gets the same checks as a request. An empty one is refused here
        // already, with RequestFieldEmpty.
        const Fields t(f.object("sceneItemTransform"), true);
        // Edits a copy that is stored at the very end, so a value refused halfway leaves the item
        // as it was.
        QJsonObject transform = item.transform;
        const double sourceWidth = transform.value("sourceWidth").toDouble();
        const double sourceHeight = transform.value("sourceHeight").toDouble();
        bool changed = false;
        // Takes over one numeric field if the request has it. Absent and null fields keep their
        // present value.
        const auto number = [&](const QString &key, double min, double max) {
            if (t.contains(key)) {
                transform[key] = t.optionalNumber(key, min, max);
                changed = true;
            }
        };
        const double uint32Max = std::numeric_limits<uint32_t>::max();
        number("positionX", -90001.0, 90001.0);
        number("positionY", -90001.0, 90001.0);
        number("rotation", -360.0, 360.0);
        if (t.contains("scaleX")) {
            const double scaleX = t.optionalNumber("scaleX");
            // The limit applies to the resulting width, not to the factor: for a source 1920 wide,
            // 46 gives 88320 and passes, while 47 gives 90240 and is refused.
            const double width = scaleX * sourceWidth;
            if (!(width > -90001.0 && width < 90001.0))
                throw Refusal{RequestFieldOutOfRange, "The field `scaleX` is too small or large "
                                                      "for the current source resolution."};
            transform["scaleX"] = scaleX;
            changed = true;
        }
        if (t.contains("scaleY")) {
            // Unlike scaleX, the factor itself is limited too. With a source size of 0 by 0, a
            // scaleY of 100000 is refused although the same scaleX passes.
            const double scaleY = t.optionalNumber("scaleY", -90001.0, 90001.0);
            const double height = scaleY * sourceHeight;
            if (!(height > -90001.0 && height < 90001.0))
                throw Refusal{RequestFieldOutOfRange, "The field `scaleY` is too small or large "
                                                      "for the current source resolution."};
            transform["scaleY"] = scaleY;
            changed = true;
        }
        number("alignment", 0, uint32Max);
        if (t.contains("boundsType")) {
            const QString boundsType = t.optionalString("boundsType");
            if (!boundsTypes.contains(boundsType))
                throw Refusal{InvalidRequestField, "The field `boundsType` has an invalid value."};
            transform["boundsType"] = boundsType;
            changed = true;
        }
        number("boundsAlignment", 0, uint32Max);
        // The minimum is 1 while new items start with 0.0. Sending a transform back whole, as
        // GetSceneItemList reported it, is therefore refused; callers have to leave the bounds out
        // or set them.
        number("boundsWidth", 1.0, 90001.0);
        number("boundsHeight", 1.0, 90001.0);
        number("cropLeft", 0.0, 100000.0);
        number("cropRight", 0.0, 100000.0);
        number("cropTop", 0.0, 100000.0);
        number("cropBottom", 0.0, 100000.0);
        // Reached when the object has no field that can be set, for instance just "width" or
        // "sourceWidth", which are derived and ignored here.
        if (!changed)
            throw Refusal{CannotAct, "You have not provided any valid transform changes."};
        // Derived again after each change, from scale and source size alone: 1280 at a scale of
        // 0.5 gives 640. Crop and bounds do not enter into it.
        transform["width"] = transform.value("scaleX").toDouble() * sourceWidth;
        transform["height"] = transform.value("scaleY").toDouble() * sourceHeight;
        item.transform = transform;
        return std::nullopt;
    }

    // Filters -------------------------------------------------------------------------------
    // A source that libobs has too keeps its filters in libobs, where obs-websocket finds them:
    // these requests then read and change the real filters (tests that switch filters through
    // libobs directly see the same ones). Other sources keep theirs in the model.
    std::optional<QJsonObject> getSourceFilterList()
    {
        QString sourceName;
        source("sourceName", sourceName);
        QJsonArray list;
        // The name has passed the model's check above, so a source that exists in libobs but not
        // in the model is still refused. For one that exists in both, the model's own filters are
        // not listed.
        if (const LibobsRef real = libobsSource(sourceName)) {
            obs_source_enum_filters(real.get(), appendLibobsFilter, &list);
            return QJsonObject{{"filters", list}};
        }
        const QList<Filter> filters = s.filters.value(sourceName);
        for (int i = 0; i < filters.size(); ++i) {
            list.append(QJsonObject{{"filterEnabled", filters[i].enabled},
                                    {"filterIndex", i},
                                    {"filterKind", filters[i].kind},
                                    {"filterName", filters[i].name},
                                    {"filterSettings", filters[i].settings}});
        }
        return QJsonObject{{"filters", list}};
    }
    std::optional<QJsonObject> getSourceFilter()
    {
        if (const LibobsFilter real = libobsFilter(); real.filter) {
            QJsonArray list;
            obs_source_enum_filters(real.source.get(), appendLibobsFilter, &list);
            int index = 0;
            // The index is the position in the list that GetSourceFilterList would answer with,
            // found again by name.
            for (int i = 0; i < list.size(); ++i)
                if (list[i].toObject().value("filterName").toString() == f.string("filterName"))
                    index = i;
            return QJsonObject{
                {"filterEnabled", obs_source_enabled(real.filter.get())},
                {"filterIndex", index},
                {"filterKind", QString::fromUtf8(obs_source_get_id(real.filter.get()))},
                {"filterSettings", libobsSettings(real.filter.get())}};
        }
        int index = 0;
        const Filter &found = filter(&index);
        return QJsonObject{{"filterEnabled", found.enabled},
                           {"filterIndex", index},
                           {"filterKind", found.kind},
                           {"filterSettings", found.settings}};
    }
    std::optional<QJsonObject> createSourceFilter()
    {
        QString sourceName;
        source("sourceName", sourceName);
        Filter created;
        created.name = f.string("filterName");
        created.kind = f.string("filterKind");
        if (const LibobsRef real = libobsSource(sourceName)) {
            obs_source_t *existing =
                obs_source_get_filter_by_name(real.get(), created.name.toUtf8().constData());
            // Released before the check, so that throwing cannot leak the reference. After this
            // the pointer is compared with null but not followed.
            obs_source_release(existing);
            if (existing)
                throw Refusal{ResourceAlreadyExists, "A filter already exists by that name."};
            // Asked beforehand, so an unknown kind gets its own status and no filter is created
            // for it.
            if (!filterKindRegistered(created.kind))
                throw Refusal{InvalidFilterKind,
                              "Your specified filter kind is not supported by OBS. Check that any "
                              "necessary plugins are loaded."};
            // Stays null without "filterSettings"; the filter then starts with its kind's
            // defaults.
            obs_data_t *settings = nullptr;
            if (f.contains("filterSettings")) {
                const QByteArray json =
                    QJsonDocument(f.optionalObject("filterSettings", true)).toJson();
                settings = obs_data_create_from_json(json.constData());
            }
            obs_source_t *filter = obs_source_create_private(
                created.kind.toUtf8().constData(), created.name.toUtf8().constData(), settings);
            obs_data_release(settings);
            if (!filter)
                throw Refusal{ResourceCreationFailed, "Creation of the filter failed."};
            obs_source_filter_add(real.get(), filter);
            // The source took its own reference when the filter was added, so giving ours back
            // leaves the source as the owner.
            obs_source_release(filter);
            return std::nullopt;
        }
        // The model has no list of kinds and accepts any name, so InvalidFilterKind can only come
        // from the libobs branch above.
        for (const Filter &existing : s.filters.value(sourceName))
            if (existing.name == created.name)
                throw Refusal{ResourceAlreadyExists, "A filter already exists by that name."};
        if (f.contains("filterSettings"))
            created.settings = f.optionalObject("filterSettings", true);
        s.filters[sourceName].append(created);
        return std::nullopt;
    }
    std::optional<QJsonObject> setSourceFilterEnabled()
    {
        // An empty filter here means that libobs lacks the source; the model's filter is then
        // switched instead.
        if (const LibobsFilter real = libobsFilter(); real.filter) {
            obs_source_set_enabled(real.filter.get(), f.boolean("filterEnabled"));
            return std::nullopt;
        }
        Filter &found = filter();
        found.enabled = f.boolean("filterEnabled");
        return std::nullopt;
    }

    // libobs's source of that name and one of its filters, held for one request.
    using LibobsRef = std::unique_ptr<obs_source_t, decltype(&obs_source_release)>;
    // obs_get_source_by_name() returns a new reference, which the deleter gives back. For an
    // unknown name the pointer is null and the deleter does not run.
    static LibobsRef libobsSource(const QString &name)
    {
        return LibobsRef(obs_get_source_by_name(name.toUtf8().constData()), obs_source_release);
    }
    // Members are destroyed in reverse order, so the filter is released before the source it
    // belongs to.
    struct LibobsFilter {
        LibobsRef source{nullptr, obs_source_release};
        LibobsRef filter{nullptr, obs_source_release};
    };
    // The named filter of a source libobs has; no filter when the source is the model's only.
    LibobsFilter libobsFilter() const
    {
        QString sourceName;
        source("sourceName", sourceName);
        LibobsFilter found;
        found.source = libobsSource(sourceName);
        if (!found.source)
            return found;
        const QString filterName = f.string("filterName");
        found.filter.reset(
            obs_source_get_filter_by_name(found.source.get(), filterName.toUtf8().constData()));
        // Throws instead of returning an empty result: the caller would otherwise fall back to the
        // model and might find a filter there that the real source does not have.
        if (!found.filter)
            throw Refusal{ResourceNotFound, "No filter was found in the source `" + sourceName +
                                                "` with the name `" + filterName + "`."};
        return found;
    }
    static QJsonObject libobsSettings(obs_source_t *source)
    {
        obs_data_t *settings = obs_source_get_settings(source);
        // The JSON text belongs to the settings object, so it has to be parsed before the release
        // below.
        const QJsonObject json = QJsonDocument::fromJson(obs_data_get_json(settings)).object();
        obs_data_release(settings);
        return json;
    }
    // Called by obs_source_enum_filters() for each filter; `param` must point to the QJsonArray
    // that collects them. The index is the array's size before appending, so it counts from 0.
    static void appendLibobsFilter(obs_source_t *, obs_source_t *filter, void *param)
    {
        auto *list = static_cast<QJsonArray *>(param);
        list->append(QJsonObject{{"filterEnabled", obs_source_enabled(filter)},
                                 {"filterIndex", list->size()},
                                 {"filterKind", QString::fromUtf8(obs_source_get_id(filter))},
                                 {"filterName", QString::fromUtf8(obs_source_get_name(filter))},
                                 {"filterSettings", libobsSettings(filter)}});
    }
    // The enumeration returns false past the last registered kind, which ends the loop.
    static bool filterKindRegistered(const QString &kind)
    {
        const char *id = nullptr;
        for (size_t i = 0; obs_enum_filter_types(i, &id); ++i)
            if (kind == QLatin1String(id))
                return true;
        return false;
    }

    // Being a reference, it lets const methods such as scene() and input() hand out entries that
    // can be changed.
    FakeObsWebSocket::State &s;
    const Fields &f;
};

// The procedures ------------------------------------------------------------------------------

void getHandler(void *, calldata_t *cd)
{
    FakeObsWebSocket::State &state = *theState;
    std::lock_guard<std::mutex> lock(state.mutex);
    // Chosen at the time of the call, so setEventsSupported() affects later lookups and not a
    // handler the plug-in already has.
    proc_handler_t *handler =
        state.eventsSupported ? state.handlerWithEvents : state.handlerWithoutEvents;
    if (state.available && handler)
        calldata_set_ptr(cd, "ph", handler);
    // Set even when there is no handler, so a caller has to look at "ph" to know whether requests
    // are possible.
    calldata_set_bool(cd, "success", true);
}

void callRequest(void *, calldata_t *cd)
{
    const char *type = calldata_string(cd, "request_type");
    // Without a type the procedure itself fails and there is no response. An empty type is
    // different: it goes on and is answered with MissingRequestType.
    if (!type) {
        calldata_set_bool(cd, "success", false);
        return;
    }
    const QString requestType = QString::fromUtf8(type);
    std::function<void()> interruption;
    {
        std::lock_guard<std::mutex> lock(theState->mutex);
        // Taken out under the lock, which makes it run once. A request of the same type sent from
        // within the interruption is then not interrupted again.
        if (theState->interruption && theState->interruptedType == requestType)
            interruption = std::exchange(theState->interruption, nullptr);
    }
    if (interruption)
        interruption(); // outside the lock: it may send requests of its own
    const Outcome outcome = theState->answer(requestType, calldata_string(cd, "request_data"));

    // Comes from libobs's allocator, as do the strings, because the receiver has to free them. It
    // is zeroed, so the pointers not filled in below are null.
    auto *response = static_cast<RequestResponse *>(bzalloc(sizeof(RequestResponse)));
    response->statusCode = uint32_t(outcome.status);
    if (!outcome.comment.isEmpty())
        response->comment = bstrdup(outcome.comment.toUtf8().constData());
    if (outcome.data)
        response->responseData =
            bstrdup(QJsonDocument(*outcome.data).toJson(QJsonDocument::Compact).constData());
    calldata_set_ptr(cd, "response", response);
    // Means that the request was answered, even if it was refused; the verdict is in statusCode.
    calldata_set_bool(cd, "success", true);
}

void registerEventCallback(void *, calldata_t *cd)
{
    const auto *record = static_cast<const EventCallback *>(calldata_ptr(cd, "callback"));
    if (!record || !record->callback) {
        calldata_set_bool(cd, "success", false);
        return;
    }
    std::lock_guard<std::mutex> lock(theState->callbackMutex);
    // Stores a copy, so the caller's record may be temporary. Duplicates are kept: a pair
    // registered twice is called twice per event and takes two removals.
    theState->callbacks.append(*record);
    calldata_set_bool(cd, "success", true);
}

void unregisterEventCallback(void *, calldata_t *cd)
{
    const auto *record = static_cast<const EventCallback *>(calldata_ptr(cd, "callback"));
    bool removed = false;
    if (record) {
        std::lock_guard<std::mutex> lock(theState->callbackMutex);
        QList<EventCallback> &callbacks = theState->callbacks;
        for (int i = 0; i < callbacks.size(); ++i) {
            // Both the function and its private data must match, since one function may be
            // registered for several objects. One entry is removed per call.
            if (callbacks[i].callback == record->callback &&
                callbacks[i].privateData == record->privateData) {
                callbacks.removeAt(i);
                removed = true;
                break;
            }
        }
    }
    // False for a null record or one that is not registered.
    calldata_set_bool(cd, "success", removed);
}

proc_handler_t *createHandler(bool withEvents)
{
    proc_handler_t *handler = proc_handler_create();
    // The parameter names in the declaration are the calldata keys that callRequest() reads and
    // writes, so both have to change together.
    proc_handler_add(handler,
                     "bool call_request(in string request_type, in string request_data, "
                     "out ptr response)",
                     callRequest, nullptr);
    if (withEvents) {
        proc_handler_add(handler, "bool register_event_callback(in ptr callback)",
                         registerEventCallback, nullptr);
        proc_handler_add(handler, "bool unregister_event_callback(in ptr callback)",
                         unregisterEventCallback, nullptr);
    }
    return handler;
}

} // namespace

Outcome FakeObsWebSocket::State::answer(const QString &type, const char *requestData)
{
    // obs-websocket parses "request_data" when there is one; anything but an object is refused.
    QJsonObject data;
    bool hasData = false;
    bool notAnObject = false;
    // A null pointer gives an empty array. No data, blanks and a literal null therefore all count
    // as a request without data, which is fine for handlers that need no field.
    const QByteArray text = QByteArray(requestData).trimmed();
    if (!text.isEmpty() && text != "null") {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        hasData = error.error == QJsonParseError::NoError && document.isObject();
        // Broken JSON and values such as [1] end up here. The refusal waits until the request has
        // been recorded, with empty data.
        notAnObject = !hasData;
        data = document.object();
    }

    std::lock_guard<std::mutex> lock(mutex);
    requests.append({type, data});
    // Comes before the other checks, so a plan also applies to malformed data and to types the
    // fake does not know.
    if (const std::optional<PlannedFailure> failure = takeFailure(type))
        return {failure->status, failure->comment, std::nullopt};
    if (notAnObject)
        return {InvalidRequestFieldType, "Your request data is not an object.", std::nullopt};
    if (type.isEmpty())
        return {MissingRequestType, "Your request's `requestType` may not be empty.", std::nullopt};
    const auto handler = Answerer::handlers().constFind(type);
    if (handler == Answerer::handlers().constEnd())
        return {UnknownRequestType, "Your request type is not valid.", std::nullopt};

    // Must live as long as the Answerer, which keeps a reference to it.
    const Fields fields(data, hasData);
    Answerer answerer(*this, fields);
    try {
        // The handler runs under the lock taken above, so it must not call the public methods,
        // which would lock the same mutex again.
        return {Success, {}, (answerer.*handler.value())()};
    } catch (const Refusal &refusal) {
        return {refusal.status, refusal.comment, std::nullopt};
    }
}

// FakeObsWebSocket ------------------------------------------------------------------------------

FakeObsWebSocket::FakeObsWebSocket() : state(std::make_unique<State>())
{
    theState = state.get();
}

// Created on the first call; tests and shutdown() share this one object.
FakeObsWebSocket &FakeObsWebSocket::instance()
{
    static FakeObsWebSocket fake;
    return fake;
}

void FakeObsWebSocket::install()
{
    proc_handler_t *global = obs_get_proc_handler();
    // Nothing has been changed yet at this point, so install() can be called again once libobs is
    // running.
    if (!global) {
        qWarning("FakeObsWebSocket::install: libobs is not started");
        return;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // True on the first call and again after shutdown(), which sets both pointers back to null.
    if (!state->handlerWithEvents) {
        state->handlerWithEvents = createHandler(true);
        state->handlerWithoutEvents = createHandler(false);
    }
    // libobs cannot remove a procedure: add it once to each global handler (once per process,
    // unless libobs was restarted).
    if (state->globalHandler != global) {
        proc_handler_add(global, "bool obs_websocket_api_get_ph(out ptr ph)", getHandler, nullptr);
        state->globalHandler = global;
    }
}

// Handlers fetched earlier are gone after this, so the plug-in must have stopped using them.
void FakeObsWebSocket::shutdown()
{
    State &s = *instance().state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handlerWithEvents)
        proc_handler_destroy(s.handlerWithEvents);
    if (s.handlerWithoutEvents)
        proc_handler_destroy(s.handlerWithoutEvents);
    // Makes a later lookup find no handler instead of a destroyed one, and lets install() create
    // new ones. globalHandler stays set, as the procedure added there cannot be removed.
    s.handlerWithEvents = nullptr;
    s.handlerWithoutEvents = nullptr;
}

// Affects later lookups: a handler that was fetched before goes on answering requests.
void FakeObsWebSocket::setAvailable(bool available)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->available = available;
}

void FakeObsWebSocket::setEventsSupported(bool supported)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->eventsSupported = supported;
}

void FakeObsWebSocket::setReportUuids(bool report)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reportUuids = report;
}

void FakeObsWebSocket::reset()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->resetModel();
}

void FakeObsWebSocket::addScene(const QString &name)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // A clash is a mistake in the test itself, so qFatal() ends the run instead of returning an
    // error.
    if (state->sourceExists(name))
        qFatal("FakeObsWebSocket::addScene: a source named %s exists", qPrintable(name));
    SceneEntry scene;
    scene.name = name;
    scene.uuid = newUuid();
    state->scenes.push_back(scene);
    // OBS always shows a scene in program while it has one.
    if (state->program.isEmpty())
        state->program = name;
}

void FakeObsWebSocket::addGroup(const QString &name)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->sourceExists(name))
        qFatal("FakeObsWebSocket::addGroup: a source named %s exists", qPrintable(name));
    SceneEntry group;
    group.name = name;
    group.uuid = newUuid();
    group.group = true;
    // Unlike a scene, a group does not become the program scene, even when it is the first entry.
    state->scenes.push_back(group);
}

void FakeObsWebSocket::addInput(const Input &input)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->sourceExists(input.name))
        qFatal("FakeObsWebSocket::addInput: a source named %s exists", qPrintable(input.name));
    auto added = std::make_unique<Input>(input);
    // A UUID given by the test is kept, so that it can compare against a known value.
    if (added->uuid.isEmpty())
        added->uuid = newUuid();
    state->inputs.push_back(std::move(added));
}

// Returns the new item's ID, counted separately in each scene. Groups are accepted as the owner
// here, unlike in the CreateSceneItem request.
int FakeObsWebSocket::addSceneItem(const QString &scene, const QString &source, bool enabled)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    SceneEntry *owner = state->findScene(scene);
    if (!owner || !state->sourceExists(source) || scene == source)
        qFatal("FakeObsWebSocket::addSceneItem: cannot show %s in %s", qPrintable(source),
               qPrintable(scene));
    return state->addItem(*owner, source, enabled);
}

// Adds to the model only. If libobs has a source of this name, the filter requests answer from
// there and do not show this filter.
void FakeObsWebSocket::addFilter(const QString &source, const Filter &filter)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->sourceExists(source))
        qFatal("FakeObsWebSocket::addFilter: no source named %s", qPrintable(source));
    state->filters[source].append(filter);
}

void FakeObsWebSocket::setTransitions(const QList<Transition> &transitions, const QString &current)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->transitions = transitions;
    // Not checked against the list, so a test can set up the case of no usable current transition.
    state->currentTransition = current;
}

void FakeObsWebSocket::ignoreTransitionChangesAfterTrigger(int count)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Takes effect at the next trigger; changes still being dropped after an earlier one are not
    // affected.
    state->changesIgnoredAfterTrigger = count;
}

void FakeObsWebSocket::setProgramScene(const QString &name)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Stored without a check that such a scene exists.
    state->program = name;
}

void FakeObsWebSocket::setPreviewScene(const QString &name)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Shows up only while Studio Mode is on. Switching it on replaces the name with the program
    // scene, so call setStudioMode(true) first.
    state->preview = name;
}

void FakeObsWebSocket::setStudioMode(bool enabled)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (enabled == state->studio)
        return;
    state->studio = enabled;
    state->preview = enabled ? state->program : QString();
}

void FakeObsWebSocket::setStreaming(bool active)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Starts the clock only on a change, so setting an active stream active again does not restart
    // its duration.
    if (active && !state->streaming)
        state->streamClock.start();
    state->streaming = active;
}

void FakeObsWebSocket::setRecording(bool active)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (active && !state->recording)
        state->recordClock.start();
    state->recording = active;
}

void FakeObsWebSocket::setStats(const QJsonObject &stats)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Replaces the whole object; fields left out are then missing from the GetStats answer and do
    // not go back to their defaults.
    state->stats = stats;
}

// Items keep the sizes they were created with, so set this before adding nested scenes or groups
// whose size matters.
void FakeObsWebSocket::setVideoSettings(int baseWidth, int baseHeight, int outputWidth,
                                        int outputHeight)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->baseWidth = baseWidth;
    state->baseHeight = baseHeight;
    state->outputWidth = outputWidth;
    state->outputHeight = outputHeight;
}

QStringList FakeObsWebSocket::sceneNames() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sceneNames();
}

bool FakeObsWebSocket::hasScene(const QString &name) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // False for a group of that name.
    return state->sceneNames().contains(name);
}

QList<SceneItem> FakeObsWebSocket::sceneItems(const QString &sceneOrGroup) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    const SceneEntry *scene = state->findScene(sceneOrGroup);
    // Unknown names give an empty list, just like a scene without items. The result is a copy that
    // later requests do not change.
    return scene ? scene->items : QList<SceneItem>();
}

// Null when there is no such input. The pointer leads into the model and stays valid until
// reset(), but the lock covers just the lookup, not later reads through it.
const Input *FakeObsWebSocket::input(const QString &name) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->findInput(name);
}

// Shows the model's filters; those that requests created in libobs do not appear here.
QList<Filter> FakeObsWebSocket::filters(const QString &source) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->filters.value(source);
}

QString FakeObsWebSocket::programScene() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->program;
}

QString FakeObsWebSocket::previewScene() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->studio ? state->preview : QString();
}

bool FakeObsWebSocket::studioMode() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->studio;
}

bool FakeObsWebSocket::streaming() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->streaming;
}

bool FakeObsWebSocket::recording() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->recording;
}

QString FakeObsWebSocket::currentTransition() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->currentTransition;
}

QStringList FakeObsWebSocket::triggeredTransitions() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->triggered;
}

QList<FakeObsWebSocket::Request> FakeObsWebSocket::requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->requests;
}

QStringList FakeObsWebSocket::requestTypes() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    QStringList types;
    for (const Request &request : std::as_const(state->requests))
        types.append(request.type);
    return types;
}

int FakeObsWebSocket::requestCount(const QString &type) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    int count = 0;
    for (const Request &request : std::as_const(state->requests))
        count += request.type == type ? 1 : 0;
    return count;
}

void FakeObsWebSocket::clearRequests()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->requests.clear();
}

void FakeObsWebSocket::failRequest(const QString &type, int status, const QString &comment,
                                   int times)
{
    // A plan stored with 0 would last until cleared, because takeFailure() counts down only values
    // above 0.
    if (times == 0)
        return;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->failures.append({type, status, comment, times});
}

void FakeObsWebSocket::clearFailures()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->failures.clear();
}

void FakeObsWebSocket::interruptNextRequest(const QString &type, std::function<void()> interruption)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // There is room for one interruption: a second call replaces one that has not run yet.
    state->interruptedType = type;
    state->interruption = std::move(interruption);
}

void FakeObsWebSocket::emitEvent(const QString &type, const QJsonObject &data)
{
    QList<EventCallback> callbacks;
    {
        // A copy: callbacks run unlocked, and may (un)register callbacks themselves.
        std::lock_guard<std::mutex> lock(state->callbackMutex);
        // Since the round works on this copy, a callback that an earlier one unregisters during
        // the same event is still called.
        callbacks = state->callbacks;
    }
    // Both arrays must outlive the loop, as the callbacks receive raw pointers into them.
    const QByteArray eventType = type.toUtf8();
    const QByteArray eventData = QJsonDocument(data).toJson(QJsonDocument::Compact);
    for (const EventCallback &entry : std::as_const(callbacks))
        entry.callback(0, eventType.constData(), eventData.constData(), entry.privateData);
}

int FakeObsWebSocket::registeredCallbackCount() const
{
    std::lock_guard<std::mutex> lock(state->callbackMutex);
    return int(state->callbacks.size());
}

} // namespace fake_obs
