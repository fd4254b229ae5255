// NDI discovery through a stand-in runtime the tests build themselves: where it is looked for,
// which copies count as a runtime, the snapshot it gives, and how the service follows it.
#include "core/bridge.h"
#include "ndi/ndi_runtime.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_ndi_library.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

using namespace tavlo;
using test::RuntimeDirectory;
using test::ScopedEnvironment;
using test::TestNdiLibrary;

namespace {

// Expected both before a first search and after one that finds no usable runtime, so one text
// covers "not looked yet" and "not found".
const QString installHint =
    QStringLiteral("Install DistroAV and the NDI runtime, then restart OBS");
const QString ready = QStringLiteral("NDI discovery ready");

// Both keys are present even when a text is empty. QJsonObject equality compares the full set of
// keys, so an entry without "url" would not match one whose "url" is "".
QJsonObject senderEntry(const QString &name, const QString &url)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("url"), url}};
}

// Neither environment directory names anything, unless a test says so.
struct NoRuntimeDirectories {
    ScopedEnvironment v6{"NDI_RUNTIME_DIR_V6", QByteArray()};
    ScopedEnvironment v5{"NDI_RUNTIME_DIR_V5", QByteArray()};
};

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. Rows are matched to QFETCH by column name and type, so both have to
// change together.
class NdiRuntimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void candidatesFollowTheOrderOfPlaces_data()
    {
        QTest::addColumn<QByteArray>("v6");
        QTest::addColumn<QByteArray>("v5");
        QTest::addColumn<QStringList>("explicitCandidates");
        // The directory outranks the version in the file name: /opt/ndi6/libndi.so.5 comes ahead
        // of /opt/ndi5/libndi.so.6.
        QTest::newRow("both directories")
            << QByteArray("/opt/ndi6") << QByteArray("/opt/ndi5")
            << QStringList{"/opt/ndi6/libndi.so.6", "/opt/ndi6/libndi.so.5",
                           "/opt/ndi5/libndi.so.6", "/opt/ndi5/libndi.so.5"};
        // Joining an empty directory with the file name would give "/libndi.so.6" at the root of
        // the file system, so an empty value has to drop out of the list altogether.
        QTest::newRow("empty v6 gives no candidate")
            << QByteArray() << QByteArray("/opt/ndi5")
            << QStringList{"/opt/ndi5/libndi.so.6", "/opt/ndi5/libndi.so.5"};
        QTest::newRow("neither") << QByteArray() << QByteArray() << QStringList{};
    }
    void candidatesFollowTheOrderOfPlaces()
    {
        QFETCH(QByteArray, v6);
        QFETCH(QByteArray, v5);
        QFETCH(QStringList, explicitCandidates);
        ScopedEnvironment environmentV6("NDI_RUNTIME_DIR_V6", v6);
        ScopedEnvironment environmentV5("NDI_RUNTIME_DIR_V5", v5);

        const QString app = QCoreApplication::applicationDirPath();
        // The rows hold just the part that depends on the environment; the application directory's
        // two names follow in every case. That makes a prefix of 6, 4 and 2 paths for the three
        // rows.
        QStringList expected = explicitCandidates;
        expected << app + "/libndi.so.6" << app + "/libndi.so.5";
        const QStringList candidates = NdiRuntime::candidatePaths();
        QCOMPARE(candidates.mid(0, expected.size()), expected);
        // Then OBS's plug-in directory beside libobs, the runtime's install folders and the
        // system search, each with both names.
        const QStringList rest = candidates.mid(expected.size());
        // Two names in four places. A mismatch returns from the test here, which keeps the
        // indexing below within the list.
        QCOMPARE(rest.size(), 8);
        QVERIFY2(rest[0].endsWith("/obs-plugins/libndi.so.6"), qPrintable(rest[0]));
        QVERIFY2(rest[1].endsWith("/obs-plugins/libndi.so.5"), qPrintable(rest[1]));
        QCOMPARE(rest.mid(2), (QStringList{"/usr/local/lib/libndi.so.6",
                                           "/usr/local/lib/libndi.so.5", "/usr/lib/libndi.so.6",
                                           "/usr/lib/libndi.so.5", "libndi.so.6", "libndi.so.5"}));
    }

    void searchSkipsWhatIsNotARuntime_data()
    {
        QTest::addColumn<QString>("v6Runtime"); // empty: the variable is set but empty
        QTest::addColumn<bool>("v6Initializes");
        QTest::addColumn<bool>("v5HasRuntime");
        QTest::addColumn<QString>("expectedStatus");
        QTest::addColumn<QString>("expectedFrom"); // "v6", "v5" or ""
        // QStringLiteral accepts nothing but a literal, so the build has to define both macros as
        // quoted strings.
        const QString complete = QStringLiteral(TAVLO_TEST_NDI_RUNTIME);
        const QString incomplete = QStringLiteral(TAVLO_TEST_NDI_INCOMPLETE);
        // No v6 library is installed in this row, so its v6Initializes value has no effect.
        QTest::newRow("empty v6, runtime in v5") << QString() << true << true << ready << "v5";
        QTest::newRow("v6 lacks the finder, runtime in v5")
            << incomplete << true << true << ready << "v5";
        QTest::newRow("v6 lacks the finder, nothing else")
            << incomplete << true << false << installHint << "";
        // Here the v6 copy is complete but its initialisation reports failure; the search has to
        // move on to the next candidate instead of stopping at the first library that loads.
        QTest::newRow("v6 does not initialise, runtime in v5")
            << complete << false << true << ready << "v5";
        QTest::newRow("runtime in v6 wins over v5") << complete << true << true << ready << "v6";
    }
    // Each installed copy announces a sender with its own name and address, so the list that
    // discover() returns shows which library was chosen, which the status text alone cannot tell.
    void searchSkipsWhatIsNotARuntime()
    {
        QFETCH(QString, v6Runtime);
        QFETCH(bool, v6Initializes);
        QFETCH(bool, v5HasRuntime);
        QFETCH(QString, expectedStatus);
        QFETCH(QString, expectedFrom);

        // Locals are destroyed in reverse order: the runtime goes first, then the environment
        // settings, the library handles and last the directories whose paths they were given. Keep
        // the declarations in this order.
        RuntimeDirectory v6Directory;
        RuntimeDirectory v5Directory;
        std::unique_ptr<TestNdiLibrary> v6Library;
        std::unique_ptr<TestNdiLibrary> v5Library;
        if (!v6Runtime.isEmpty()) {
            QVERIFY(v6Directory.install(v6Runtime));
            v6Library = std::make_unique<TestNdiLibrary>(v6Directory.libraryPath());
            // Has to be set before discover() below, whose search depends on the result of the
            // initialisation.
            v6Library->setInitializeResult(v6Initializes);
            v6Library->setSenders({{QStringLiteral("V6 (Cam)"), QStringLiteral("10.0.0.6:5961")}});
        }
        if (v5HasRuntime) {
            QVERIFY(v5Directory.install());
            v5Library = std::make_unique<TestNdiLibrary>(v5Directory.libraryPath());
            v5Library->setSenders({{QStringLiteral("V5 (Cam)"), QStringLiteral("10.0.0.5:5961")}});
        }
        ScopedEnvironment v6("NDI_RUNTIME_DIR_V6",
                             v6Runtime.isEmpty() ? QByteArray() : v6Directory.path().toUtf8());
        ScopedEnvironment v5("NDI_RUNTIME_DIR_V5",
                             v5HasRuntime ? v5Directory.path().toUtf8() : QByteArray());

        NdiRuntime runtime;
        // Holds in the rows with a usable runtime too: constructing the object does not search,
        // and the status changes with the discover() call that follows.
        QCOMPARE(runtime.statusText(), installHint);
        const QJsonArray senders = runtime.discover();
        QCOMPARE(runtime.statusText(), expectedStatus);
        if (expectedFrom == "v6")
            QCOMPARE(senders, (QJsonArray{senderEntry("V6 (Cam)", "10.0.0.6:5961")}));
        else if (expectedFrom == "v5")
            QCOMPARE(senders, (QJsonArray{senderEntry("V5 (Cam)", "10.0.0.5:5961")}));
        else
            QCOMPARE(senders, QJsonArray());
        // Puts success back after the row that made initialisation fail, so the library is not
        // left in its failing state.
        if (v6Library)
            v6Library->setInitializeResult(true);
    }

    void snapshotTurnsNullTextIntoEmptyText()
    {
        RuntimeDirectory directory;
        QVERIFY(directory.install());
        TestNdiLibrary library(directory.libraryPath());
        ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", directory.path().toUtf8());

        NdiRuntime runtime;
        // Nothing seen yet: the runtime gives a null list.
        QCOMPARE(runtime.discover(), QJsonArray());
        // The status speaks of the runtime and not of senders: it is ready although the list is
        // still empty.
        QCOMPARE(runtime.statusText(), ready);

        // A sender that lacks its name or its url stays in the list, with "" for the missing half.
        // The third name mixes two- and three-byte UTF-8 characters, which come out garbled if the
        // text is read as Latin-1.
        library.setSenders({{QStringLiteral("HOST (Cam 1)"), std::nullopt},
                            {std::nullopt, QStringLiteral("10.0.0.9:5961")},
                            {QStringLiteral("Ünï (Кам ✓)"), QStringLiteral("10.0.0.7:5962")}});
        QCOMPARE(runtime.discover(),
                 (QJsonArray{senderEntry("HOST (Cam 1)", ""), senderEntry("", "10.0.0.9:5961"),
                             senderEntry("Ünï (Кам ✓)", "10.0.0.7:5962")}));
    }

    void finderIsCreatedOnceAndDestroyedWithTheRuntime()
    {
        RuntimeDirectory directory;
        QVERIFY(directory.install());
        TestNdiLibrary library(directory.libraryPath());
        ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", directory.path().toUtf8());
        {
            // The inner block ends the runtime's life while the library handle is still there to
            // report the number of live finders.
            NdiRuntime runtime;
            QVERIFY(runtime.ensureLoaded());
            QVERIFY(runtime.ensureLoaded());
            runtime.discover();
            runtime.discover();
            QCOMPARE(library.liveFinders(), 1);
            // Two queries for two discover() calls: the two ensureLoaded() calls before them add
            // none.
            QCOMPARE(library.queries(), 2);
        }
        QCOMPARE(library.liveFinders(), 0);
    }

    void runtimeAppearingWhileRunningIsPickedUpAtTheNextScan()
    {
        RuntimeDirectory directory; // empty until the runtime is "installed"
        ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", directory.path().toUtf8());
        ScopedEnvironment v5("NDI_RUNTIME_DIR_V5", QByteArray());
        test::ServiceFixture service(
            {{QStringLiteral("videoRouting"), QStringLiteral("direct")},
             {QStringLiteral("programNDI"), QStringLiteral("OBS Program")}});
        // Pins the starting state. The service has already looked and found nothing, so the later
        // change to ready shows that a failed search is not final.
        QCOMPARE(service.state().value(QStringLiteral("ndiVersion")), QJsonValue(installHint));
        QCOMPARE(service.state().value(QStringLiteral("ndiSources")), QJsonValue(QJsonArray()));

        QVERIFY(directory.install());
        TestNdiLibrary library(directory.libraryPath());
        // The first name carries the configured "OBS Program" in its parentheses; the second
        // shares the host part, so the host alone could not pick the right sender.
        library.setSenders(
            {{QStringLiteral("STUDIO (OBS Program)"), QStringLiteral("10.0.0.2:5961")},
             {QStringLiteral("STUDIO (Cam 1)"), QStringLiteral("10.0.0.2:5962")}});

        // The service's own 2 s scan finds it, and the rebuild that follows lists its senders.
        QTRY_COMPARE_WITH_TIMEOUT(service.state().value(QStringLiteral("ndiVersion")),
                                  QJsonValue(ready), 6000);
        const QJsonArray expected{senderEntry("STUDIO (OBS Program)", "10.0.0.2:5961"),
                                  senderEntry("STUDIO (Cam 1)", "10.0.0.2:5962")};
        // Waited for separately from the status, so the test does not rely on both appearing in
        // the same state.
        QTRY_COMPARE_WITH_TIMEOUT(service.state().value(QStringLiteral("ndiSources")),
                                  QJsonValue(expected), 6000);
        // The configured program output resolves by its name in parentheses.
        QCOMPARE(service.state().value(QStringLiteral("programNDI")),
                 QJsonValue(QStringLiteral("STUDIO (OBS Program)")));
        QCOMPARE(service.bridge().ndiStatusText(), ready);
    }

    void onlyAChangedListSchedulesARebuild()
    {
        RuntimeDirectory directory;
        QVERIFY(directory.install());
        TestNdiLibrary library(directory.libraryPath());
        ScopedEnvironment v6("NDI_RUNTIME_DIR_V6", directory.path().toUtf8());
        const TestNdiLibrary::Sender a{QStringLiteral("A (Cam)"), QStringLiteral("10.0.0.1:1")};
        const TestNdiLibrary::Sender b{QStringLiteral("B (Cam)"), QStringLiteral("10.0.0.2:1")};
        // Set before the service is built, so that its first list is already {a, b}. Otherwise the
        // first step, which expects no rebuild, would itself be a change.
        library.setSenders({a, b});
        test::ServiceFixture service;
        QCOMPARE(service.bridge().discoveredNdiSources().size(), 2);

        struct Step {
            std::vector<TestNdiLibrary::Sender> senders;
            bool rebuilds;
        };
        // The steps build on one another: each list is compared with the one the step before left
        // behind. The repeated {b, a} shows that the comparison is with the latest list and not
        // with the first, and the last step that losing every sender counts as a change.
        const Step steps[] = {
            {{a, b}, false}, // the same senders in the same order
            {{b, a}, true},  // the same senders in another order
            {{b, a}, false},
            {{b}, true},
            {{b, {QStringLiteral("A (Cam)"), QStringLiteral("10.0.0.1:2")}}, true}, // a new url
            {{}, true},
        };
        for (const Step &step : steps) {
            library.setSenders(step.senders);
            service.bridge().scanNdiSources();
            // Read straight after the scan, before the event loop gets a chance to run the refresh
            // and clear the flag.
            QCOMPARE(service.bridge().isRefreshScheduled(), step.rebuilds);
            // The list is already the new one here, while the rebuild may still be pending.
            QCOMPARE(service.bridge().discoveredNdiSources().size(), int(step.senders.size()));
            // Lets the event loop finish the refresh before the next step. Without this wait the
            // flag raised by the second step would still be set in the third, which expects no
            // rebuild.
            QTRY_VERIFY(!service.bridge().isRefreshScheduled());
        }
    }

    void withoutRuntimeTheDocumentSaysWhatToInstall()
    {
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before the service is built.
        NoRuntimeDirectories none;
        test::ServiceFixture service({{QStringLiteral("videoRouting"), QStringLiteral("direct")}});
        // An explicit scan without a runtime leaves the list empty as it was, so it must not
        // schedule a rebuild; otherwise every periodic scan on such a machine would cause one.
        service.bridge().scanNdiSources();
        QVERIFY(!service.bridge().isRefreshScheduled());
        QCOMPARE(service.state().value(QStringLiteral("ndiVersion")), QJsonValue(installHint));
        QCOMPARE(service.state().value(QStringLiteral("ndiSources")), QJsonValue(QJsonArray()));
        QCOMPARE(service.bridge().ndiStatusText(), installHint);
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
TAVLO_TEST_MAIN(NdiRuntimeTest)
#include "test_ndi_runtime.moc"
