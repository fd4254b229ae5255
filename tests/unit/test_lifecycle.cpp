// The module's life in OBS, played through the frontend stand-in: post-load, the race between the
// zero-delay start and OBS's finished-loading event, exit, unload, and the Tools menu item.
#include "core/bridge.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/raw_connection.h"
#include "tests/support/settings_windows.h"
#include "tests/support/test_client.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

using namespace tavlo;
using test::TestClient;

namespace {

// Drives the module from load to unload against a fake OBS frontend and talks to its tablet
// service over TCP. postLoadModule creates the bridge and leaves its start to the event loop,
// which test::spin turns; frontend events are fired by hand to put them before or after that
// start. The tests share one process, one bridge instance and mostly this one port, so the module
// has to be unloaded before the next test begins.
constexpr quint16 port = 4456;

// Makes a whole request instead of just connecting, so true means that the service also handles
// requests. Any status other than 200 counts as not answering.
bool portAnswers()
{
    return test::parseReply(test::exchange(port, {"GET /health HTTP/1.1\r\n\r\n"}, 1000)).status ==
           200;
}

} // namespace

class LifecycleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The log checks search all collected lines, so a line left over from an earlier test could
    // satisfy them wrongly.
    void init()
    {
        fake_frontend::reset();
        test::ObsTestEnvironment::clearLog();
    }
    // Qt Test runs this even when a failed check has left the test early, so the port is released
    // for the next one. After a test that unloads by itself, this is a second unload, which finds
    // nothing to do.
    void cleanup()
    {
        unloadModule();
        test::spin(20);
    }

    void postLoadRegistersAndStartsOnTheEventLoop()
    {
        postLoadModule();
        Bridge *bridge = bridgeInstance();
        QVERIFY(bridge);
        // As its QObject parent the application would delete the bridge at the latest;
        // unloadModule normally does so earlier.
        QCOMPARE(bridge->parent(), QCoreApplication::instance());
        QCOMPARE(fake_frontend::toolsMenuItems(), QStringList{QStringLiteral("Tavlo")});
        QCOMPARE(fake_frontend::eventCallbackCount(), 1);
        QVERIFY(test::ObsTestEnvironment::logLines().contains(
            QStringLiteral("300: [Tavlo] OBS plugin loaded; tablet service starts with OBS")));
        // Nothing may start inside postLoadModule itself. The start waits for the event loop,
        // which first turns in the spin below.
        QVERIFY(!bridge->isRunning());
        QVERIFY(!bridge->tabletTransport().isListening());

        test::spin(50);
        QVERIFY(bridge->isRunning());
        QVERIFY(portAnswers());
        // Without obs-websocket the document stays the initial one and says why.
        const QJsonObject state = bridge->stateDocument();
        QCOMPARE(state.value(QStringLiteral("obsConnected")), QJsonValue(false));
        QCOMPARE(state.value(QStringLiteral("hostKind")), QJsonValue(QStringLiteral("obs-plugin")));
        QCOMPARE(state.value(QStringLiteral("error")).toString(),
                 QStringLiteral("OBS’s built-in WebSocket API is unavailable. Use OBS 32.2.2 or "
                                "newer with its bundled obs-websocket plugin."));
        // Pins the number of top-level fields, so adding or removing one in the state document
        // means updating this count.
        QCOMPARE(state.size(), 16);
        QVERIFY(test::ObsTestEnvironment::logLines().contains(
            QStringLiteral("400: Unable to fetch obs-websocket proc handler object. obs-websocket "
                           "not installed?")));
    }

    // Load names the release in a line of its own, once; post-load's line stays as it was.
    void loadLogsTheProjectVersion()
    {
        loadModule();
        const QStringList lines = test::ObsTestEnvironment::logLines();
        QCOMPARE(lines.filter(QStringLiteral("[Tavlo]")),
                 QStringList{QStringLiteral("300: [Tavlo] Plugin version " TAVLO_PROJECT_VERSION)});
        QCOMPARE(QStringLiteral(TAVLO_PROJECT_VERSION), QStringLiteral("1.3.0"));

        postLoadModule();
        QCOMPARE(test::ObsTestEnvironment::logLines()
                     .filter(QStringLiteral("[Tavlo] OBS plugin loaded"))
                     .size(),
                 1);
        QVERIFY(test::ObsTestEnvironment::logLines().contains(
            QStringLiteral("300: [Tavlo] OBS plugin loaded; tablet service starts with OBS")));
        QCOMPARE(test::ObsTestEnvironment::logLines()
                     .filter(QStringLiteral("[Tavlo] Plugin version"))
                     .size(),
                 1);
    }

    // OBS 29 sends finished-loading before its event loop runs, so the event usually wins.
    void finishedLoadingBeforeTheZeroDelayStart()
    {
        postLoadModule();
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        // There has been no spin since the load, so the event handler itself must have started the
        // service.
        QVERIFY(bridgeInstance()->isRunning());
        QVERIFY(bridgeInstance()->tabletTransport().isListening());

        // Connected before the zero-delay timer fires: a second start would drop it.
        test::RawConnection stream(port);
        QVERIFY(stream.isConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        // Long enough for the request to be served and for the pending zero-delay start to fire,
        // which must then leave the running service alone.
        test::spin(300);
        // Starts as false so that the check below passes only if drain reports the connection as
        // open.
        bool open = false;
        const QByteArray received = stream.drain(open);
        QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"));
        QVERIFY(open);
        QCOMPARE(bridgeInstance()->tabletTransport().eventClientCount(), 1);
    }

    void finishedLoadingAfterTheZeroDelayStart()
    {
        postLoadModule();
        test::spin(50);
        QVERIFY(bridgeInstance()->isRunning());
        TestClient stream(port);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));

        // The service is not started again (the stream stays); the document is rebuilt, since
        // OBS has its collection now. Without obs-websocket that rebuild fails just as the first
        // did, so the same document is not sent again.
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        test::spin(300);
        QVERIFY(!stream.isClosed());
        QCOMPARE(stream.received().count("event: state\n"), 1);
        QCOMPARE(bridgeInstance()->tabletTransport().eventClientCount(), 1);
    }

    void exitStopsThenUnloadDeletes()
    {
        postLoadModule();
        test::spin(50);
        // A QPointer turns null when its object is deleted, so the deletion can be checked below
        // without touching a dangling pointer.
        QPointer<Bridge> bridge = bridgeInstance();
        TestClient stream(port);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));

        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        QVERIFY(!bridge->isRunning());
        QVERIFY(stream.waitClosed());
        QVERIFY(!portAnswers());
        bridge->stop(); // stopping twice changes nothing
        QVERIFY(!bridge->isRunning());

        unloadModule();
        // No spin comes before this check, so the bridge must be gone by the time unloadModule
        // returns; a deletion left to the event loop would fail here.
        QVERIFY(bridge.isNull());
        QVERIFY(!bridgeInstance());
        QCOMPARE(fake_frontend::eventCallbackCount(), 0);
    }

    // OBS may unload the module right after its exit event, before its event loop turns again:
    // the tablets' connections are closed by then all the same.
    void unloadRightAfterExitClosesEveryConnection()
    {
        postLoadModule();
        test::spin(50);
        test::RawConnection stream(port);
        QVERIFY(stream.isConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        // Sends no request, so it is a connection but not an event client. It shows that closing
        // covers more than the event streams.
        test::RawConnection idle(port);
        QVERIFY(idle.isConnected());
        bool open = false;
        QByteArray received;
        // Polls for at most 100 rounds. The bytes are collected across rounds because the frame
        // may arrive in pieces.
        for (int waited = 0; waited < 100 && !received.contains("event: state\n"); ++waited) {
            test::spin(10);
            received += stream.drain(open);
        }
        QVERIFY(received.contains("event: state\n"));
        QCOMPARE(bridgeInstance()->tabletTransport().connectionCount(), 2);

        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
        // Follows the exit event with no spin, so closing the sockets cannot be left to the event
        // loop.
        unloadModule();
        stream.drain(open);
        QVERIFY(!open);
        idle.drain(open);
        QVERIFY(!open);
    }

    // OBS takes its frontend down between the exit event and unload. The frontend callback is
    // removed exactly once, while the frontend still exists: at the exit event, or at unload when
    // no exit event came.
    void frontendCallbackIsRemovedOnceWhileTheFrontendExists_data()
    {
        QTest::addColumn<bool>("exitEvent");
        QTest::newRow("exit, then unload") << true;
        QTest::newRow("unload without exit") << false;
    }
    void frontendCallbackIsRemovedOnceWhileTheFrontendExists()
    {
        QFETCH(bool, exitEvent);
        postLoadModule();
        test::spin(50);
        QCOMPARE(fake_frontend::eventCallbackCount(), 1);
        if (exitEvent) {
            fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
            QCOMPARE(fake_frontend::eventCallbackCount(), 0);
            // Taken down only in the row with an exit event; from here on, a call into the
            // frontend would be counted by callsWithoutFrontend.
            fake_frontend::shutDown();
        }
        unloadModule();
        unloadModule(); // a second unload removes nothing either
        QCOMPARE(fake_frontend::eventCallbackCount(), 0);
        QCOMPARE(fake_frontend::callsWithoutFrontend(), 0);
        // The callback count stays at 0 after a repeated removal too, so this separate counter is
        // needed to notice one.
        QCOMPARE(fake_frontend::unmatchedRemovals(), 0);
        QVERIFY(!bridgeInstance());
    }

    void unloadWithoutExitStopsFirst()
    {
        postLoadModule();
        test::spin(50);
        QVERIFY(portAnswers());
        unloadModule();
        QVERIFY(!bridgeInstance());
        QVERIFY(!portAnswers());
        unloadModule(); // a second unload finds nothing to do
    }

    // The start is still pending when the bridge goes away. The spin gives it time to fire, and it
    // must neither bring the bridge back nor open the port.
    void unloadBeforeTheZeroDelayStart()
    {
        postLoadModule();
        unloadModule();
        test::spin(100);
        QVERIFY(!bridgeInstance());
        QVERIFY(!portAnswers());
    }

    // Uses the same bridge object throughout, so stop has to release the port and leave the object
    // fit for another start.
    void serviceRestartsAfterStop()
    {
        postLoadModule();
        test::spin(50);
        Bridge *bridge = bridgeInstance();
        bridge->stop();
        QVERIFY(!portAnswers());
        bridge->start();
        QVERIFY(bridge->isRunning());
        QVERIFY(portAnswers());
    }

    void toolsMenuItemIsSafeAtAnyTime()
    {
        // Created before the load and destroyed after the unload, so the windows can still be
        // counted once the module is gone.
        test::FakeMainWindow mainWindow; // the settings windows belong to it
        postLoadModule();
        // No spin has run yet, so this choice comes before the service has started.
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        test::spin(50);
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        QCOMPARE(test::settingsWindowsOf(mainWindow).size(), 2);
        unloadModule();
        // OBS keeps the menu item after unload; choosing it then does nothing.
        QVERIFY(fake_frontend::chooseToolsMenuItem(QStringLiteral("Tavlo")));
        QVERIFY(!bridgeInstance());
        // Still the two windows from the choices made while the module was loaded: unloading
        // removes neither, and the third choice adds none.
        QCOMPARE(test::settingsWindowsOf(mainWindow).size(), 2);
    }

    void portComesFromTheSettings()
    {
        // The file must exist before postLoadModule so that the first start already uses its port.
        // The helperID in the health reply shows that this file was the one read.
        const QString path = QDir(test::ObsTestEnvironment::moduleConfigDirectory())
                                 .filePath(QStringLiteral("settings.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"port\": 4461, \"helperID\": \"1d6a3d0e-6b7a-4b7b-8a8a-0123456789ab\"}");
        file.close();

        postLoadModule();
        test::spin(50);
        const test::HttpReply reply =
            test::parseReply(test::exchange(4461, {"GET /health HTTP/1.1\r\n\r\n"}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("helperID")),
                 QJsonValue(QStringLiteral("1d6a3d0e-6b7a-4b7b-8a8a-0123456789ab")));
        unloadModule();
        // Without the removal, later tests would come up on 4461 instead of 4456.
        QVERIFY(QFile::remove(path));
    }

    // Holding the port before the load makes listening fail. The bridge still counts as running,
    // and the failure shows in the transport's status text, of which only the fixed beginning is
    // compared.
    void busyPortLeavesTheServiceRunning()
    {
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::AnyIPv4, port));
        postLoadModule();
        test::spin(50);
        Bridge *bridge = bridgeInstance();
        QVERIFY(bridge->isRunning());
        QVERIFY(bridge->tabletTransport().statusText().startsWith(
            QStringLiteral("Cannot listen on port 4456: ")));
    }

    void unknownCommandsFail()
    {
        postLoadModule();
        test::spin(50);
        // The Content-Length of 25 is the exact size of the JSON body, so it must change along
        // with the action name.
        const test::HttpReply reply = test::parseReply(
            test::exchange(port, {"POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 25\r\n\r\n{\"action\":\"noSuchAction\"}"}));
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, QByteArray("{\"error\":\"Unsupported command\"}"));
    }

    // Needs no loaded module: the locale functions work on their own lookup, which exists from
    // loadModuleLocale until freeModuleLocale. After that a lookup returns false.
    void localeFollowsOBSConventions()
    {
        const char *text = nullptr;
        loadModuleLocale("de-DE"); // no German file: English is the default
        QVERIFY(lookupModuleString("Tavlo", &text));
        QCOMPARE(QString::fromUtf8(text), QStringLiteral("Tavlo"));
        loadModuleLocale("en-US"); // replaces the previous lookup
        QVERIFY(lookupModuleString("Tavlo.Description", &text));
        freeModuleLocale();
        QVERIFY(!lookupModuleString("Tavlo", &text));
    }
};

TAVLO_TEST_MAIN(LifecycleTest)
#include "test_lifecycle.moc"
