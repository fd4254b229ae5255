// The media tier of tablet video: the whole service (its HTTP transport, the state rebuild over
// the stand-in obs-websocket, the video monitors on real libobs video with OBS's own x264 encoder
// and webrtcbin sessions) watched by aiortc tablets. Each tablet is tests/e2e/video_tablet.py in
// a process of its own: it opens a session over HTTP, polls the offer, answers, decodes the H.264
// it receives and prints what it saw as JSON, while this test's event loop keeps serving it.
#include "common/obs_compat.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/event_loop_gaps.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/obs_media.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "video/multiview_impl.h"
#include "video/pipeline_timing.h"

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPoint>
#include <QProcess>

#include <obs.hpp>

#include <csignal>
#include <memory>
#include <vector>

using namespace tavlo;
using test::ColourSource;
using test::ObsTestEnvironment;
using test::ServiceFixture;
using Impl = Multiview::Impl;

namespace {

constexpr quint16 servicePort = 4456;
const QString ended = QStringLiteral("Monitoring session ended; reconnecting");

// The aiortc version of Debian's Python ("1.4.0"); empty when it cannot be imported.
QString aiortcVersion()
{
    static const QString version = [] {
        QProcess python;
        python.start(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QStringLiteral("import aiortc; print(aiortc.__version__)")});
        python.waitForFinished(30000);
        return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    }();
    return version;
}

// The frame rate the monitor's encoder runs at: OBS's own, divided down to the monitor's cap
// where libobs can divide (30 and newer).
double encodedFrameRate(int maxFps)
{
    obs_video_info video{};
    obs_get_video_info(&video);
    const double obsRate = double(video.fps_num) / video.fps_den;
#if LIBOBS_API_MAJOR_VER >= 30
    return obsRate / frameRateDivisor(video.fps_num, video.fps_den, uint32_t(maxFps));
#else
    (void)maxFps;
    return obsRate;
#endif
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// One aiortc tablet in a process of its own. Waiting for it runs the event loop, so the service
// in this process answers its requests meanwhile.
class Tablet {
public:
    struct Options {
        QJsonObject open{{QStringLiteral("action"), QStringLiteral("videoOpen")}};
        int frames = 5;         // decoded frames to wait for
        QList<QPoint> samples;  // points of the last frame whose colour it reports
        double holdSeconds = 0; // after the frames: prints "watching" and keeps watching
        double timeoutSeconds = 20;
    };

    explicit Tablet(const Options &options)
    {
        QStringList arguments{
            QStringLiteral(TAVLO_VIDEO_TABLET),
            QStringLiteral("--port"),
            QString::number(servicePort),
            QStringLiteral("--open"),
            QString::fromUtf8(QJsonDocument(options.open).toJson(QJsonDocument::Compact)),
            QStringLiteral("--frames"),
            QString::number(options.frames),
            QStringLiteral("--timeout"),
            QString::number(options.timeoutSeconds),
            QStringLiteral("--hold"),
            QString::number(options.holdSeconds)};
        for (const QPoint &point : options.samples) {
            arguments << QStringLiteral("--sample")
                      << QStringLiteral("%1,%2").arg(point.x()).arg(point.y());
        }
        process.start(QStringLiteral("/usr/bin/python3"), arguments);
    }
    // A tablet still running (stopped or not) is continued and ended.
    ~Tablet()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        resume();
        process.kill();
        process.waitForFinished(10000);
    }
    Tablet(const Tablet &) = delete;
    Tablet &operator=(const Tablet &) = delete;

    // Until it prints "watching" (its frames arrived and it holds on); false on timeout or exit.
    bool waitWatching(int timeoutMs = 40000)
    {
        return QTest::qWaitFor(
                   [this] {
                       collect();
                       return output.startsWith("watching\n") ||
                              process.state() == QProcess::NotRunning;
                   },
                   timeoutMs) &&
               output.startsWith("watching\n");
    }

    // What it printed last (its result) once it has ended; empty on timeout.
    QJsonObject result(int timeoutMs = 60000)
    {
        const bool finished =
            QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        collect();
        if (!finished)
            return {};
        const QList<QByteArray> lines = output.trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }

    void pause() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }
    // Stopped by a signal, as /proc shows it ("T").
    bool isStopped() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const int afterName = text.lastIndexOf(')');
        return afterName >= 0 && text.mid(afterName + 2, 1) == "T";
    }

    // Its output and error text, for failure messages.
    QString diagnostics()
    {
        collect();
        return QString::fromUtf8(output + errors).right(3000);
    }

