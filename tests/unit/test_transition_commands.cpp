// The service's side of transitions: the "transition" section of the state document, routing of
// "transitionSelect" and "tbar", the busy guards of the other commands, and T-bar sessions that
// never outlive the service or a scene-collection switch.
#include "core/bridge.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "tests/support/transition_studio.h"

#include <QJsonDocument>

#include <memory>

using namespace tavlo;

namespace {

// Text that is not a JSON object gives an empty object, so a mistyped row would reach the service
// as a command without an action instead of stopping the test here.
QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Action and phase are written after the copied fields and so replace entries of the same names.
// The owner is filled in only when the caller gave none, which makes successive calls look like
// one device; naming another owner plays a second tablet.
QJsonObject tbar(const char *phase, const QJsonObject &fields = {})
{
    QJsonObject request = fields;
    request.insert(QStringLiteral("action"), QStringLiteral("tbar"));
    request.insert(QStringLiteral("phase"), QString::fromUtf8(phase));
    if (!request.contains(QStringLiteral("owner")))
        request.insert(QStringLiteral("owner"), QStringLiteral("tablet-A"));
    return request;
}

// OBS's transitions and main window first: the service finds the main window when it is made.
struct TransitionService {
    test::TransitionStudio studio;
    // Members are destroyed in reverse order, so the service goes away while the studio's T-bar
    // and transitions still exist.
    test::ServiceFixture service;

    Bridge &bridge() { return service.bridge(); }
    // Reads the published document and not the transition component, so the tests see what a
    // tablet would be given. A missing section comes out as an empty object.
    QJsonObject section() const
    {
        return service.state().value(QStringLiteral("transition")).toObject();
    }
    // Begins a session and moves the T-bar to 512; the session id.
    QString drive()
    {
        const QString session =
            service.run(tbar("begin")).value(QStringLiteral("session")).toString();
        // Position 0.5 of a T-bar running to 1023 is 511.5, which lands on step 512. Standing well
        // away from zero makes a later rollback show up as a "set 0" call.
        service.run(tbar(
            "move", {{QStringLiteral("session"), session}, {QStringLiteral("position"), 0.5}}));
        return session;
    }
};

// The request types by which a command would switch the scene, the transition or Studio Mode
// through obs-websocket. A refused command must leave all their counts at zero.
const QStringList changingRequests = {"SetStudioModeEnabled", "SetCurrentProgramScene",
                                      "SetCurrentPreviewScene", "SetCurrentSceneTransition",
                                      "TriggerStudioModeTransition"};

// Requests of other types are not counted, so the service may go on reading from OBS. Tests that
// first bring the studio into a busy state clear the fake's log before the command, so that only
// the command itself can add to the sum.
int changesSent(fake_obs::FakeObsWebSocket &obs)
{
    int sent = 0;
    for (const QString &type : changingRequests)
        sent += obs.requestCount(type);
    return sent;
}

} // namespace

class TransitionCommandsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stateDocumentCarriesTheTransitions()
    {
        TransitionService studio;
        // This comparison alone would also hold for two empty objects; the concrete values checked
        // after it rule that out.
        QCOMPARE(studio.section(), studio.bridge().transitions().status());
        QCOMPARE(studio.section().value(QStringLiteral("name")),
                 QJsonValue(QStringLiteral("Fade")));
        QCOMPARE(studio.section().value(QStringLiteral("available")), QJsonValue(true));
    }

    // "current" is the transition expected afterwards whether or not the command succeeds, and an
    // empty "error" means that it must succeed.
    void selectionRoutes_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("error");
        QTest::newRow("transitionSelect")
            << QByteArray(R"({"action":"transitionSelect","name":"Cut"})") << QStringLiteral("Cut")
            << QString();
        // The action alone decides here: a "phase" that would begin a T-bar session is ignored
        // under "transitionSelect".
        QTest::newRow("transitionSelect with another phase is still a selection")
            << QByteArray(R"({"action":"transitionSelect","phase":"begin","name":"Swipe"})")
            << QStringLiteral("Swipe") << QString();
        // The other way round, the phase decides: "select" under "tbar" has to end in the same
        // selection as "transitionSelect".
        QTest::newRow("tbar with phase select")
            << QByteArray(R"({"action":"tbar","phase":"select","name":"Swipe"})")
            << QStringLiteral("Swipe") << QString();
        // Names are matched exactly, so "cut" does not find "Cut" and the current transition stays
        // at "Fade".
        QTest::newRow("name in another letter case")
            << QByteArray(R"({"action":"transitionSelect","name":"cut"})") << QStringLiteral("Fade")
            << QStringLiteral("That transition is no longer available in OBS.");
    }
    void selectionRoutes()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, current);
        QFETCH(QString, error);
        TransitionService studio;
        const QJsonObject reply = studio.service.run(parseObject(command));
        // A successful reply has no "error" entry; it reads as an empty string and so equals the
        // empty string of the succeeding rows.
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        QCOMPARE(fake_frontend::currentTransitionName(), current);
        QCOMPARE(studio.section().value(QStringLiteral("name")), QJsonValue(current));
        // The reply to a selection is the whole section as it now stands in the document, so both
        // must agree as soon as the command returns.
        if (error.isEmpty())
            QCOMPARE(reply, studio.section());
        // Chosen through OBS's frontend, not through obs-websocket.
        QCOMPARE(changesSent(studio.service.obs()), 0);
    }

    void tbarRepliesAndTheDocumentFollows()
    {
        TransitionService studio;
        const QJsonObject begun = studio.service.run(tbar("begin"));
        // QJsonObject lists its keys in sorted order, hence "position" before "session". Comparing
        // the complete list also shows that the reply holds nothing else.
        QCOMPARE(begun.keys(), (QStringList{"position", "session"}));
        // Stored before any poll has run.
        QCOMPARE(studio.section().value(QStringLiteral("manualActive")), QJsonValue(true));
        QCOMPARE(studio.section().value(QStringLiteral("busy")), QJsonValue(true));

        const QJsonObject moved = studio.service.run(
            tbar("move", {{QStringLiteral("session"), begun.value(QStringLiteral("session"))},
                          {QStringLiteral("position"), 0.25}}));
        QCOMPARE(moved.value(QStringLiteral("outcome")), QJsonValue(QStringLiteral("held")));
        // 0.25 of 1023 is 255.75, and the T-bar stands on whole steps, here 256. The document
        // reports where the T-bar really is, 256 / 1023 or about 0.2502, and not the 0.25 that was
        // asked for.
        QCOMPARE(studio.section().value(QStringLiteral("position")).toDouble(), 256 / 1023.0);

        // A failure is the component's message, and the reply carries nothing else.
        QCOMPARE(studio.service.failure(
                     tbar("begin", {{QStringLiteral("owner"), QStringLiteral("tablet-B")}})),
                 QStringLiteral("Another device is controlling this transition."));
    }

    void computerChangesReachTablets()
    {
        TransitionService studio;
        test::TestClient stream(4456);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));
        // Frames are counted before the drag, so that the one sent on connecting is not taken for
        // the change.
        const int frames = int(stream.received().count("event: state\n"));

        studio.studio.tbar->setValue(300); // the operator drags the T-bar
        // The test calls nothing on the bridge after the drag: the service has to notice the new
        // value by itself and send a frame within a second.
        QVERIFY(stream.waitFor([&] { return stream.received().count("event: state\n") > frames; },
                               1000));
        QCOMPARE(studio.section().value(QStringLiteral("position")).toDouble(), 300 / 1023.0);
        // No tablet holds a session here; the T-bar standing off zero is enough to count as manual
        // control.
        QCOMPARE(studio.section().value(QStringLiteral("manualActive")), QJsonValue(true));
        QVERIFY(stream.received().contains("\"manualActive\":true"));

        // Nothing changes: nothing more is sent.
        const int after = int(stream.received().count("event: state\n"));
        test::spin(350);
        QCOMPARE(int(stream.received().count("event: state\n")), after);
    }

    // Busy or not, which commands a running transition refuses, and with which words.
    void busyGuards_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("whenBusy");
        QTest::addColumn<QString>("whenIdle");
        const QString first = QStringLiteral("Finish the current transition first");
        const QString profiles = QStringLiteral(
            "Finish the current transition before changing profiles or stream settings");
        const QString staleSetup =
            QStringLiteral("The OBS streaming setup changed. Reload it before saving.");
        // The busy text comes first and the idle text second. A null string in either place means
        // that the command must succeed in that state.
        const auto row = [](const char *name, const char *command, const QString &busy,
                            const QString &idle) {
            QTest::newRow(name) << QByteArray(command) << busy << idle;
        };
        row("scene", R"({"action":"scene","name":"Inset","direct":true})", first, QString());
        row("select", R"({"action":"select","sourceID":"Cam A","direct":true})", first, QString());
        row("studio", R"({"action":"studio","enabled":true})", first, QString());
        // Studio Mode is off in this fixture, so "auto" and "cut" fail when idle as well. Getting
        // the transition text when busy shows that the guard is asked before the Studio Mode
        // check.
        row("auto", R"({"action":"auto"})", first, QStringLiteral("Enable OBS Studio Mode first"));
        row("cut", R"({"action":"cut"})", first, QStringLiteral("Enable OBS Studio Mode first"));
        // Idle, the streaming setup itself answers (this request carries no revision).
        row("use a profile", R"({"action":"streamingSetup","operation":"useProfile"})", profiles,
            staleSetup);
        row("save a stream service", R"({"action":"streamingSetup","operation":"saveService"})",
            profiles, staleSetup);
        // The guard looks at the operation, not only at the action: reading the streaming setup
        // stays possible while changing it is refused.
        row("streaming setup status", R"({"action":"streamingSetup","operation":"status"})",
            QString(), QString());
        // The choice of a transition is refused with a text of its own, not with the one shared by
        // the scene commands.
        row("transition choice", R"({"action":"transitionSelect","name":"Cut"})",
            QStringLiteral("Finish the current transition before changing its type."), QString());
        row("mute is not a transition", R"({"action":"mute","name":"Mic","muted":true})", QString(),
            QString());
        // The guard comes before the action's own checks.
        row("scene that does not exist", R"({"action":"scene","name":"Nope","direct":true})", first,
            QStringLiteral("Choose an OBS scene"));
        row("select an unknown source", R"({"action":"select","sourceID":"Nobody","direct":true})",
            first, QStringLiteral("Unknown source"));
        row("studio without a bool", R"({"action":"studio","enabled":1})", first,
            QStringLiteral("Choose Studio Mode on or off"));
        // Nothing else waits for a transition.
        const auto passes = [&row](const char *name, const char *command,
                                   const QString &message = QString()) {
            row(name, command, message, message);
        };
        passes("refresh", R"({"action":"refresh"})");
        passes("prepare", R"({"action":"prepare"})");
        passes("video routing", R"({"action":"videoRouting","mode":"server"})");
        passes("outputs", R"({"action":"outputs","programNDI":"Feed"})");
        passes("volume", R"({"action":"volume","name":"Mic","db":-10})");
        passes("stream", R"({"action":"stream","enabled":true})");
        passes("record", R"({"action":"record","enabled":true})");
        passes("mapping", R"({"action":"mapping","sourceID":"Cam A","sceneName":"Main"})");
        passes("camera scene", R"({"action":"cameraScene","sourceID":"Cam A"})");
        // Such a row is refused in both states with the same words, which shows that the refusal
        // comes from the command's own check and not from the guard.
        passes("provision", R"({"action":"provision","sourceID":"Nobody"})",
               QStringLiteral("Unknown source"));
        passes("streaming setup catalog", R"({"action":"streamingSetup","operation":"catalog"})");
        passes("video session", R"({"action":"videoOffer","session":"gone"})",
               QStringLiteral("Monitoring session ended; reconnecting"));
        passes("unknown action", R"({"action":"explode"})", QStringLiteral("Unsupported command"));
    }
    void busyGuards()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, whenBusy);
        QFETCH(QString, whenIdle);
        TransitionService studio;
        // Any value off zero makes the transition count as running; no session is needed. The log
        // is cleared next so that requests from the start of the service are not held against the
        // command.
        studio.studio.tbar->setValue(5);
        studio.service.obs().clearRequests();
        QCOMPARE(studio.service.failure(parseObject(command)), whenBusy);
        // Only refused commands are checked, because those that pass may rightly send requests to
        // OBS.
        if (!whenBusy.isEmpty())
            QCOMPARE(changesSent(studio.service.obs()), 0);

        // The same service gets the same command again, now idle. A command that passes in both
        // states therefore runs twice, so a new row needs one that can be repeated with the same
        // result.
        studio.studio.tbar->setValue(0);
        QCOMPARE(studio.service.failure(parseObject(command)), whenIdle);
    }

    // A loading scene collection is answered before a running transition.
    void collectionGuardComesBeforeTheTransitionGuard_data()
    {
        // One column is enough: every row expects the same loading text, including those that have
        // different texts for a running transition.
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("scene") << QByteArray(R"({"action":"scene","name":"Inset","direct":true})");
        QTest::newRow("cut") << QByteArray(R"({"action":"cut"})");
        QTest::newRow("use a profile")
            << QByteArray(R"({"action":"streamingSetup","operation":"useProfile"})");
        QTest::newRow("transition choice")
            << QByteArray(R"({"action":"transitionSelect","name":"Cut"})");
        QTest::newRow("T-bar") << QByteArray(R"({"action":"tbar","phase":"begin","owner":"A"})");
    }
    void collectionGuardComesBeforeTheTransitionGuard()
    {
        QFETCH(QByteArray, command);
        TransitionService studio;
        // The event is handed to the bridge directly, which puts it into the loading state without
        // a real switch. No matching "Changed" event follows, so it stays there for the whole
        // test.
        studio.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        studio.studio.tbar->setValue(5);
        // Without this check the test could pass merely because the T-bar no longer counted during
        // a switch, and would then say nothing about the order of the two guards.
        QVERIFY(studio.bridge().transitions().busy());
        studio.service.obs().clearRequests();
        QCOMPARE(studio.service.failure(parseObject(command)),
                 QStringLiteral("Wait for the OBS scene collection to finish loading"));
        QCOMPARE(changesSent(studio.service.obs()), 0);
    }

    void everyCauseOfBusyRefuses_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("a tablet's session") << QStringLiteral("session");
        QTest::newRow("the T-bar off zero") << QStringLiteral("tbar");
        QTest::newRow("the program transition half-way") << QStringLiteral("program");
    }
    // Each cause is raised alone, must block a scene change, and is then ended in its own way,
    // after which the identical command must go through. That ties the refusal to this cause and
    // to nothing left over.
    void everyCauseOfBusyRefuses()
    {
        QFETCH(QString, cause);
        TransitionService studio;
        const QJsonObject scene{{QStringLiteral("action"), QStringLiteral("scene")},
                                {QStringLiteral("name"), QStringLiteral("Inset")},
                                {QStringLiteral("direct"), true}};
        // Declared outside the branches because the half-way transition has to stay alive during
        // the refusal and is moved to its end further down.
        std::unique_ptr<test::ProgramTransition> program;
        QJsonValue session;
        if (cause == QLatin1String("session")) {
            session = studio.service.run(tbar("begin")).value(QStringLiteral("session"));
        } else if (cause == QLatin1String("tbar")) {
            // The smallest step off zero, 1 of 1023, already blocks.
            studio.studio.tbar->setValue(1);
        } else {
            program = std::make_unique<test::ProgramTransition>(studio.studio.fade);
            program->standAt(0.5f);
        }
        QCOMPARE(studio.service.failure(scene),
                 QStringLiteral("Finish the current transition first"));
        // The refusal is also checked in OBS itself: the program scene must not have moved.
        QCOMPARE(studio.service.obs().programScene(), QStringLiteral("Main"));

        if (cause == QLatin1String("session")) {
            QCOMPARE(studio.service.run(tbar("cancel", {{QStringLiteral("session"), session}})),
                     (QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancel")},
                                  {QStringLiteral("position"), 0}}));
        } else if (cause == QLatin1String("tbar")) {
            studio.studio.tbar->setValue(0);
        } else {
            // A program transition that has reached 1.0 is finished and no longer blocks, even
            // though its object still exists.
            program->standAt(1.0f);
        }
        // A null text means that the command succeeded; the scene read afterwards shows that it
        // also took effect.
        QVERIFY(studio.service.failure(scene).isNull());
        QCOMPARE(studio.service.obs().programScene(), QStringLiteral("Inset"));
    }

    void collectionSwitchEndsTheSession_data()
    {
        QTest::addColumn<bool>("throughObsWebSocket");
        QTest::newRow("obs-websocket announces it") << true;
        QTest::newRow("the frontend announces it") << false;
    }
    void collectionSwitchEndsTheSession()
    {
        QFETCH(bool, throughObsWebSocket);
        TransitionService studio;
        studio.drive();
        // Drops the calls made by drive(), so that the list compared below holds just what the
        // switch itself causes.
        fake_frontend::clearTBarCalls();
        if (throughObsWebSocket)
            studio.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        else
            studio.bridge().handleFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
        // Rolled back while the old collection is still there.
        QCOMPARE(fake_frontend::tbarCalls(), (QStringList{"set 0", "release"}));
        QCOMPARE(studio.studio.tbar->value(), 0);
        QVERIFY(!studio.bridge().transitions().isStarted());
        // The refusal must name the loading collection, although transition control is stopped as
        // well at this point.
        QCOMPARE(studio.service.failure(tbar("begin")),
                 QStringLiteral("Wait for the OBS scene collection to finish loading"));

        if (throughObsWebSocket)
            studio.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanged"));
        else
            studio.bridge().handleFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
        // The "Changed" event starts transition control again without a restart of the service,
        // and a new session can begin.
        QVERIFY(studio.bridge().transitions().isStarted());
        QCOMPARE(studio.service.run(tbar("begin")).keys(), (QStringList{"position", "session"}));
    }

    void serviceStopEndsTheSession()
    {
        TransitionService studio;
        studio.drive();
        fake_frontend::clearTBarCalls();
        studio.bridge().stop();
        // Compared right after stop() with no event loop in between: the rollback to zero and the
        // release have to happen inside the call, in this order.
        QCOMPARE(fake_frontend::tbarCalls(), (QStringList{"set 0", "release"}));
        QVERIFY(!studio.bridge().transitions().isStarted());
        // A stopped service lets no command reach OBS, the T-bar included.
        QCOMPARE(studio.service.failure(tbar("begin")), QStringLiteral("OBS is closing"));
        QCOMPARE(fake_frontend::tbarCalls(), (QStringList{"set 0", "release"}));

        // Stopping is not final: after another start a session can begin again.
        studio.bridge().start();
        QCOMPARE(studio.service.run(tbar("begin")).keys(), (QStringList{"position", "session"}));
    }

    // OBS has cleared its scenes by its exit event and takes its frontend down before the
    // service's queued teardown runs: neither the poll nor the teardown may reach the frontend,
    // and the session is forgotten, not rolled back.
    void exitForgetsTheSessionWithoutTouchingOBS()
    {
        TransitionService studio;
        studio.drive();
        fake_frontend::clearTBarCalls();
        studio.bridge().stopAtExit();
        fake_frontend::shutDown();
        // Three poll intervals give a poll timer that was still running the time to fire and the
        // queued teardown its turn. Without the wait the checks below would hold trivially.
        test::spin(3 * TransitionControl::pollIntervalMs);
        QVERIFY(!studio.bridge().transitions().isStarted());
        QVERIFY(!studio.bridge().transitions().hasSession());
        // An empty list means neither "set 0" nor "release", unlike after stop() or a collection
        // switch, where both are expected.
        QCOMPARE(fake_frontend::tbarCalls(), QStringList());
        // Covers what the T-bar list cannot show: any other frontend call made after the shutdown.
        QCOMPARE(fake_frontend::callsWithoutFrontend(), 0);
    }
};

TAVLO_TEST_MAIN(TransitionCommandsTest)
#include "test_transition_commands.moc"
