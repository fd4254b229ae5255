// The stand-in obs-websocket, driven only through the procedure handlers the plug-in uses:
// "obs_websocket_api_get_ph" on libobs' handler, then "call_request" and the event callback
// procedures on the handler it hands out. Every response record is freed with bfree, so the
// environment's leak check at shutdown also proves the records are whole bmalloc allocations.
#include "tests/support/fake_obs_websocket.h"

#include "core/obs_websocket_records.h"
#include "tests/support/obs_test_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <callback/calldata.h>
#include <callback/proc.h>
#include <obs.h>
#include <util/bmem.h>

#include <mutex>
#include <thread>
#include <utility>

using fake_obs::FakeObsWebSocket;

namespace {

using RequestResponse = tavlo::ObsWebSocketResponse;
using EventCallback = tavlo::ObsWebSocketEventCallback;

// The same object serves the whole test process, so whatever one test leaves in it is still there
// for the next until init() calls reset() and rebuilds the model.
FakeObsWebSocket &fake()
{
    return FakeObsWebSocket::instance();
}

// Asks libobs afresh on each call and keeps nothing, so a change of availability shows at the next
// request. Null means either that the procedure is absent or that it set no "ph"; availability()
// relies on this.
proc_handler_t *obsWebSocketHandler()
{
    calldata_t call;
    calldata_init(&call);
    proc_handler_t *handler = nullptr;
    if (proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", &call))
        handler = static_cast<proc_handler_t *>(calldata_ptr(&call, "ph"));
    // Frees only the parameter storage. The handler pointer was copied out above and stays usable,
    // but "ph" can't be read from `call` after this.
    calldata_free(&call);
    return handler;
}

// Holds copies of what a response record carried, so the record can be freed before a test looks
// at the result. `answered` tells "no record came back" apart from a refusal: without a record
// `status` stays 0, which no test expects.
struct Answer {
    bool answered = false;
    int status = 0;
    QString comment; // null when the record had none
    bool hasData = false;
    QJsonObject data;
};

// One request as the plug-in sends it; `requestData` is the JSON text, or null to send none.
Answer requestRaw(const QString &type, const QByteArray &requestData)
{
    Answer answer;
    // Looked up for each request, so a request made while the fake is unavailable ends here with
    // `answered` still false.
    proc_handler_t *handler = obsWebSocketHandler();
    if (!handler)
        return answer;
    calldata_t call;
    calldata_init(&call);
    // calldata copies the string into its own storage, which is why the temporary from toUtf8()
    // may die at the end of this statement.
    calldata_set_string(&call, "request_type", type.toUtf8().constData());
    // Tests for null, not for empty: QByteArray() leaves the parameter out altogether, while "{}"
    // is sent as an empty object. The refusal rows "no request data" (301) and "missing field"
    // (300) differ only in this.
    if (!requestData.isNull())
        calldata_set_string(&call, "request_data", requestData.constData());
    if (proc_handler_call(handler, "call_request", &call)) {
        // The call itself can succeed without a response being set, so the pointer is checked too;
        // `answered` turns true only when there is a record to read.
        if (auto *response = static_cast<RequestResponse *>(calldata_ptr(&call, "response"))) {
            answer.answered = true;
            answer.status = int(response->statusCode);
            // Skipping the conversion for a null pointer leaves `comment` a null QString, which
            // refusals() and plannedFailures() distinguish from an empty one.
            if (response->comment)
                answer.comment = QString::fromUtf8(response->comment);
            // Presence is taken from the pointer, because an absent text and the text "{}" would
            // both leave `data` empty. Tests use `hasData` to show that a request answered without
            // any data.
            if (response->responseData) {
                answer.hasData = true;
                answer.data = QJsonDocument::fromJson(response->responseData).object();
            }
            // The receiver of the record owns three separate allocations. The two strings go first
            // because their pointers live inside the record, and bfree accepts null, so an absent
            // comment or absent data needs no check.
            bfree(response->comment);
            bfree(response->responseData);
            bfree(response);
        }
    }
    calldata_free(&call);
    return answer;
}

// Without `data` this sends the text "{}" and not a missing parameter, so it can't produce the "no
// request data" refusal; requestRaw() with a null array does that.
Answer request(const QString &type, const QJsonObject &data = {})
{
    return requestRaw(type, QJsonDocument(data).toJson(QJsonDocument::Compact));
}

// "register_event_callback" or "unregister_event_callback"; false when the procedure is absent
// or reported no success.
bool eventRegistration(const char *procedure, EventCallback record)
{
    proc_handler_t *handler = obsWebSocketHandler();
    if (!handler)
        return false;
    calldata_t call;
    calldata_init(&call);
    // Passes the address of this function's own copy, which is gone after the return. A handler
    // that wants to call back later has to copy the record, and unregistering has to match by
    // content, since each call here has a new address.
    calldata_set_ptr(&call, "callback", &record);
    const bool called = proc_handler_call(handler, procedure, &call);
    // Reads as false when the procedure never set "success", so an absent procedure and one that
    // gave no verdict both count as failure.
    const bool success = calldata_bool(&call, "success");
    calldata_free(&call);
    return called && success;
}

// One event as it arrived. The thread id is kept so that a test can show on which thread the
// callback ran, not just that it ran.
struct Received {
    uint64_t intent;
    QString type;
    QJsonObject data;
    std::thread::id thread;
};

// Its address serves as the callback's private data, so a Receiver must stay alive for as long as
// it is registered. The mutex is there because an event may be emitted from a thread other than
// the one that calls take().
struct Receiver {
    std::mutex mutex;
    QList<Received> events;

    // Hands over the events so far and leaves an empty list, all under the lock. A later take()
    // therefore shows only what arrived in between, which eventCallbacks() uses to prove that an
    // unregistered receiver got nothing more.
    QList<Received> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

// Copies the type and parses the data before returning, so nothing stored depends on the two text
// pointers once the callback is over. `priv` must be the Receiver that was registered with this
// function.
void receive(uint64_t intent, const char *type, const char *data, void *priv)
{
    auto *receiver = static_cast<Receiver *>(priv);
    std::lock_guard<std::mutex> lock(receiver->mutex);
    receiver->events.append({intent, QString::fromUtf8(type),
                             QJsonDocument::fromJson(data).object(), std::this_thread::get_id()});
}

// An entry without the key adds an empty string instead of being skipped, so a comparison with the
// expected list fails on a missing field as well as on a wrong order.
QStringList names(const QJsonArray &array, const QString &key)
{
    QStringList result;
    for (const QJsonValue &entry : array)
        result.append(entry.toObject().value(key).toString());
    return result;
}

// What a refused request must leave alone.
QString modelSnapshot()
{
    // Reads the model through the fake's own accessors and not through requests, so taking a
    // snapshot adds nothing to the request log that refusals() counts.
    QStringList parts = fake().sceneNames();
    parts << fake().programScene() << fake().previewScene() << QString::number(fake().studioMode())
          << QString::number(fake().recording()) << QString::number(fake().streaming())
          << fake().currentTransition();
    // These are the containers that the scene item refusals name. Sources, enabled flags and
    // transforms all go in, so an item added by a refused request would lengthen the text.
    for (const char *scene : {"Main", "Overlay", "Group"})
        for (const fake_obs::SceneItem &item : fake().sceneItems(scene))
            parts << item.sourceName << QString::number(item.enabled)
                  << QJsonDocument(item.transform).toJson(QJsonDocument::Compact);
    // Relies on init() having added Mic, since the pointer is dereferenced without a check.
    const fake_obs::Input *mic = fake().input("Mic");
    parts << QString::number(mic->muted) << QString::number(mic->volumeDb);
    for (const fake_obs::Filter &filter : fake().filters("Mic"))
        parts << filter.name << QString::number(filter.enabled);
    return parts.join('|');
}

} // namespace

class FakeObsWebSocketTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every other test, which is the only moment when the procedure can be seen
    // missing: install() comes right after the check.
    void initTestCase()
    {
        calldata_t call;
        calldata_init(&call);
        // Calls the procedure directly instead of through obsWebSocketHandler(), whose null result
        // could also mean that the procedure exists but returned no handler.
        QVERIFY2(!proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", &call),
                 "obs-websocket must be absent until the stand-in is installed");
        calldata_free(&call);
        fake().install();
        // The second call is deliberate: installing again must leave a procedure that still hands
        // out a handler.
        fake().install();
        QVERIFY(obsWebSocketHandler());
    }

    // Scenes Main, Overlay, Spare (OBS's list order); group Group; Main shows Camera, Overlay
    // and Group from the bottom up; Group shows Color. Recording, not streaming.
    void init()
    {
        // Must come first, because it clears what the previous test added, planned or switched;
        // the lines below then build the same model for every test and every data row.
        fake().reset();
        fake().addScene("Main");
        fake().addScene("Overlay");
        fake().addScene("Spare");
        fake().addGroup("Group");
        fake_obs::Input mic;
        mic.name = "Mic";
        mic.kind = "pulse_input_capture";
        // Mic is the only input with audio. Camera keeps the default, which is what makes it the
        // subject of the 604 refusals.
        mic.hasAudio = true;
        fake().addInput(mic);
        fake_obs::Input camera;
        camera.name = "Camera";
        camera.kind = "v4l2_input";
        fake().addInput(camera);
        fake_obs::Input color;
        color.name = "Color";
        color.kind = "color_source_v3";
        // The source takes its size from these settings: groupItems() expects 1280 by 720, and
        // changes() expects a width of 640 after scaling by 0.5.
        color.settings = {{"width", 1280}, {"height", 720}};
        fake().addInput(color);
        // Item ids start at 1 within each scene and follow the order of adding, so in Main Camera
        // is 1, Overlay 2 and Group 3. The tests use these numbers directly; adding an item
        // earlier would shift them.
        fake().addSceneItem("Main", "Camera");
        fake().addSceneItem("Main", "Overlay");
        fake().addSceneItem("Main", "Group");
        fake().addSceneItem("Group", "Color");
        fake().addFilter("Mic", {"Gain", "gain_filter", {{"db", 3.0}}, true});
        // Fade is made the current transition so that studioModeTransition() can show its switch
        // to Cut taking effect.
        fake().setTransitions({{"Cut", "cut_transition"}, {"Fade", "fade_transition"}}, "Fade");
        fake().setProgramScene("Main");
        // Recording is on and streaming stays off, so "StartRecord" and "StopStream" are both
        // refused, while changes() can stop the one and start the other.
        fake().setRecording(true);
    }

    // While unavailable, the lookup yields no handler at all, as opposed to a handler that refuses
    // requests. reset() makes the fake available again, so a test that ends in that state can't
    // spoil the next one.
    void availability()
    {
        QVERIFY(request("GetStudioModeEnabled").answered);
        fake().setAvailable(false);
        QCOMPARE(obsWebSocketHandler(), nullptr);
        fake().reset();
        QVERIFY(obsWebSocketHandler());
    }

    // The preview column holds a QJsonValue so that a scene name and an explicit JSON null fit in
    // the same column.
    void sceneList_data()
    {
        QTest::addColumn<bool>("studioMode");
        QTest::addColumn<bool>("uuids");
        QTest::addColumn<QJsonValue>("preview");

        QTest::newRow("studio mode off") << false << false << QJsonValue(QJsonValue::Null);
        // No preview scene is chosen in this row, so the expected "Main" shows that switching
        // studio mode on starts the preview from the program scene.
        QTest::newRow("studio mode on previews the program") << true << false << QJsonValue("Main");
        QTest::newRow("uuids reported") << false << true << QJsonValue(QJsonValue::Null);
    }
    void sceneList()
    {
        QFETCH(bool, studioMode);
        QFETCH(bool, uuids);
        QFETCH(QJsonValue, preview);
        // Both switches are set on the model directly, so this test covers only how the list
        // reports them; studioModeTransition() covers the request that changes studio mode.
        fake().setStudioMode(studioMode);
        fake().setReportUuids(uuids);

        const Answer answer = request("GetSceneList");
        QCOMPARE(answer.status, 100);
        QVERIFY(answer.comment.isNull());
        const QJsonArray scenes = answer.data.value("scenes").toArray();
        // The bottom scene first, numbered from the bottom; groups are not scenes here.
        QCOMPARE(names(scenes, "sceneName"), QStringList({"Spare", "Overlay", "Main"}));
        // Indexes run against the order of adding: Spare, added last, gets 0 and Main, added
        // first, gets 2.
        for (int i = 0; i < scenes.size(); ++i) {
            QCOMPARE(scenes[i].toObject().value("sceneIndex"), QJsonValue(i));
            // With uuids off the key has to be missing, not merely empty.
            QCOMPARE(scenes[i].toObject().contains("sceneUuid"), uuids);
        }
        QCOMPARE(answer.data.value("currentProgramSceneName"), QJsonValue("Main"));
        // The key must be there even outside studio mode, where its value is null. A missing key
        // would read as undefined, which is a different QJsonValue.
        QVERIFY(answer.data.contains("currentPreviewSceneName"));
        QCOMPARE(answer.data.value("currentPreviewSceneName"), preview);
    }

    // Null marks a field that does not apply: an input has a kind but no group flag, a scene or
    // group has a flag but no kind. Nested scenes and groups share one source type, so only
    // `isGroup` separates them.
    void sceneItems_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("sourceName");
        QTest::addColumn<QString>("sourceType");
        QTest::addColumn<QJsonValue>("isGroup");
        QTest::addColumn<QJsonValue>("inputKind");

        const QJsonValue null(QJsonValue::Null);
        QTest::newRow("input") << 0 << "Camera"
                               << "OBS_SOURCE_TYPE_INPUT" << null << QJsonValue("v4l2_input");
        QTest::newRow("nested scene") << 1 << "Overlay"
                                      << "OBS_SOURCE_TYPE_SCENE" << QJsonValue(false) << null;
        QTest::newRow("group") << 2 << "Group"
                               << "OBS_SOURCE_TYPE_SCENE" << QJsonValue(true) << null;
    }
    void sceneItems()
    {
        QFETCH(int, index);
        QFETCH(QString, sourceName);
        QFETCH(QString, sourceType);
        QFETCH(QJsonValue, isGroup);
        QFETCH(QJsonValue, inputKind);

        // Each row asks for the same list of Main and checks one entry of it, so a failure names
        // the kind of item that is wrong.
        const Answer answer = request("GetSceneItemList", {{"sceneName", "Main"}});
        QCOMPARE(answer.status, 100);
        const QJsonArray items = answer.data.value("sceneItems").toArray();
        QCOMPARE(items.size(), 3);
        const QJsonObject item = items[index].toObject();
        QCOMPARE(item.value("sourceName").toString(), sourceName);
        QCOMPARE(item.value("sceneItemIndex"), QJsonValue(index));
        // Indexes count from 0 and ids from 1: Overlay is at index 1 with id 2. This equality
        // holds only because nothing has been removed or moved since init().
        QCOMPARE(item.value("sceneItemId"), QJsonValue(index + 1));
        QCOMPARE(item.value("sourceType").toString(), sourceType);
        QVERIFY(item.contains("isGroup"));
        QCOMPARE(item.value("isGroup"), isGroup);
        QVERIFY(item.contains("inputKind"));
        QCOMPARE(item.value("inputKind"), inputKind);
        QCOMPARE(item.value("sceneItemEnabled"), QJsonValue(true));
        QCOMPARE(item.value("sceneItemLocked"), QJsonValue(false));
        QCOMPARE(item.value("sceneItemBlendMode"), QJsonValue("OBS_BLEND_NORMAL"));
        QCOMPARE(item.value("sceneItemTransform").toObject().value("scaleX"), QJsonValue(1.0));
    }