private:
    // Only the tablet's own process: a process id of 0 would reach this test's whole group.
    void signal(int number)
    {
        if (process.state() == QProcess::Running && process.processId() > 0)
            ::kill(pid_t(process.processId()), number);
    }
    void collect()
    {
        output += process.readAllStandardOutput();
        errors += process.readAllStandardError();
    }

    QProcess process;
    QByteArray output;
    QByteArray errors;
};

// A command as a tablet sends it: the status and the JSON body of the reply.
struct Reply {
    int status = 0;
    QJsonObject body;
};
Reply post(const QJsonObject &command)
{
    const QByteArray body = QJsonDocument(command).toJson(QJsonDocument::Compact);
    const test::HttpReply reply = test::parseReply(test::exchange(
        servicePort,
        {"POST /command HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body}));
    return {reply.status, QJsonDocument::fromJson(reply.body).object()};
}

QJsonObject sessionCommand(const char *action, const QString &session)
{
    return {{QStringLiteral("action"), QLatin1String(action)},
            {QStringLiteral("session"), session}};
}

QJsonObject openRequest(const QString &monitor, const QString &resolution)
{
    return {{QStringLiteral("action"), QStringLiteral("videoOpen")},
            {QStringLiteral("monitor"), monitor},
            {QStringLiteral("quality"), QJsonObject{{QStringLiteral("resolution"), resolution},
                                                    {QStringLiteral("adaptive"), true}}}};
}

QJsonArray sizeList(int width, int height)
{
    return QJsonArray{QJsonArray{width, height}};
}

struct Input {
    const char *name;
    uint32_t abgr; // colour source colour, 0xAABBGGRR
    int width;
    int height;
};

// A scene of OBS's holding one full-canvas colour, removed and released at the end.
class ColourScene {
public:
    ColourScene(const QString &name, uint32_t abgr)
        : fill((name + QStringLiteral(" fill")).toUtf8().constData(), abgr, 64, 36),
          scene(obs_scene_create(name.toUtf8().constData()))
    {
        obs_scene_add(scene, fill.get());
    }
    ~ColourScene() { obs_source_remove(source()); }
    ColourScene(const ColourScene &) = delete;
    ColourScene &operator=(const ColourScene &) = delete;

    obs_source_t *source() const { return obs_scene_get_source(scene); }

private:
    ColourSource fill;
    OBSSceneAutoRelease scene;
};

// A studio the service watches: colour sources as OBS's video inputs (in libobs and, under the
// ids the state document gives them, in the stand-in obs-websocket), a magenta program scene and,
// in Studio Mode, a cyan preview scene, and the running service in server routing.
class MediaStudio {
public:
    explicit MediaStudio(const std::vector<Input> &inputs)
        : program(uniqueName("Program"), 0xFFFF00FFu), preview(uniqueName("Preview"), 0xFFFFFF00u)
    {
        for (const Input &input : inputs) {
            sources.push_back(std::make_unique<ColourSource>(
                uniqueName(QLatin1String(input.name)).toUtf8().constData(), input.abgr, input.width,
                input.height));
        }
        obs_set_output_source(0, program.source());
        fake_frontend::setStudioMode(true);
        fake_frontend::setPreviewScene(preview.source());
        service = std::make_unique<ServiceFixture>();
        // This machine renders in software and lags; the refusal has tests of its own.
        main().load->refusesWhileDropping = false;
        publish(sources.size());
    }
    ~MediaStudio()
    {
        service.reset();
        fake_frontend::setPreviewScene(nullptr);
        fake_frontend::setStudioMode(false);
        obs_set_output_source(0, nullptr);
    }
    MediaStudio(const MediaStudio &) = delete;
    MediaStudio &operator=(const MediaStudio &) = delete;

    // obs-websocket lists the first `count` inputs (OBS removed the others) and the service
    // rebuilds its state document.
    void publish(size_t count)
    {
        fake_obs::FakeObsWebSocket &obs = service->obs();
        obs.reset();
        obs.setReportUuids(true);
        obs.addScene(QString::fromUtf8(obs_source_get_name(program.source())));
        obs.addScene(QString::fromUtf8(obs_source_get_name(preview.source())));
        for (size_t i = 0; i < count; ++i) {
            fake_obs::Input input{sources[i]->name(), QStringLiteral("color_source_v3")};
            input.uuid = sources[i]->id();
            obs.addInput(input);
        }
        obs.setProgramScene(QString::fromUtf8(obs_source_get_name(program.source())));
        obs.setStudioMode(true);
        obs.setPreviewScene(QString::fromUtf8(obs_source_get_name(preview.source())));
        service->bridge().refresh();
    }
    // OBS removes the input: gone from libobs and from obs-websocket's list.
    void removeLast()
    {
        obs_source_remove(sources.back()->get());
        publish(sources.size() - 1);
    }

    QString id(size_t index) const { return sources[index]->id(); }
    Bridge &bridge() { return service->bridge(); }
    Impl &main() { return bridge().videoMonitoring().mainInstance(); }
    QJsonObject video() const { return service->state().value(QStringLiteral("video")).toObject(); }
    QJsonObject tile(const QString &key) const
    {
        return video().value(QStringLiteral("tiles")).toObject().value(key).toObject();
    }

    // The instance holding the session: the main one or a sub-monitor; null when none does.
    Impl *instanceOf(const QString &session) { return test::instanceHolding(main(), session); }

private:
    // Sources of earlier studios may still be on their way out of libobs under their names.
    static QString uniqueName(const QString &name)
    {
        static int studios = 0;
        return QStringLiteral("%1 %2").arg(name).arg(++studios);
    }

    ColourScene program;
    ColourScene preview;
    std::vector<std::unique_ptr<ColourSource>> sources;
    std::unique_ptr<ServiceFixture> service;
};

const Input greyCamera{"Camera", 0xFF808080u, 1279, 719};

QPoint centreOf(const QJsonObject &rectangle)
{
    return {rectangle.value(QStringLiteral("x")).toInt() +
                rectangle.value(QStringLiteral("width")).toInt() / 2,
            rectangle.value(QStringLiteral("y")).toInt() +
                rectangle.value(QStringLiteral("height")).toInt() / 2};
}

bool near(const QJsonValue &sample, const QColor &expected)
{
    const QJsonArray rgb = sample.toArray();
    const int tolerance = 60;
    return rgb.size() == 3 && std::abs(rgb[0].toInt() - expected.red()) <= tolerance &&
           std::abs(rgb[1].toInt() - expected.green()) <= tolerance &&
           std::abs(rgb[2].toInt() - expected.blue()) <= tolerance;
}

enum class Ending { TabletCloses, Silence, RoutingChange, SourceRemoved };

// The longest the event loop may stand still while a tablet starts watching: OBS's window and
// every other tablet wait for it.
constexpr double longestStallMs = 200;

// When the tablet's signalling steps happened, in milliseconds after it sent "videoOpen".
QString signallingTimes(const QJsonObject &times)
{
    const double open = times.value(QStringLiteral("open")).toDouble();
    QStringList steps;
    for (const char *step : {"opened", "offered", "answered", "firstFrame"}) {
        const QJsonValue at = times.value(QLatin1String(step));
        steps << QStringLiteral("%1 %2").arg(
            QLatin1String(step), at.isDouble()
                                     ? QString::number((at.toDouble() - open) * 1000, 'f', 0)
                                     : QStringLiteral("never"));
    }
    return steps.join(QStringLiteral(", "));
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class VideoMediaTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(ObsTestEnvironment::startVideo());
        test::keepGraphicsDriverLoaded();
        QVERIFY(test::openObsMediaModules());
        loadModule(); // the output type, as at module load
        QVERIFY2(!aiortcVersion().isEmpty(), "python3-aiortc is not installed");
    }

    void decodedSizes_data()
    {
        QTest::addColumn<int>("inputs");
        QTest::addColumn<QString>("monitor"); // "source": the first input
        QTest::addColumn<QString>("resolution");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("subMonitor"); // the sub-monitor key; empty: the main instance
        for (int inputs : {0, 1, 4}) {
            QTest::addRow("multiview of %d tiles", inputs)
                << inputs << QString() << QString() << 1280 << 540 << QString();
        }
        QTest::newRow("program at 1080p")
            << 0 << QStringLiteral("program") << QStringLiteral("1080p") << 1920 << 1080
            << QStringLiteral("program/1080p/auto");
        QTest::newRow("1279 x 719 source at its size")
            << 1 << QStringLiteral("source") << QStringLiteral("source") << 1280 << 720
            << QStringLiteral("<source>/source/auto");
    }
    void decodedSizes()
    {
        QFETCH(int, inputs);
        QFETCH(QString, monitor);
        QFETCH(QString, resolution);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, subMonitor);
        MediaStudio studio(std::vector<Input>(size_t(inputs), greyCamera));
        if (monitor == QLatin1String("source"))
            monitor = studio.id(0);
        subMonitor.replace(QStringLiteral("<source>"), monitor);

        Tablet::Options options;
        if (!resolution.isEmpty())
            options.open = openRequest(monitor, resolution);
        options.holdSeconds = 0.5;
        Tablet tablet(options);
        QVERIFY2(tablet.waitWatching(), qPrintable(tablet.diagnostics()));
        // It watches the instance the request chose.
        if (subMonitor.isEmpty()) {
            QCOMPARE(studio.main().peerCount(), 1);
        } else {
            QCOMPARE(studio.main().peerCount(), 0);
            QCOMPARE(studio.main().subMonitors.size(), size_t(1));
            QCOMPARE(studio.main().subMonitors.begin()->first, subMonitor);
        }

        const QJsonObject result = tablet.result();
        QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                 qPrintable(tablet.diagnostics()));
        const QJsonObject video = result.value(QStringLiteral("video")).toObject();
        QCOMPARE(video.value(QStringLiteral("width")).toInt(), width);
        QCOMPARE(video.value(QStringLiteral("height")).toInt(), height);
        QCOMPARE(result.value(QStringLiteral("sizes")).toArray(), sizeList(width, height));
    }

    void coloursLandInTheirTiles()
    {
        struct Tile {
            Input input;
            QColor colour;
        };
        const Tile tiles[] = {{{"Red", 0xFF0000FFu, 160, 90}, QColor(255, 0, 0)},
                              {{"Green", 0xFF00FF00u, 160, 90}, QColor(0, 255, 0)},
                              {{"Blue", 0xFFFF0000u, 160, 90}, QColor(0, 0, 255)},
                              {{"Yellow", 0xFF00FFFFu, 160, 90}, QColor(255, 255, 0)}};
        std::vector<Input> inputs;
        for (const Tile &tile : tiles)
            inputs.push_back(tile.input);
        MediaStudio studio(inputs);

        // The rectangles the state document gives the tablets, with the colour each must show.
        std::vector<std::pair<QString, QColor>> expected{
            {QStringLiteral("program"), QColor(255, 0, 255)},
            {QStringLiteral("preview"), QColor(0, 255, 255)}};
        for (size_t i = 0; i < std::size(tiles); ++i)
            expected.emplace_back(studio.id(i), tiles[i].colour);
        Tablet::Options options;
        options.frames = 20;
        for (const auto &[key, colour] : expected) {
            QVERIFY2(!studio.tile(key).isEmpty(), qPrintable(key));
            options.samples.append(centreOf(studio.tile(key)));
        }
        Tablet tablet(options);
        const QJsonObject result = tablet.result();
        QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                 qPrintable(tablet.diagnostics()));
        const QJsonArray samples = result.value(QStringLiteral("samples")).toArray();
        QCOMPARE(samples.size(), int(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const QJsonValue found = samples.at(int(i));
            QVERIFY2(near(found, expected[i].second),
                     qPrintable(QStringLiteral("%1: %2").arg(
                         expected[i].first,
                         QString::fromUtf8(
                             QJsonDocument(found.toArray()).toJson(QJsonDocument::Compact)))));
        }
    }

    void fifthTabletIsRefusedWhileFullHdProgramPlays()
    {
        MediaStudio studio({greyCamera});
        QStringList sessions;
        for (int i = 0; i < 4; ++i) {
            const Reply opened = post({{QStringLiteral("action"), QStringLiteral("videoOpen")}});
            QCOMPARE(opened.status, 200);
            sessions.append(opened.body.value(QStringLiteral("session")).toString());
        }

        Tablet fifth({});
        const QJsonObject refused = fifth.result();
        QCOMPARE(refused.value(QStringLiteral("status")).toInt(), 400);
        QCOMPARE(refused.value(QStringLiteral("error")).toString(),
                 QStringLiteral("Four tablets are already connected"));
        QCOMPARE(studio.main().peerCount(), 4);

        Tablet::Options fullHd;
        fullHd.open = openRequest(QStringLiteral("program"), QStringLiteral("1080p"));
        fullHd.holdSeconds = 0.5;
        Tablet program(fullHd);
        QVERIFY2(program.waitWatching(), qPrintable(program.diagnostics()));
        const auto &subMonitors = studio.main().subMonitors;
        QCOMPARE(subMonitors.size(), size_t(1));
        QCOMPARE(subMonitors.begin()->first, QStringLiteral("program/1080p/auto"));
        QCOMPARE(subMonitors.begin()->second->peerCount(), 1);
        const QJsonObject result = program.result();
        QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                 qPrintable(program.diagnostics()));
        QCOMPARE(result.value(QStringLiteral("sizes")).toArray(), sizeList(1920, 1080));

        // The four sessions were left as they were.
        for (const QString &session : std::as_const(sessions)) {
            QVERIFY(studio.main().hasPeer(session));
            QCOMPARE(post(sessionCommand("videoClose", session)).status, 200);
        }
    }

    void sessionEnds_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("the tablet closes") << Ending::TabletCloses;
        QTest::newRow("30 s of silence") << Ending::Silence;
        QTest::newRow("routing change") << Ending::RoutingChange;
        QTest::newRow("the watched source removed") << Ending::SourceRemoved;
    }
    void sessionEnds()
    {
        QFETCH(Ending, ending);
        MediaStudio studio({greyCamera, greyCamera});
        // A session has come and gone before in this process (the sizes above), so the thread
        // pools GStreamer keeps are already there.
        const int threadsBefore = test::threadCount();

        Tablet::Options options;
        if (ending == Ending::SourceRemoved)
            options.open = openRequest(studio.id(1), QStringLiteral("source"));
        options.holdSeconds = ending == Ending::TabletCloses ? 0.5 : 60;
        Tablet tablet(options);
        QVERIFY2(tablet.waitWatching(), qPrintable(tablet.diagnostics()));
        QCOMPARE(studio.main().subMonitors.size(), size_t(ending == Ending::SourceRemoved));
        const auto watched = [&]() -> Impl & {
            return ending == Ending::SourceRemoved ? *studio.main().subMonitors.begin()->second
                                                   : studio.main();
        };
        QString session;
        {
            std::lock_guard<std::mutex> lock(watched().peersLock);
            QCOMPARE(watched().peers.size(), size_t(1));
            session = watched().peers.begin()->first;
        }
        QVERIFY(watched().encoding());

        switch (ending) {
        case Ending::TabletCloses: {
            const QJsonObject result = tablet.result();
            QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                     qPrintable(tablet.diagnostics()));
            QCOMPARE(result.value(QStringLiteral("session")).toString(), session);
            break;
        }
        case Ending::Silence: {
            int64_t lastSeen = 0;
            {
                std::lock_guard<std::mutex> lock(studio.main().peersLock);
                lastSeen = studio.main().peers.at(session)->lastSeenMs;
            }
            // The tablet keeps receiving but sends no request: the session lasts 30 s from its
            // last one, and ends at the maintenance pass (once a second) after that.
            QVERIFY(QTest::qWaitFor([&] { return !studio.main().hasPeer(session); }, 40000));
            const int64_t silentMs = nowMs() - lastSeen;
            QVERIFY2(silentMs > Impl::sessionSilenceMs && silentMs < Impl::sessionSilenceMs + 2500,
                     qPrintable(QString::number(silentMs)));
            break;
        }
        case Ending::RoutingChange: {
            const QJsonObject direct{{QStringLiteral("action"), QStringLiteral("videoRouting")},
                                     {QStringLiteral("mode"), QStringLiteral("direct")}};
            QCOMPARE(post(direct).status, 200);
            QTRY_COMPARE(studio.video().value(QStringLiteral("transport")).toString(),
                         QStringLiteral("ndi"));
            QVERIFY(!studio.main().hasPeer(session));
            const Reply offer = post(sessionCommand("videoOffer", session));
            QCOMPARE(offer.status, 400);
            QCOMPARE(offer.body.value(QStringLiteral("error")).toString(),
                     QStringLiteral("Select Through OBS in Tavlo settings"));
            QJsonObject server = direct;
            server.insert(QStringLiteral("mode"), QStringLiteral("server"));
            QCOMPARE(post(server).status, 200);
            QTRY_COMPARE(studio.video().value(QStringLiteral("transport")).toString(),
                         QStringLiteral("webrtc"));
            break;
        }
        case Ending::SourceRemoved:
            studio.removeLast();
            QCOMPARE(studio.video().value(QStringLiteral("tiles")).toObject().size(), 3);
            break;
        }

        QVERIFY(!studio.instanceOf(session));
        const Reply offer = post(sessionCommand("videoOffer", session));
        QCOMPARE(offer.status, 400);
        QCOMPARE(offer.body.value(QStringLiteral("error")).toString(), ended);
        // The last session took the pipeline with it.
        QTRY_VERIFY(studio.main().subMonitors.empty());
        QTRY_VERIFY(!studio.main().pipeline);
        QTRY_COMPARE(studio.video().value(QStringLiteral("encoding")), QJsonValue(false));
        QTRY_VERIFY_WITH_TIMEOUT(test::threadCount() <= threadsBefore, 30000);
    }

    void stoppedTabletCostsTheOtherNothing()
    {
        MediaStudio studio({greyCamera});
        Tablet::Options frozenOptions;
        frozenOptions.holdSeconds = 60;
        Tablet frozen(frozenOptions);
        QVERIFY2(frozen.waitWatching(), qPrintable(frozen.diagnostics()));
        // It reads nothing any more: what is sent to it piles up and is lost on its way.
        frozen.pause();
        QTRY_VERIFY(frozen.isStopped());
        QTest::qWait(1000);

        Tablet::Options steadyOptions;
        steadyOptions.frames = 10;
        steadyOptions.holdSeconds = 5;
        Tablet steady(steadyOptions);
        const QJsonObject result = steady.result();
        QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                 qPrintable(steady.diagnostics()));
        QVERIFY(frozen.isStopped());
        QCOMPARE(studio.main().peerCount(), 1); // the frozen one, still within its 30 s

        const double viewRate = encodedFrameRate(studio.main().maxFps);
        const double fps = result.value(QStringLiteral("fps")).toDouble();
        QVERIFY2(fps >= 0.8 * viewRate,
                 qPrintable(QStringLiteral("%1 fps of %2").arg(fps).arg(viewRate)));

        frozen.resume();
    }

    // A tablet starts watching while another watches the multiview; from its "videoOpen" through
    // its answer to its first decoded frame, this thread (OBS's UI thread, which serves every
    // request) keeps running its events.
    void openingKeepsTheEventLoopRunning_data()
    {
        QTest::addColumn<QJsonObject>("open");
        QTest::addColumn<bool>("newPicture"); // no pipeline shows it yet
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("a new picture: program at 1080p")
            << openRequest(QStringLiteral("program"), QStringLiteral("1080p")) << true << 1920
            << 1080;
        QTest::newRow("a second tablet on the multiview")
            << QJsonObject{{QStringLiteral("action"), QStringLiteral("videoOpen")}} << false << 1280
            << 540;
    }
    void openingKeepsTheEventLoopRunning()
    {
        QFETCH(QJsonObject, open);
        QFETCH(bool, newPicture);
        QFETCH(int, width);
        QFETCH(int, height);
        MediaStudio studio({greyCamera});
        // The multiview runs first, whatever ran before in this process: GStreamer and the
        // first session's start are behind, and only the picture's own start is measured.
        Tablet::Options multiviewOptions;
        multiviewOptions.holdSeconds = 60;
        Tablet multiview(multiviewOptions);
        QVERIFY2(multiview.waitWatching(), qPrintable(multiview.diagnostics()));
        QVERIFY(studio.main().encoding());
        QVERIFY(studio.main().subMonitors.empty());

        const test::EventLoopGaps gaps;
        Tablet::Options options;
        options.open = open;
        options.frames = 1;
        options.holdSeconds = 0.5;
        Tablet tablet(options);
        QVERIFY2(tablet.waitWatching(), qPrintable(tablet.diagnostics()));
        QCOMPARE(studio.main().subMonitors.size(), size_t(newPicture));
        QCOMPARE(studio.main().peerCount(), newPicture ? 1 : 2);
        const QJsonObject result = tablet.result();
        QVERIFY2(result.value(QStringLiteral("received")).toBool(),
                 qPrintable(tablet.diagnostics()));
        QCOMPARE(result.value(QStringLiteral("sizes")).toArray(), sizeList(width, height));
        const QJsonObject times = result.value(QStringLiteral("times")).toObject();
        const double openSeconds = times.value(QStringLiteral("open")).toDouble();
        const double frameSeconds = times.value(QStringLiteral("firstFrame")).toDouble();
        QVERIFY2(openSeconds > 0 && frameSeconds > openSeconds, qPrintable(tablet.diagnostics()));

        const test::EventLoopGaps::Gap stall = gaps.longestWithin(openSeconds, frameSeconds);
        const QString figures =
            QStringLiteral("the event loop stood still for %1 ms from %2 ms after \"videoOpen\" "
                           "(the tablet's steps, in ms after \"videoOpen\": %3)")
                .arg(stall.milliseconds, 0, 'f', 0)
                .arg((stall.startSeconds - openSeconds) * 1000, 0, 'f', 0)
                .arg(signallingTimes(times));
        qInfo("%s", qPrintable(figures));
        QVERIFY2(stall.milliseconds <= longestStallMs,
                 qPrintable(QStringLiteral("%1; at most %2 ms").arg(figures).arg(longestStallMs)));
    }
};

TAVLO_TEST_MAIN(VideoMediaTest)
#include "test_video_media.moc"
