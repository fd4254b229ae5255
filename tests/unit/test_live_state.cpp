// Tablets see a change made at the computer at once: OBS's frontend events and libobs signals
// (real libobs sources and scenes) schedule one rebuild per burst, also where obs-websocket sends
// no events; the scene-collection switch is bracketed once whoever announces it; nothing of it
// outlives the service or a removed source.
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_obs_websocket.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "tests/support/tone_source.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <obs.hpp>
#include <util/threading.h>

#include <atomic>
#include <thread>

using namespace tavlo;

namespace {

enum class Change {
    CreateSource,
    CreatePrivateSource,
    RenameSource,
    RemoveSource,
    MuteInput,
    VolumeOfInput,
    MuteUnlistedInput,
    AddItem,
    HideItem,
    RemoveItem,
};

fake_obs::FakeObsWebSocket &obs()
{
    return fake_obs::FakeObsWebSocket::instance();
}

int rebuilds()
{
    // Every rebuild starts with the scene list.
    return obs().requestCount(QStringLiteral("GetSceneList"));
}

} // namespace

Q_DECLARE_METATYPE(Change)

class LiveStateTest : public QObject {
    Q_OBJECT

    // Real libobs objects named like the studio's "Mic" input and "Main" scene, so the service
    // follows them, and one input the document does not list.
    OBSSourceAutoRelease mic;
    OBSSceneAutoRelease mainScene;
    OBSSourceAutoRelease spare;

    Bridge &bridge() { return *bridgeInstance(); }

    // Counts the rebuilds a change causes: none at once, one after the debounce.
    int rebuildsCausedBy(const std::function<void()> &change, int settleMs = 400)
    {
        test::spin(200); // nothing pending from before
        const int before = rebuilds();
        change();
        test::spin(settleMs);
        return rebuilds() - before;
    }

private Q_SLOTS:
    void initTestCase() { test::registerToneSource(); }

    void init()
    {
        fake_frontend::reset();
        mic = test::createToneSource(QStringLiteral("Mic"), 0.1);
        spare = test::createToneSource(QStringLiteral("Spare"), 0.1);
        mainScene = obs_scene_create("Main");
        obs().install();
        obs().reset();
        forgetObsWebSocketHandler();
        test::buildStudio(obs());
        postLoadModule();
        test::spin(50);
        QVERIFY(bridgeInstance() && bridge().isRunning());
        test::spin(200);
        obs().clearRequests();
    }
    void cleanup()
    {
        unloadModule();
        test::spin(20);
        for (obs_source_t *source : {mic.Get(), spare.Get(), obs_scene_get_source(mainScene)}) {
            if (source)
                obs_source_remove(source);
        }
        mic = nullptr;
        spare = nullptr;
        mainScene = nullptr;
        obs().reset();
        // libobs 30 destroys a released source later, on a task thread of its own; the next test
        // makes sources of the same names, which must not become "Mic 2" and the like.
        QVERIFY(gone({"Mic", "Spare", "Main", "Late"}));
    }

    static bool gone(std::initializer_list<const char *> names)
    {
        for (int waited = 0; waited < 5000; waited += 10) {
            bool any = false;
            for (const char *name : names) {
                OBSSourceAutoRelease source = obs_get_source_by_name(name);
                any = any || source;
            }
            if (!any)
                return true;
            test::spin(10);
        }
        return false;
    }

