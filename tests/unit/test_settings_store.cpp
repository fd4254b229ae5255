// The settings file: reading whatever is on disk, filling in defaults without overriding what is
// there, atomic saves that adopt nothing on failure.
#include "core/bridge.h"
#include "core/settings_store.h"
#include "tests/support/failure_of.h"
#include "tests/support/obs_test_environment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavlo;

namespace {

// Accepts only the lower-case 8-4-4-4-12 hex form without braces. A value that is not a string
// fails before the pattern is tried, so an undefined value from a missing key counts as no
// identifier.
bool isIdentifier(const QJsonValue &value)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return value.isString() && form.match(value.toString()).hasMatch();
}

// Creates the parent directories first, because QFile does not. A failing QVERIFY records the
// failure but returns only from this helper, so the calling test goes on to its next line.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A file that cannot be opened and an empty file both give an empty array, so a test that compares
// with non-empty bytes also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing file, broken JSON and a top-level array all give an empty object. Looking up a key
// then gives an undefined value, which fails the comparisons made with it.
QJsonObject fileObject(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

// Makes every file write beyond `bytes` fail, as a full disk would (root ignores permissions but
// not this limit).
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because SIGXFSZ ends the process by default;
    // ignored, it lets the write return an error that the code under test can handle. Only the
    // soft limit changes, so the destructor may raise it again without privileges.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previous);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit goes back first, so no write can meet the low limit with
    // the default signal action in place. The limit holds for the whole process, so keep the scope
    // of this object small.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

// Uses up every free file descriptor, so the next open() fails as it would when a process has
// too many files open (root ignores permissions, but not this).
class NoFreeFileDescriptors {
public:
    // dup() returns the lowest free descriptor, and the soft limit is one above the highest number
    // that may be handed out. If 7 is the lowest free one, a limit of 7 allows only 0 to 6, which
    // are all taken. Files already open stay usable.
    NoFreeFileDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &previous);
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit = previous;
        limit.rlim_cur = rlim_t(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoFreeFileDescriptors() { setrlimit(RLIMIT_NOFILE, &previous); }

private:
    rlimit previous{};
};

} // namespace