    // A group is addressed through the same "sceneName" field as a scene, but needs its own
    // request type; refusals_data() has the two mismatched pairings.
    void groupItems()
    {
        const Answer answer = request("GetGroupSceneItemList", {{"sceneName", "Group"}});
        QCOMPARE(answer.status, 100);
        const QJsonArray items = answer.data.value("sceneItems").toArray();
        QCOMPARE(names(items, "sourceName"), QStringList({"Color"}));
        const QJsonObject transform = items[0].toObject().value("sceneItemTransform").toObject();
        QCOMPARE(transform.value("sourceWidth"), QJsonValue(1280));
        QCOMPARE(transform.value("sourceHeight"), QJsonValue(720));
    }

    // The data column is raw text and not a JSON object, because some rows need data that is
    // missing or isn't an object. The statuses and comments are compared exactly, including
    // punctuation.
    void refusals_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("requestData");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("comment");

        const QString none; // the record carries no comment
        QTest::newRow("unknown request type")
            << "GetBogus" << QByteArray("{}") << 204 << "Your request type is not valid.";
        QTest::newRow("volume of an input without audio")
            << "GetInputVolume" << QByteArray(R"({"inputName":"Camera"})") << 604
            << "The specified input does not support audio.";
        QTest::newRow("mute state of an input without audio")
            << "GetInputMute" << QByteArray(R"({"inputName":"Camera"})") << 604
            << "The specified input does not support audio.";
        QTest::newRow("muting an input without audio")
            << "SetInputMute" << QByteArray(R"({"inputName":"Camera","inputMuted":true})") << 604
            << "The specified input does not support audio.";
        // Main exists, so the answer is 602 for the wrong kind of source and not the 600 given for
        // a name that isn't found.
        QTest::newRow("volume of a scene")
            << "GetInputVolume" << QByteArray(R"({"inputName":"Main"})") << 602
            << "The specified source is not an input.";
        QTest::newRow("unknown input") << "GetInputMute" << QByteArray(R"({"inputName":"Nope"})")
                                       << 600 << "No source was found by the name of `Nope`.";
        QTest::newRow("missing field") << "GetInputMute" << QByteArray("{}") << 300
                                       << "Your request is missing the `inputName` field.";
        QTest::newRow("no request data") << "GetInputMute" << QByteArray() << 301
                                         << "Your request data is missing or invalid (non-object)";
        // "GetSceneList" needs no field, which shows that the form of the data is checked for a
        // request that wouldn't read it.
        QTest::newRow("request data not an object")
            << "GetSceneList" << QByteArray("[1]") << 401 << "Your request data is not an object.";
        QTest::newRow("wrong field type")
            << "SetInputMute" << QByteArray(R"({"inputName":"Mic","inputMuted":"yes"})") << 401
            << "The field value of `inputMuted` must be boolean.";
        QTest::newRow("empty name") << "SetCurrentProgramScene" << QByteArray(R"({"sceneName":""})")
                                    << 403 << "The field value of `sceneName` must not be empty.";
        QTest::newRow("volume above the range")
            << "SetInputVolume" << QByteArray(R"({"inputName":"Mic","inputVolumeDb":27})") << 402
            << "The field value of `inputVolumeDb` is above the maximum of `26.000000`";
        // Each field would be valid alone; giving both is refused before either is applied, as the
        // unchanged volume in the snapshot confirms.
        QTest::newRow("two volume fields")
            << "SetInputVolume"
            << QByteArray(R"({"inputName":"Mic","inputVolumeDb":-3,"inputVolumeMul":0.5})") << 404
            << "You may only specify one volume field.";
        QTest::newRow("no volume field") << "SetInputVolume" << QByteArray(R"({"inputName":"Mic"})")
                                         << 300 << "You must specify one volume field.";
        QTest::newRow("scene items of a group")
            << "GetSceneItemList" << QByteArray(R"({"sceneName":"Group"})") << 602
            << "The specified source is not a scene. (Is group)";
        QTest::newRow("group items of a scene")
            << "GetGroupSceneItemList" << QByteArray(R"({"sceneName":"Main"})") << 602
            << "The specified source is not a group. (Is scene)";
        QTest::newRow("preview outside studio mode")
            << "SetCurrentPreviewScene" << QByteArray(R"({"sceneName":"Overlay"})") << 506 << none;
        QTest::newRow("studio transition outside studio mode")
            << "TriggerStudioModeTransition" << QByteArray("{}") << 506 << none;
        QTest::newRow("start recording while recording")
            << "StartRecord" << QByteArray("{}") << 500 << none;
        QTest::newRow("stop streaming while not streaming")
            << "StopStream" << QByteArray("{}") << 501 << none;
        QTest::newRow("scene named like a scene")
            << "CreateScene" << QByteArray(R"({"sceneName":"Main"})") << 601
            << "A source already exists by that scene name.";
        // Scenes and inputs share one set of names, so an input's name blocks a new scene just as
        // another scene's does.
        QTest::newRow("scene named like an input")
            << "CreateScene" << QByteArray(R"({"sceneName":"Mic"})") << 601
            << "A source already exists by that scene name.";
        QTest::newRow("unknown filter")
            << "GetSourceFilter" << QByteArray(R"({"sourceName":"Mic","filterName":"Nope"})") << 600
            << "No filter was found in the source `Mic` with the name `Nope`.";
        QTest::newRow("unknown scene item")
            << "SetSceneItemTransform"
            << QByteArray(
                   R"({"sceneName":"Main","sceneItemId":99,"sceneItemTransform":{"positionX":1}})")
            << 600 << "No scene items were found in scene `Main` with the ID `99`.";
        // Item 1 exists, so the refusal comes from the unknown transform field alone; the row
        // above uses id 99 to miss the item itself.
        QTest::newRow("transform without a known field")
            << "SetSceneItemTransform"
            << QByteArray(
                   R"({"sceneName":"Main","sceneItemId":1,"sceneItemTransform":{"bogus":1}})")
            << 703 << "You have not provided any valid transform changes.";
        QTest::newRow("unknown transition")
            << "SetCurrentSceneTransition" << QByteArray(R"({"transitionName":"Swipe"})") << 600
            << "No scene transition was found by that name.";
        QTest::newRow("scene inside itself")
            << "CreateSceneItem" << QByteArray(R"({"sceneName":"Main","sourceName":"Main"})") << 703
            << "You cannot create scene item of a scene within itself.";
        // Main already shows Overlay, so putting Main into Overlay would close a loop. This
        // indirect case has a status and comment of its own, unlike the direct one above.
        QTest::newRow("scene inside a scene it shows")
            << "CreateSceneItem" << QByteArray(R"({"sceneName":"Overlay","sourceName":"Main"})")
            << 700 << "Failed to create the scene item.";
    }
    void refusals()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, requestData);
        QFETCH(int, status);
        QFETCH(QString, comment);
        const QString before = modelSnapshot();
        // Empties the request log so that the count of one below can refer only to the request
        // under test.
        fake().clearRequests();

        const Answer answer = requestRaw(type, requestData);
        QVERIFY(answer.answered);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.comment, comment);
        // QString compares null and empty as equal, so the line above can't tell "no comment" from
        // an empty comment; this one does.
        QCOMPARE(answer.comment.isNull(), comment.isNull());
        QVERIFY(!answer.hasData);
        QCOMPARE(modelSnapshot(), before);

        const QList<FakeObsWebSocket::Request> requests = fake().requests();
        // A refused request is logged like any other, even when its type is unknown. Missing data
        // or data that isn't an object appears in the log as an empty object.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].type, type);
        const QJsonDocument sent = QJsonDocument::fromJson(requestData);
        QCOMPARE(requests[0].data, sent.isObject() ? sent.object() : QJsonObject());
    }

    // A `times` of -1 keeps the failure in force until it is cleared; a positive number lets it
    // run out after that many requests.
    void plannedFailures_data()
    {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<int>("times");

        QTest::newRow("every time, without comment") << QString() << -1;
        QTest::newRow("once, with comment") << "Audio device is gone" << 1;
    }
    void plannedFailures()
    {
        QFETCH(QString, comment);
        QFETCH(int, times);
        fake().failRequest("SetInputMute", 702, comment, times);
        const QJsonObject mute{{"inputName", "Mic"}, {"inputMuted", true}};

        const Answer failed = request("SetInputMute", mute);
        QCOMPARE(failed.status, 702);
        // An empty planned comment must arrive as no comment at all, not as an empty string.
        QCOMPARE(failed.comment.isNull(), comment.isEmpty());
        QCOMPARE(failed.comment, comment.isEmpty() ? QString() : comment);
        QVERIFY(!failed.hasData);
        // The planned failure replaces the request's effect, so Mic stays unmuted, yet the attempt
        // is counted.
        QCOMPARE(fake().input("Mic")->muted, false);
        QCOMPARE(fake().requestCount("SetInputMute"), 1);
        // The plan is tied to one request type: reading the mute state still succeeds while
        // setting it fails.
        QCOMPARE(request("GetInputMute", {{"inputName", "Mic"}}).status, 100);

        const Answer again = request("SetInputMute", mute);
        // The second attempt separates the rows: with `times` 1 the plan is used up and the answer
        // is 100, with -1 it is 702 again.
        QCOMPARE(again.status, times == 1 ? 100 : 702);
        fake().clearFailures();
        QCOMPARE(request("SetInputMute", mute).status, 100);
        QCOMPARE(fake().input("Mic")->muted, true);
    }

    // The two scales are related by mul = 10^(dB/20): -6 dB gives about 0.501, and 0.5 gives about
    // -6.02 dB.
    void volume_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("volumeDb");
        QTest::addColumn<double>("volumeMul");

        QTest::newRow("decibels") << "inputVolumeDb" << -6.0 << -6.0 << 0.501187233627;
        QTest::newRow("half amplitude") << "inputVolumeMul" << 0.5 << -6.020599913 << 0.5;
        // Zero amplitude has no finite decibel value, so it is reported as -100 while the
        // multiplier stays 0. The next row sets -100 dB and gets 0.00001, so only the multiplier
        // tells true silence apart.
        QTest::newRow("silence reads as -100 dB") << "inputVolumeMul" << 0.0 << -100.0 << 0.0;
        QTest::newRow("-100 dB is not silence") << "inputVolumeDb" << -100.0 << -100.0 << 1e-5;
    }
    void volume()
    {
        QFETCH(QString, field);
        QFETCH(double, value);
        QFETCH(double, volumeDb);
        QFETCH(double, volumeMul);

        const Answer set = request("SetInputVolume", {{"inputName", "Mic"}, {field, value}});
        QCOMPARE(set.status, 100);
        QVERIFY(!set.hasData);
        const Answer get = request("GetInputVolume", {{"inputName", "Mic"}});
        QCOMPARE(get.status, 100);
        QVERIFY(qAbs(get.data.value("inputVolumeDb").toDouble() - volumeDb) < 1e-6);
        // The tolerance is far below 0.00001, so the multiplier for -100 dB can't pass as zero.
        QVERIFY(qAbs(get.data.value("inputVolumeMul").toDouble() - volumeMul) < 1e-9);
    }

    // Studio mode has to be on before the preview scene is set or a transition triggered; both are
    // refused with 506 otherwise.
    void studioModeTransition()
    {
        QCOMPARE(request("SetStudioModeEnabled", {{"studioModeEnabled", true}}).status, 100);
        QCOMPARE(request("GetStudioModeEnabled").data.value("studioModeEnabled"), QJsonValue(true));
        QCOMPARE(request("SetCurrentPreviewScene", {{"sceneName", "Overlay"}}).status, 100);
        QCOMPARE(request("SetCurrentSceneTransition", {{"transitionName", "Cut"}}).status, 100);

        // The transition swaps the two scenes: Main on program and Overlay in preview become
        // Overlay on program and Main in preview. The second trigger below swaps them back.
        QCOMPARE(request("TriggerStudioModeTransition").status, 100);
        QCOMPARE(fake().programScene(), QString("Overlay"));
        QCOMPARE(fake().previewScene(), QString("Main"));
        const QJsonObject list = request("GetSceneList").data;
        QCOMPARE(list.value("currentProgramSceneName"), QJsonValue("Overlay"));
        QCOMPARE(list.value("currentPreviewSceneName"), QJsonValue("Main"));

        QCOMPARE(request("TriggerStudioModeTransition").status, 100);
        QCOMPARE(fake().programScene(), QString("Main"));
        QCOMPARE(fake().previewScene(), QString("Overlay"));
        // One entry for each trigger, naming the transition current at that time. Cut was selected
        // once and stays selected for both.
        QCOMPARE(fake().triggeredTransitions(), QStringList({"Cut", "Cut"}));

        QCOMPARE(request("SetStudioModeEnabled", {{"studioModeEnabled", false}}).status, 100);
        QCOMPARE(request("GetSceneList").data.value("currentPreviewSceneName"),
                 QJsonValue(QJsonValue::Null));
    }

    // The requests that change OBS, answered and visible in the model.
    void changes()
    {
        // The steps build on each other: the scene made here receives an item, has it transformed,
        // goes on program and is removed at the end, so their order matters.
        const Answer created = request("CreateScene", {{"sceneName", "Break"}});
        QCOMPARE(created.status, 100);
        QVERIFY(!created.hasData);
        QCOMPARE(fake().sceneNames(), QStringList({"Main", "Overlay", "Spare", "Break"}));

        const Answer item =
            request("CreateSceneItem",
                    {{"sceneName", "Break"}, {"sourceName", "Color"}, {"sceneItemEnabled", false}});
        QCOMPARE(item.status, 100);
        // Ids are counted per scene: Color is already in Group, yet its item in the new scene gets
        // id 1.
        QCOMPARE(item.data, QJsonObject({{"sceneItemId", 1}}));
        // value(0) returns a default item when the list is empty, where indexing would be out of
        // range.
        QCOMPARE(fake().sceneItems("Break").value(0).enabled, false);

        const QJsonObject move{{"positionX", 100}, {"scaleX", 0.5}};
        QCOMPARE(request("SetSceneItemTransform",
                         {{"sceneName", "Break"}, {"sceneItemId", 1}, {"sceneItemTransform", move}})
                     .status,
                 100);
        const QJsonObject transform = fake().sceneItems("Break").value(0).transform;
        QCOMPARE(transform.value("positionX"), QJsonValue(100));
        QCOMPARE(transform.value("scaleX"), QJsonValue(0.5));
        // Derived and not sent: the source width 1280 times the new scaleX 0.5. A field that
        // wasn't sent, such as positionY, keeps its value.
        QCOMPARE(transform.value("width"), QJsonValue(640));
        QCOMPARE(transform.value("positionY"), QJsonValue(0));

        QCOMPARE(request("CreateSourceFilter", {{"sourceName", "Mic"},
                                                {"filterName", "Gate"},
                                                {"filterKind", "noise_gate_filter"}})
                     .status,
                 100);
        QCOMPARE(request("SetSourceFilterEnabled",
                         {{"sourceName", "Mic"}, {"filterName", "Gain"}, {"filterEnabled", false}})
                     .status,
                 100);
        const QJsonArray filters =
            request("GetSourceFilterList", {{"sourceName", "Mic"}}).data.value("filters").toArray();
        QCOMPARE(names(filters, "filterName"), QStringList({"Gain", "Gate"}));
        QCOMPARE(filters[0].toObject().value("filterEnabled"), QJsonValue(false));
        // The new filter goes after the existing one, so Gate has index 1. Switching Gain off
        // leaves its settings in place, as the "db" value below shows.
        QCOMPARE(filters[1].toObject().value("filterIndex"), QJsonValue(1));
        const Answer gain =
            request("GetSourceFilter", {{"sourceName", "Mic"}, {"filterName", "Gain"}});
        QCOMPARE(gain.data.value("filterSettings").toObject().value("db"), QJsonValue(3.0));

        // Putting the scene on program first is the point: its removal then has to move the
        // program to a scene that still exists. Which scene that is stays open here.
        QCOMPARE(request("SetCurrentProgramScene", {{"sceneName", "Break"}}).status, 100);
        QCOMPARE(request("RemoveScene", {{"sceneName", "Break"}}).status, 100);
        QVERIFY(!fake().hasScene("Break"));
        QVERIFY(fake().sceneNames().contains(fake().programScene()));

        QCOMPARE(request("StopRecord").status, 100);
        QCOMPARE(request("GetRecordStatus").data.value("outputActive"), QJsonValue(false));
        QCOMPARE(request("StartStream").status, 100);
        const QJsonObject stream = request("GetStreamStatus").data;
        QCOMPARE(stream.value("outputActive"), QJsonValue(true));
        // Only hours and minutes are compared, since the seconds depend on how long the requests
        // take.
        QVERIFY(stream.value("outputTimecode").toString().startsWith("00:00:"));
    }

    void inputList_data()
    {
        QTest::addColumn<QJsonObject>("requestData");
        QTest::addColumn<bool>("uuids");
        QTest::addColumn<QStringList>("inputs");

        QTest::newRow("all, in the order added")
            << QJsonObject() << false << QStringList({"Mic", "Camera", "Color"});
        // The filter takes the full kind with its version suffix; the loop in inputList() checks
        // that the unversioned kind drops it.
        QTest::newRow("one kind") << QJsonObject({{"inputKind", "color_source_v3"}}) << false
                                  << QStringList({"Color"});
        QTest::newRow("with uuids")
            << QJsonObject() << true << QStringList({"Mic", "Camera", "Color"});
    }
    void inputList()
    {
        QFETCH(QJsonObject, requestData);
        QFETCH(bool, uuids);
        QFETCH(QStringList, inputs);
        fake().setReportUuids(uuids);

        const QJsonArray list = request("GetInputList", requestData).data.value("inputs").toArray();
        QCOMPARE(names(list, "inputName"), inputs);
        for (const QJsonValue &entry : list) {
            const QJsonObject input = entry.toObject();
            QCOMPARE(input.contains("inputUuid"), uuids);
            if (input.value("inputName") == QJsonValue("Color"))
                QCOMPARE(input.value("unversionedInputKind"), QJsonValue("color_source"));
        }
    }

    // Registers the same function twice with different private data, which counts as two
    // callbacks, and follows both through one event, one removal and an event from another thread.
    void eventCallbacks()
    {
        Receiver first;
        Receiver second;
        QVERIFY(eventRegistration("register_event_callback", {receive, &first}));
        QVERIFY(eventRegistration("register_event_callback", {receive, &second}));
        QCOMPARE(fake().registeredCallbackCount(), 2);

        fake().emitEvent("CurrentProgramSceneChanged", {{"sceneName", "Overlay"}});
        for (Receiver *receiver : {&first, &second}) {
            const QList<Received> events = receiver->take();
            QCOMPARE(events.size(), 1);
            QCOMPARE(events[0].intent, uint64_t(0));
            QCOMPARE(events[0].type, QString("CurrentProgramSceneChanged"));
            QCOMPARE(events[0].data, QJsonObject({{"sceneName", "Overlay"}}));
            // The callback runs on the emitting thread, inside emitEvent(), which is why the
            // events can be taken at once without waiting.
            QVERIFY(events[0].thread == std::this_thread::get_id());
        }

        // Unregistering matches the callback and its data: only `first` goes.
        QVERIFY(eventRegistration("unregister_event_callback", {receive, &first}));
        QCOMPARE(fake().registeredCallbackCount(), 1);
        // Written on the new thread and read after join(), which orders the two accesses, so no
        // lock is needed.
        std::thread::id emitter;
        std::thread thread([&emitter] {
            emitter = std::this_thread::get_id();
            fake().emitEvent("StudioModeStateChanged", {{"studioModeEnabled", true}});
        });
        thread.join();
        // take() emptied this list earlier, so an empty result means that nothing arrived after
        // unregistering.
        QVERIFY(first.take().isEmpty());
        const QList<Received> events = second.take();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].type, QString("StudioModeStateChanged"));
        QVERIFY(events[0].thread == emitter);

        QVERIFY(eventRegistration("unregister_event_callback", {receive, &second}));
        // Unregistering a callback that is no longer there must report failure, not silently
        // succeed.
        QVERIFY(!eventRegistration("unregister_event_callback", {receive, &second}));
        QCOMPARE(fake().registeredCallbackCount(), 0);
    }

    // Without event support registration fails while requests go on working, so a caller has to
    // treat the two as separate. Support can be switched back on without installing again.
    void eventsUnsupported()
    {
        fake().setEventsSupported(false);
        Receiver receiver;
        QVERIFY(!eventRegistration("register_event_callback", {receive, &receiver}));
        QCOMPARE(fake().registeredCallbackCount(), 0);
        QCOMPARE(request("GetStudioModeEnabled").status, 100);

        fake().setEventsSupported(true);
        QVERIFY(eventRegistration("register_event_callback", {receive, &receiver}));
        QVERIFY(eventRegistration("unregister_event_callback", {receive, &receiver}));
    }
};

TAVLO_TEST_MAIN(FakeObsWebSocketTest)
#include "test_fake_obs_websocket.moc"