    void frontendEventsScheduleOneRebuild_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<int>("expected");
        const auto row = [](const char *name, obs_frontend_event event, int expected) {
            QTest::newRow(name) << int(event) << expected;
        };
        row("program scene", OBS_FRONTEND_EVENT_SCENE_CHANGED, 1);
        row("preview scene", OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED, 1);
        row("scene list", OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED, 1);
        row("Studio Mode on", OBS_FRONTEND_EVENT_STUDIO_MODE_ENABLED, 1);
        row("Studio Mode off", OBS_FRONTEND_EVENT_STUDIO_MODE_DISABLED, 1);
        row("transition", OBS_FRONTEND_EVENT_TRANSITION_CHANGED, 1);
        row("transition list", OBS_FRONTEND_EVENT_TRANSITION_LIST_CHANGED, 1);
        row("transition duration", OBS_FRONTEND_EVENT_TRANSITION_DURATION_CHANGED, 1);
        row("stream starting", OBS_FRONTEND_EVENT_STREAMING_STARTING, 1);
        row("stream started", OBS_FRONTEND_EVENT_STREAMING_STARTED, 1);
        row("stream stopping", OBS_FRONTEND_EVENT_STREAMING_STOPPING, 1);
        row("stream stopped", OBS_FRONTEND_EVENT_STREAMING_STOPPED, 1);
        row("recording starting", OBS_FRONTEND_EVENT_RECORDING_STARTING, 1);
        row("recording started", OBS_FRONTEND_EVENT_RECORDING_STARTED, 1);
        row("recording stopping", OBS_FRONTEND_EVENT_RECORDING_STOPPING, 1);
        row("recording stopped", OBS_FRONTEND_EVENT_RECORDING_STOPPED, 1);
        row("profile", OBS_FRONTEND_EVENT_PROFILE_CHANGED, 1);
        row("theme", OBS_FRONTEND_EVENT_THEME_CHANGED, 0);
        row("collection list", OBS_FRONTEND_EVENT_SCENE_COLLECTION_LIST_CHANGED, 0);
        row("replay saved", OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED, 0);
    }
    void frontendEventsScheduleOneRebuild()
    {
        QFETCH(int, event);
        QFETCH(int, expected);
        QCOMPARE(rebuildsCausedBy([&] {
                     fake_frontend::emitEvent(obs_frontend_event(event));
                     // Debounced: nothing happens inside the event itself.
                     QCOMPARE(rebuilds(), 0);
                 }),
                 expected);
    }

    void libobsSignalsScheduleOneRebuild_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("expected");
        QTest::newRow("source created") << Change::CreateSource << 1;
        QTest::newRow("private source created") << Change::CreatePrivateSource << 0;
        QTest::newRow("source renamed") << Change::RenameSource << 1;
        QTest::newRow("source removed") << Change::RemoveSource << 1;
        QTest::newRow("listed input muted") << Change::MuteInput << 1;
        QTest::newRow("listed input's volume") << Change::VolumeOfInput << 1;
        QTest::newRow("unlisted input muted") << Change::MuteUnlistedInput << 0;
        QTest::newRow("item added to a scene") << Change::AddItem << 1;
        QTest::newRow("item hidden") << Change::HideItem << 1;
        QTest::newRow("item removed") << Change::RemoveItem << 1;
    }
    void libobsSignalsScheduleOneRebuild()
    {
        QFETCH(Change, change);
        QFETCH(int, expected);
        OBSSceneItem item;
        if (change == Change::HideItem || change == Change::RemoveItem) {
            item = obs_scene_add(mainScene, spare);
            test::spin(300);
        }
        OBSSourceAutoRelease created;
        const int caused = rebuildsCausedBy([&] {
            switch (change) {
            case Change::CreateSource:
                created = test::createToneSource(QStringLiteral("Fresh"), 0.1, false);
                break;
            case Change::CreatePrivateSource:
                created = obs_source_create_private("scene", "Helper scene", nullptr);
                break;
            case Change::RenameSource:
                obs_source_set_name(spare, "Spare renamed");
                break;
            case Change::RemoveSource:
                obs_source_remove(spare);
                break;
            case Change::MuteInput:
                obs_source_set_muted(mic, true);
                break;
            case Change::VolumeOfInput:
                obs_source_set_volume(mic, 0.5f);
                break;
            case Change::MuteUnlistedInput:
                obs_source_set_muted(spare, true);
                break;
            case Change::AddItem:
                obs_scene_add(mainScene, spare);
                break;
            case Change::HideItem:
                obs_sceneitem_set_visible(item, false);
                break;
            case Change::RemoveItem:
                obs_sceneitem_remove(item);
                break;
            }
        });
        if (created)
            obs_source_remove(created);
        QCOMPARE(caused, expected);
    }

    // Fifty changes of every kind within 100 ms: one rebuild, after the last of them.
    void burstIsOneRebuild()
    {
        test::spin(200);
        const int before = rebuilds();
        QElapsedTimer clock;
        clock.start();
        qint64 lastChange = 0;
        for (int i = 0; i < 50; ++i) {
            switch (i % 5) {
            case 0:
                fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED);
                break;
            case 1:
                obs().emitEvent(QStringLiteral("InputMuteStateChanged"));
                break;
            case 2:
                obs_source_set_muted(mic, i % 2 == 0);
                break;
            case 3:
                obs_source_set_volume(mic, float(i) / 50.0f);
                break;
            case 4:
                obs_sceneitem_set_visible(obs_scene_add(mainScene, spare), false);
                break;
            }
            QCoreApplication::processEvents();
            lastChange = clock.elapsed();
            if (i % 10 == 9)
                test::spin(15);
        }
        QVERIFY2(lastChange < 140, qPrintable(QString::number(lastChange)));
        QVERIFY(QTest::qWaitFor([&] { return rebuilds() > before; }, 1000));
        QVERIFY2(clock.elapsed() >= lastChange + 140, qPrintable(QString::number(clock.elapsed())));
        test::spin(400);
        QCOMPARE(rebuilds() - before, 1);
    }

    // A signal on its way while the service stops, or after it stopped, is dropped; nothing is
    // left connected, and a source changing on another thread meanwhile does no harm.
    void signalsWhileStoppingAreDropped()
    {
        std::atomic<bool> busy{true};
        std::thread fader([&] {
            for (int i = 0; busy.load(); ++i)
                obs_source_set_volume(mic, float(i % 100) / 100.0f);
        });
        test::spin(100);
        bridge().stop();
        test::spin(100);
        busy = false;
        fader.join();
        QCOMPARE(bridge().obsChangeSignals().connectionCount(), 0);

        const int before = rebuilds();
        obs_source_set_muted(mic, true);
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED);
        OBSSourceAutoRelease late = test::createToneSource(QStringLiteral("Late"), 0.1, false);
        test::spin(400);
        obs_source_remove(late);
        QCOMPARE(rebuilds(), before);
    }

    // The service follows what the document lists, and lets go of what is gone.
    void removedSourcesLeaveNoRegistration()
    {
        const ChangeSignals &signals = bridge().obsChangeSignals();
        // "Mic" (mute, volume) and "Main" (three item signals) exist in libobs, plus the source
        // list's three.
        QCOMPARE(signals.followedSourceCount(), 2);
        QCOMPARE(signals.connectionCount(), 2 + 3 + 3);

        obs_source_remove(obs_scene_get_source(mainScene));
        mainScene = nullptr; // the last reference: the scene is destroyed
        test::spin(400);
        QCOMPARE(signals.followedSourceCount(), 1);
        QCOMPARE(signals.connectionCount(), 2 + 3);

        // A new "Main" is a new source: followed afresh, not through the old registration.
        mainScene = obs_scene_create("Main");
        test::spin(400);
        QCOMPARE(signals.followedSourceCount(), 2);
        QCOMPARE(rebuildsCausedBy([&] { obs_scene_add(mainScene, spare); }), 1);

        bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        QCOMPARE(signals.followedSourceCount(), 0);
        QCOMPARE(signals.connectionCount(), 3);
    }

    // libobs destroys a scene on its destruction thread after its last reference went, and
    // removing its items there still signals: a watch dropped in between (its weak reference
    // already dead) must not be reached by those signals.
    void droppedWatchOfASceneAwaitingDestruction()
    {
        QObject context;
        std::atomic<int> changes{0};
        ChangeSignals watcher(&context, [&] { ++changes; });
        obs_scene_t *doomed = obs_scene_create("Doomed");
        obs_scene_add(doomed, spare);
        watcher.follow({}, {QStringLiteral("Doomed")});
        QCOMPARE(watcher.followedSourceCount(), 1);

        // Removed first: libobs 31 and later let a removed scene go from a UI task.
        obs_source_remove(obs_scene_get_source(doomed));
        test::spin(50);
        // Hold the destruction thread so the scene's destruction waits behind it. The held task
        // is the event's last user and frees it: this thread may not, as the destruction thread
        // still touches the event while it returns from the wait.
        struct Hold {
            os_event_t *release = nullptr;
            std::atomic<bool> over{false};
        } hold;
        QCOMPARE(os_event_init(&hold.release, OS_EVENT_TYPE_MANUAL), 0);
        obs_queue_task(
            OBS_TASK_DESTROY,
            [](void *data) {
                auto *held = static_cast<Hold *>(data);
                os_event_wait(held->release);
                os_event_destroy(held->release);
                held->over = true;
            },
            &hold, false);
        obs_scene_release(doomed); // the last reference
        watcher.forgetSources();   // the watch goes while the scene still waits
        QCOMPARE(watcher.followedSourceCount(), 0);

        os_event_signal(hold.release);
        QTRY_VERIFY(hold.over.load());
        obs_wait_for_destroy_queue();
        test::spin(50);
        QCOMPARE(changes.load(), 0);
    }

    // Both obs-websocket (W) and the frontend (F) announce a collection switch ("+" changing,
    // "-" changed), obs-websocket usually later. The bracket opens and closes once per switch.
    void collectionBracketOncePerSwitch_data()
    {
        QTest::addColumn<QStringList>("announcements");
        QTest::addColumn<QString>("changingAfterEach");
        QTest::addColumn<int>("emptiedDocuments");
        QTest::newRow("frontend alone (obs-websocket 5.1)")
            << QStringList{"F+", "F-"} << QStringLiteral("10") << 1;
        QTest::newRow("obs-websocket alone")
            << QStringList{"W+", "W-"} << QStringLiteral("10") << 1;
        QTest::newRow("obs-websocket's word arrives after the switch")
            << QStringList{"F+", "F-", "W+", "W-"} << QStringLiteral("1000") << 1;
        QTest::newRow("interleaved")
            << QStringList{"F+", "W+", "F-", "W-"} << QStringLiteral("1100") << 1;
        QTest::newRow("obs-websocket first")
            << QStringList{"W+", "F+", "W-", "F-"} << QStringLiteral("1100") << 1;
        QTest::newRow("late word of the first switch during the second")
            << QStringList{"F+", "F-", "F+", "W+", "W-", "F-", "W+", "W-"}
            << QStringLiteral("10111000") << 2;
    }
    void collectionBracketOncePerSwitch()
    {
        QFETCH(QStringList, announcements);
        QFETCH(QString, changingAfterEach);
        QFETCH(int, emptiedDocuments);
        test::TestClient stream(4456);
        QVERIFY(stream.waitConnected());
        stream.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(stream.waitForBytes("event: state\n"));

        QString seen;
        for (const QString &announcement : announcements) {
            const bool changing = announcement.endsWith(QLatin1Char('+'));
            if (announcement.startsWith(QLatin1Char('F')))
                fake_frontend::emitEvent(changing ? OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING
                                                  : OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
            else
                bridge().handleObsEvent(changing ? QStringLiteral("CurrentSceneCollectionChanging")
                                                 : QStringLiteral("CurrentSceneCollectionChanged"));
            seen += bridge().isSceneCollectionChanging() ? QLatin1Char('1') : QLatin1Char('0');
        }
        QCOMPARE(seen, changingAfterEach);
        test::spin(400);
        QCOMPARE(int(stream.received().count("\"sources\":[]")), emptiedDocuments);
        QCOMPARE(bridge().stateDocument().value(QStringLiteral("obsConnected")), QJsonValue(true));
    }

    // OBS loads its collection after the service started: the document fills in at finished
    // loading (and after a collection switch) without waiting for the periodic rebuild, and a
    // command right then finds the scenes.
    void documentFillsInWhenTheCollectionArrives()
    {
        obs().reset(); // as OBS is while the service starts: no collection yet
        bridge().refresh();
        QCOMPARE(bridge().stateDocument().value(QStringLiteral("scenes")).toArray().size(), 0);

        test::buildStudio(obs());
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
        QCOMPARE(bridge().stateDocument().value(QStringLiteral("scenes")).toArray().size(), 7);
        QCOMPARE(bridge().command({{QStringLiteral("action"), QStringLiteral("scene")},
                                   {QStringLiteral("name"), QStringLiteral("Inset")},
                                   {QStringLiteral("direct"), true}}),
                 (QJsonObject{{QStringLiteral("ok"), true}}));

        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
        obs().reset();
        test::buildStudio(obs());
        obs().addScene(QStringLiteral("Second collection"));
        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
        QCOMPARE(bridge().stateDocument().value(QStringLiteral("scenes")).toArray().size(), 8);
    }
};

TAVLO_TEST_MAIN(LiveStateTest)
#include "test_live_state.moc"
