// OBS's exit event arriving in the middle of the service's own work. OBS 29 runs its whole exit
// (the exit event included) from its SIGINT handler, on top of whatever the UI thread was doing at
// that moment: here the stand-in obs-websocket plays that by sending the exit event while it is
// answering one of the service's requests.
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "ndi/off_air_monitor.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/failure_of.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "tests/support/tone_source.h"

#include <obs.h>

#include <memory>

using namespace tavlo;
using fake_obs::FakeObsWebSocket;
using test::TestClient;

namespace {

constexpr quint16 port = 4456;

struct SourceRelease {
    void operator()(obs_source_t *source) const
    {
        obs_source_remove(source);
        obs_source_release(source);
    }
};
using Source = std::unique_ptr<obs_source_t, SourceRelease>;

} // namespace

class ExitInterruptionsTest : public QObject {
    Q_OBJECT

    FakeObsWebSocket &obs() { return FakeObsWebSocket::instance(); }

    // The studio's audio input "Music" as a real libobs source, so the service meters it.
    Source music;
    // A tablet on the event stream of the running service.
    std::unique_ptr<TestClient> stream;

    Bridge &bridge() { return *bridgeInstance(); }

    void verifyTornDown(const Bridge &service)
    {
        QVERIFY(!service.isRunning());
        QVERIFY(!service.tabletTransport().isListening());
        QVERIFY(!service.tabletTransport().isDiscoverable());
        QVERIFY(!service.isRefreshScheduled());
        QCOMPARE(service.meteredInputs(), QStringList());
        QVERIFY(stream->waitClosed());
    }

    // Direct routing starts the off-air renderer, whose scene holds the provisioned sources.
    static void switchToDirectRouting(Bridge &bridge)
    {
        QCOMPARE(test::failureOf([&] {
                     bridge.command({{QStringLiteral("action"), QStringLiteral("videoRouting")},
                                     {QStringLiteral("mode"), QStringLiteral("direct")}});
                 }),
                 QString());
        bridge.refresh();
    }

private Q_SLOTS:
    void initTestCase() { test::registerToneSource(); }

