// Requests and events through obs-websocket's in-process API, played by the stand-in.
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/failure_of.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QJsonArray>

#include <thread>

using namespace tavlo;
using fake_obs::FakeObsWebSocket;

class ObsBridgeTest : public QObject {
    Q_OBJECT

    FakeObsWebSocket &obs() { return FakeObsWebSocket::instance(); }

    // Counts rebuilds by the GetSceneList requests they send. Loading the module may send some
    // too, so tests call clearRequests() first to start from zero.
    int rebuildCount() { return obs().requestCount(QStringLiteral("GetSceneList")); }

private Q_SLOTS:
    void init()
    {
        obs().install();
        obs().reset();
        // obsRequest() keeps the handler it has fetched. Dropping it makes each test look it up
        // again, so a test that takes obs-websocket away does not go on with an earlier one.
        forgetObsWebSocketHandler();
        fake_frontend::reset();
    }
    void cleanup()
    {
        // Also runs after tests that never loaded the module or have unloaded it themselves, so
        // unloading has to work when there is nothing to unload. The short spin lets calls still
        // queued on this thread run out before the next init().
        unloadModule();
        test::spin(20);
    }

    void requestCarriesItsDataAndReturnsTheResponse()
    {
        test::buildStudio(obs());
        const QJsonObject volume =
            obsRequest(QStringLiteral("GetInputVolume"),
                       {{QStringLiteral("inputName"), QStringLiteral("Music")}});
        QCOMPARE(volume.value(QStringLiteral("inputVolumeDb")).toDouble(), -6.0);
        const QList<FakeObsWebSocket::Request> requests = obs().requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().type, QStringLiteral("GetInputVolume"));
        QCOMPARE(requests.first().data,
                 (QJsonObject{{QStringLiteral("inputName"), QStringLiteral("Music")}}));
        // A request without response data succeeds with an empty object.
        QCOMPARE(obsRequest(QStringLiteral("SetStudioModeEnabled"),
                            {{QStringLiteral("studioModeEnabled"), true}}),
                 QJsonObject());
        QVERIFY(obs().studioMode());
    }

    void failuresCarryObsWebSocketsWords_data()
    {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("message");
        // A comment from obs-websocket is passed on word for word. Without one the message is made
        // from the request type, so the user still learns which request failed.
        QTest::newRow("with a comment")
            << QStringLiteral("No source was found by the name of `X`.")
            << QStringLiteral("No source was found by the name of `X`.");
        QTest::newRow("without a comment")
            << QString() << QStringLiteral("OBS rejected SetCurrentProgramScene");
    }
    void failuresCarryObsWebSocketsWords()
    {
        QFETCH(QString, comment);
        QFETCH(QString, message);
        test::buildStudio(obs());
        obs().failRequest(QStringLiteral("SetCurrentProgramScene"), 600, comment);
        QCOMPARE(test::failureOf([] {
                     obsRequest(QStringLiteral("SetCurrentProgramScene"),
                                {{QStringLiteral("sceneName"), QStringLiteral("Inset")}});
                 }),
                 message);
        QCOMPARE(obs().programScene(), QStringLiteral("Main"));
    }

    void withoutObsWebSocketEveryRequestFails()
    {
        obs().setAvailable(false);
        const QString expected =
            QStringLiteral("OBS’s built-in WebSocket API is unavailable. Use "
                           "OBS 32.2.2 or newer with its bundled obs-websocket "
                           "plugin.");
        QCOMPARE(test::failureOf([] { obsRequest(QStringLiteral("GetSceneList")); }), expected);
        // The handler is fetched again on the next use: obs-websocket may load later.
        obs().setAvailable(true);
        // failureOf() gives an empty string when nothing was thrown, so this expects success.
        QCOMPARE(test::failureOf([] { obsRequest(QStringLiteral("GetSceneList")); }), QString());
    }

    // Ten events within 100 ms: one rebuild, 150 ms after the last of them.
    void eventBurstCausesOneRebuild()
    {
        test::buildStudio(obs());
        postLoadModule();
        // Lets the work started by loading finish, so that clearRequests() below leaves only what
        // the events cause.
        test::spin(50);
        QVERIFY(bridgeInstance()->isRunning());
        QCOMPARE(obs().registeredCallbackCount(), 1);
        obs().clearRequests();

        // Restarted after each event, so in the end it measures from the tenth one, the moment the
        // 150 ms are counted from.
        QElapsedTimer sinceLast;
        for (int i = 0; i < 10; ++i) {
            if (i > 0)
                test::spin(10);
            obs().emitEvent(QStringLiteral("SceneItemEnableStateChanged"));
            sinceLast.start();
        }
        test::spin(10);
        QCOMPARE(rebuildCount(), 0);
        QVERIFY(bridgeInstance()->isRefreshScheduled());
        // Brings the time since the last event to about 100 ms. A delay counted from the first
        // event would end about 60 ms after the last, as the nine gaps take some 90 ms, and the
        // check below would catch that rebuild.
        test::spin(90);
        QCOMPARE(rebuildCount(), 0);
        // The client is used only for its waitFor(), which checks the condition until it holds or
        // the time is up; it sends no request.
        QVERIFY(test::TestClient(4456).waitFor([&] { return rebuildCount() == 1; }, 1000));
        // Timers may fire a little early (coarse timers allow 5 %).
        QVERIFY2(sinceLast.elapsed() >= 140, qPrintable(QString::number(sinceLast.elapsed())));
        // Twice the 150 ms delay, long enough for a second, unwanted rebuild to show.
        test::spin(300);
        QCOMPARE(rebuildCount(), 1);
    }

    // obs-websocket sends meter events many times a second. If they counted as changes, each would
    // restart the 150 ms delay and the rebuild would be put off for as long as they keep coming.
    void meterEventsNeverRebuild()
    {
        test::buildStudio(obs());
        postLoadModule();
        test::spin(50);
        obs().clearRequests();
        obs().emitEvent(QStringLiteral("InputVolumeMeters"),
                        {{QStringLiteral("inputs"), QJsonArray()}});
        // Outlasts the rebuild delay, so a count of zero means that no rebuild was planned, not
        // that it was still to come.
        test::spin(300);
        QVERIFY(!bridgeInstance()->isRefreshScheduled());
        QCOMPARE(rebuildCount(), 0);
    }

    void eventsFromAnotherThreadAreHandledOnTheUiThread()
    {
        test::buildStudio(obs());
        postLoadModule();
        test::spin(50);
        obs().clearRequests();
        std::thread emitter(
            [this] { obs().emitEvent(QStringLiteral("CurrentProgramSceneChanged")); });
        // The UI thread stands still in join() until emitEvent() has returned. The callback
        // therefore has to queue the event and return; waiting for the UI thread to handle it
        // would lock up both.
        emitter.join();
        QVERIFY(test::TestClient(4456).waitFor([&] { return rebuildCount() == 1; }, 1000));
    }

    void eventQueuedBeforeTheServiceIsDestroyedIsDropped()
    {
        test::buildStudio(obs());
        postLoadModule();
        test::spin(50);
        obs().clearRequests();
        std::thread emitter([this] { obs().emitEvent(QStringLiteral("SceneCreated")); });
        emitter.join(); // queued for the UI thread, not yet run
        // No event loop has run since the event was queued, so the service goes away with the call
        // still pending.
        unloadModule();
        // With the callback gone, obs-websocket can no longer call into the destroyed service.
        QCOMPARE(obs().registeredCallbackCount(), 0);
        // Gives the queued call its chance to run and passes the 150 ms delay as well, so neither
        // the event nor a timer left behind may lead to a request.
        test::spin(300);
        QCOMPARE(obs().requests().size(), 0);
    }

    void obsWebSocketWithoutEventsStillServes()
    {
        // Set before the module is loaded, because the callback is registered during loading.
        obs().setEventsSupported(false);
        test::buildStudio(obs());
        postLoadModule();
        QCOMPARE(obs().registeredCallbackCount(), 0);
        test::spin(50);
        // Requests do not depend on events, so the document is still filled and reports OBS as
        // connected.
        QCOMPARE(bridgeInstance()->stateDocument().value(QStringLiteral("obsConnected")),
                 QJsonValue(true));
        unloadModule(); // nothing to unregister
        QVERIFY(!bridgeInstance());
    }

    // The log says which way changes made elsewhere reach tablets: by events or by the 3 s
    // rebuild.
    void eventCallbackRegistrationIsLogged_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("eventsSupported");
        QTest::addColumn<QString>("line");
        const QString registered =
            QStringLiteral("300: [Tavlo] obs-websocket event callback registered");
        const QString notAvailable =
            QStringLiteral("300: [Tavlo] obs-websocket event callback not available");
        QTest::newRow("obs-websocket with events") << true << true << registered;
        QTest::newRow("obs-websocket 5.1, no events") << true << false << notAvailable;
        // Events count for nothing when obs-websocket itself is missing, so this gives the same
        // line as a version without them.
        QTest::newRow("no obs-websocket") << false << true << notAvailable;
    }
    void eventCallbackRegistrationIsLogged()
    {
        QFETCH(bool, available);
        QFETCH(bool, eventsSupported);
        QFETCH(QString, line);
        obs().setAvailable(available);
        obs().setEventsSupported(eventsSupported);
        test::ObsTestEnvironment::clearLog();
        postLoadModule();
        const QStringList lines = test::ObsTestEnvironment::logLines().filter(
            QStringLiteral("obs-websocket event callback"));
        // Comparing with a list of one item also fails when the line is missing or logged twice.
        QCOMPARE(lines, QStringList{line});
        // && binds tighter than ?:, so a callback is expected only in the row where both are true.
        QCOMPARE(obs().registeredCallbackCount(), available && eventsSupported ? 1 : 0);
    }

    void sceneCollectionSwitchIsBracketed()
    {
        test::ServiceFixture service;
        Bridge &bridge = service.bridge();
        QVERIFY(!service.state().value(QStringLiteral("sources")).toArray().isEmpty());
        test::TestClient stream(4456);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));
        // Later checks count from here, so it does not matter how many state frames the connection
        // started with.
        const int framesBefore = int(stream.received().count("event: state\n"));

        bridge.handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        QVERIFY(bridge.isSceneCollectionChanging());
        QCOMPARE(service.state().value(QStringLiteral("sources")), QJsonValue(QJsonArray()));
        QCOMPARE(service.state().value(QStringLiteral("obsConnected")), QJsonValue(false));
        // The emptied document goes out at once. A rebuild now would read a collection that OBS is
        // still replacing.
        QVERIFY(!bridge.isRefreshScheduled());
        QVERIFY(stream.waitFor(
            [&] { return stream.received().count("event: state\n") == framesBefore + 1; }));

        // Nothing is rebuilt and commands wait while OBS loads the new collection.
        service.obs().clearRequests();
        bridge.handleObsEvent(QStringLiteral("SceneCreated"));
        // Outlasts the 150 ms delay in case the event did schedule a rebuild. The direct refresh()
        // after it tries the other way in, and neither may send a request.
        test::spin(250);
        bridge.refresh();
        QCOMPARE(service.obs().requests().size(), 0);
        // The command is turned down with a message that says what to wait for, even with direct
        // set.
        QCOMPARE(service.failure({{QStringLiteral("action"), QStringLiteral("scene")},
                                  {QStringLiteral("name"), QStringLiteral("Main")},
                                  {QStringLiteral("direct"), true}}),
                 QStringLiteral("Wait for the OBS scene collection to finish loading"));

        bridge.handleObsEvent(QStringLiteral("CurrentSceneCollectionChanged"));
        QVERIFY(!bridge.isSceneCollectionChanging());
        // The end of the switch only schedules the rebuild. obsConnected stays false until that
        // rebuild has read the new collection, which is why the test waits for it before looking
        // at the sources.
        QVERIFY(bridge.isRefreshScheduled());
        QVERIFY(stream.waitFor(
            [&] { return service.state().value(QStringLiteral("obsConnected")).toBool(); }, 1000));
        QVERIFY(!service.state().value(QStringLiteral("sources")).toArray().isEmpty());
    }
};

TAVLO_TEST_MAIN(ObsBridgeTest)
#include "test_obs_bridge.moc"
