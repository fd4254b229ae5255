// The off-air renderer with real libobs video: which sources it keeps rendering, the grid of its
// private scene, when it rebuilds, and how the service switches it with the routing.
#include "common/obs_compat.h"
#include "core/bridge.h"
#include "core/obs_websocket.h"
#include "ndi/off_air_monitor.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/monitor_sources.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/studio_sources.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <obs.h>

#include <algorithm>

using namespace tavlo;
using test::ObsTestEnvironment;
using test::StudioSources;

namespace {

const QString monitor = QStringLiteral("Vantrel Monitor");
constexpr int checkTimeoutMs = 8000; // a check comes every 2 s of rendered time

struct Item {
    QString source;
    float x, y, boundsWidth, boundsHeight;
    obs_bounds_type boundsType;
};

QList<Item> sceneItems()
{
    QList<Item> items;
    obs_scene_enum_items(
        offAirScene(),
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            vec2 pos;
            vec2 bounds;
            obs_sceneitem_get_pos(item, &pos);
            obs_sceneitem_get_bounds(item, &bounds);
            static_cast<QList<Item> *>(param)->append(
                {QString::fromUtf8(obs_source_get_name(obs_sceneitem_get_source(item))), pos.x,
                 pos.y, bounds.x, bounds.y, obs_sceneitem_get_bounds_type(item)});
            return true;
        },
        &items);
    return items;
}

QString idOf(obs_source_t *source)
{
    return QString::fromUtf8(compat::sourceUuid(source));
}

int logged(const QString &text)
{
    const QStringList lines = ObsTestEnvironment::logLines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.endsWith(text); }));
}

// The filter keeps rendering: its count grows while we wait.
bool keepsRendering(obs_source_t *source)
{
    const int before = test::ndiFilterRenders(source, monitor);
    QTest::qWait(400);
    return test::ndiFilterRenders(source, monitor) > before;
}

} // namespace

class OffAirMonitorTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::registerMonitorTypes();
        QVERIFY2(ObsTestEnvironment::startVideo(), "libobs video did not start");
    }
    void cleanup()
    {
        // A row that failed half-way leaves no module loaded behind it (unloading twice is
        // harmless), so the service never outlives libobs.
        unloadModule();
        disableOffAirMonitor();
    }

    void rendersEveryProvisionedSourceInAGrid()
    {
        const QStringList names = {"One", "Two", "Three", "Four", "Five", "Off", "Colour"};
        StudioSources sources(names);
        for (const QString &name : names.mid(0, 5))
            test::addFilter(sources[name], "ndi_filter", monitor, name);
        test::addFilter(sources["Off"], "ndi_filter", monitor, "Off", false);
        test::addFilter(sources["Colour"], "color_filter_v2", monitor);
        ObsTestEnvironment::clearLog();

        enableOffAirMonitor();
        QVERIFY(offAirMonitorEnabled());
        QCOMPARE(logged("[Vantrel] Off-air monitor ready"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 5, checkTimeoutMs);
        QCOMPARE(logged("[Vantrel] Rendering 5 provisioned monitor sources"), 1);

        // In id order, four to a row of 320 x 180 cells: 1280 x 360.
        QStringList expectedIds;
        for (const QString &name : names.mid(0, 5))
            expectedIds.append(idOf(sources[name]));
        std::sort(expectedIds.begin(), expectedIds.end(),
                  [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
        QCOMPARE(offAirRenderedSources(), expectedIds);
        QCOMPARE(offAirCanvasSize(), QSize(1280, 360));
        const QList<Item> items = sceneItems();
        QCOMPARE(items.size(), 5);
        for (int i = 0; i < items.size(); ++i) {
            QCOMPARE(idOf(sources[items[i].source]), expectedIds[i]);
            QCOMPARE(items[i].x, float(i % 4 * 320));
            QCOMPARE(items[i].y, float(i / 4 * 180));
            QCOMPARE(items[i].boundsWidth, 320.0f);
            QCOMPARE(items[i].boundsHeight, 180.0f);
            QCOMPARE(items[i].boundsType, OBS_BOUNDS_SCALE_INNER);
        }
        QCOMPARE(items[4].x, 0.0f);
        QCOMPARE(items[4].y, 180.0f);

        // Nothing else shows these sources: their filters render because of the renderer.
        for (const QString &name : names.mid(0, 5))
            QVERIFY2(keepsRendering(sources[name]), qPrintable(name));

        // The same set at the next check leaves scene and view as they are.
        obs_scene_t *scene = offAirScene();
        QTest::qWait(2600);
        QCOMPARE(offAirScene(), scene);
        QCOMPARE(logged("[Vantrel] Rendering 5 provisioned monitor sources"), 1);

        // A filter switched off leaves the set at the next check.
        obs_source_t *filter = obs_source_get_filter_by_name(sources["Five"], "Vantrel Monitor");
        obs_source_set_enabled(filter, false);
        obs_source_release(filter);
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 4, checkTimeoutMs);
        QCOMPARE(offAirCanvasSize(), QSize(1280, 180));

        // Switched off, the scene and view go and nothing renders them any more.
        disableOffAirMonitor();
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(offAirScene(), nullptr);
        QVERIFY(offAirRenderedSources().isEmpty());
        QTest::qWait(200); // a frame under way when the view went
        QVERIFY(!keepsRendering(sources["One"]));
    }

    void collectionCleanupTearsDownButStaysOn()
    {
        StudioSources sources({"Cam"});
        test::addFilter(sources["Cam"], "ndi_filter", monitor, "Cam");
        enableOffAirMonitor();
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 1, checkTimeoutMs);

        fake_frontend::emitEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
        QCOMPARE(offAirScene(), nullptr);
        QVERIFY(offAirMonitorEnabled());
        // The next check builds again from what exists then.
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 1, checkTimeoutMs);
        disableOffAirMonitor();
        // Off, it no longer listens to OBS's frontend.
        QCOMPARE(fake_frontend::eventCallbackCount(), 0);
    }

    void serviceSwitchesItWithTheRouting()
    {
        // The studio's five non-NDI video inputs, in libobs too: direct routing provisions a
        // monitor filter on each, and the renderer keeps all of them rendering.
        StudioSources sources({"Cam A", "Cam B", "Slides", "Music", "Hidden"});
        test::ServiceFixture service({{"videoRouting", "direct"}});
        QVERIFY(offAirMonitorEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 5, checkTimeoutMs);
        QCOMPARE(offAirCanvasSize(), QSize(1280, 360));
        QVERIFY(keepsRendering(sources["Hidden"]));

        QVERIFY(service.failure({{"action", "videoRouting"}, {"mode", "server"}}).isNull());
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(offAirScene(), nullptr);
        QTest::qWait(200);
        QVERIFY(!keepsRendering(sources["Hidden"]));

        // Back in direct routing the first check builds it again.
        QVERIFY(service.failure({{"action", "videoRouting"}, {"mode", "direct"}}).isNull());
        QVERIFY(offAirMonitorEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 5, checkTimeoutMs);
        QVERIFY(keepsRendering(sources["Hidden"]));

        // A scene-collection switch takes it down with everything else of the collection.
        service.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(offAirScene(), nullptr);
        // The next rebuild after the switch switches it on again.
        service.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanged"));
        QTRY_VERIFY_WITH_TIMEOUT(offAirMonitorEnabled(), 1000);
    }

    // OBS's exit and the module's unload switch it off, and both frontend callbacks go while the
    // frontend is still there.
    void exitAndUnloadSwitchItOff_data()
    {
        QTest::addColumn<bool>("exitEvent");
        QTest::newRow("exit, then unload") << true;
        QTest::newRow("unload without exit") << false;
    }
    void exitAndUnloadSwitchItOff()
    {
        QFETCH(bool, exitEvent);
        StudioSources sources({"Cam A"});
        QFile settings(QDir(ObsTestEnvironment::moduleConfigDirectory()).filePath("settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(R"({"videoRouting": "direct"})");
        settings.close();
        fake_frontend::reset();
        fake_obs::FakeObsWebSocket &obs = fake_obs::FakeObsWebSocket::instance();
        obs.install();
        obs.reset();
        forgetObsWebSocketHandler();
        test::buildStudio(obs);

        postLoadModule();
        QTRY_VERIFY(offAirMonitorEnabled());
        QCOMPARE(fake_frontend::eventCallbackCount(), 2); // the module's and the renderer's
        QTRY_COMPARE_WITH_TIMEOUT(offAirRenderedSources().size(), 1, checkTimeoutMs);
        if (exitEvent) {
            fake_frontend::emitEvent(OBS_FRONTEND_EVENT_EXIT);
            QVERIFY(!offAirMonitorEnabled());
            QCOMPARE(offAirScene(), nullptr);
            QCOMPARE(fake_frontend::eventCallbackCount(), 0);
            fake_frontend::shutDown();
        }
        unloadModule();
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(offAirScene(), nullptr);
        QCOMPARE(fake_frontend::eventCallbackCount(), 0);
        QCOMPARE(fake_frontend::callsWithoutFrontend(), 0);
        QCOMPARE(fake_frontend::unmatchedRemovals(), 0);
        fake_frontend::reset();
        obs.reset();
        QVERIFY(settings.remove());
    }

    // Last: libobs keeps a module it opened until it shuts down.
    void separateModuleDoesTheJobInstead()
    {
        obs_module_t *module = nullptr;
        QCOMPARE(obs_open_module(&module, TAVLO_VANTREL_STUB_MODULE_PATH, nullptr), MODULE_SUCCESS);
        QVERIFY(obs_get_module("vantrel-monitor"));
        ObsTestEnvironment::clearLog();
        enableOffAirMonitor();
        QVERIFY(!offAirMonitorEnabled());
        QCOMPARE(logged("[Vantrel] Off-air monitor ready"), 0);
    }
};

TAVLO_TEST_MAIN(OffAirMonitorTest)
#include "test_off_air_monitor.moc"
