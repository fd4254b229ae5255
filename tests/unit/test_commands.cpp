// Tablet commands against the stand-in obs-websocket's studio: what each action changes in OBS
// and in the settings, every refusal with its message, and the rebuild before the reply.
#include "core/bridge.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace tavlo;
using test::ServiceFixture;

namespace {

// Malformed text gives a null document, and object() on that is an empty object, so a typo in a
// row's JSON runs as a command without an action. Rows that expect the answer to an empty command
// cannot show such a typo; in the other rows it comes out as a wrong message or a missing change.
QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Requests that change OBS; a refused command must send none of them.
const QStringList changingRequests = {"SetStudioModeEnabled",
                                      "SetCurrentProgramScene",
                                      "SetCurrentPreviewScene",
                                      "SetInputMute",
                                      "SetInputVolume",
                                      "StartStream",
                                      "StopStream",
                                      "StartRecord",
                                      "StopRecord",
                                      "SetCurrentSceneTransition",
                                      "TriggerStudioModeTransition",
                                      "CreateScene",
                                      "CreateSceneItem",
                                      "SetSceneItemTransform",
                                      "RemoveScene"};

QStringList changesSent(fake_obs::FakeObsWebSocket &obs)
{
    QStringList sent;
    for (const QString &type : obs.requestTypes()) {
        if (changingRequests.contains(type))
            sent.append(type);
    }
    return sent;
}

} // namespace

class CommandsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One row per refusal. Where a row could fail on more than one ground, the expected message
    // also fixes which check comes first, so reordering checks in a command can break a row
    // although the command is still refused.
    void refusalsChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("studioMode");
        QTest::addColumn<QString>("message");
        // The command is given as raw JSON text, so a row can hold values of the wrong type just
        // as a tablet might send them.
        const auto row = [](const char *name, const char *command, bool studio,
                            const char *message) {
            QTest::newRow(name) << QByteArray(command) << studio << QString::fromUtf8(message);
        };
        row("no action", R"({})", false, "Unsupported command");
        row("unknown action", R"({"action":"explode"})", false, "Unsupported command");
        row("action in another case", R"({"action":"Scene","name":"Main","direct":true})", false,
            "Unsupported command");
        // A number in place of the action is answered like a missing action, not with an error
        // about its type.
        row("action not a string", R"({"action":7})", false, "Unsupported command");
        row("video session that does not exist", R"({"action":"videoOffer","session":"gone"})",
            false, "Monitoring session ended; reconnecting");
        row("video session while OBS has no video", R"({"action":"videoOpen"})", false,
            "OBS video is unavailable");
        row("T-bar without OBS's T-bar", R"({"action":"tbar","phase":"begin","owner":"A"})", false,
            "Enable Studio Mode and update the Tavlo plugin to use the T-bar.");
        row("transition OBS does not have", R"({"action":"transitionSelect","name":"Fade"})", false,
            "That transition is no longer available in OBS.");
        row("scene that does not exist", R"({"action":"scene","name":"Nope","direct":true})", false,
            "Choose an OBS scene");
        row("scene name not a string", R"({"action":"scene","name":5,"direct":true})", false,
            "Choose an OBS scene");
        // "Main" exists, so the scene name is not the ground here: without "direct" the command
        // aims at the preview, which needs Studio Mode.
        row("preview without Studio Mode", R"({"action":"scene","name":"Main"})", false,
            "Enable OBS Studio Mode first");
        // Only a real JSON true counts as direct. The text "true" is treated as absent, so the
        // command takes the preview path and is refused there instead of switching the program.
        row("direct given as text", R"({"action":"scene","name":"Main","direct":"true"})", false,
            "Enable OBS Studio Mode first");
        row("select an unknown source", R"({"action":"select","sourceID":"Nobody","direct":true})",
            false, "Unknown source");
        // Slides is a known source, but it is alone in both "Slides Wide" and "Slides Tight", so
        // it has no scene of its own. The answer is therefore the one for a missing scene, not
        // "Unknown source".
        row("select a source without a scene",
            R"({"action":"select","sourceID":"Slides","direct":true})", false,
            "Choose an OBS scene");
        row("studio without a bool", R"({"action":"studio","enabled":1})", false,
            "Choose Studio Mode on or off");
        // Modes match in exact case: "server" is the spelling used further down, and "Server" is
        // refused.
        row("routing mode unknown", R"({"action":"videoRouting","mode":"Server"})", false,
            "Choose Direct NDI or Through OBS");
        // Cam A is an input of the studio but has no audio, so knowing the name is not enough for
        // "mute".
        row("mute an unknown input", R"({"action":"mute","name":"Cam A","muted":true})", false,
            "Choose an audio input");
        row("mute without a bool", R"({"action":"mute","name":"Mic","muted":"yes"})", false,
            "Choose mute or unmute");
        // Two faults in one command: the name is checked before the level, so 1000 dB is never
        // reported.
        row("volume of an unknown input, bad level too",
            R"({"action":"volume","name":"Nobody","db":1000})", false, "Choose an audio input");
        row("volume without a level", R"({"action":"volume","name":"Mic"})", false,
            "Invalid audio level");
        // 26.5 and, in the next row, -100.01 lie just outside the range. The audio test below
        // accepts exactly 26 and -100, so both limits belong to the range.
        row("volume above 26 dB", R"({"action":"volume","name":"Mic","db":26.5})", false,
            "Invalid audio level");
        row("volume below -100 dB", R"({"action":"volume","name":"Mic","db":-100.01})", false,
            "Invalid audio level");
        row("volume as text", R"({"action":"volume","name":"Mic","db":"-10"})", false,
            "Invalid audio level");
        row("record without a bool", R"({"action":"record","enabled":"on"})", false,
            "Choose start or stop");
        row("stream without a bool", R"({"action":"stream"})", false, "Choose start or stop");
        row("auto without Studio Mode", R"({"action":"auto"})", false,
            "Enable OBS Studio Mode first");
        row("cut without Studio Mode", R"({"action":"cut"})", false,
            "Enable OBS Studio Mode first");
        row("mapping to an unknown scene",
            R"({"action":"mapping","sourceID":"Cam A","sceneName":"Nope"})", false,
            "Unknown scene");
        // Source names are compared in exact case: "cam a" is not "Cam A". The empty scene name is
        // valid in itself, since it clears a mapping, which leaves the source as the only fault.
        row("mapping an unknown source",
            R"({"action":"mapping","sourceID":"cam a","sceneName":""})", false, "Unknown source");
        row("camera scene for an unknown source", R"({"action":"cameraScene","sourceID":""})",
            false, "Unknown source");
        row("program NDI name as a number", R"({"action":"outputs","programNDI":5})", false,
            "Enter the NDI name as text");
        // The first name is good and the second is not. As the test compares the settings file
        // before and after, both names have to be checked before either is stored; writing "Feed"
        // first and then failing on null would break this row.
        row("one good NDI name, one null",
            R"({"action":"outputs","programNDI":"Feed","previewNDI":null})", false,
            "Enter the NDI name as text");
        // Source and scene are both good here, so a command that stored the scene before looking
        // at the NDI name would leave a half-made mapping on disk and fail the comparison.
        row("mapped NDI name as an object",
            R"({"action":"mapping","sourceID":"Cam A","sceneName":"Main","ndiName":{}})", false,
            "Enter the NDI name as text");
    }
    // Runs one refused command and checks four things: its message, that no changing request went
    // out, that the settings file is the same, and that no scene list was read. The last one tells
    // a refusal from a success, since a successful command rebuilds the state before its reply.
    void refusalsChangeNothing()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, studioMode);
        QFETCH(QString, message);
        ServiceFixture service;
        service.obs().setStudioMode(studioMode);
        // The refresh makes the service read the Studio Mode just set. It sends reads of its own,
        // so the log is cleared after it and not before; otherwise the count of GetSceneList at
        // the end could not be 0.
        service.bridge().refresh();
        service.obs().clearRequests();
        // Taken after the fixture has started and refreshed, so whatever those steps write does
        // not count as a change by the command.
        const QJsonObject settingsBefore = service.settingsOnDisk();

        QCOMPARE(service.failure(parseObject(command)), message);
        QCOMPARE(changesSent(service.obs()), QStringList());
        QCOMPARE(service.settingsOnDisk(), settingsBefore);
        // A refused command is not followed by a rebuild.
        QCOMPARE(service.obs().requestCount(QStringLiteral("GetSceneList")), 0);
    }

    // The state is read straight after run() returns, with no waiting in between. That works only
    // because the service rebuilds its document before it replies; a rebuild put off to a later
    // event loop turn would leave the old program scene here.
    void sceneSwitchesAndTheReplyFollowsTheRebuild()
    {
        ServiceFixture service;
        QCOMPARE(service.run({{QStringLiteral("action"), QStringLiteral("scene")},
                              {QStringLiteral("name"), QStringLiteral("Cam A Only")},
                              {QStringLiteral("direct"), true}}),
                 (QJsonObject{{QStringLiteral("ok"), true}}));
        QCOMPARE(service.obs().programScene(), QStringLiteral("Cam A Only"));
        QCOMPARE(service.state().value(QStringLiteral("programScene")),
                 QJsonValue(QStringLiteral("Cam A Only")));
        // Slides is in "Main", the program scene at the start, but not in "Cam A Only". Its flag
        // shows that the entries of the sources were worked out again too, not just the scene
        // name.
        QCOMPARE(service.source(QStringLiteral("Slides")).value(QStringLiteral("onProgram")),
                 QJsonValue(false));
        // indexOf finds the first occurrence of each, so this holds only while the log starts
        // without a GetSceneList from the service's start. The switch has to come first: a scene
        // list read before it would describe the old program scene.
        const QStringList types = service.obs().requestTypes();
        QVERIFY(types.indexOf(QStringLiteral("SetCurrentProgramScene")) <
                types.indexOf(QStringLiteral("GetSceneList")));

        // To preview in Studio Mode; "select" follows a source's scene.
        service.obs().setStudioMode(true);
        service.bridge().refresh();
        // NDI Cam is the only enabled item of "Inset", the disabled Hidden does not count, so
        // "Inset" is its scene. Without "direct" the choice goes to the preview. Success is tested
        // with isNull() and not isEmpty(), because a failure with an empty message would be empty
        // as well.
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("select")},
                              {QStringLiteral("sourceID"), QStringLiteral("NDI Cam")}})
                    .isNull());
        QCOMPARE(service.obs().previewScene(), QStringLiteral("Inset"));
        QCOMPARE(service.state().value(QStringLiteral("previewScene")),
                 QJsonValue(QStringLiteral("Inset")));
    }

    // The one test here that goes through the real transport: one client holds the event stream
    // open while a second connection posts the command. It covers the HTTP reply and the
    // publishing of the new state, which direct calls of run() pass by.
    void commandsArriveOverHttpAndPublishTheState()
    {
        ServiceFixture service;
        test::TestClient stream(4456);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        // Waiting for the first state event makes sure that the stream is registered before the
        // command is sent; otherwise the change could be published before anyone listens.
        QVERIFY(stream.waitForBytes("event: state\n"));
        const QByteArray body = R"({"action":"record","enabled":true})";
        // exchange() returns when the server closes the connection. The body is sent with its
        // computed length, so changing the JSON above needs no other edit.
        const test::HttpReply reply = test::parseReply(test::exchange(
            4456, {"POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("{\"ok\":true}"));
        QVERIFY(service.obs().recording());
        // The server runs on this same thread, so the wait has to spin the event loop for the
        // event to arrive. received() holds everything since the connection opened, hence a search
        // for the text instead of a comparison.
        QVERIFY(stream.waitFor([&] { return stream.received().contains("\"recording\":true"); }));
    }

    // "prepare" turns Studio Mode on once and records that in the settings, while "studio" sets it
    // on each request.
    void studioModeCommands()
    {
        ServiceFixture service;
        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("prepare")}}).isNull());
        QVERIFY(service.obs().studioMode());
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("studioSetupCompleted")),
                 QJsonValue(true));
        QCOMPARE(service.state().value(QStringLiteral("studioMode")), QJsonValue(true));

        // Prepared once: later "prepare" leaves Studio Mode alone.
        service.obs().setStudioMode(false);
        // Cleared so that the count below covers the second "prepare" alone; the first one did
        // send SetStudioModeEnabled.
        service.obs().clearRequests();
        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("prepare")}}).isNull());
        QCOMPARE(service.obs().requestCount(QStringLiteral("SetStudioModeEnabled")), 0);

        // The completed setup holds back "prepare" only: an explicit "studio" still turns the mode
        // on, and then off again.
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("studio")},
                              {QStringLiteral("enabled"), true}})
                    .isNull());
        QVERIFY(service.obs().studioMode());
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("studio")},
                              {QStringLiteral("enabled"), false}})
                    .isNull());
        QVERIFY(!service.obs().studioMode());
    }

    // Both expected columns describe Mic after the command, so each row also checks the value its
    // command must leave alone. Mic starts muted at 0 dB: the "unmute" row still expects 0 dB, and
    // the volume rows still expect it muted.
    void audioCommands_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<double>("volumeDb");
        QTest::addColumn<bool>("muted");
        QTest::newRow("unmute") << QByteArray(R"({"action":"mute","name":"Mic","muted":false})")
                                << 0.0 << false;
        QTest::newRow("lowest level")
            << QByteArray(R"({"action":"volume","name":"Mic","db":-100})") << -100.0 << true;
        QTest::newRow("highest level")
            << QByteArray(R"({"action":"volume","name":"Mic","db":26})") << 26.0 << true;
        QTest::newRow("fraction") << QByteArray(R"({"action":"volume","name":"Mic","db":-12.5})")
                                  << -12.5 << true;
    }
    void audioCommands()
    {
        QFETCH(QByteArray, command);
        QFETCH(double, volumeDb);
        QFETCH(bool, muted);
        ServiceFixture service;
        QVERIFY(service.failure(parseObject(command)).isNull());
        QCOMPARE(service.obs().input(QStringLiteral("Mic"))->volumeDb, volumeDb);
        QCOMPARE(service.obs().input(QStringLiteral("Mic"))->muted, muted);
        const QJsonArray audio = service.state().value(QStringLiteral("audioInputs")).toArray();
        // Mic is expected as the second entry of audioInputs. An audio input added to the studio
        // ahead of it would shift this index.
        QCOMPARE(audio.at(1).toObject().value(QStringLiteral("volumeDb")).toDouble(), volumeDb);
    }

    // "stream" and "record" name a wanted state and do not toggle. Asking for a stream that
    // already runs succeeds without a request to OBS, so a tablet may repeat the command.
    void outputsStartOnlyWhatIsStopped()
    {
        ServiceFixture service;
        service.obs().setStreaming(true);
        service.obs().clearRequests();
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("stream")},
                              {QStringLiteral("enabled"), true}})
                    .isNull());
        QCOMPARE(changesSent(service.obs()), QStringList());

        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("stream")},
                              {QStringLiteral("enabled"), false}})
                    .isNull());
        // The log was last cleared before the first command, which sent no change, so a single
        // StopStream is the whole history of both.
        QCOMPARE(changesSent(service.obs()), QStringList{QStringLiteral("StopStream")});
        QVERIFY(!service.obs().streaming());
        QCOMPARE(service.state().value(QStringLiteral("streaming")), QJsonValue(false));

        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("record")},
                              {QStringLiteral("enabled"), true}})
                    .isNull());
        QVERIFY(service.obs().recording());
        QCOMPARE(service.state().value(QStringLiteral("recording")), QJsonValue(true));
    }

    // Unlike "cut", "auto" leaves the transition it was given as OBS's current one. The second
    // "auto" sends no name and therefore runs Swipe again, not the Fade the studio started with.
    void autoTransitionKeepsTheChosenTransition()
    {
        ServiceFixture service;
        service.obs().setStudioMode(true);
        service.obs().setPreviewScene(QStringLiteral("Cam A Only"));
        service.bridge().refresh();
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("auto")},
                              {QStringLiteral("transitionName"), QStringLiteral("Swipe")}})
                    .isNull());
        QCOMPARE(service.obs().triggeredTransitions(), QStringList{QStringLiteral("Swipe")});
        QCOMPARE(service.obs().currentTransition(), QStringLiteral("Swipe"));
        // The preview scene set above has become the program scene, and the document already says
        // so when the reply is there.
        QCOMPARE(service.state().value(QStringLiteral("programScene")),
                 QJsonValue(QStringLiteral("Cam A Only")));

        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("auto")}}).isNull());
        QCOMPARE(service.obs().triggeredTransitions().last(), QStringLiteral("Swipe"));
    }

    // The cut transition is found by its kind, not its name: of the two entries of kind
    // "cut_transition" the last in the list, "Hard Cut", is the one triggered. Here OBS takes each
    // change at once, so Fade is current again by the time the command returns.
    void cutUsesTheLastCutTransitionAndRestores()
    {
        ServiceFixture service;
        service.obs().setTransitions(
            {{QStringLiteral("Fade"), QStringLiteral("fade_transition")},
             {QStringLiteral("Cut"), QStringLiteral("cut_transition")},
             {QStringLiteral("Hard Cut"), QStringLiteral("cut_transition")}},
            QStringLiteral("Fade"));
        service.obs().setStudioMode(true);
        service.obs().setPreviewScene(QStringLiteral("Inset"));
        service.bridge().refresh();
        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("cut")}}).isNull());
        QCOMPARE(service.obs().triggeredTransitions(), QStringList{QStringLiteral("Hard Cut")});
        QCOMPARE(service.obs().currentTransition(), QStringLiteral("Fade"));
        QCOMPARE(service.obs().programScene(), QStringLiteral("Inset"));
    }

    // OBS 32 keeps the cut transition while the cut runs and drops the change back: the user's
    // transition returns once OBS takes it, and a transition chosen meanwhile stays.
    void cutRestoresTheTransitionOnceOBSTakesIt_data()
    {
        QTest::addColumn<int>("changesDropped");
        QTest::addColumn<QString>("chosenMeanwhile");
        QTest::addColumn<QString>("expected");
        QTest::newRow("dropped once") << 1 << QString() << QStringLiteral("Fade");
        QTest::newRow("dropped three times") << 3 << QString() << QStringLiteral("Fade");
        QTest::newRow("another chosen meanwhile")
            << 1 << QStringLiteral("Swipe") << QStringLiteral("Swipe");
    }
    // Plays the cut in two phases: the reply, which comes while OBS still holds the cut
    // transition, and the later attempts to put the earlier one back, which need a running event
    // loop.
    void cutRestoresTheTransitionOnceOBSTakesIt()
    {
        QFETCH(int, changesDropped);
        QFETCH(QString, chosenMeanwhile);
        QFETCH(QString, expected);
        ServiceFixture service;
        const QList<fake_obs::Transition> transitions = {
            {QStringLiteral("Fade"), QStringLiteral("fade_transition")},
            {QStringLiteral("Swipe"), QStringLiteral("swipe_transition")},
            {QStringLiteral("Cut"), QStringLiteral("cut_transition")}};
        service.obs().setTransitions(transitions, QStringLiteral("Fade"));
        service.obs().setStudioMode(true);
        service.obs().setPreviewScene(QStringLiteral("Inset"));
        service.bridge().refresh();
        // Armed after the refresh and right before the cut, as it acts on the changes that follow
        // a trigger.
        service.obs().ignoreTransitionChangesAfterTrigger(changesDropped);

        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("cut")}}).isNull());
        QCOMPARE(service.obs().triggeredTransitions(), QStringList{QStringLiteral("Cut")});
        // The first attempt to restore was dropped, so Cut is still current. That the command has
        // already succeeded shows that the reply does not wait for the restoring.
        QCOMPARE(service.obs().currentTransition(), QStringLiteral("Cut"));
        // Setting the same list with another current entry stands for a choice made in OBS while
        // the service is still trying to restore.
        if (!chosenMeanwhile.isEmpty())
            service.obs().setTransitions(transitions, chosenMeanwhile);
        // The macro spins the event loop while it waits, which lets the later attempts run; all of
        // them, even after three drops, have to fit in 1500 ms. In the row with Swipe the
        // condition holds at once, so there the spin below does the real check: a late attempt
        // would put Fade in place of Swipe.
        QTRY_COMPARE_WITH_TIMEOUT(service.obs().currentTransition(), expected, 1500);
        test::spin(300); // nothing changes it afterwards
        QCOMPARE(service.obs().currentTransition(), expected);
    }

    // The cut first makes Cut the current transition and then triggers it. When the trigger fails,
    // the first step has already happened, so the restoring has to run on the failure path too,
    // and OBS's own message still has to reach the caller.
    void failedCutStillRestoresTheTransition()
    {
        ServiceFixture service;
        service.obs().setStudioMode(true);
        service.bridge().refresh();
        service.obs().failRequest(QStringLiteral("TriggerStudioModeTransition"), 702,
                                  QStringLiteral("Transition failed"));
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("cut")}}),
                 QStringLiteral("Transition failed"));
        QCOMPARE(service.obs().currentTransition(), QStringLiteral("Fade"));

        // Without any cut transition there is nothing to do.
        service.obs().setTransitions({{QStringLiteral("Fade"), QStringLiteral("fade_transition")}},
                                     QStringLiteral("Fade"));
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("cut")}}),
                 QStringLiteral("OBS Cut transition was not found"));
    }

    void settingsWriters()
    {
        ServiceFixture service;
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("videoRouting")},
                              {QStringLiteral("mode"), QStringLiteral("direct")}})
                    .isNull());
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("videoRouting")),
                 QJsonValue(QStringLiteral("direct")));
        QCOMPARE(service.state().value(QStringLiteral("videoRouting")),
                 QJsonValue(QStringLiteral("direct")));

        // Only the names sent are stored; the empty name is a name too.
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("outputs")},
                              {QStringLiteral("programNDI"), QString()}})
                    .isNull());
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("programNDI")),
                 QJsonValue(QString()));
        // "OBS Preview" is the default. It stays because the command did not name previewNDI,
        // while the empty programNDI above was sent and so replaces its value.
        QCOMPARE(service.settingsOnDisk().value(QStringLiteral("previewNDI")),
                 QJsonValue(QStringLiteral("OBS Preview")));
        QCOMPARE(service.state().value(QStringLiteral("configuredProgramNDI")),
                 QJsonValue(QString()));
        // With neither name sent there is nothing to store, and that is a success, not a refusal.
        QVERIFY(service.failure({{QStringLiteral("action"), QStringLiteral("outputs")}}).isNull());
    }

    // Direct routing is set at the start because it decides what a missing ndiName means: here it
    // clears the stored name, while the next test shows that it is kept otherwise.
    void mappingSetsAndClearsTheScene()
    {
        ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")}});
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("mapping")},
                              {QStringLiteral("sourceID"), QStringLiteral("Cam A")},
                              {QStringLiteral("sceneName"), QStringLiteral("Main")},
                              {QStringLiteral("ndiName"), QStringLiteral("Feed A")}})
                    .isNull());
        // The whole entry is compared, so a further key stored in a mapping would fail here as
        // well.
        QCOMPARE(service.settingsOnDisk()
                     .value(QStringLiteral("mappings"))
                     .toObject()
                     .value(QStringLiteral("Cam A")),
                 QJsonValue(QJsonObject{{QStringLiteral("sceneName"), QStringLiteral("Main")},
                                        {QStringLiteral("ndiName"), QStringLiteral("Feed A")}}));
        QCOMPARE(service.source(QStringLiteral("Cam A")).value(QStringLiteral("sceneName")),
                 QJsonValue(QStringLiteral("Main")));
        QCOMPARE(service.source(QStringLiteral("Cam A")).value(QStringLiteral("ndiName")),
                 QJsonValue(QStringLiteral("Feed A")));

        // Cleared: the single-source rule takes over; a missing ndiName clears that too.
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("mapping")},
                              {QStringLiteral("sourceID"), QStringLiteral("Cam A")},
                              {QStringLiteral("sceneName"), QString()}})
                    .isNull());
        // Cam A is also in "Main" and "Loop A", but beside other items. "Cam A Only" is the one
        // scene where it is alone, so the rule gives that scene once the mapping no longer names
        // one.
        QCOMPARE(service.source(QStringLiteral("Cam A")).value(QStringLiteral("sceneName")),
                 QJsonValue(QStringLiteral("Cam A Only")));
        QCOMPARE(service.settingsOnDisk()
                     .value(QStringLiteral("mappings"))
                     .toObject()
                     .value(QStringLiteral("Cam A")),
                 QJsonValue(QJsonObject{{QStringLiteral("sceneName"), QString()},
                                        {QStringLiteral("ndiName"), QString()}}));
    }

    // The settings name no routing, so the default applies. The mapping starts with only an NDI
    // name; the command adds the scene and, as it sends no ndiName, has to leave "Kept" in place.
    // Writing an empty name here would lose what the user entered for direct routing.
    void mappingInServerRoutingKeepsNdiNames()
    {
        ServiceFixture service(
            {{QStringLiteral("mappings"),
              QJsonObject{{QStringLiteral("Cam B"),
                           QJsonObject{{QStringLiteral("ndiName"), QStringLiteral("Kept")}}}}}});
        QVERIFY(service
                    .failure({{QStringLiteral("action"), QStringLiteral("mapping")},
                              {QStringLiteral("sourceID"), QStringLiteral("Cam B")},
                              {QStringLiteral("sceneName"), QStringLiteral("Main")}})
                    .isNull());
        QCOMPARE(service.settingsOnDisk()
                     .value(QStringLiteral("mappings"))
                     .toObject()
                     .value(QStringLiteral("Cam B")),
                 QJsonValue(QJsonObject{{QStringLiteral("sceneName"), QStringLiteral("Main")},
                                        {QStringLiteral("ndiName"), QStringLiteral("Kept")}}));
    }

    // Runs the same command three times. The first scene gets the plain name, the next ones " 2"
    // and " 3", so an existing scene is neither reused nor overwritten. The checks then follow the
    // third scene through its item, its transform, the settings and the state document.
    void cameraSceneIsNumberedAndFillsTheCanvas()
    {
        ServiceFixture service;
        // The bounds below have to equal this canvas, which ties them to OBS's video settings
        // instead of a fixed size.
        service.obs().setVideoSettings(1280, 720, 1280, 720);
        const QJsonObject command{{QStringLiteral("action"), QStringLiteral("cameraScene")},
                                  {QStringLiteral("sourceID"), QStringLiteral("Cam B")}};
        QVERIFY(service.failure(command).isNull());
        QVERIFY(service.failure(command).isNull());
        QVERIFY(service.failure(command).isNull());
        const QString third = QStringLiteral("Multiview · Cam B 3");
        QVERIFY(service.obs().hasScene(QStringLiteral("Multiview · Cam B")));
        QVERIFY(service.obs().hasScene(QStringLiteral("Multiview · Cam B 2")));
        QVERIFY(service.obs().hasScene(third));
        const QList<fake_obs::SceneItem> items = service.obs().sceneItems(third);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().sourceName, QStringLiteral("Cam B"));
        QVERIFY(items.first().enabled);
        const QJsonObject transform = items.first().transform;
        // This bounds type scales the picture to fit inside the box with its proportions kept, so
        // a source of another shape is shown whole and not cropped.
        QCOMPARE(transform.value(QStringLiteral("boundsType")),
                 QJsonValue(QStringLiteral("OBS_BOUNDS_SCALE_INNER")));
        QCOMPARE(transform.value(QStringLiteral("boundsWidth")).toInt(), 1280);
        QCOMPARE(transform.value(QStringLiteral("boundsHeight")).toInt(), 720);
        // In libobs 5 is left (1) plus top (4): the position refers to the item's top left corner,
        // so position 0 and canvas-sized bounds cover the canvas exactly.
        QCOMPARE(transform.value(QStringLiteral("alignment")).toInt(), 5);
        QCOMPARE(transform.value(QStringLiteral("positionX")).toInt(), 0);
        // The mapping points to the newest scene. Cam B had no NDI name before, and none is added.
        QCOMPARE(service.settingsOnDisk()
                     .value(QStringLiteral("mappings"))
                     .toObject()
                     .value(QStringLiteral("Cam B")),
                 QJsonValue(QJsonObject{{QStringLiteral("sceneName"), third}}));
        // Cam B is now alone in three scenes, so the single-source rule would give it no scene, as
        // with Slides. The name can only come from the mapping just stored.
        QCOMPARE(service.source(QStringLiteral("Cam B")).value(QStringLiteral("sceneName")),
                 QJsonValue(third));
    }

    // The three requests that come after CreateScene: when one of them fails, the new scene
    // already exists in OBS.
    void cameraSceneRollsBack_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::newRow("item creation") << QStringLiteral("CreateSceneItem");
        QTest::newRow("video settings") << QStringLiteral("GetVideoSettings");
        QTest::newRow("transform") << QStringLiteral("SetSceneItemTransform");
    }
    // After a failure at any of these steps the command has to remove the scene it made, exactly
    // once, and leave the mapping unwritten. It still fails with the message of the request that
    // failed, not with anything about the removal.
    void cameraSceneRollsBack()
    {
        QFETCH(QString, failing);
        ServiceFixture service;
        const QJsonObject settingsBefore = service.settingsOnDisk();
        service.obs().failRequest(failing, 702, failing + QStringLiteral(" failed"));
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("cameraScene")},
                                  {QStringLiteral("sourceID"), QStringLiteral("Cam A")}}),
                 failing + QStringLiteral(" failed"));
        QVERIFY(!service.obs().hasScene(QStringLiteral("Multiview · Cam A")));
        QCOMPARE(service.obs().requestCount(QStringLiteral("RemoveScene")), 1);
        QCOMPARE(service.settingsOnDisk(), settingsBefore);
    }

    // When CreateScene itself fails there is no scene of the command's own, so no RemoveScene may
    // be sent. OBS gives no text here, and the message is then made from the request's name.
    void cameraSceneCreationFailurePassesThrough()
    {
        ServiceFixture service;
        service.obs().failRequest(QStringLiteral("CreateScene"), 601, QString());
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("cameraScene")},
                                  {QStringLiteral("sourceID"), QStringLiteral("Cam A")}}),
                 QStringLiteral("OBS rejected CreateScene"));
        QCOMPARE(service.obs().requestCount(QStringLiteral("RemoveScene")), 0);
    }

    // A refusal by OBS fails the command instead of being answered with ok, and the program scene
    // stays "Main".
    void obsRefusalFailsTheCommand()
    {
        ServiceFixture service;
        service.obs().failRequest(QStringLiteral("SetCurrentProgramScene"), 600, QString());
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("scene")},
                                  {QStringLiteral("name"), QStringLiteral("Inset")},
                                  {QStringLiteral("direct"), true}}),
                 QStringLiteral("OBS rejected SetCurrentProgramScene"));
        QCOMPARE(service.obs().programScene(), QStringLiteral("Main"));
    }

    // While a scene collection loads, only video sessions get past the guard; everything that
    // drives OBS (the T-bar and streaming setup included) waits.
    void collectionGuardComesBeforeRouting_data()
    {
        // The expected message tells which side of the guard answered: the waiting text for a
        // command that was held back, a video message for one that got through.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("message");
        const QString wait = QStringLiteral("Wait for the OBS scene collection to finish loading");
        QTest::newRow("video session") << QByteArray(R"({"action":"videoOffer","session":"gone"})")
                                       << QStringLiteral("Monitoring session ended; reconnecting");
        QTest::newRow("video routing")
            << QByteArray(R"({"action":"videoRouting","mode":"direct"})") << wait;
        // Even "refresh", which asks for no change, waits: the scenes it would read are just being
        // replaced.
        QTest::newRow("refresh") << QByteArray(R"({"action":"refresh"})") << wait;
        QTest::newRow("T-bar") << QByteArray(R"({"action":"tbar","phase":"begin"})") << wait;
        QTest::newRow("transition choice")
            << QByteArray(R"({"action":"transitionSelect","transitionName":"Cut"})") << wait;
        QTest::newRow("streaming setup")
            << QByteArray(R"({"action":"streamingSetup","operation":"status"})") << wait;
        QTest::newRow("video session while OBS has no video")
            << QByteArray(R"({"action":"videoOpen"})")
            << QStringLiteral("OBS video is unavailable");
        // The video component answers even an action it does not know (by its session first).
        QTest::newRow("video action no one knows")
            << QByteArray(R"({"action":"videoExplode"})")
            << QStringLiteral("Monitoring session ended; reconnecting");
        const auto waits = [&wait](const char *name, const char *command) {
            QTest::newRow(name) << QByteArray(command) << wait;
        };
        waits("prepare", R"({"action":"prepare"})");
        waits("studio", R"({"action":"studio","enabled":true})");
        // Outside a loading collection this same command is refused with "Choose Studio Mode on or
        // off". Here it waits, so the guard comes before the check of the arguments; the rows with
        // an unknown scene and with "stream" lacking its bool show the same.
        waits("studio without a bool", R"({"action":"studio","enabled":1})");
        waits("outputs", R"({"action":"outputs","programNDI":"Feed"})");
        waits("scene", R"({"action":"scene","name":"Main","direct":true})");
        waits("scene that does not exist", R"({"action":"scene","name":"Nope","direct":true})");
        waits("select", R"({"action":"select","sourceID":"Cam A","direct":true})");
        waits("mute", R"({"action":"mute","name":"Mic","muted":true})");
        waits("volume", R"({"action":"volume","name":"Mic","db":-10})");
        waits("stream", R"({"action":"stream","enabled":true})");
        waits("record", R"({"action":"record","enabled":true})");
        waits("stream without a bool", R"({"action":"stream"})");
        waits("auto", R"({"action":"auto"})");
        waits("cut", R"({"action":"cut"})");
        waits("mapping", R"({"action":"mapping","sourceID":"Cam A","sceneName":"Main"})");
        waits("camera scene", R"({"action":"cameraScene","sourceID":"Cam A"})");
        waits("provision", R"({"action":"provision","sourceID":"Cam A"})");
        // An unknown or missing action waits too, instead of being called unsupported, so the
        // guard also comes before the refusal of unknown actions.
        waits("unknown action", R"({"action":"explode"})");
        waits("no action", R"({})");
    }
    void collectionGuardComesBeforeRouting()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, message);
        ServiceFixture service;
        // Hands the service the event that OBS sends when a collection starts to load. The event
        // that ends the loading is never sent, so the guard stays up for the command below.
        service.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        QCOMPARE(service.failure(parseObject(command)), message);
    }

    // A service that has stopped, at OBS's exit or at unload, lets no action through, a video
    // session or a loading scene collection notwithstanding, and sends OBS nothing.
    void stoppedServiceAnswersEveryActionTheSame_data()
    {
        // The rows take in valid, unknown and empty commands, because after the stop all of them
        // get one and the same answer.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("collectionLoading");
        const auto row = [](const char *name, const char *command, bool loading = false) {
            QTest::newRow(name) << QByteArray(command) << loading;
        };
        row("refresh", R"({"action":"refresh"})");
        row("prepare", R"({"action":"prepare"})");
        row("studio", R"({"action":"studio","enabled":true})");
        row("video routing", R"({"action":"videoRouting","mode":"server"})");
        row("outputs", R"({"action":"outputs","programNDI":"Feed"})");
        row("scene", R"({"action":"scene","name":"Main","direct":true})");
        row("select", R"({"action":"select","sourceID":"Cam A","direct":true})");
        row("mute", R"({"action":"mute","name":"Mic","muted":true})");
        row("volume", R"({"action":"volume","name":"Mic","db":-10})");
        row("stream", R"({"action":"stream","enabled":true})");
        row("record", R"({"action":"record","enabled":true})");
        row("auto", R"({"action":"auto"})");
        row("cut", R"({"action":"cut"})");
        row("mapping", R"({"action":"mapping","sourceID":"Cam A","sceneName":"Main"})");
        row("camera scene", R"({"action":"cameraScene","sourceID":"Cam A"})");
        row("provision", R"({"action":"provision","sourceID":"Cam A"})");
        row("T-bar", R"({"action":"tbar","phase":"begin","owner":"A"})");
        row("transition choice", R"({"action":"transitionSelect","name":"Cut"})");
        row("streaming setup", R"({"action":"streamingSetup","operation":"status"})");
        row("video session", R"({"action":"videoOpen"})");
        row("video session that does not exist", R"({"action":"videoOffer","session":"gone"})");
        row("unknown action", R"({"action":"explode"})");
        row("no action", R"({})");
        // In this and the next two rows both states hold at once. The expected answer is that of
        // the stopped service, so its check comes before the one for a loading collection, and a
        // video session, which passes the latter, does not pass the former.
        row("scene while a collection loads", R"({"action":"scene","name":"Main","direct":true})",
            true);
        row("video session while a collection loads", R"({"action":"videoOffer","session":"gone"})",
            true);
        row("unknown action while a collection loads", R"({"action":"explode"})", true);
    }
    void stoppedServiceAnswersEveryActionTheSame()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, collectionLoading);
        ServiceFixture service;
        // The event has to come before stop(), so that the service is stopped in the middle of a
        // loading collection.
        if (collectionLoading)
            service.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        const QJsonObject settingsBefore = service.settingsOnDisk();
        service.bridge().stop();
        // Cleared after stop(), so that requests the stopping itself may send are not taken for
        // the command's.
        service.obs().clearRequests();
        QCOMPARE(service.failure(parseObject(command)), QStringLiteral("OBS is closing"));
        QCOMPARE(changesSent(service.obs()), QStringList());
        QCOMPARE(service.settingsOnDisk(), settingsBefore);
        // stop() leaves the loading flag as it was. In the three rows where it is set, this proves
        // that the loading guard was still up and that the closing answer won over it.
        QCOMPARE(service.bridge().isSceneCollectionChanging(), collectionLoading);
    }
};

// The class with Q_OBJECT stands in this .cpp and not in a header, so the moc output has to be
// included after it; without that include the class's meta-object would be missing when linking.
TAVLO_TEST_MAIN(CommandsTest)
#include "test_commands.moc"