// Two groups of tests: those of the free functions work in a QTemporaryDir of their own, while
// those that build a Bridge share the one settings.json in the module's configuration directory
// and depend on init() for a clean start.
class SettingsStoreTest : public QObject {
    Q_OBJECT

private:
    QString bridgeSettingsPath() const
    {
        return QDir(test::ObsTestEnvironment::moduleConfigDirectory())
            .filePath(QStringLiteral("settings.json"));
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // the settings or set-aside files of the one before. QFile::remove does not delete a
    // directory; a test that puts one at this path removes it itself.
    void init()
    {
        QFile::remove(bridgeSettingsPath());
        for (const QString &aside : setAsideFiles())
            QFile::remove(aside);
    }

    // Returns full paths, ready for readFile() and for the search in the log. Although it stands
    // among the slots, Qt Test does not run it as a test, because it returns a value.
    QStringList setAsideFiles() const
    {
        QDir directory(test::ObsTestEnvironment::moduleConfigDirectory());
        QStringList paths;
        for (const QString &name :
             directory.entryList({QStringLiteral("settings.json.invalid-*")}, QDir::Files))
            paths.append(directory.filePath(name));
        return paths;
    }

    // A captured line starts with its log level, and 200 is LOG_WARNING in libobs, so the same
    // text logged at another level does not match. Callers clear the log first, or a warning from
    // an earlier row could satisfy the check.
    static bool loggedWarningNaming(const QString &path)
    {
        for (const QString &line : test::ObsTestEnvironment::logLines()) {
            if (line.startsWith(QStringLiteral("200: [Tavlo] ")) && line.contains(path))
                return true;
        }
        return false;
    }

    // The array and the string are valid JSON but not objects; the other rows do not parse at all.
    // An empty file belongs here too: it exists, so it is not reported as missing.
    void unusableFilesReadAsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("port = 4456");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("string") << QByteArray("\"settings\"");
        QTest::newRow("truncated object") << QByteArray("{\"port\": 4460");
        QTest::newRow("empty") << QByteArray();
    }
    void unusableFilesReadAsEmpty()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        writeFile(path, content);
        const SettingsFileContent read = readSettingsFile(path);
        QCOMPARE(read.status, SettingsFileStatus::Unusable);
        QCOMPARE(read.settings, QJsonObject());
    }

    void missingOrUnreadableFilesReadAsEmpty()
    {
        QTemporaryDir dir;
        QCOMPARE(readSettingsFile(dir.filePath(QStringLiteral("absent.json"))).status,
                 SettingsFileStatus::Missing);
        // An empty path counts as a missing file, not as a read error.
        QCOMPARE(readSettingsFile(QString()).status, SettingsFileStatus::Missing);
        // A directory where the file should be cannot be read as a file.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("settings.json")));
        const SettingsFileContent read =
            readSettingsFile(dir.filePath(QStringLiteral("settings.json")));
        QCOMPARE(read.status, SettingsFileStatus::Unreadable);
        QCOMPARE(read.settings, QJsonObject());
    }

    void defaultsFillOnlyWhatIsMissing()
    {
        const QJsonObject defaults = withDefaultSettings({});
        QVERIFY(isIdentifier(defaults.value(QStringLiteral("helperID"))));
        QCOMPARE(defaults.value(QStringLiteral("port")), QJsonValue(4456));
        QCOMPARE(defaults.value(QStringLiteral("programNDI")),
                 QJsonValue(QStringLiteral("OBS Program")));
        QCOMPARE(defaults.value(QStringLiteral("previewNDI")),
                 QJsonValue(QStringLiteral("OBS Preview")));
        QCOMPARE(defaults.value(QStringLiteral("videoRouting")),
                 QJsonValue(QStringLiteral("server")));
        // Pins the number of defaults, so one added later without a check here makes the test
        // fail.
        QCOMPARE(defaults.size(), 5);

        // Nearly every value here has the wrong type, spelling or content, and "kept-id" is not
        // even in identifier form. All must come back unchanged, as must "mappings", which has no
        // default: filling in looks at whether a key is there, not at whether its value makes
        // sense.
        const QJsonObject stored{{QStringLiteral("helperID"), QStringLiteral("kept-id")},
                                 {QStringLiteral("port"), QStringLiteral("abc")},
                                 {QStringLiteral("programNDI"), QString()},
                                 {QStringLiteral("previewNDI"), 7},
                                 {QStringLiteral("videoRouting"), QStringLiteral("Server")},
                                 {QStringLiteral("mappings"), QJsonObject()}};
        QCOMPARE(withDefaultSettings(stored), stored);
    }

    // The helper ID is the exception to keeping what is stored: an empty string or a value of
    // another type is replaced, while a non-empty string such as "kept-id" above stays.
    void helperIdRegeneratedWhenUnusable_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::newRow("empty string") << QJsonValue(QString());
        QTest::newRow("number") << QJsonValue(12);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        QTest::newRow("object") << QJsonValue(QJsonObject());
    }
    void helperIdRegeneratedWhenUnusable()
    {
        QFETCH(QJsonValue, stored);
        const QJsonObject settings = withDefaultSettings({{QStringLiteral("helperID"), stored}});
        QVERIFY(isIdentifier(settings.value(QStringLiteral("helperID"))));
        // The second call starts from nothing and generates an ID of its own, so the two differ
        // only if IDs are made afresh and are not a constant.
        QVERIFY(settings.value(QStringLiteral("helperID")) !=
                withDefaultSettings({}).value(QStringLiteral("helperID")));
    }

    // Only a JSON number without a fraction is used. The text "4460" is not converted and 4460.5
    // is not rounded; both give the default 4456.
    void portReadLeniently_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<int>("port");
        QTest::newRow("whole number") << QJsonValue(4460) << 4460;
        QTest::newRow("text") << QJsonValue(QStringLiteral("abc")) << 4456;
        QTest::newRow("numeric text") << QJsonValue(QStringLiteral("4460")) << 4456;
        QTest::newRow("fraction") << QJsonValue(4460.5) << 4456;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 4456;
    }
    void portReadLeniently()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(int, port);
        QJsonObject settings;
        // An undefined value stands for the row without a port, so the key is left out of the
        // object.
        if (!stored.isUndefined())
            settings.insert(QStringLiteral("port"), stored);
        QCOMPARE(settingsPort(settings), port);
    }

    void saveWritesIndentedSortedJsonAndCreatesDirectories()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deleted/while/running/settings.json"));
        // The port is listed first on purpose: QJsonObject keeps its keys sorted, so the file must
        // start with helperID whatever the order of insertion.
        const QJsonObject settings{{QStringLiteral("port"), 4456},
                                   {QStringLiteral("helperID"), QStringLiteral("x")}};
        writeSettingsFile(path, settings);
        QCOMPARE(readFile(path),
                 QByteArray("{\n    \"helperID\": \"x\",\n    \"port\": 4456\n}\n"));
    }

    void failedSaveKeepsTheOldFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("settings.json"));
        writeSettingsFile(path, {{QStringLiteral("port"), 4456}});
        const QByteArray before = readFile(path);

        // 20000 characters cannot fit under the limit of 4096 bytes set below, so the write fails
        // part of the way through.
        const QJsonObject large{{QStringLiteral("mappings"), QString(20000, QLatin1Char('x'))}};
        try {
            // The limit lives inside the try block, so it is lifted before the catch body runs,
            // and the checks there and after it work with normal file access.
            FileSizeLimit limit(4096);
            writeSettingsFile(path, large);
            QFAIL("a save beyond the file size limit succeeded");
        } catch (const std::exception &error) {
            QVERIFY2(QString::fromUtf8(error.what())
                         .startsWith(QStringLiteral("Cannot save Tavlo settings: ")),
                     error.what());
            // The message must go on after the prefix, so that the user gets a reason as well.
            QVERIFY(QString::fromUtf8(error.what()).size() >
                    QStringLiteral("Cannot save Tavlo settings: ").size());
        }
        QCOMPARE(readFile(path), before);
        // Nothing half-written may be left beside the old file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("settings.json")});
    }

    void saveOntoADirectoryFails()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("settings.json")));
        const QString onDirectory = test::failureOf(
            [&] { writeSettingsFile(dir.filePath(QStringLiteral("settings.json")), {}); });
        QVERIFY2(onDirectory.startsWith(QStringLiteral("Cannot save Tavlo settings: ")),
                 qPrintable(onDirectory));
        // Reading an empty path is harmless and counts as missing, but saving to one has to fail
        // with the usual message.
        const QString withoutPath = test::failureOf([] { writeSettingsFile(QString(), {}); });
        QVERIFY2(withoutPath.startsWith(QStringLiteral("Cannot save Tavlo settings: ")),
                 qPrintable(withoutPath));
    }

    // The service object reads, defaults and re-saves the file when it is built.
    void bridgeRewritesUnusableFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("setAside");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("array") << QByteArray("[]") << true;
        QTest::newRow("not JSON") << QByteArray("{{{") << true;
        // This file is a proper settings object with one bad value, so it is repaired in place and
        // not set aside.
        QTest::newRow("empty helper ID") << QByteArray("{\"helperID\": \"\"}") << false;
    }
    void bridgeRewritesUnusableFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, setAside);
        // Empty content means that no file is written: init() has removed the old one, so the
        // service starts without any.
        if (!content.isEmpty())
            writeFile(bridgeSettingsPath(), content);
        test::ObsTestEnvironment::clearLog();
        Bridge bridge(nullptr);
        QCOMPARE(bridge.settingsFilePath(), bridgeSettingsPath());
        const QJsonObject onDisk = fileObject(bridgeSettingsPath());
        QVERIFY(isIdentifier(onDisk.value(QStringLiteral("helperID"))));
        QCOMPARE(onDisk.value(QStringLiteral("port")), QJsonValue(4456));
        // The service must run on exactly what it saved, including the newly generated helper ID.
        QCOMPARE(onDisk, bridge.currentSettings());
        QVERIFY(bridge.isServerRouting());

        // A file that is there but not a settings object is kept beside the new one, byte for
        // byte, and the log names where.
        const QStringList asides = setAsideFiles();
        QCOMPARE(asides.size(), setAside ? 1 : 0);
        if (setAside) {
            QCOMPARE(readFile(asides.first()), content);
            QVERIFY2(loggedWarningNaming(asides.first()),
                     qPrintable(test::ObsTestEnvironment::logLines().join('\n')));
        }
    }

    // A hand edit with one typo loses nothing: mappings, port, helper ID and all stay in the
    // set-aside file, and a second broken file never replaces the first one set aside.
    void typoKeepsEverySetAsideFile()
    {
        // The comma after 4460 makes the whole text invalid JSON; in the second file it is the
        // misspelt "tru".
        const QByteArray first = "{\"helperID\": \"0b0e6c1e-7a83-4f6a-9d8b-222222222222\",\n"
                                 " \"mappings\": {\"Cam\": {\"sceneName\": \"Cam\"}},\n"
                                 " \"port\": 4460,\n}";
        const QByteArray second = "{\"studioSetupCompleted\": tru}";
        writeFile(bridgeSettingsPath(), first);
        {
            // Building the service is what sets the file aside and writes a new one. The second
            // broken text then replaces that new file, not the first set-aside copy.
            Bridge bridge(nullptr);
        }
        writeFile(bridgeSettingsPath(), second);
        {
            Bridge bridge(nullptr);
        }

        const QStringList asides = setAsideFiles();
        // Both copies are made within moments of each other, so their names must differ even then.
        QCOMPARE(asides.size(), 2);
        QList<QByteArray> kept;
        for (const QString &aside : asides)
            kept.append(readFile(aside));
        QVERIFY(kept.contains(first));
        QVERIFY(kept.contains(second));
        QVERIFY(isIdentifier(fileObject(bridgeSettingsPath()).value(QStringLiteral("helperID"))));
    }

    // A file that cannot be opened for a moment (here: no file descriptor left) is neither
    // replaced nor set aside; the service runs on defaults, and a settings change later fails
    // with a message instead of overwriting what the user had.
    void fileThatCannotBeOpenedIsNeverWritten()
    {
        // Port 4461 differs from the default 4456, so the port check below shows that the service
        // runs on defaults and not on this file.
        const QByteArray stored =
            "{\"helperID\":\"0b0e6c1e-7a83-4f6a-9d8b-333333333333\",\"port\":4461}";
        writeFile(bridgeSettingsPath(), stored);
        test::ObsTestEnvironment::clearLog();
        // Declared outside the block so that the service outlives the shortage: it is built
        // without descriptors, but the checks need them to read files.
        std::unique_ptr<Bridge> bridge;
        {
            NoFreeFileDescriptors exhausted;
            bridge = std::make_unique<Bridge>(nullptr);
        }
        QCOMPARE(readFile(bridgeSettingsPath()), stored);
        QVERIFY(setAsideFiles().isEmpty());
        QCOMPARE(settingsPort(bridge->currentSettings()), 4456);
        QVERIFY(loggedWarningNaming(bridgeSettingsPath()));

        QJsonObject next = bridge->currentSettings();
        next.insert(QStringLiteral("videoRouting"), QStringLiteral("direct"));
        // Descriptors are free again by now and the file could be opened, so the refusal comes
        // from the failed read at start, which the service remembers.
        const QString message = test::failureOf([&] { bridge->saveSettings(next); });
        QCOMPARE(message, QStringLiteral("Cannot save Tavlo settings: ") + bridgeSettingsPath() +
                              QStringLiteral(" could not be read when OBS started"));
        QCOMPARE(readFile(bridgeSettingsPath()), stored);
        QVERIFY(bridge->isServerRouting());
    }

    void bridgeKeepsStoredValuesAsWritten()
    {
        const QByteArray stored =
            "{\"helperID\":\"0b0e6c1e-7a83-4f6a-9d8b-111111111111\","
            "\"port\":\"abc\",\"programNDI\":\"\",\"videoRouting\":\"Server\"}";
        writeFile(bridgeSettingsPath(), stored);
        Bridge bridge(nullptr);
        const QJsonObject onDisk = fileObject(bridgeSettingsPath());
        QCOMPARE(onDisk.value(QStringLiteral("helperID")).toString(),
                 QStringLiteral("0b0e6c1e-7a83-4f6a-9d8b-111111111111"));
        QCOMPARE(onDisk.value(QStringLiteral("port")), QJsonValue(QStringLiteral("abc")));
        QCOMPARE(onDisk.value(QStringLiteral("programNDI")), QJsonValue(QString()));
        // The one missing key is filled in and written to disk, while the odd values around it
        // stay as they were.
        QCOMPARE(onDisk.value(QStringLiteral("previewNDI")),
                 QJsonValue(QStringLiteral("OBS Preview")));
        // The comparison is exact, so "Server" is not server routing, and the state document
        // reports it as "direct". The empty programNDI is likewise passed on empty and not
        // replaced by its default.
        QVERIFY(!bridge.isServerRouting());
        QCOMPARE(bridge.stateDocument().value(QStringLiteral("videoRouting")),
                 QJsonValue(QStringLiteral("direct")));
        QCOMPARE(bridge.stateDocument().value(QStringLiteral("configuredProgramNDI")),
                 QJsonValue(QString()));
    }

    void bridgeAdoptsOnlySavedSettings()
    {
        Bridge bridge(nullptr);
        const QJsonObject before = bridge.currentSettings();
        const QByteArray fileBefore = readFile(bridgeSettingsPath());

        // Two changes at once: the long text makes the save fail, and the routing change would
        // show if the service had adopted any of the settings before the file was written.
        QJsonObject next = before;
        next.insert(QStringLiteral("videoRouting"), QStringLiteral("direct"));
        next.insert(QStringLiteral("mappings"), QString(20000, QLatin1Char('m')));
        bool failed = false;
        {
            // The result is only noted in a flag here and checked after the block, once the limit
            // is lifted.
            FileSizeLimit limit(4096);
            try {
                bridge.saveSettings(next);
            } catch (const std::exception &error) {
                failed = QString::fromUtf8(error.what())
                             .startsWith(QStringLiteral("Cannot save Tavlo settings: "));
            }
        }
        QVERIFY(failed);
        QCOMPARE(bridge.currentSettings(), before);
        QVERIFY(bridge.isServerRouting());
        QCOMPARE(readFile(bridgeSettingsPath()), fileBefore);

        // Without the oversized value the same routing change goes through, so a failed save does
        // not block later ones.
        next.remove(QStringLiteral("mappings"));
        bridge.saveSettings(next);
        QCOMPARE(bridge.currentSettings(), next);
        QVERIFY(!bridge.isServerRouting());
        QCOMPARE(fileObject(bridgeSettingsPath()), next);
    }

    void bridgeWithReadOnlyConfigurationKeepsDefaultsInMemory()
    {
        // A directory in the file's place makes every save fail.
        QVERIFY(QDir().mkpath(bridgeSettingsPath()));
        {
            // Building the service must not throw here: it still gets a fresh helper ID and the
            // default port, in memory only.
            Bridge bridge(nullptr);
            QVERIFY(isIdentifier(bridge.currentSettings().value(QStringLiteral("helperID"))));
            QCOMPARE(settingsPort(bridge.currentSettings()), 4456);
        }
        // init() cannot remove a directory, so leaving it would spoil the tests that follow.
        QVERIFY(QDir(bridgeSettingsPath()).removeRecursively());
    }

    // Only the exact string "server" selects server routing; other spellings and types count as
    // direct.
    void routingTest_data()
    {
        QTest::addColumn<QJsonValue>("routing");
        QTest::addColumn<bool>("server");
        QTest::newRow("server") << QJsonValue(QStringLiteral("server")) << true;
        QTest::newRow("direct") << QJsonValue(QStringLiteral("direct")) << false;
        QTest::newRow("capital S") << QJsonValue(QStringLiteral("Server")) << false;
        QTest::newRow("not a string") << QJsonValue(true) << false;
    }
    void routingTest()
    {
        QFETCH(QJsonValue, routing);
        QFETCH(bool, server);
        writeFile(bridgeSettingsPath(),
                  QJsonDocument(QJsonObject{{QStringLiteral("videoRouting"), routing}}).toJson());
        Bridge bridge(nullptr);
        QCOMPARE(bridge.isServerRouting(), server);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file and
// not in a header.
TAVLO_TEST_MAIN(SettingsStoreTest)
#include "test_settings_store.moc"
