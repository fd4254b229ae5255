// Which rebuilt state documents reach the tablets: the rule alone (with a short interval), then
// the running service over a real event stream and the stand-in obs-websocket's studio, where
// OBS's statistics change only when a test changes them.
#include "core/bridge.h"
#include "core/state_publishing.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <obs-frontend-api.h>

#include <memory>

using namespace tavlo;
using test::ServiceFixture;

namespace {

constexpr quint16 port = 4456;
constexpr int shortIntervalMs = 300;
constexpr int statsIntervalMs = 3000; // the service's

QJsonObject document(const QString &programScene, int renderedFrames)
{
    return {{QStringLiteral("programScene"), programScene},
            {QStringLiteral("scenes"), QJsonArray{QStringLiteral("Main"), QStringLiteral("Inset")}},
            {QStringLiteral("stats"),
             QJsonObject{{QStringLiteral("cpuUsage"), 2.5},
                         {QStringLiteral("renderTotalFrames"), renderedFrames}}}};
}

QJsonObject withKey(QJsonObject object, const char *key, const QJsonValue &value)
{
    object.insert(QString::fromUtf8(key), value);
    return object;
}

QJsonObject withoutKey(QJsonObject object, const char *key)
{
    object.remove(QString::fromUtf8(key));
    return object;
}

QJsonObject statsWith(int renderedFrames)
{
    return {{QStringLiteral("cpuUsage"), 2.5},
            {QStringLiteral("memoryUsage"), 512.0},
            {QStringLiteral("renderTotalFrames"), renderedFrames}};
}

// A tablet's event stream: the state documents it received, with when each arrived (noted while
// the test's event loop spins in short steps).
class StateStream {
public:
    StateStream() : client(port)
    {
        clock.start();
        if (client.waitConnected())
            client.send("GET /events HTTP/1.1\r\n\r\n");
    }

    bool opened()
    {
        return client.waitFor([&] { return (note(), count() > 0); });
    }

    int count() const { return int(arrivals.size()); }
    const QJsonObject &last() const { return documents.last(); }
    const QJsonObject &at(int index) const { return documents.at(index); }
    qint64 arrivedAt(int index) const { return arrivals.at(index); }

    // Lets the event loop run for `ms`, noting arrivals every few milliseconds.
    void watch(int ms)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < ms) {
            test::spin(5);
            note();
        }
    }
    // Watches until `more` documents arrived beyond `since`, or the time is up.
    bool waitForMore(int since, int more, int timeoutMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (count() < since + more && waited.elapsed() < timeoutMs) {
            test::spin(5);
            note();
        }
        return count() >= since + more;
    }
    qint64 now() const { return clock.elapsed(); }

private:
    void note()
    {
        const QByteArray &received = client.received();
        for (;;) {
            const int start = received.indexOf("event: state\ndata: ", parsed);
            if (start < 0)
                return;
            const int data = start + int(qstrlen("event: state\ndata: "));
            const int end = received.indexOf("\n\n", data);
            if (end < 0)
                return;
            documents.append(QJsonDocument::fromJson(received.mid(data, end - data)).object());
            arrivals.append(clock.elapsed());
            parsed = end + 2;
        }
    }

    test::TestClient client;
    QElapsedTimer clock;
    int parsed = 0;
    QList<QJsonObject> documents;
    QList<qint64> arrivals;
};

int rebuilds(ServiceFixture &service)
{
    return service.obs().requestCount(QStringLiteral("GetSceneList")); // each rebuild's first ask
}

} // namespace

class StatePublishingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rule alone ------------------------------------------------------------------------

    void comparisonLeavesOutOnlyTheStatistics_data()
    {
        QTest::addColumn<QJsonObject>("a");
        QTest::addColumn<QJsonObject>("b");
        QTest::addColumn<bool>("same");
        const QJsonObject base = document(QStringLiteral("Main"), 100);
        QTest::newRow("equal") << base << base << true;
        QTest::newRow("statistics differ") << base << document(QStringLiteral("Main"), 101) << true;
        QTest::newRow("statistics on one side only") << base << withoutKey(base, "stats") << true;
        QTest::newRow("program scene differs")
            << base << document(QStringLiteral("Inset"), 100) << false;
        QTest::newRow("a key more") << base << withKey(base, "error", QStringLiteral("x")) << false;
        QTest::newRow("a key fewer") << base << withoutKey(base, "scenes") << false;
        QTest::newRow("same size, other key")
            << base << withKey(withoutKey(base, "scenes"), "sources", QJsonArray()) << false;
        QTest::newRow("a nested change")
            << base
            << withKey(base, "scenes", QJsonArray{QStringLiteral("Inset"), QStringLiteral("Main")})
            << false;
        QTest::newRow("a value's type")
            << withKey(base, "recording", false) << withKey(base, "recording", 0) << false;
    }
    void comparisonLeavesOutOnlyTheStatistics()
    {
        QFETCH(QJsonObject, a);
        QFETCH(QJsonObject, b);
        QFETCH(bool, same);
        QCOMPARE(sameBesidesStats(a, b), same);
        QCOMPARE(sameBesidesStats(b, a), same);
    }

    // What a rebuilt document does right after one was sent (or, with `late`, once the interval
    // since then is over), and whether a waiting send follows when the interval ends.
    void decisionAfterASend_data()
    {
        QTest::addColumn<QJsonObject>("replaced"); // the stored document the rebuild replaces
        QTest::addColumn<QJsonObject>("rebuilt");
        QTest::addColumn<bool>("late");
        QTest::addColumn<bool>("sendsNow");
        QTest::addColumn<int>("sendsLater");
        const QJsonObject sent = document(QStringLiteral("Main"), 100);
        const QJsonObject newStats = document(QStringLiteral("Main"), 109);
        const QJsonObject newScene = document(QStringLiteral("Inset"), 100);
        QTest::newRow("nothing changed") << sent << sent << false << false << 0;
        QTest::newRow("nothing changed, later") << sent << sent << true << false << 0;
        QTest::newRow("a real change") << sent << newScene << false << true << 0;
        QTest::newRow("a real change and new statistics")
            << sent << document(QStringLiteral("Inset"), 109) << false << true << 0;
        QTest::newRow("statistics alone, early") << sent << newStats << false << false << 1;
        QTest::newRow("statistics alone, late") << sent << newStats << true << true << 0;
        // A tablet that connected meanwhile was given the stored document, which had a change
        // nobody was sent: the rebuild goes to every tablet, even though it looks like the one
        // sent before.
        QTest::newRow("the replaced document was never sent")
            << newScene << sent << false << true << 0;
        QTest::newRow("the replaced one had new statistics only")
            << newStats << sent << false << false << 0;
    }
    void decisionAfterASend()
    {
        QFETCH(QJsonObject, replaced);
        QFETCH(QJsonObject, rebuilt);
        QFETCH(bool, late);
        QFETCH(bool, sendsNow);
        QFETCH(int, sendsLater);
        QObject context;
        int published = 0;
        StatePublishing publishing(&context, shortIntervalMs, [&] { ++published; });
        publishing.sent(document(QStringLiteral("Main"), 100));
        if (late)
            test::spin(shortIntervalMs + 20);
        QCOMPARE(publishing.shouldSend(rebuilt, replaced), sendsNow);
        test::spin(shortIntervalMs + 100);
        QCOMPARE(published, sendsLater);
    }

    void nothingSentYetOrAfterAStopSendsAtOnce()
    {
        QObject context;
        int published = 0;
        StatePublishing publishing(&context, shortIntervalMs, [&] { ++published; });
        const QJsonObject first = document(QStringLiteral("Main"), 100);
        QVERIFY(publishing.shouldSend(first, first));
        publishing.sent(first);
        QVERIFY(!publishing.shouldSend(first, first));

        QVERIFY(!publishing.shouldSend(document(QStringLiteral("Main"), 101), first));
        QVERIFY(publishing.statsWaiting());
        publishing.reset(); // the tablets are gone: nothing waits, the next rebuild goes out
        QVERIFY(!publishing.statsWaiting());
        QVERIFY(publishing.shouldSend(first, first));
        test::spin(shortIntervalMs + 100);
        QCOMPARE(published, 0);
    }

    // What a partial update finds the tablets already have: everything but the statistics.
    void alreadySentLeavesOutTheStatistics()
    {
        QObject context;
        int published = 0;
        StatePublishing publishing(&context, shortIntervalMs, [&] { ++published; });
        const QJsonObject sent = document(QStringLiteral("Main"), 100);
        QVERIFY(!publishing.alreadySent(sent)); // nothing was sent yet
        publishing.sent(sent);
        QVERIFY(publishing.alreadySent(sent));
        QVERIFY(publishing.alreadySent(document(QStringLiteral("Main"), 101)));
        QVERIFY(!publishing.alreadySent(document(QStringLiteral("Inset"), 100)));
        QVERIFY(!publishing.alreadySent(withKey(sent, "transition", QJsonObject())));
        publishing.reset();
        QVERIFY(!publishing.alreadySent(sent));
        QCOMPARE(published, 0);
    }

    // New statistics during the interval wait for its end and go out once; whatever else goes
    // out first takes them along, and statistics that went back to what the tablets have cancel
    // the wait.
    void statisticsWaitForTheEndOfTheInterval()
    {
        QObject context;
        QList<qint64> publishedAt;
        QElapsedTimer clock;
        StatePublishing publishing(&context, shortIntervalMs,
                                   [&] { publishedAt.append(clock.elapsed()); });
        const QJsonObject sent = document(QStringLiteral("Main"), 100);
        clock.start();
        publishing.sent(sent);
        for (int frames = 101; frames < 105; ++frames) {
            QVERIFY(!publishing.shouldSend(document(QStringLiteral("Main"), frames), sent));
            test::spin(40);
        }
        test::spin(shortIntervalMs);
        QCOMPARE(publishedAt.size(), 1);
        QVERIFY2(publishedAt.first() >= shortIntervalMs,
                 qPrintable(QString::number(publishedAt.first())));

        // Something else is sent while statistics wait: they went with it.
        publishing.sent(document(QStringLiteral("Main"), 105));
        QVERIFY(!publishing.shouldSend(document(QStringLiteral("Main"), 106),
                                       document(QStringLiteral("Main"), 105)));
        publishing.sent(document(QStringLiteral("Inset"), 106));
        QVERIFY(!publishing.statsWaiting());

        // The statistics go back to what was sent: nothing is left to send.
        QVERIFY(!publishing.shouldSend(document(QStringLiteral("Inset"), 107),
                                       document(QStringLiteral("Inset"), 106)));
        QVERIFY(publishing.statsWaiting());
        QVERIFY(!publishing.shouldSend(document(QStringLiteral("Inset"), 106),
                                       document(QStringLiteral("Inset"), 107)));
        QVERIFY(!publishing.statsWaiting());
        test::spin(shortIntervalMs + 100);
        QCOMPARE(publishedAt.size(), 1);
    }

    // The running service -------------------------------------------------------------------

    // A rebuild of the service's own that finds OBS as the tablets last saw it sends nothing; the
    // stored document is the rebuild's all the same.
    void rebuildWithNothingChangedSendsNothing_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("an OBS frontend event") << QStringLiteral("frontend");
        QTest::newRow("an obs-websocket event") << QStringLiteral("obs-websocket");
        QTest::newRow("OBS has finished loading") << QStringLiteral("finished loading");
        QTest::newRow("the periodic rebuild") << QStringLiteral("periodic");
    }
    void rebuildWithNothingChangedSendsNothing()
    {
        QFETCH(QString, trigger);
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        const QJsonObject before = service.state();
        const int rebuildsBefore = rebuilds(service);

        int waitMs = 500;
        if (trigger == QLatin1String("frontend")) {
            service.bridge().handleFrontendEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED);
        } else if (trigger == QLatin1String("obs-websocket")) {
            service.bridge().handleObsEvent(QStringLiteral("InputMuteStateChanged"));
        } else if (trigger == QLatin1String("finished loading")) {
            service.bridge().handleFrontendEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        } else {
            waitMs = statsIntervalMs + 400;
        }
        stream.watch(waitMs);
        QVERIFY(rebuilds(service) > rebuildsBefore);
        QCOMPARE(stream.count(), 1);
        QCOMPARE(service.state(), before);
    }

    // A document whose only news is OBS's statistics goes out at most once per 3 s, with the
    // newest statistics; the stored document has them after every rebuild.
    void statisticsAloneAtMostEveryThreeSeconds()
    {
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        service.bridge().refresh(); // a send the interval starts from
        QVERIFY(stream.waitForMore(1, 1, 1000));
        const qint64 sentAt = stream.arrivedAt(1);

        int frames = 18000;
        while (stream.now() - sentAt < statsIntervalMs + 600) {
            service.obs().setStats(statsWith(++frames));
            service.bridge().refresh(Bridge::Publish::IfChanged);
            QCOMPARE(service.state().value(QStringLiteral("stats")), QJsonValue(statsWith(frames)));
            const int seen = stream.count();
            stream.watch(200);
            if (stream.count() > seen) // what went out are the statistics newest when it did
                QCOMPARE(stream.last().value(QStringLiteral("stats")),
                         QJsonValue(statsWith(frames)));
        }
        QCOMPARE(stream.count(), 3);
        const qint64 gap = stream.arrivedAt(2) - sentAt;
        QVERIFY2(gap >= statsIntervalMs - 50 && gap < statsIntervalMs + 400,
                 qPrintable(QString::number(gap)));
        QVERIFY(sameBesidesStats(stream.at(2), stream.at(1)));
    }

    // A tablet's command sends the rebuilt document even when nothing changed.
    void commandAlwaysSends_data()
    {
        QTest::addColumn<QJsonObject>("command");
        QTest::newRow("refresh") << QJsonObject{
            {QStringLiteral("action"), QStringLiteral("refresh")}};
        QTest::newRow("the scene already on program")
            << QJsonObject{{QStringLiteral("action"), QStringLiteral("scene")},
                           {QStringLiteral("name"), QStringLiteral("Main")},
                           {QStringLiteral("direct"), true}};
        QTest::newRow("Studio Mode off while it is off")
            << QJsonObject{{QStringLiteral("action"), QStringLiteral("studio")},
                           {QStringLiteral("enabled"), false}};
    }
    void commandAlwaysSends()
    {
        QFETCH(QJsonObject, command);
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        const QJsonObject before = service.state();
        for (int sent = 1; sent <= 2; ++sent) { // right after the first send, too
            QCOMPARE(service.run(command), (QJsonObject{{QStringLiteral("ok"), true}}));
            QVERIFY(stream.waitForMore(sent, 1, 1000));
            QCOMPARE(stream.last(), before);
        }
        stream.watch(300);
        QCOMPARE(stream.count(), 3);
    }

    // A real change that an OBS event announces goes out once the event's rebuild has run, even
    // right after a send, with the statistics of that rebuild.
    void obsEventWithARealChangeSendsAtOnce_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("event");
        QTest::newRow("program scene, frontend")
            << QStringLiteral("program scene") << QStringLiteral("frontend");
        QTest::newRow("program scene, obs-websocket")
            << QStringLiteral("program scene") << QStringLiteral("obs-websocket");
        QTest::newRow("recording, frontend")
            << QStringLiteral("recording") << QStringLiteral("frontend");
        QTest::newRow("new scene and new statistics, obs-websocket")
            << QStringLiteral("new scene") << QStringLiteral("obs-websocket");
    }
    void obsEventWithARealChangeSendsAtOnce()
    {
        QFETCH(QString, change);
        QFETCH(QString, event);
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        service.bridge().refresh();
        QVERIFY(stream.waitForMore(1, 1, 1000));

        if (change == QLatin1String("program scene")) {
            service.obs().setProgramScene(QStringLiteral("Inset"));
        } else if (change == QLatin1String("recording")) {
            service.obs().setRecording(true);
        } else {
            service.obs().addScene(QStringLiteral("Fresh"));
            service.obs().setStats(statsWith(18100));
        }
        const qint64 changedAt = stream.now();
        if (event == QLatin1String("frontend"))
            service.bridge().handleFrontendEvent(change == QLatin1String("recording")
                                                     ? OBS_FRONTEND_EVENT_RECORDING_STARTED
                                                     : OBS_FRONTEND_EVENT_SCENE_CHANGED);
        else
            service.bridge().handleObsEvent(change == QLatin1String("new scene")
                                                ? QStringLiteral("SceneCreated")
                                                : QStringLiteral("CurrentProgramSceneChanged"));
        QVERIFY(stream.waitForMore(2, 1, 1500));
        QVERIFY2(stream.arrivedAt(2) - changedAt < 1000,
                 qPrintable(QString::number(stream.arrivedAt(2) - changedAt)));
        QCOMPARE(stream.last(), service.state());
        if (change == QLatin1String("program scene"))
            QCOMPARE(stream.last().value(QStringLiteral("programScene")),
                     QJsonValue(QStringLiteral("Inset")));
        else if (change == QLatin1String("recording"))
            QCOMPARE(stream.last().value(QStringLiteral("recording")), QJsonValue(true));
        else
            QVERIFY(stream.last()
                        .value(QStringLiteral("scenes"))
                        .toArray()
                        .contains(QStringLiteral("Fresh")));

        // The change went out once; the next rebuild finds nothing new.
        stream.watch(400);
        QCOMPARE(stream.count(), 3);
    }

    // A component that reports a status the document already holds (a command's rebuild took it
    // along) sends nothing; the stored document stays as it was.
    void statusSectionTheTabletsHaveIsNotSentAgain_data()
    {
        QTest::addColumn<QString>("component");
        QTest::newRow("transitions") << QStringLiteral("transitions");
        QTest::newRow("streaming setup") << QStringLiteral("streaming setup");
    }
    void statusSectionTheTabletsHaveIsNotSentAgain()
    {
        QFETCH(QString, component);
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        service.bridge().refresh();
        QVERIFY(stream.waitForMore(1, 1, 1000));
        const QJsonObject before = service.state();
        if (component == QLatin1String("transitions"))
            service.bridge().transitions().onChanged();
        else
            service.bridge().streamingSetup().onChanged();
        stream.watch(300);
        QCOMPARE(stream.count(), 2);
        QCOMPARE(service.state(), before);
    }

    // A rebuild that fails the same way again (obs-websocket gone) is the same document: sent
    // once, not again by every later rebuild of the service's own, but by a command.
    void repeatedFailureIsSentOnce()
    {
        ServiceFixture service;
        StateStream stream;
        QVERIFY(stream.opened());
        service.obs().failRequest(QStringLiteral("GetSceneList"), 600, QStringLiteral("gone"));
        service.bridge().handleObsEvent(QStringLiteral("SceneListChanged"));
        QVERIFY(stream.waitForMore(1, 1, 1000));
        QCOMPARE(stream.last().value(QStringLiteral("obsConnected")), QJsonValue(false));
        QCOMPARE(stream.last().value(QStringLiteral("error")), QJsonValue(QStringLiteral("gone")));

        service.bridge().handleObsEvent(QStringLiteral("SceneListChanged"));
        stream.watch(400);
        service.bridge().refresh(Bridge::Publish::IfChanged);
        stream.watch(100);
        QCOMPARE(stream.count(), 2);

        QCOMPARE(service.run({{QStringLiteral("action"), QStringLiteral("refresh")}}),
                 (QJsonObject{{QStringLiteral("ok"), true}}));
        QVERIFY(stream.waitForMore(2, 1, 1000));
        QCOMPARE(stream.last(), stream.at(1));
    }
};

TAVLO_TEST_MAIN(StatePublishingTest)
#include "test_state_publishing.moc"