    void init()
    {
        obs().install();
        obs().reset();
        forgetObsWebSocketHandler();
        test::buildStudio(obs());
        fake_frontend::reset();
        music.reset(test::createToneSource(QStringLiteral("Music"), 0.5));

        postLoadModule();
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        QVERIFY(bridgeInstance() && bridge().isRunning());
        QCOMPARE(bridge().meteredInputs(), QStringList{QStringLiteral("Music")});
        stream = std::make_unique<TestClient>(port);
        QVERIFY(stream->waitConnected());
        stream->send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream->waitForBytes("event: state\n"));
    }
    void cleanup()
    {
        stream.reset();
        unloadModule();
        test::spin(20);
        music.reset();
    }

    // The exit itself takes nothing away that a call in progress may be using; the teardown
    // follows as soon as control is back in the event loop.
    void exitTearsDownOnceBackInTheEventLoop()
    {
        Bridge &bridge = this->bridge();
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        QVERIFY(!bridge.isRunning());
        QVERIFY(bridge.tabletTransport().isListening());
        QVERIFY(bridge.tabletTransport().isDiscoverable());
        QCOMPARE(bridge.meteredInputs(), QStringList{QStringLiteral("Music")});

        test::spin(50);
        verifyTornDown(bridge);
    }

    // OBS 31 and later clear their sources between the scripting shutdown and the exit event,
    // and warn of (then crash on) any source still held: the exit starts at the first of the two.
    // Nothing holds a source from then on, nothing reaches OBS, and the transport still waits
    // for the event loop.
    void exitStartsWhenOBSShutsScriptingDown()
    {
        Bridge &bridge = this->bridge();
        switchToDirectRouting(bridge);
        QVERIFY(offAirMonitorEnabled());

        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN);
        QVERIFY(!bridge.isRunning());
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(offAirScene(), nullptr);
        QVERIFY(bridge.tabletTransport().isListening());
        obs().clearRequests();
        QCOMPARE(test::failureOf([&] {
                     bridge.command({{QStringLiteral("action"), QStringLiteral("scene")},
                                     {QStringLiteral("name"), QStringLiteral("Main")},
                                     {QStringLiteral("direct"), true}});
                 }),
                 QStringLiteral("OBS is closing"));
        QCOMPARE(obs().requestTypes(), QStringList());

        // The exit event that follows the clearing finds the exit under way and takes the
        // frontend callback away while the frontend is still there.
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        QCOMPARE(fake_frontend::eventCallbackCount(), 0);
        test::spin(50);
        verifyTornDown(bridge);
        QVERIFY(!offAirMonitorEnabled());
    }

    // A rebuild that the exit interrupted goes on to its end (it adds the meters of the inputs it
    // found); nothing of it survives the teardown.
    void exitDuringARebuild_data()
    {
        QTest::addColumn<QString>("interruptedRequest");
        QTest::newRow("the first request") << QStringLiteral("GetSceneList");
        QTest::newRow("an audio request") << QStringLiteral("GetInputVolume");
        QTest::newRow("the last request") << QStringLiteral("GetStats");
    }
    void exitDuringARebuild()
    {
        QFETCH(QString, interruptedRequest);
        Bridge &bridge = this->bridge();
        obs().setProgramScene(QStringLiteral("Inset"));
        bool stoppedWithin = false;
        obs().interruptNextRequest(interruptedRequest, [&] {
            fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
            stoppedWithin = !bridge.isRunning();
        });

        bridge.refresh(); // as the refresh timer would
        QVERIFY(stoppedWithin);
        QCOMPARE(bridge.stateDocument().value(QStringLiteral("programScene")).toString(),
                 QStringLiteral("Inset"));

        test::spin(50);
        verifyTornDown(bridge);
    }

    // In direct routing the exit switches the off-air renderer off; the rebuild it interrupted
    // must not switch it on again for the sources OBS is clearing.
    void exitDuringARebuildLeavesTheOffAirRendererOff()
    {
        Bridge &bridge = this->bridge();
        switchToDirectRouting(bridge);
        QVERIFY(offAirMonitorEnabled());

        obs().interruptNextRequest(QStringLiteral("GetInputVolume"),
                                   [] { fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT); });
        bridge.refresh();
        QVERIFY(!offAirMonitorEnabled());

        test::spin(50);
        verifyTornDown(bridge);
        QVERIFY(!offAirMonitorEnabled());
    }

    // A command that the exit interrupted finishes without rebuilding; a command that arrives
    // after the exit, before the teardown, is refused without reaching OBS.
    void exitDuringACommand()
    {
        Bridge &bridge = this->bridge();
        obs().interruptNextRequest(QStringLiteral("SetCurrentProgramScene"),
                                   [] { fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT); });
        obs().clearRequests();

        const QJsonObject reply =
            bridge.command({{QStringLiteral("action"), QStringLiteral("scene")},
                            {QStringLiteral("name"), QStringLiteral("Inset")},
                            {QStringLiteral("direct"), true}});
        QCOMPARE(reply, (QJsonObject{{QStringLiteral("ok"), true}}));
        QCOMPARE(obs().programScene(), QStringLiteral("Inset"));
        QCOMPARE(obs().requestTypes(), QStringList{QStringLiteral("SetCurrentProgramScene")});

        QCOMPARE(test::failureOf([&] {
                     bridge.command({{QStringLiteral("action"), QStringLiteral("scene")},
                                     {QStringLiteral("name"), QStringLiteral("Main")},
                                     {QStringLiteral("direct"), true}});
                 }),
                 QStringLiteral("OBS is closing"));
        QCOMPARE(obs().programScene(), QStringLiteral("Inset"));
        QCOMPARE(obs().requestTypes(), QStringList{QStringLiteral("SetCurrentProgramScene")});

        test::spin(50);
        verifyTornDown(bridge);
    }

    // Whatever runs next, before the event loop turns, finds a consistent service: unload tears
    // it all down at once; a start replaces what the exit left and is not undone by it.
    void unloadRightAfterTheExit()
    {
        Bridge &bridge = this->bridge();
        QPointer<Bridge> guard(&bridge);
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        unloadModule();
        QVERIFY(guard.isNull());
        QVERIFY(stream->waitClosed());
        QVERIFY(
            test::parseReply(test::exchange(port, {"GET /health HTTP/1.1\r\n\r\n"}, 1000)).status !=
            200);
    }
    void startRightAfterTheExit()
    {
        Bridge &bridge = this->bridge();
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        bridge.start();
        QVERIFY(stream->waitClosed()); // the old tablets were let go

        test::spin(50);
        QVERIFY(bridge.isRunning());
        QVERIFY(bridge.tabletTransport().isListening());
        QCOMPARE(bridge.meteredInputs(), QStringList{QStringLiteral("Music")});
        QCOMPARE(test::parseReply(test::exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status,
                 200);
    }
};

TAVLO_TEST_MAIN(ExitInterruptionsTest)
#include "test_exit_interruptions.moc"
