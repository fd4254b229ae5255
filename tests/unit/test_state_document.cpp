// The state document rebuilt from the stand-in obs-websocket's studio: scenes and what they show,
// sources and their scenes, audio, NDI names and the error rules.
#include "core/bridge.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

using namespace tavlo;
using test::ServiceFixture;

namespace {

// The arrays built here keep the order of the list, and QJsonArray compares element by element, so
// a check against them fails on a wrong order as well as on a wrong member.
QJsonArray strings(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// One shape serves both ways: tests feed these entries to updateNdiSources() and compare the
// document's "ndiSources" against the same objects.
QJsonObject ndiEntry(const char *name, const char *url)
{
    return {{QStringLiteral("name"), QString::fromUtf8(name)},
            {QStringLiteral("url"), QString::fromUtf8(url)}};
}

} // namespace

// Each test builds its own ServiceFixture, so changes to the fake studio do not reach the next
// test. Slots ending in _data fill the rows for the slot of the same name. Changes made to the
// fake studio show in the document after bridge().refresh(), which has rebuilt it by the time it
// returns.
class StateDocumentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // No refresh() is needed here: the fixture has a complete document ready once it is
    // constructed. The checks cover the plain default studio, so a change to that studio has to be
    // followed here.
    void documentDescribesTheStudio()
    {
        ServiceFixture service;
        const QJsonObject state = service.state();
        QCOMPARE(state.value(QStringLiteral("obsConnected")), QJsonValue(true));
        QCOMPARE(state.value(QStringLiteral("hostKind")), QJsonValue(QStringLiteral("obs-plugin")));
        // obs-websocket lists the bottom scene first.
        QCOMPARE(state.value(QStringLiteral("scenes")),
                 QJsonValue(strings({"Loop B", "Loop A", "Inset", "Slides Tight", "Slides Wide",
                                     "Cam A Only", "Main"})));
        QCOMPARE(state.value(QStringLiteral("programScene")), QJsonValue(QStringLiteral("Main")));
        // The key has to be present with an empty string. Reading an absent key gives an undefined
        // value, which differs from an empty string, so dropping the key while Studio Mode is off
        // would fail this line.
        QCOMPARE(state.value(QStringLiteral("previewScene")), QJsonValue(QString()));
        QCOMPARE(state.value(QStringLiteral("studioMode")), QJsonValue(false));
        QCOMPARE(state.value(QStringLiteral("streaming")), QJsonValue(false));
        QCOMPARE(state.value(QStringLiteral("recording")), QJsonValue(false));
        QCOMPARE(state.value(QStringLiteral("captureDevices")), QJsonValue(QJsonArray()));
        QCOMPARE(
            state.value(QStringLiteral("settingsCapabilities")),
            QJsonValue(strings({"firstConnectionSetup", "streamingSetup", "manualTransitions"})));
        // Just the presence of the figure is checked, not its value.
        QVERIFY(
            state.value(QStringLiteral("stats")).toObject().contains(QStringLiteral("cpuUsage")));
        // A healthy document has no "error" key at all, instead of an empty one; the recovery
        // check in failedRebuildKeepsTheLastDocument() relies on this too.
        QVERIFY(!state.contains(QStringLiteral("error")));

        // Server routing (the default): no NDI names, a routing note instead.
        QCOMPARE(state.value(QStringLiteral("videoRouting")), QJsonValue(QStringLiteral("server")));
        QVERIFY(!state.contains(QStringLiteral("programNDI")));
        // Matching the opening sentence leaves the rest of the note free to change.
        QVERIFY(state.value(QStringLiteral("routingStatus"))
                    .toString()
                    .startsWith(QStringLiteral("All video previews come through OBS.")));

        // Mic is muted at 0 dB and still has its entry: muting changes the flag and does not take
        // an input off the list.
        QJsonArray audio;
        audio.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Music")},
                                 {QStringLiteral("volumeDb"), -6.0},
                                 {QStringLiteral("muted"), false}});
        audio.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Mic")},
                                 {QStringLiteral("volumeDb"), 0.0},
                                 {QStringLiteral("muted"), true}});
        audio.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Desktop")},
                                 {QStringLiteral("volumeDb"), -3.5},
                                 {QStringLiteral("muted"), false}});
        QCOMPARE(state.value(QStringLiteral("audioInputs")), QJsonValue(audio));

        // Audio devices are not video sources; every other input is, with or without audio.
        QStringList names;
        // Music is in both lists, as it has audio and is not an audio device. Mic and Desktop
        // appear in "audioInputs" alone.
        for (const QJsonValue &entry : state.value(QStringLiteral("sources")).toArray())
            names.append(entry.toObject().value(QStringLiteral("name")).toString());
        QCOMPARE(names, (QStringList{"Cam A", "Cam B", "Slides", "Music", "NDI Cam", "Hidden"}));
    }

    // Candidates are listed in the order of the document's "scenes", bottom scene first, and
    // include scenes that reach the source through other scenes or a group. A scene is picked for
    // the source when exactly one shows it by itself.
    void sourcesKnowTheirScenes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QString>("sceneName"); // empty: no scene chosen
        QTest::addColumn<bool>("onProgram");
        // Four scenes reach Cam A, but just one shows nothing else, so that one is picked. Loop B
        // counts as a candidate because it nests Loop A.
        QTest::newRow("alone in one scene")
            << "Cam A" << QStringList{"Loop B", "Loop A", "Cam A Only", "Main"} << "Cam A Only"
            << true;
        QTest::newRow("only inside a group") << "Cam B" << QStringList{"Main"} << "" << true;
        // Slides Tight and Slides Wide both show Slides alone. With two equal choices none is
        // picked, and the entry has no "sceneName".
        QTest::newRow("alone in two scenes")
            << "Slides" << QStringList{"Loop B", "Loop A", "Slides Tight", "Slides Wide", "Main"}
            << "" << true;
        // Main shows NDI Cam by nesting Inset. That makes Main a candidate and puts the source on
        // program, while the pick is Inset, which holds it directly.
        QTest::newRow("through a nested scene")
            << "NDI Cam" << QStringList{"Inset", "Main"} << "Inset" << true;
        // Disabled items give no candidates and do not put a source on program, although the
        // source itself stays in the "sources" list.
        QTest::newRow("only in disabled items") << "Hidden" << QStringList{} << "" << false;
    }
    void sourcesKnowTheirScenes()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, candidates);
        QFETCH(QString, sceneName);
        QFETCH(bool, onProgram);
        ServiceFixture service;
        const QJsonObject entry = service.source(name);
        QCOMPARE(entry.value(QStringLiteral("id")),
                 QJsonValue(name)); // obs-websocket 5.1: no uuids
        QCOMPARE(entry.value(QStringLiteral("candidateScenes")), QJsonValue(strings(candidates)));
        // toString() gives an empty string both for a missing key and for an empty value. The next
        // check tells them apart: with no scene picked the key must be absent.
        QCOMPARE(entry.value(QStringLiteral("sceneName")).toString(), sceneName);
        QCOMPARE(entry.contains(QStringLiteral("sceneName")), !sceneName.isEmpty());
        QCOMPARE(entry.value(QStringLiteral("onProgram")), QJsonValue(onProgram));
        QCOMPARE(entry.value(QStringLiteral("onPreview")), QJsonValue(false));
        QVERIFY(!entry.contains(QStringLiteral("ndiName"))); // server routing
    }

    // Loop A and Loop B nest each other, so a walk that did not remember where it had been would
    // not end. The test also pins down the number of requests a rebuild costs.
    void scenesThatContainEachOtherEnd()
    {
        ServiceFixture service;
        // Loop A shows Cam A and, through Loop B, Slides; Loop B the other way round.
        for (const char *name : {"Cam A", "Slides"}) {
            const QJsonArray candidates = service.source(QString::fromUtf8(name))
                                              .value(QStringLiteral("candidateScenes"))
                                              .toArray();
            QVERIFY(candidates.contains(QStringLiteral("Loop A")));
            QVERIFY(candidates.contains(QStringLiteral("Loop B")));
        }
        // Each walk stops at the cycle, and a rebuild asks for each scene's items once however
        // many paths reach it.
        QCOMPARE(service.obs().requestCount(QStringLiteral("GetSceneItemList")), 0);
        // The counter stood at 0 just before, after the fixture's start and two lookups, so what
        // is counted next belongs to this one rebuild.
        service.bridge().refresh();
        // Seven is the number of scenes in the default studio. Main, the loops and Inset are
        // reached from several sides, yet each list is asked for once; the group around Cam B adds
        // the single group request.
        QCOMPARE(service.obs().requestCount(QStringLiteral("GetSceneItemList")), 7);
        QCOMPARE(service.obs().requestCount(QStringLiteral("GetGroupSceneItemList")), 1);
    }

    // One scene nesting 60 others, walked first: every nested list is first asked for while the
    // outer list is being walked, and the rebuild's cache of lists grows past the sizes at which
    // Qt 6 moves its entries.
    void oneSceneNestingSixtyOthers()
    {
        ServiceFixture service;
        fake_obs::FakeObsWebSocket &obs = service.obs();
        // Clears the default studio, so the scenes and the input added below are the whole content
        // and the request count can be exact.
        obs.reset();
        obs.addInput({QStringLiteral("Cam"), QStringLiteral("v4l2_input")});
        QStringList expected;
        for (int number = 1; number <= 60; ++number) {
            const QString scene = QStringLiteral("Shot %1").arg(number);
            obs.addScene(scene);
            obs.addSceneItem(scene, QStringLiteral("Cam"));
            // A scene added later is listed earlier, so prepending gives the expected order: Shot
            // 60 first, down to Shot 1, with "All" put in front of them further down.
            expected.prepend(scene);
        }
        obs.addScene(QStringLiteral("All")); // the bottom scene: obs-websocket lists it first
        for (int number = 1; number <= 60; ++number)
            obs.addSceneItem(QStringLiteral("All"), QStringLiteral("Shot %1").arg(number));
        // "All" does not hold Cam itself. The source is on program just because the walk follows
        // the nested shots.
        obs.setProgramScene(QStringLiteral("All"));
        expected.prepend(QStringLiteral("All"));

        service.bridge().refresh();
        const QJsonObject entry = service.source(QStringLiteral("Cam"));
        QCOMPARE(entry.value(QStringLiteral("candidateScenes")), QJsonValue(strings(expected)));
        QCOMPARE(entry.value(QStringLiteral("onProgram")), QJsonValue(true));
        // 60 shots plus "All" make 61 lists. Asking again for a shot when its own turn comes would
        // give up to 121.
        QCOMPARE(obs.requestCount(QStringLiteral("GetSceneItemList")), 61);
    }

    // With Studio Mode on, the preview scene gets the same treatment as the program scene. Cam A
    // is in "Cam A Only" and so on preview; Slides is not in that scene and must stay off it.
    void studioModeShowsThePreview()
    {
        ServiceFixture service;
        service.obs().setStudioMode(true);
        service.obs().setPreviewScene(QStringLiteral("Cam A Only"));
        service.bridge().refresh();
        QCOMPARE(service.state().value(QStringLiteral("studioMode")), QJsonValue(true));
        QCOMPARE(service.state().value(QStringLiteral("previewScene")),
                 QJsonValue(QStringLiteral("Cam A Only")));
        QCOMPARE(service.source(QStringLiteral("Cam A")).value(QStringLiteral("onPreview")),
                 QJsonValue(true));
        QCOMPARE(service.source(QStringLiteral("Slides")).value(QStringLiteral("onPreview")),
                 QJsonValue(false));
    }

    // Without a mapping Cam A gets "Cam A Only", as sourcesKnowTheirScenes() shows. The first row
    // therefore maps it to a different scene, so the result proves that the mapping was used.
    void mappedSceneWinsWhileItExists_data()
    {
        QTest::addColumn<QString>("mapped");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("existing scene") << "Main"
                                        << "Main";
        // A mapping to a scene the studio does not have is passed over, and the automatic choice
        // applies again. An empty mapping is treated the same way.
        QTest::newRow("deleted scene") << "Gone"
                                       << "Cam A Only";
        QTest::newRow("cleared") << ""
                                 << "Cam A Only";
    }
    void mappedSceneWinsWhileItExists()
    {
        QFETCH(QString, mapped);
        QFETCH(QString, chosen);
        // Mappings are keyed by source id. The fake reports no uuids by default, so the id here is
        // the source's name.
        ServiceFixture service(
            {{QStringLiteral("mappings"),
              QJsonObject{
                  {QStringLiteral("Cam A"), QJsonObject{{QStringLiteral("sceneName"), mapped}}}}}});
        QCOMPARE(service.source(QStringLiteral("Cam A")).value(QStringLiteral("sceneName")),
                 QJsonValue(chosen));
    }

    void inputUuidsBecomeSourceIds()
    {
        // The mapping is stored under the uuid, not the name. It takes effect just when the
        // document uses the uuid as the id of the source.
        ServiceFixture service({{QStringLiteral("mappings"),
                                 QJsonObject{{QStringLiteral("uuid-slides"),
                                              QJsonObject{{QStringLiteral("sceneName"),
                                                           QStringLiteral("Slides Wide")}}}}}});
        service.obs().reset();
        service.obs().setReportUuids(true);
        fake_obs::Input slides{QStringLiteral("Slides"), QStringLiteral("image_source")};
        slides.uuid = QStringLiteral("uuid-slides");
        service.obs().addInput(slides);
        // Both scenes show Slides alone, so the automatic choice would pick neither. A "sceneName"
        // in the result can come from the mapping alone.
        for (const char *scene : {"Slides Wide", "Slides Tight"}) {
            service.obs().addScene(QString::fromUtf8(scene));
            service.obs().addSceneItem(QString::fromUtf8(scene), QStringLiteral("Slides"));
        }
        service.obs().setProgramScene(QStringLiteral("Slides Wide"));
        service.bridge().refresh();
        const QJsonObject entry = service.source(QStringLiteral("Slides"));
        QCOMPARE(entry.value(QStringLiteral("id")), QJsonValue(QStringLiteral("uuid-slides")));
        QCOMPARE(entry.value(QStringLiteral("sceneName")),
                 QJsonValue(QStringLiteral("Slides Wide")));
    }

    // Three ways to a name are covered: a sender found by the name in its parentheses, a name
    // mapped by the user, and the default monitor name for a source with neither. An address is
    // added when a discovered sender has the resulting name.
    void directRoutingResolvesNdiNames()
    {
        ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")},
                                {QStringLiteral("mappings"),
                                 QJsonObject{{QStringLiteral("Cam B"),
                                              QJsonObject{{QStringLiteral("ndiName"),
                                                           QStringLiteral("Cam B Feed")}}}}}});
        const QJsonArray discovered{ndiEntry("STUDIO (OBS Program)", "127.0.0.1:5961"),
                                    ndiEntry("STUDIO (Cam 1)", "127.0.0.1:5962"),
                                    ndiEntry("Cam B Feed", "10.0.0.9:5963")};
        service.bridge().updateNdiSources(discovered);
        // A changed list does not rebuild the document at once but schedules a refresh. The test
        // calls refresh() itself instead of waiting for it.
        QVERIFY(service.bridge().isRefreshScheduled());
        service.bridge().refresh();
        const QJsonObject state = service.state();
        QCOMPARE(state.value(QStringLiteral("videoRouting")), QJsonValue(QStringLiteral("direct")));
        QVERIFY(!state.contains(QStringLiteral("routingStatus")));
        // "OBS Program" is found as the one machine's source of that name, listed once.
        QCOMPARE(state.value(QStringLiteral("programNDI")),
                 QJsonValue(QStringLiteral("STUDIO (OBS Program)")));
        QCOMPARE(state.value(QStringLiteral("ndiSources")), QJsonValue(discovered));
        QVERIFY(!state.contains(QStringLiteral("previewNDI"))); // Studio Mode is off

        // NDI Cam has no mapping here. It is matched to the sender whose parentheses hold the
        // source name, and takes that sender's address.
        const QJsonObject ndiCam = service.source(QStringLiteral("NDI Cam"));
        QCOMPARE(ndiCam.value(QStringLiteral("ndiName")),
                 QJsonValue(QStringLiteral("STUDIO (Cam 1)")));
        QCOMPARE(ndiCam.value(QStringLiteral("ndiURL")),
                 QJsonValue(QStringLiteral("127.0.0.1:5962")));
        // The mapped name equals a discovered sender's full name, so its address comes along
        // unchanged.
        const QJsonObject camB = service.source(QStringLiteral("Cam B"));
        QCOMPARE(camB.value(QStringLiteral("ndiName")), QJsonValue(QStringLiteral("Cam B Feed")));
        QCOMPARE(camB.value(QStringLiteral("ndiURL")), QJsonValue(QStringLiteral("10.0.0.9:5963")));
        // An unmapped source is reached through its monitor filter, provisioned under the
        // default name; no sender of that name is discovered, so it has no address.
        const QJsonObject camA = service.source(QStringLiteral("Cam A"));
        QCOMPARE(camA.value(QStringLiteral("ndiName")),
                 QJsonValue(QStringLiteral("Multiview-Cam A")));
        QVERIFY(!camA.contains(QStringLiteral("ndiURL")));
        QVERIFY(!camA.contains(QStringLiteral("monitoringError")));

        // A tablet reaching this computer through 10.77.0.2 gets that address for local NDI.
        test::TestClient client(4456, QHostAddress(QStringLiteral("10.77.0.2")));
        QVERIFY(client.waitConnected());
        client.send("GET /state HTTP/1.1\r\n\r\n");
        QVERIFY(client.waitClosed());
        // The host is replaced for each connection while the port stays 5962. The document read
        // through service.state() above still has the loopback host for the same source.
        QVERIFY(client.received().contains("\"ndiURL\":\"10.77.0.2:5962\""));

        // Nothing new discovered: nothing scheduled.
        QVERIFY(client.waitFor([&] { return !service.bridge().isRefreshScheduled(); }));
        // The refresh scheduled earlier has to be over first, as the line above waits for;
        // otherwise it would still be pending and the next check would fail for the wrong reason.
        service.bridge().updateNdiSources(discovered);
        QVERIFY(!service.bridge().isRefreshScheduled());
    }

    // The steps build on each other: the name remembered in one step is what the next one tests,
    // so they cannot be reordered. Each new list is followed by refresh(), as an update alone does
    // not change the document.
    void ndiResolutionRemembersItsLastMatch()
    {
        ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")}});
        // "previewNDI" is left out while Studio Mode is off, so it has to be on for the check of
        // the preview name.
        service.obs().setStudioMode(true);
        service.obs().setPreviewScene(QStringLiteral("Inset"));
        const auto programNdi = [&] { return service.state().value(QStringLiteral("programNDI")); };

        // Two machines publish "OBS Program": never seen alone, so only the bare name.
        service.bridge().updateNdiSources(
            {ndiEntry("A (OBS Program)", "10.0.0.1:1"), ndiEntry("B (OBS Program)", "10.0.0.2:1")});
        service.bridge().refresh();
        QCOMPARE(programNdi(), QJsonValue(QStringLiteral("OBS Program")));
        // Being ambiguous keeps a sender from being chosen, not from being listed: both machines
        // stay on offer.
        QCOMPARE(service.state().value(QStringLiteral("ndiSources")).toArray().size(), 2);
        QCOMPARE(service.state().value(QStringLiteral("previewNDI")),
                 QJsonValue(QStringLiteral("OBS Preview")));

        // Seen alone once, the match is remembered through ambiguity and absence.
        const QJsonObject onlyA = ndiEntry("A (OBS Program)", "10.0.0.1:1");
        service.bridge().updateNdiSources({onlyA});
        service.bridge().refresh();
        QCOMPARE(programNdi(), QJsonValue(QStringLiteral("A (OBS Program)")));
        // Both machines match the name again, as in the first step, but now the remembered one
        // decides.
        service.bridge().updateNdiSources({onlyA, ndiEntry("B (OBS Program)", "10.0.0.2:1")});
        service.bridge().refresh();
        QCOMPARE(programNdi(), QJsonValue(QStringLiteral("A (OBS Program)")));
        // With an empty list the name and the address of the remembered sender survive. The other
        // machine was discovered too, but was not the match and is dropped from the list.
        service.bridge().updateNdiSources({});
        service.bridge().refresh();
        QCOMPARE(programNdi(), QJsonValue(QStringLiteral("A (OBS Program)")));
        // Gone from discovery, it is still offered to tablets with its last address.
        QCOMPARE(service.state().value(QStringLiteral("ndiSources")),
                 QJsonValue(QJsonArray{onlyA}));

        // An exact name beats the suffix rule.
        service.bridge().updateNdiSources({ndiEntry("OBS Program", "10.0.0.3:1"), onlyA});
        service.bridge().refresh();
        // The exact name wins even over the remembered match, which is in the same list.
        QCOMPARE(programNdi(), QJsonValue(QStringLiteral("OBS Program")));
    }

    // An empty setting differs from one that was not made. Without the setting the program name
    // falls back to "OBS Program", as the test above shows; when it is empty there is no
    // "programNDI", and the setting itself is still reported as empty.
    void emptyProgramNdiSettingResolvesToNothing()
    {
        ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")},
                                {QStringLiteral("programNDI"), QString()}});
        QVERIFY(!service.state().contains(QStringLiteral("programNDI")));
        QCOMPARE(service.state().value(QStringLiteral("configuredProgramNDI")),
                 QJsonValue(QString()));
    }

    void failedRebuildKeepsTheLastDocument()
    {
        ServiceFixture service;
        const QJsonObject before = service.state();
        test::TestClient stream(4456);
        QVERIFY(stream.waitConnected());
        // The first state event is awaited before anything fails, so the count of two further down
        // means one event on connecting and one for the failed rebuild.
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));

        service.obs().failRequest(QStringLiteral("GetInputSettings"), 600,
                                  QStringLiteral("No source was found by the name of `Cam A`."));
        service.bridge().refresh();
        // The expected document is the old one with two keys changed. Scenes, sources and audio
        // must stay as last read, so tablets keep showing the studio while the error explains the
        // trouble.
        QJsonObject expected = before;
        expected.insert(QStringLiteral("obsConnected"), false);
        expected.insert(QStringLiteral("error"),
                        QStringLiteral("No source was found by the name of `Cam A`."));
        QCOMPARE(service.state(), expected);
        QVERIFY(stream.waitFor([&] { return stream.received().count("event: state\n") == 2; }));
        QVERIFY(stream.received().contains("\"obsConnected\":false"));

        service.obs().clearFailures();
        service.bridge().refresh();
        // Equality with the first document also proves that the "error" key is gone again, not
        // just emptied.
        QCOMPARE(service.state(), before);
    }

    // Failing GetInputSettings breaks the whole rebuild in the test above. Failing GetInputMute
    // must not: the inputs lose their audio entries, while the connection and all six sources
    // stay, Music among them.
    void inputsWithoutAnswersForAudioHaveNoAudioEntry()
    {
        ServiceFixture service;
        service.obs().failRequest(QStringLiteral("GetInputMute"), 605, QString());
        service.bridge().refresh();
        QCOMPARE(service.state().value(QStringLiteral("obsConnected")), QJsonValue(true));
        QCOMPARE(service.state().value(QStringLiteral("audioInputs")), QJsonValue(QJsonArray()));
        QCOMPARE(service.state().value(QStringLiteral("sources")).toArray().size(), 6);
    }

    void transportProblemIsReportedWithoutDisconnecting()
    {
        // The port has to be taken before the fixture starts its own server. Being declared first,
        // this socket also outlives the service.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, 4456));
        ServiceFixture service;
        QCOMPARE(service.state().value(QStringLiteral("obsConnected")), QJsonValue(true));
        // The reason after the colon depends on the system, so the check ends before it.
        QVERIFY(service.state()
                    .value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QStringLiteral("Cannot listen on port 4456: ")));
    }

    void namesPassThroughIntact()
    {
        ServiceFixture service;
        // The characters take two, three and four bytes in UTF-8. The repeated one takes three, so
        // that part alone is 1,200 bytes, which would show a cut by length or in the middle of a
        // character.
        const QString scene = QStringLiteral("Bühne «Nord» 🎥 ") + QString(400, QChar(0x4E2D));
        // The tab, the quotes and the backslash need escaping in JSON, and the name is over 1,000
        // characters long.
        const QString input =
            QStringLiteral("Kamera\t\"1\" \\ ✓ ") + QString(1000, QLatin1Char('x'));
        service.obs().reset();
        service.obs().addInput({input, QStringLiteral("v4l2_input")});
        service.obs().addScene(scene);
        service.obs().addSceneItem(scene, input);
        service.obs().setProgramScene(scene);
        service.bridge().refresh();
        QCOMPARE(service.state().value(QStringLiteral("scenes")), QJsonValue(QJsonArray{scene}));
        const QJsonObject entry = service.source(input);
        QCOMPARE(entry.value(QStringLiteral("sceneName")), QJsonValue(scene));
        QCOMPARE(service.state().value(QStringLiteral("programScene")), QJsonValue(scene));
        // And as tablets receive it.
        const QByteArray reply = test::exchange(4456, {"GET /state HTTP/1.1\r\n\r\n"});
        // Parsing undoes the JSON escapes, so names are compared, whichever way the server chose
        // to escape them.
        const QJsonObject served = QJsonDocument::fromJson(test::parseReply(reply).body).object();
        QCOMPARE(served.value(QStringLiteral("scenes")), QJsonValue(QJsonArray{scene}));
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
TAVLO_TEST_MAIN(StateDocumentTest)
#include "test_state_document.moc"
