// Monitor filters on real libobs sources: what a rebuild in direct routing provisions, what it
// refuses to take over, how routing switches them, and the "provision" command.
#include "core/bridge.h"
#include "ndi/monitor_filters.h"
#include "tests/support/monitor_sources.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/studio_sources.h"

#include <QJsonArray>
#include <QJsonObject>

#include <obs.h>

using namespace tavlo;
using test::ServiceFixture;
using test::StudioSources;

namespace {

const QString monitor = QStringLiteral("Vantrel Monitor");
const QString otherName = QStringLiteral("Another filter uses the Tavlo monitor name");
const QString noName = QStringLiteral("Set an NDI output name for this source’s monitor filter");

QJsonObject direct()
{
    return {{QStringLiteral("videoRouting"), QStringLiteral("direct")}};
}

// The video inputs of the test studio, in libobs too. "NDI Cam" is an NDI camera input.
const QStringList studioVideo = {"Cam A", "Cam B", "Slides", "Music", "Hidden", "NDI Cam"};

// Each studio source's filters as libobs has them: "name:kind:enabled" in order.
QStringList filtersOf(obs_source_t *source)
{
    QStringList result;
    obs_source_enum_filters(
        source,
        [](obs_source_t *, obs_source_t *filter, void *param) {
            static_cast<QStringList *>(param)->append(
                QString::fromUtf8(obs_source_get_name(filter)) + ':' +
                QString::fromUtf8(obs_source_get_id(filter)) + ':' +
                QString::number(obs_source_enabled(filter)));
        },
        &result);
    return result;
}

// A studio whose sources the user set up by hand before the service started.
struct HandMadeStudio {
    StudioSources sources{studioVideo};
    HandMadeStudio()
    {
        // Cam A: nothing. Cam B: the monitor filter, renamed by the user and switched off.
        test::addFilter(sources["Cam B"], "ndi_filter", monitor, "Stage Left", false);
        // Slides: a colour filter the user happened to call "Vantrel Monitor".
        test::addFilter(sources["Slides"], "color_filter_v2", monitor);
        // Music: a filter of the user's own, then nothing of ours.
        test::addFilter(sources["Music"], "color_filter_v2", "Grade");
        // Hidden: a monitor filter whose NDI name the user cleared.
        test::addFilter(sources["Hidden"], "ndi_filter", monitor, QString(), false);
    }
};

} // namespace

class MonitorFiltersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { test::registerMonitorTypes(); }

    void defaultNameTakesTwelveCharactersOfTheId()
    {
        QCOMPARE(defaultMonitorNdiName("6f1c2a3b-1234-4cde-8f00-0123456789ab"),
                 QStringLiteral("Multiview-6f1c2a3b-123"));
        QCOMPARE(defaultMonitorNdiName("Cam A"), QStringLiteral("Multiview-Cam A"));
    }

    void rebuildProvisionsEverySourceAndTakesOverNothing()
    {
        HandMadeStudio studio;
        ServiceFixture service(direct());
        const StudioSources &sources = studio.sources;

        // A source without filters gets one, enabled, under the default name.
        QCOMPARE(filtersOf(sources["Cam A"]), QStringList{"Vantrel Monitor:ndi_filter:1"});
        QCOMPARE(test::filterNdiName(sources["Cam A"], monitor), QStringLiteral("Multiview-Cam A"));
        QCOMPARE(service.source("Cam A").value("ndiName"), QJsonValue("Multiview-Cam A"));
        // The user's renamed filter is enabled and keeps its name.
        QCOMPARE(filtersOf(sources["Cam B"]), QStringList{"Vantrel Monitor:ndi_filter:1"});
        QCOMPARE(service.source("Cam B").value("ndiName"), QJsonValue("Stage Left"));
        // A colour filter under the name is left alone and the source says why it has no NDI.
        QCOMPARE(filtersOf(sources["Slides"]), QStringList{"Vantrel Monitor:color_filter_v2:1"});
        QCOMPARE(service.source("Slides").value("monitoringError"), QJsonValue(otherName));
        QVERIFY(!service.source("Slides").contains("ndiName"));
        // The user's own filter stays, ours comes after it.
        QCOMPARE(filtersOf(sources["Music"]),
                 (QStringList{"Grade:color_filter_v2:1", "Vantrel Monitor:ndi_filter:1"}));
        // A filter without an NDI name is enabled, and the source says what to set.
        QCOMPARE(filtersOf(sources["Hidden"]), QStringList{"Vantrel Monitor:ndi_filter:1"});
        QCOMPARE(service.source("Hidden").value("monitoringError"), QJsonValue(noName));
        // An NDI camera is already NDI: no filter.
        QCOMPARE(filtersOf(sources["NDI Cam"]), QStringList());
        QCOMPARE(service.source("NDI Cam").value("ndiName"), QJsonValue("STUDIO (Cam 1)"));
        // The failures did not stop the document.
        QCOMPARE(service.state().value("obsConnected"), QJsonValue(true));

        // Later rebuilds find what exists: nothing is created twice.
        service.obs().clearRequests();
        service.bridge().refresh();
        service.bridge().refresh();
        QCOMPARE(service.obs().requestCount("CreateSourceFilter"), 0);
        QCOMPARE(filtersOf(sources["Cam A"]), QStringList{"Vantrel Monitor:ndi_filter:1"});
    }

    void discoveredNameOfAProvisionedSourceIsReported()
    {
        HandMadeStudio studio;
        ServiceFixture service(direct());
        service.bridge().updateNdiSources(
            {QJsonObject{{"name", "DESK (Stage Left)"}, {"url", "10.0.0.3:5961"}}});
        service.bridge().refresh();
        QCOMPARE(service.source("Cam B").value("ndiName"), QJsonValue("DESK (Stage Left)"));
        QCOMPARE(service.source("Cam B").value("ndiURL"), QJsonValue("10.0.0.3:5961"));
    }

    void routingSwitchesFiltersBackAndForth()
    {
        HandMadeStudio studio;
        ServiceFixture service(direct());
        const StudioSources &sources = studio.sources;
        // Cam A reaches tablets under a name the tablet mapped: the machine's name in front of
        // the filter's NDI name.
        QVERIFY(service
                    .failure({{"action", "mapping"},
                              {"sourceID", "Cam A"},
                              {"ndiName", "DESK (Multiview-Cam A)"}})
                    .isNull());

        const auto everything = [&] {
            QStringList all;
            for (const QString &name : studioVideo)
                all << name + " = " + filtersOf(sources[name]).join(", ");
            return all;
        };
        const QStringList onInDirect = everything();
        QCOMPARE(onInDirect,
                 (QStringList{"Cam A = Vantrel Monitor:ndi_filter:1",
                              "Cam B = Vantrel Monitor:ndi_filter:1",
                              "Slides = Vantrel Monitor:color_filter_v2:1",
                              "Music = Grade:color_filter_v2:1, Vantrel Monitor:ndi_filter:1",
                              "Hidden = Vantrel Monitor:ndi_filter:1", "NDI Cam = "}));

        for (int round = 0; round < 2; ++round) {
            QVERIFY(service.failure({{"action", "videoRouting"}, {"mode", "server"}}).isNull());
            // Only our filters go off; the user's colour filters stay as they were.
            QCOMPARE(everything(),
                     (QStringList{"Cam A = Vantrel Monitor:ndi_filter:0",
                                  "Cam B = Vantrel Monitor:ndi_filter:0",
                                  "Slides = Vantrel Monitor:color_filter_v2:1",
                                  "Music = Grade:color_filter_v2:1, Vantrel Monitor:ndi_filter:0",
                                  "Hidden = Vantrel Monitor:ndi_filter:0", "NDI Cam = "}));
            QVERIFY(!service.source("Cam A").contains("ndiName"));

            service.obs().clearRequests();
            QVERIFY(service.failure({{"action", "videoRouting"}, {"mode", "direct"}}).isNull());
            QCOMPARE(everything(), onInDirect);
            QCOMPARE(service.obs().requestCount("CreateSourceFilter"), 0);
            // The mapped source is switched on by its name, without provisioning.
            for (const auto &request : service.obs().requests()) {
                if (request.type.contains("Filter"))
                    QVERIFY(request.data.value("sourceName") != QJsonValue("Cam A"));
            }
        }
    }

    void mappedNameOfAnotherFilterLeavesItOff()
    {
        StudioSources sources(studioVideo);
        test::addFilter(sources["Cam A"], "ndi_filter", monitor, "Cam A Out", false);
        ServiceFixture service(
            {{"videoRouting", "direct"},
             {"mappings", QJsonObject{{"Cam A", QJsonObject{{"ndiName", "DESK (Other)"}}}}}});
        // Neither equal nor the name in parentheses: not ours to switch on.
        QCOMPARE(test::filterEnabled(sources["Cam A"], monitor), 0);
        service.bridge().updateNdiSources({QJsonObject{{"name", "DESK (Cam A Out)"}}});
        QVERIFY(
            service
                .failure(
                    {{"action", "mapping"}, {"sourceID", "Cam A"}, {"ndiName", "DESK (Cam A Out)"}})
                .isNull());
        QCOMPARE(test::filterEnabled(sources["Cam A"], monitor), 1);
    }

    void provisionCommand_data()
    {
        QTest::addColumn<QString>("routing");
        QTest::addColumn<QString>("sourceId");
        QTest::addColumn<QString>("expectedError");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("unfiltered source, direct") << "direct"
                                                   << "Cam A"
                                                   << ""
                                                   << "Multiview-Cam A";
        QTest::newRow("renamed filter, direct") << "direct"
                                                << "Cam B"
                                                << ""
                                                << "Stage Left";
        QTest::newRow("NDI camera, whatever its kind") << "direct"
                                                       << "NDI Cam"
                                                       << ""
                                                       << "Multiview-NDI Cam";
        QTest::newRow("unfiltered source, server") << "server"
                                                   << "Cam A"
                                                   << ""
                                                   << "Multiview-Cam A";
        QTest::newRow("colour filter") << "direct"
                                       << "Slides" << otherName << "";
        QTest::newRow("no NDI name") << "server"
                                     << "Hidden" << noName << "";
        QTest::newRow("unknown source") << "direct"
                                        << "Nobody"
                                        << "Unknown source"
                                        << "";
    }
    void provisionCommand()
    {
        QFETCH(QString, routing);
        QFETCH(QString, sourceId);
        QFETCH(QString, expectedError);
        QFETCH(QString, expectedName);
        HandMadeStudio studio;
        ServiceFixture service({{"videoRouting", routing}});

        const QJsonObject reply = service.run({{"action", "provision"}, {"sourceID", sourceId}});
        const QJsonObject settings = service.settingsOnDisk();
        const QJsonObject mapping =
            settings.value("mappings").toObject().value(sourceId).toObject();
        if (!expectedError.isEmpty()) {
            QCOMPARE(reply, (QJsonObject{{"error", expectedError}}));
            QVERIFY(!settings.value("relayMappings").toObject().contains(sourceId));
            return;
        }
        QCOMPARE(reply, (QJsonObject{{"ok", true}}));
        QCOMPARE(test::filterNdiName(studio.sources[sourceId], monitor), expectedName);
        QCOMPARE(settings.value("relayMappings").toObject().value(sourceId),
                 QJsonValue(expectedName));
        // Only direct routing maps the source to it.
        if (routing == "direct")
            QCOMPARE(mapping.value("ndiName"), QJsonValue(expectedName));
        else
            QVERIFY(!mapping.contains("ndiName"));
    }
};

TAVLO_TEST_MAIN(MonitorFiltersTest)
#include "test_monitor_filters.moc"
