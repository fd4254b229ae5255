// The monitoring pipeline with real libobs video and the real x264 encoder: what a tablet's
// session receives (decoded here to check sizes and colours), the keyframe gate for congested and
// picture-lost sessions, the bitrate toward the slowest tablet, the maintenance pass that ends
// sessions and stops the pipeline, and the timing arithmetic. Tablets' peer connections are fake
// sessions that record what they are sent.
#include "common/obs_compat.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/failure_of.h"
#include "tests/support/fake_webrtc_session.h"
#include "tests/support/h264_decoder.h"
#include "tests/support/monitor_sources.h"
#include "tests/support/obs_media.h"
#include "tests/support/obs_test_environment.h"
#include "video/multiview_impl.h"
#include "video/pipeline_timing.h"
#include "video/webrtc_output.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <obs.hpp>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace tavlo;
using test::ColourSource;
using test::FakeSessions;
using test::FakeWebRtcSession;
using test::ObsTestEnvironment;
using Impl = Multiview::Impl;

namespace {

// Tests compare this text with the message of the caught failure, so it must match what a viewer
// is told word for word.
const QString noEncoder =
    QStringLiteral("This computer cannot create video previews. Check OBS video encoder support.");

// The NAL unit types of an access unit, in order.
std::vector<int> nalTypes(const QByteArray &unit)
{
    std::vector<int> types;
    // The bound keeps the header byte after a start code inside the unit, so a code cut off at the
    // end is ignored. A four-byte code 00 00 00 01 is found too, at its second zero.
    for (int i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            // The low five bits of the header are the type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
            // slice).
            types.push_back(unit[i + 3] & 0x1f);
            // Together with the loop's own increment this steps over the start code and the
            // header, four bytes in total.
            i += 3;
        }
    }
    return types;
}

bool contains(const std::vector<int> &types, int type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

// An IDR picture with its parameter sets (SPS 7 and PPS 8) in front of it.
bool isKeyframeWithParameterSets(const QByteArray &unit)
{
    const std::vector<int> types = nalTypes(unit);
    // The presence check has to come first. With no type 5 at all, first(5) would be the end
    // iterator, and a unit holding just an SPS and a PPS would pass the order test below.
    if (!contains(types, 5) || !contains(types, 7) || !contains(types, 8))
        return false;
    const auto first = [&](int type) { return std::find(types.begin(), types.end(), type); };
    // A picture may be cut into several slices, so the first slice is the one both parameter sets
    // must precede.
    return first(7) < first(5) && first(8) < first(5);
}

// Looser than the check above: an IDR slice is enough, with or without parameter sets.
bool isKeyframe(const QByteArray &unit)
{
    return contains(nalTypes(unit), 5);
}

QByteArray streamOf(const std::vector<FakeWebRtcSession::Sent> &sent)
{
    // Units are joined in the order they were sent. A decoder can use the result only if the first
    // one is a keyframe, so callers pass everything a session received from its start.
    QByteArray stream;
    for (const auto &unit : sent)
        stream.append(unit.accessUnit);
    return stream;
}

// A program scene holding one colour source, on OBS's output channel for the scope.
class ProgramScene {
public:
    explicit ProgramScene(obs_source_t *content) : scene(obs_scene_create("Program")), item(nullptr)
    {
        // The scene owns its item, so the destructor has no separate release for it.
        item = obs_scene_add(scene, content);
        obs_set_output_source(0, obs_scene_get_source(scene));
    }
    ~ProgramScene()
    {
        // The output channel holds its own reference to the scene's source. Clearing it first
        // means the final release below can really free the scene, and the next test starts with
        // an empty channel 0.
        obs_set_output_source(0, nullptr);
        obs_source_remove(obs_scene_get_source(scene));
        obs_scene_release(scene);
    }
    // A copy would release the same scene a second time.
    ProgramScene(const ProgramScene &) = delete;
    ProgramScene &operator=(const ProgramScene &) = delete;

private:
    obs_scene_t *scene;
    obs_sceneitem_t *item;
};

QJsonArray sourcesOf(const std::vector<QString> &ids)
{
    QJsonArray sources;
    for (const QString &id : ids)
        sources.append(QJsonObject{{QStringLiteral("id"), id}});
    return sources;
}

QJsonObject openRequest(const QString &monitor = {}, const QString &resolution = {},
                        bool adaptive = true)
{
    QJsonObject request{{QStringLiteral("action"), QStringLiteral("videoOpen")}};
    // Without a resolution the request carries nothing but the action, and the monitor and
    // adaptive arguments are dropped. That short form opens the multiview itself; naming a monitor
    // therefore needs a resolution as well.
    if (!resolution.isEmpty()) {
        request.insert(QStringLiteral("monitor"), monitor);
        request.insert(QStringLiteral("quality"),
                       QJsonObject{{QStringLiteral("resolution"), resolution},
                                   {QStringLiteral("adaptive"), adaptive}});
    }
    return request;
}

QJsonObject sessionRequest(const char *action, const QString &session)
{
    return {{QStringLiteral("action"), QLatin1String(action)},
            {QStringLiteral("session"), session}};
}

// The monitors in server routing over the given tiles, with fake sessions for the tablets.
struct Monitors {
    // Declared before the multiview so that it is destroyed after it: the multiview holds a
    // factory obtained from this object.
    FakeSessions sessions;
    Multiview multiview{nullptr};

    explicit Monitors(const std::vector<QString> &tiles = {})
    {
        main().sessionFactory = sessions.factory();
        // This machine renders in software and lags; the refusal has tests of its own.
        main().load->refusesWhileDropping = false;
        multiview.update(true, sourcesOf(tiles), false);
    }
    Impl &main() { return multiview.mainInstance(); }

    // Opens a session; its id, with the fake session behind it and the picture started (or
    // failed to start) once the video worker has caught up.
    QString open(const QJsonObject &request = openRequest())
    {
        const QString session =
            multiview.command(request).value(QStringLiteral("session")).toString();
        settle();
        return session;
    }
    // A maintenance pass, with what it handed the worker done.
    void maintain()
    {
        multiview.maintain();
        settle();
    }
    void settle() { main().worker->waitIdle(); }
    Impl *instanceOf(const QString &session) { return test::instanceHolding(main(), session); }
};

int encoderBitrate(obs_encoder_t *encoder)
{
    // The getter hands out a new reference, released by the wrapper. The value is the configured
    // rate, not a measurement of what the encoder produces.
    OBSDataAutoRelease settings = obs_encoder_get_settings(encoder);
    return int(obs_data_get_int(settings, "bitrate"));
}

// Waits (running the event loop) until the session has received at least `count` units.
bool receives(const FakeWebRtcSession &session, size_t count, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    // The count is the total since the session was opened, so a caller waiting for new units adds
    // to an earlier count: after 40 units, "three more" is 43. If the count is already reached,
    // this returns at once.
    while (session.sentCount() < count) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // A plain sleep would stop queued events and timers from running on this thread.
        QTest::qWait(20);
    }
    return true;
}

// Waits until the last unit the session received is a keyframe.
bool justAfterAKeyframe(const FakeWebRtcSession &session)
{
    QElapsedTimer timer;
    timer.start();
    // Remembering the count keeps a keyframe that arrived before the call from being taken for a
    // fresh one.
    const size_t start = session.sentCount();
    while (timer.elapsed() < 10000) {
        // One snapshot serves both the size and the last unit, so a unit arriving in between
        // cannot make them disagree.
        const auto sent = session.sent();
        if (sent.size() > start && isKeyframe(sent.back().accessUnit))
            return true;
        // The poll is far shorter than a frame's duration, so the caller gets control back before
        // the following frame is due.
        QTest::qWait(2);
    }
    return false;
}

// The RGB colour around a point, averaged over a small square so that coding noise cancels.
QColor colourAt(const QImage &picture, const QJsonObject &rectangle)
{
    // The rectangle's centre, in whole pixels: x 100 and width 321 give 100 + 160 = 260.
    const int x = rectangle.value(QStringLiteral("x")).toInt() +
                  rectangle.value(QStringLiteral("width")).toInt() / 2;
    const int y = rectangle.value(QStringLiteral("y")).toInt() +
                  rectangle.value(QStringLiteral("height")).toInt() / 2;
    int red = 0, green = 0, blue = 0, count = 0;
    // Nine by nine, 81 pixels. The centre must lie at least four pixels inside the picture,
    // because QImage has no valid colour for a point outside it.
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const QColor pixel = picture.pixelColor(x + dx, y + dy);
            red += pixel.red();
            green += pixel.green();
            blue += pixel.blue();
            ++count;
        }
    }
    return QColor(red / count, green / count, blue / count);
}

bool near(const QColor &actual, const QColor &expected)
{
    // Applied to each channel: where 255 is expected, 215 still passes and 214 does not. The
    // colours used in the tile test differ from one another by a full 255 in at least one channel,
    // so this cannot confuse two of them.
    const int tolerance = 40;
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

QString describe(const QColor &colour)
{
    return QStringLiteral("rgb(%1, %2, %3)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue());
}

// The RTP clock ticks between two of OBS's frames as they reach the encoder: OBS's rate divided
// down to the cap where libobs can divide (30 and newer), OBS's own rate on 29.
uint32_t expectedTicksPerFrame(int maxFps)
{
    obs_video_info video{};
    obs_get_video_info(&video);
    // In 90 kHz ticks: 30/1 gives 3000 and 30000/1001 gives 3003. Video must already be running
    // for the rate to be known.
    const uint32_t perObsFrame = 90000u * video.fps_den / video.fps_num;
#if LIBOBS_API_MAJOR_VER >= 30
    // At 30 fps with a cap of 15 the divisor is 2, so consecutive frames are 6000 ticks apart.
    return perObsFrame * frameRateDivisor(video.fps_num, video.fps_den, uint32_t(maxFps));
#else
    (void)maxFps;
    return perObsFrame;
#endif
}

// CPU time this thread has used, in milliseconds.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// A stand-in for a hardware H.264 encoder under the first id of the monitors' hardware list that
// no loaded module registered: it takes frames and produces nothing. Once registered it stays for
// the rest of the process. Its id, or empty when every id is taken.
QByteArray registerStandInHardwareEncoder()
{
    static const QByteArray id = [] {
        for (const char *candidate :
             {"obs_nvenc_h264_tex", "jim_nvenc", "h264_texture_amf", "obs_qsv11_v2"}) {
            if (obs_encoder_get_display_name(candidate))
                continue;
            static QByteArray stored;
            stored = candidate;
            obs_encoder_info info{};
            info.id = stored.constData();
            info.type = OBS_ENCODER_VIDEO;
            info.codec = "h264";
            info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
            info.get_name = [](void *) { return "Stand-in hardware H.264"; };
            info.create = [](obs_data_t *, obs_encoder_t *) -> void * { return new int(0); };
            info.destroy = [](void *data) { delete static_cast<int *>(data); };
            info.encode = [](void *, encoder_frame *, encoder_packet *, bool *received) {
                *received = false;
                return true;
            };
            obs_register_encoder(&info);
            return stored;
        }
        return QByteArray();
    }();
    return id;
}

// The encoder of the instance's running picture; null while none runs.
obs_encoder_t *encoderOf(const Impl &instance)
{
    return instance.encoding() ? instance.pipeline->encoder() : nullptr;
}

QByteArray encoderIdOf(const Impl *instance)
{
    obs_encoder_t *encoder = instance ? encoderOf(*instance) : nullptr;
    return encoder ? QByteArray(obs_encoder_get_id(encoder)) : QByteArray();
}

} // namespace

class MultiviewPipelineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // libobs must be running before the module can register its output type with it.
        QVERIFY(ObsTestEnvironment::startVideo());
        test::keepGraphicsDriverLoaded();
        loadModule(); // the output type, as at module load
    }

    void outputTypeIsRegisteredAtLoad()
    {
        QCOMPARE(QString::fromUtf8(obs_output_get_display_name("tavlo_webrtc_output")),
                 QStringLiteral("Tavlo compressed monitoring"));
        // Compared for equality, so an additional capability such as audio would fail as well.
        QCOMPARE(obs_get_output_flags("tavlo_webrtc_output"),
                 uint32_t(OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED));
        // Without an encoder OBS refuses to start it, and it tears down cleanly.
        OBSOutputAutoRelease output =
            obs_output_create("tavlo_webrtc_output", "Unstarted", nullptr, nullptr);
        // Creation succeeds with no encoder attached; starting is the step that must fail.
        QVERIFY(output);
        QVERIFY(!obs_output_start(output));
    }

    // Runs before OBS's encoder modules are opened in this process.
    // The reply comes first; the start's failure reaches the session's next request, once.
    void noEncoderLeavesNothingBehind()
    {
        Monitors monitors;
        const QString session = monitors.open();
        QVERIFY(!session.isEmpty());
        const Impl &main = monitors.main();
        QCOMPARE(main.pipeline->state(), EncoderPipeline::State::Failed);
        QCOMPARE(monitors.multiview.capabilities().value(QStringLiteral("encoding")), false);
        QCOMPARE(test::failureOf(
                     [&] { monitors.multiview.command(sessionRequest("videoOffer", session)); }),
                 noEncoder);
        QCOMPARE(main.peerCount(), 0);
        QCOMPARE(test::failureOf(
                     [&] { monitors.multiview.command(sessionRequest("videoOffer", session)); }),
                 QStringLiteral("Monitoring session ended; reconnecting"));
        // Its peer connection went with it, and the next pass takes the picture's scene.
        monitors.settle();
        QCOMPARE(monitors.sessions.all().size(), size_t(1));
        QVERIFY(monitors.sessions.last()->isClosed());
        monitors.maintain();
        QVERIFY(!main.pipeline);
        QVERIFY(!main.composition.scene);
    }

    // A slot of its own, because loading is process-wide and lasts: the tests above need the
    // encoder absent, those below need it present.
    void openObsEncoder() { QVERIFY(test::openObsMediaModules()); }

    void failedConnectionLeavesNoPipeline()
    {
        Monitors monitors;
        const QString refused = QStringLiteral("Could not start the video connection");
        monitors.main().sessionFactory =
            [&](WebRtcSession::Callbacks) -> std::shared_ptr<WebRtcSession> {
            throw std::runtime_error(refused.toStdString());
        };
        const QString session = monitors.open();
        // The picture's pipeline runs for nobody until the next pass.
        monitors.maintain();
        QVERIFY(!monitors.main().pipeline);
        QVERIFY(!monitors.main().composition.scene);
        QCOMPARE(test::failureOf(
                     [&] { monitors.multiview.command(sessionRequest("videoAnswer", session)); }),
                 refused);
        QCOMPARE(monitors.main().peerCount(), 0);
    }

    // The reply to "videoOpen" does not wait for the peer connection: the offer stays empty and
    // an answer is early until the connection is made; a close meanwhile closes it once made.
    void openAnswersBeforeTheConnectionIsMade_data()
    {
        QTest::addColumn<bool>("closedMeanwhile");
        QTest::newRow("the tablet waits for its offer") << false;
        QTest::newRow("the tablet closes meanwhile") << true;
    }
    void openAnswersBeforeTheConnectionIsMade()
    {
        QFETCH(bool, closedMeanwhile);
        Monitors monitors;
        // The worker is inside the factory, making the connection, until the test lets it go.
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        const WebRtcSession::Factory made = monitors.sessions.factory();
        monitors.main().sessionFactory = [made, released,
                                          entered](WebRtcSession::Callbacks callbacks) {
            entered->set_value();
            released.wait();
            return made(std::move(callbacks));
        };

        const QJsonObject opened = monitors.multiview.command(openRequest());
        const QString session = opened.value(QStringLiteral("session")).toString();
        QVERIFY(!session.isEmpty());
        QVERIFY(monitors.sessions.all().empty());
        const QJsonObject offer = monitors.multiview.command(sessionRequest("videoOffer", session));
        QCOMPARE(offer.value(QStringLiteral("sdp")), QJsonValue(QString()));
        QCOMPARE(offer.value(QStringLiteral("type")), QJsonValue("offer"));
        QJsonObject answer = sessionRequest("videoAnswer", session);
        answer.insert(QStringLiteral("sdp"), QStringLiteral("v=0\r\n"));
        QCOMPARE(test::failureOf([&] { monitors.multiview.command(answer); }),
                 QStringLiteral("Wait for the video offer before answering"));
        QCOMPARE(inside.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        if (closedMeanwhile)
            monitors.multiview.command(sessionRequest("videoClose", session));

        release.set_value();
        monitors.settle();
        QCOMPARE(monitors.sessions.all().size(), size_t(1));
        const auto fake = monitors.sessions.last();
        if (closedMeanwhile) {
            QVERIFY(fake->isClosed());
            QVERIFY(!monitors.main().hasPeer(session));
            return;
        }
        QVERIFY(!fake->isClosed());
        fake->fireGatheringComplete(QByteArrayLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"));
        QCOMPARE(monitors.multiview.command(sessionRequest("videoOffer", session))
                     .value(QStringLiteral("sdp")),
                 QJsonValue("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"));
        monitors.multiview.command(answer);
        QCOMPARE(fake->answer(), QStringLiteral("v=0\r\n"));
        QVERIFY(receives(*fake, 3));
        QCOMPARE(monitors.multiview.capabilities().value(QStringLiteral("encoding")), true);
    }

    // The expected divisor is the smallest whole number that brings the rate to the cap or below
    // it. 50 / 15 is 3.33, so it is 4 and gives 12.5 fps; 3 would give 16.7, over the cap. A rate
    // already below the cap, a zero rate and a zero cap all give 1, never 0, so the result can be
    // divided by.
    void frameRateDivisor_data()
    {
        QTest::addColumn<uint32_t>("fpsNum");
        QTest::addColumn<uint32_t>("fpsDen");
        QTest::addColumn<uint32_t>("cap");
        QTest::addColumn<uint32_t>("divisor");
        QTest::newRow("60 fps, cap 15") << 60u << 1u << 15u << 4u;
        QTest::newRow("30 fps, cap 15") << 30u << 1u << 15u << 2u;
        QTest::newRow("50 fps, cap 15: 12.5 fps") << 50u << 1u << 15u << 4u;
        QTest::newRow("50 fps, cap 30") << 50u << 1u << 30u << 2u;
        QTest::newRow("25 fps, cap 30") << 25u << 1u << 30u << 1u;
        QTest::newRow("29.97 fps, cap 15") << 30000u << 1001u << 15u << 2u;
        QTest::newRow("59.94 fps, cap 30") << 60000u << 1001u << 30u << 2u;
        QTest::newRow("no frame rate") << 0u << 1u << 15u << 1u;
        QTest::newRow("no cap") << 30u << 1u << 0u << 1u;
    }
    void frameRateDivisor()
    {
        QFETCH(uint32_t, fpsNum);
        QFETCH(uint32_t, fpsDen);
        QFETCH(uint32_t, cap);
        QFETCH(uint32_t, divisor);
        // The namespace is needed: inside the class the bare name means this slot.
        QCOMPARE(tavlo::frameRateDivisor(fpsNum, fpsDen, cap), divisor);
    }

    // The expected value is start + pts * 90000 * num / den, cut to a whole number and taken
    // modulo 2^32. Frame 45 at 15 fps from start 10 gives 45 * 6000 + 10 = 270010.
    void rtpTimestamp_data()
    {
        QTest::addColumn<uint32_t>("start");
        QTest::addColumn<qint64>("pts");
        QTest::addColumn<int>("timebaseNum");
        QTest::addColumn<int>("timebaseDen");
        QTest::addColumn<uint32_t>("timestamp");
        QTest::newRow("time zero") << 1234u << qint64(0) << 1 << 30 << 1234u;
        QTest::newRow("frame 1 at 30 fps") << 0u << qint64(1) << 1 << 30 << 3000u;
        QTest::newRow("frame 45 at 15 fps") << 10u << qint64(45) << 1 << 15 << 270010u;
        QTest::newRow("29.97 fps truncates") << 0u << qint64(1) << 1001 << 30000 << 3003u;
        QTest::newRow("1/3 s in 1/90000 truncates") << 0u << qint64(1) << 1 << 7 << 12857u;
        QTest::newRow("microseconds") << 0u << qint64(1000000) << 1 << 1000000 << 90000u;
        // 0xFFFFF000 is 4096 short of 2^32 and two frames add 6000 ticks, so 1904 remain, which is
        // 0x770.
        QTest::newRow("wraps past 2^32") << 0xFFFFF000u << qint64(2) << 1 << 30 << 0x00000770u;
        // A day is 7776000000 ticks, more than 32 bits hold, so the multiplication has to be done
        // in 64 bits before the cut.
        QTest::newRow("a day at 30 fps wraps")
            << 0u << qint64(30 * 86400) << 1 << 30 << uint32_t((90000ull * 86400) % (1ull << 32));
        // 100 - 3000 is -2900, which as an unsigned 32-bit value is 0xFFFFF4AC.
        QTest::newRow("negative pts goes back") << 100u << qint64(-1) << 1 << 30 << 0xFFFFF4ACu;
        // A zero denominator must return the start value instead of dividing by zero.
        QTest::newRow("no time base") << 77u << qint64(5) << 1 << 0 << 77u;
    }
    void rtpTimestamp()
    {
        QFETCH(uint32_t, start);
        QFETCH(qint64, pts);
        QFETCH(int, timebaseNum);
        QFETCH(int, timebaseDen);
        QFETCH(uint32_t, timestamp);
        QCOMPARE(tavlo::rtpTimestamp(start, pts, timebaseNum, timebaseDen), timestamp);
    }

    void decodedPictureSizes_data()
    {
        QTest::addColumn<int>("tiles");
        QTest::addColumn<QString>("monitor"); // "source": the odd-sized source
        QTest::addColumn<QString>("resolution");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        for (int tiles = 0; tiles <= 4; ++tiles) {
            QTest::addRow("multiview of %d tiles", tiles)
                << tiles << QString() << QString() << 1280 << 540;
        }
        QTest::newRow("program at 1080p")
            << 0 << QStringLiteral("program") << QStringLiteral("1080p") << 1920 << 1080;
        QTest::newRow("1279 x 719 source at its size")
            << 1 << QStringLiteral("source") << QStringLiteral("source") << 1280 << 720;
    }
    void decodedPictureSizes()
    {
        QFETCH(int, tiles);
        QFETCH(QString, monitor);
        QFETCH(QString, resolution);
        QFETCH(int, width);
        QFETCH(int, height);

        std::vector<std::unique_ptr<ColourSource>> sources;
        std::vector<QString> ids;
        for (int i = 0; i < tiles; ++i) {
            sources.push_back(std::make_unique<ColourSource>(
                QStringLiteral("Odd %1").arg(i).toUtf8().constData(), 0xFF808080u, 1279, 719));
            ids.push_back(sources.back()->id());
        }
        Monitors monitors(ids);
        const QString session = monitors.open(
            openRequest(monitor == QLatin1String("source") ? ids.front() : monitor, resolution));
        const auto fake = monitors.sessions.last();
        QVERIFY(fake);
        QVERIFY(receives(*fake, 3));

        const Impl *instance = monitors.instanceOf(session);
        QVERIFY(instance);
        QCOMPARE(instance->composition.width, width);
        QCOMPARE(instance->composition.height, height);
        const std::vector<QImage> pictures = test::decodeH264(streamOf(fake->sent()));
        QVERIFY(pictures.size() >= 3);
        for (const QImage &picture : pictures)
            QCOMPARE(picture.size(), QSize(width, height));
    }

    void startIsLoggedAndTheFirstUnitIsAKeyframe()
    {
        // Earlier tests start the multiview too, so without this their log line could satisfy the
        // check.
        ObsTestEnvironment::clearLog();
        Monitors monitors;
        monitors.open();
        QVERIFY(ObsTestEnvironment::logLines().contains(
            QStringLiteral("300: [Tavlo] Compressed multiview started: 1280x540, <=15 FPS, "
                           "3000 kbps")));
        QCOMPARE(monitors.multiview.capabilities().value(QStringLiteral("encoding")), true);
        const auto fake = monitors.sessions.last();
        QVERIFY(receives(*fake, 5));

        // May hold more than the five units waited for, as frames keep arriving; the checks run
        // over whatever this snapshot has.
        const auto sent = fake->sent();
        QVERIFY(isKeyframeWithParameterSets(sent.front().accessUnit));
        // Later frames are stamped on the RTP clock, one frame apart.
        const uint32_t step = expectedTicksPerFrame(15);
        for (size_t i = 1; i < sent.size(); ++i) {
            // Unsigned subtraction gives the right step even where the timestamp wraps past 2^32.
            QCOMPARE(uint32_t(sent[i].rtpTimestamp - sent[i - 1].rtpTimestamp), step);
            // Parameter sets belong to keyframes alone; a unit without an IDR slice must not carry
            // an SPS.
            if (!isKeyframe(sent[i].accessUnit))
                QVERIFY(!contains(nalTypes(sent[i].accessUnit), 7));
        }
    }

    void coloursLandInTheirTiles()
    {
        struct Tile {
            const char *name;
            uint32_t abgr;
            QColor colour;
        };
        const Tile tileColours[] = {{"Red", 0xFF0000FFu, QColor(255, 0, 0)},
                                    {"Green", 0xFF00FF00u, QColor(0, 255, 0)},
                                    {"Blue", 0xFFFF0000u, QColor(0, 0, 255)},
                                    {"Yellow", 0xFF00FFFFu, QColor(255, 255, 0)}};
        std::vector<std::unique_ptr<ColourSource>> sources;
        std::vector<QString> ids;
        for (const Tile &tile : tileColours) {
            sources.push_back(std::make_unique<ColourSource>(tile.name, tile.abgr, 160, 90));
            ids.push_back(sources.back()->id());
        }
        ColourSource magenta("Magenta", 0xFFFF00FFu, 1920, 1080);
        ProgramScene program(magenta.get());

        Monitors monitors(ids);
        monitors.open();
        const auto fake = monitors.sessions.last();
        QVERIFY(receives(*fake, 20));
        const std::vector<QImage> pictures = test::decodeH264(streamOf(fake->sent()));
        QVERIFY(!pictures.empty());
        const QImage &picture = pictures.back();
        const QJsonObject layout = monitors.main().composition.layout;

        const QColor programColour = colourAt(picture, layout.value("program").toObject());
        QVERIFY2(near(programColour, QColor(255, 0, 255)), qPrintable(describe(programColour)));
        const QColor previewColour = colourAt(picture, layout.value("preview").toObject());
        QVERIFY2(near(previewColour, QColor(0, 0, 0)), qPrintable(describe(previewColour)));
        for (size_t i = 0; i < std::size(tileColours); ++i) {
            const QColor found = colourAt(picture, layout.value(ids[i]).toObject());
            QVERIFY2(near(found, tileColours[i].colour),
                     qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(tileColours[i].name),
                                                             describe(found))));
        }
    }

    void congestedSessionWaitsForAKeyframe()
    {
        Monitors monitors;
        monitors.open();
        monitors.open();
        const auto all = monitors.sessions.all();
        QCOMPARE(all.size(), size_t(2));
        // Sessions are listed in the order they were opened. Both watch the multiview, so they are
        // fed by the same encoder.
        FakeWebRtcSession &slow = *all[0];
        FakeWebRtcSession &steady = *all[1];
        QVERIFY(receives(slow, 3));
        QVERIFY(receives(steady, 3));

        // One above the limit, the smallest value that counts as congested.
        slow.buffered = 2097153;
        // Read after the change above, so that just a frame already past the gate can still be
        // added to it.
        const size_t heldAt = slow.sentCount();
        const size_t steadyAt = steady.sentCount();
        // Over two keyframe intervals the congested session gets nothing, at most the one frame
        // already on its way.
        QVERIFY(receives(steady, steadyAt + 70, 30000));
        QVERIFY(slow.sentCount() <= heldAt + 1);
        // Read again because that one late frame may have arrived. As an index, this count is the
        // first unit sent after the backlog drains: with 40 units so far, sent()[40] is the 41st.
        const size_t congestedEnd = slow.sentCount();

        slow.buffered = 2097152; // at the limit counts as drained
        QVERIFY(receives(slow, congestedEnd + 3));
        QVERIFY(isKeyframeWithParameterSets(slow.sent()[congestedEnd].accessUnit));

        // The steady session lost no frame at any time.
        const auto steadySent = steady.sent();
        // A frame left out would show as a double step, such as 12000 ticks instead of 6000.
        const uint32_t step = expectedTicksPerFrame(15);
        for (size_t i = 1; i < steadySent.size(); ++i)
            QCOMPARE(uint32_t(steadySent[i].rtpTimestamp - steadySent[i - 1].rtpTimestamp), step);
    }

    void pictureLossWaitsForTheNextKeyframe()
    {
        Monitors monitors;
        monitors.open();
        monitors.open();
        const auto all = monitors.sessions.all();
        FakeWebRtcSession &lost = *all[0];
        FakeWebRtcSession &other = *all[1];
        // Just after a keyframe, so the next one is about a second away.
        QVERIFY(receives(lost, 5));
        QVERIFY(receives(other, 5));
        // Had the loss come right before a keyframe, nothing would need holding back and the gate
        // would go untested.
        QVERIFY(justAfterAKeyframe(lost));

        lost.firePictureLoss();
        const size_t lostAt = lost.sentCount();
        const size_t otherAt = other.sentCount();
        QVERIFY(receives(lost, lostAt + 3, 30000));
        const auto lostSent = lost.sent();
        // At most one frame already passed the gate when the loss came in; then a keyframe.
        size_t keyframeAt = lostAt;
        // Stays in range, since at least three units past lostAt have arrived.
        if (!isKeyframe(lostSent[keyframeAt].accessUnit))
            ++keyframeAt;
        QVERIFY(isKeyframeWithParameterSets(lostSent[keyframeAt].accessUnit));
        // The frames up to that keyframe were held back from this session only: the other has
        // every frame.
        const uint32_t step = expectedTicksPerFrame(15);
        // Counts frame periods between the keyframe and the unit sent before it. Neighbours give
        // 1; a gap of 84000 ticks at 6000 a frame gives 14, meaning 13 frames were held back.
        const uint32_t skipped =
            (lostSent[keyframeAt].rtpTimestamp - lostSent[keyframeAt - 1].rtpTimestamp) / step;
        QVERIFY2(skipped > 1, qPrintable(QString::number(skipped)));
        QVERIFY(receives(other, otherAt + 40));
        const auto otherSent = other.sent();
        for (size_t i = 1; i < otherSent.size(); ++i)
            QCOMPARE(uint32_t(otherSent[i].rtpTimestamp - otherSent[i - 1].rtpTimestamp), step);
    }

    void bitrateFollowsTheSlowestTablet()
    {
        Monitors monitors;
        const QString slow = monitors.open();
        const QString fast = monitors.open();
        const auto all = monitors.sessions.all();
        Impl &main = monitors.main();
        QCOMPARE(main.maxBitrateKbps, 3000);
        QCOMPARE(encoderBitrate(encoderOf(main)), 3000);

        all[0]->fireRemb(800000);
        all[1]->fireRemb(2500000);
        monitors.maintain();
        QCOMPARE(encoderBitrate(encoderOf(main)), 800);
        QCOMPARE(main.capabilities().value(QStringLiteral("bitrateKbps")), 800);

        monitors.multiview.command(sessionRequest("videoClose", slow));
        monitors.maintain();
        QCOMPARE(encoderBitrate(encoderOf(main)), 2500);

        // "videoFeedback" above the cap asks for the cap.
        QJsonObject feedback = sessionRequest("videoFeedback", fast);
        feedback.insert(QStringLiteral("bitrateKbps"), 9000);
        monitors.multiview.command(feedback);
        monitors.maintain();
        QCOMPARE(encoderBitrate(encoderOf(main)), 3000);
        // The encoder keeps encoding at its new rate.
        const size_t before = all[1]->sentCount();
        QVERIFY(receives(*all[1], before + 5));
    }

    void fixedQualityStaysAtTheCap()
    {
        ColourSource grey("Grey", 0xFF808080u, 1920, 1080);
        ProgramScene program(grey.get());
        Monitors monitors;
        const QString session =
            monitors.open(openRequest(QStringLiteral("program"), QStringLiteral("1080p"), false));
        Impl *instance = monitors.instanceOf(session);
        QVERIFY(instance && instance != &monitors.main());
        QCOMPARE(instance->maxBitrateKbps, 12000);
        monitors.sessions.last()->fireRemb(800000);
        monitors.maintain();
        QCOMPARE(encoderBitrate(encoderOf(*instance)), 12000);
    }

    void endedSessionsStopThePipeline_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("30 s of silence") << true;
        QTest::newRow("connection ended") << false;
    }
    void endedSessionsStopThePipeline()
    {
        QFETCH(bool, silent);
        Monitors monitors;
        const int threadsBefore = test::threadCount();
        const QString session = monitors.open();
        const auto fake = monitors.sessions.last();
        QVERIFY(receives(*fake, 3));
        Impl &main = monitors.main();

        if (silent) {
            std::lock_guard<std::mutex> lock(main.peersLock);
            main.peers.at(session)->lastSeenMs -= Impl::sessionSilenceMs - 1000;
        }
        monitors.maintain();
        QVERIFY(main.hasPeer(session)); // not silent long enough yet, nor ended
        QVERIFY(main.encoding());

        if (silent) {
            std::lock_guard<std::mutex> lock(main.peersLock);
            main.peers.at(session)->lastSeenMs -= 1500;
        } else {
            fake->ended = true;
        }
        monitors.maintain();
        QVERIFY(!main.hasPeer(session));
        QVERIFY(fake->isClosed());
        QVERIFY(!main.pipeline);
        QVERIFY(!main.composition.scene);
        QCOMPARE(main.capabilities().value(QStringLiteral("encoding")), false);

        const size_t afterStop = fake->sentCount();
        QTest::qWait(300);
        QCOMPARE(fake->sentCount(), afterStop);
        // The encoder's, the view's and the output's threads are gone with them.
        QTRY_VERIFY(test::threadCount() <= threadsBefore);
    }

    void sourceThatChangesSizeEndsItsSubMonitor_data()
    {
        QTest::addColumn<int>("newWidth");
        QTest::addColumn<int>("newHeight");
        QTest::addColumn<bool>("ends");
        QTest::newRow("1280 x 720 rounds to the same picture") << 1280 << 720 << false;
        QTest::newRow("switched to 640 x 360") << 640 << 360 << true;
        QTest::newRow("no frame any more") << 0 << 0 << true;
    }
    void sourceThatChangesSizeEndsItsSubMonitor()
    {
        QFETCH(int, newWidth);
        QFETCH(int, newHeight);
        QFETCH(bool, ends);
        ColourSource camera("Camera", 0xFF808080u, 1279, 719);
        Monitors monitors({camera.id()});
        const QString session = monitors.open(openRequest(camera.id(), QStringLiteral("source")));
        QCOMPARE(monitors.main().subMonitors.size(), size_t(1));
        const auto fake = monitors.sessions.last();
        QVERIFY(receives(*fake, 2));

        camera.resize(newWidth, newHeight);
        // libobs applies a video source's new settings at its next frame. A colour source of
        // libobs 31 and later is at least 1 x 1, which is as far from the picture as 0 x 0.
        const auto applied = [&] {
            const int width = int(obs_source_get_width(camera.get()));
            return width == newWidth || (newWidth == 0 && width <= 1);
        };
        QTRY_VERIFY(applied());
        monitors.maintain();
        QCOMPARE(fake->isClosed(), ends);
        QCOMPARE(monitors.main().subMonitors.empty(), ends);
        QCOMPARE(monitors.instanceOf(session) != nullptr, !ends);
    }

    // A full picture gives the place of the session whose complete offer has waited longest
    // without an answer, once that wait is over 5 s; answered sessions keep theirs.
    void unansweredOffersGiveTheirPlace_data()
    {
        QTest::addColumn<QList<int>>("offerAgesMs"); // per session; -1: no complete offer yet
        QTest::addColumn<QList<bool>>("answered");
        QTest::addColumn<int>("replaced"); // the session that goes, or -1: the newcomer is refused
        QTest::newRow("one offer unanswered over 5 s")
            << QList<int>{6000, 1000, 1000, 1000} << QList<bool>{false, false, false, false} << 0;
        QTest::newRow("the longest waiting of several")
            << QList<int>{6000, 9000, 7000, 1000} << QList<bool>{false, false, false, false} << 1;
        QTest::newRow("every offer under 5 s")
            << QList<int>{4500, 4500, 4500, 4500} << QList<bool>{false, false, false, false} << -1;
        QTest::newRow("answered sessions are never replaced")
            << QList<int>{60000, 60000, 60000, 60000} << QList<bool>{true, true, true, true} << -1;
        QTest::newRow("an unanswered one beside older answered ones")
            << QList<int>{60000, 60000, 6000, 1000} << QList<bool>{true, true, false, false} << 2;
        QTest::newRow("offers still gathering")
            << QList<int>{-1, -1, -1, -1} << QList<bool>{false, false, false, false} << -1;
    }
    void unansweredOffersGiveTheirPlace()
    {
        QFETCH(QList<int>, offerAgesMs);
        QFETCH(QList<bool>, answered);
        QFETCH(int, replaced);
        Monitors monitors;
        Impl &main = monitors.main();
        QStringList sessions;
        for (int i = 0; i < Impl::maxSessions; ++i) {
            sessions.append(monitors.open());
            const auto fake = monitors.sessions.last();
            if (offerAgesMs[i] >= 0)
                fake->fireGatheringComplete(QByteArrayLiteral("v=0\r\n"));
            if (answered[i])
                monitors.multiview.command(
                    {{QStringLiteral("action"), QStringLiteral("videoAnswer")},
                     {QStringLiteral("session"), sessions.last()},
                     {QStringLiteral("sdp"), QStringLiteral("v=0\r\n")}});
            std::lock_guard<std::mutex> lock(main.peersLock);
            Impl::Peer &peer = *main.peers.at(sessions.last());
            QCOMPARE(peer.offerCompleteMs.load() != 0, offerAgesMs[i] >= 0);
            QCOMPARE(peer.answered.load(), answered[i]);
            if (offerAgesMs[i] >= 0)
                peer.offerCompleteMs -= offerAgesMs[i];
        }
        const auto fakes = monitors.sessions.all();

        if (replaced < 0) {
            QCOMPARE(test::failureOf([&] { monitors.open(); }),
                     QStringLiteral("Four tablets are already connected"));
        } else {
            const QString newcomer = monitors.open();
            QVERIFY(main.hasPeer(newcomer));
            QVERIFY(receives(*monitors.sessions.last(), 2)); // the picture went on running
        }
        QCOMPARE(main.peerCount(), Impl::maxSessions);
        for (int i = 0; i < Impl::maxSessions; ++i) {
            QCOMPARE(main.hasPeer(sessions[i]), i != replaced);
            QCOMPARE(fakes[size_t(i)]->isClosed(), i == replaced);
        }
    }

    // The output's stop thread is joined by whoever gets there, from any thread, once.
    void stopThreadJoinedFromSeveralThreads()
    {
        for (int round = 0; round < 20; ++round) {
            Monitors monitors;
            monitors.open();
            QVERIFY(monitors.main().encoding());
            obs_output_t *output = monitors.main().pipeline->output();
            QVERIFY(output);
            obs_output_force_stop(output); // starts the stop thread
            std::atomic<bool> go{false};
            std::vector<std::thread> joiners;
            for (int i = 0; i < 6; ++i)
                joiners.emplace_back([&] {
                    while (!go)
                        std::this_thread::yield();
                    joinStopThread(output);
                });
            go = true;
            for (std::thread &joiner : joiners)
                joiner.join();
            QTRY_VERIFY(!obs_output_active(output));
        }
    }

    // Clearing the handler waits for a packet in progress without burning the UI thread's time.
    void clearingTheHandlerWaitsAsleep()
    {
        ColourSource grey("Grey", 0xFF808080u, 640, 360);
        ProgramScene program(grey.get());
        Monitors monitors;
        monitors.open();
        QVERIFY(monitors.main().encoding());
        obs_output_t *output = monitors.main().pipeline->output();
        QVERIFY(output);

        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        std::atomic<bool> finished{false};
        setPacketHandler(output, [&](encoder_packet *) {
            if (!first.exchange(false))
                return;
            entered.set_value();
            released.wait();
            finished = true;
        });
        QCOMPARE(entered.get_future().wait_for(std::chrono::seconds(20)),
                 std::future_status::ready);

        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            release.set_value();
        });
        QElapsedTimer wall;
        wall.start();
        const double cpuBefore = threadCpuMs();
        setPacketHandler(output, {});
        const double cpuUsed = threadCpuMs() - cpuBefore;
        const qint64 waited = wall.elapsed();
        releaser.join();
        QVERIFY(finished); // the packet in progress ended before the clear returned
        QVERIFY2(waited >= 300, qPrintable(QString::number(waited)));
        // A spinning wait uses about all of it.
        QVERIFY2(cpuUsed < 100,
                 qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(cpuUsed).arg(waited)));
    }

    void failedSendTouchesNoOtherSession()
    {
        // A session that is not open (or closes under the fan-out) is skipped; others go on.
        Monitors monitors;
        monitors.open();
        monitors.open();
        const auto all = monitors.sessions.all();
        QVERIFY(receives(*all[1], 2));
        all[0]->open = false;
        // Read after the flag is cleared; a frame already on its way accounts for the one extra
        // unit allowed below.
        const size_t closedAt = all[0]->sentCount();
        const size_t otherAt = all[1]->sentCount();
        QVERIFY(receives(*all[1], otherAt + 10));
        QVERIFY(all[0]->sentCount() <= closedAt + 1);
        // Second stage: the session now really closes while frames are flowing. Both waits count
        // from otherAt, so this one asks for five units beyond the previous target.
        all[0]->close();
        QVERIFY(receives(*all[1], otherAt + 15));
    }

    // The test object's destruction and libobs's shutdown then run with these sessions open.
    void shutdownWithSessionsOpen()
    {
        ColourSource grey("Grey", 0xFF808080u, 1920, 1080);
        ProgramScene program(grey.get());
        // Held by the test object, not the slot, so it outlives the scene and the source above:
        // they are destroyed at the end of this slot while both pipelines still run.
        monitorsLeftOpen = std::make_unique<Monitors>();
        monitorsLeftOpen->open();
        monitorsLeftOpen->open(openRequest(QStringLiteral("program"), QStringLiteral("1080p")));
        // Both the multiview and the program monitor must be delivering, or shutdown would meet a
        // pipeline that had never really started.
        QVERIFY(receives(*monitorsLeftOpen->sessions.all()[0], 2));
        QVERIFY(receives(*monitorsLeftOpen->sessions.all()[1], 2));
    }

    // At most two pictures hold a hardware encoder session; further ones use x264, and a
    // picture that ends gives its session back. Last: the stand-in encoder stays registered.
    void atMostTwoHardwareEncoders()
    {
        const QByteArray hardware = registerStandInHardwareEncoder();
        if (hardware.isEmpty())
            QSKIP("every hardware encoder id is taken by a loaded module");
        ColourSource grey("Grey", 0xFF808080u, 1280, 720);
        ProgramScene program(grey.get());
        Monitors monitors;
        const QString first =
            monitors.open(openRequest(QStringLiteral("program"), QStringLiteral("1080p"), true));
        const QString second =
            monitors.open(openRequest(QStringLiteral("program"), QStringLiteral("1080p"), false));
        const QString third =
            monitors.open(openRequest(QStringLiteral("preview"), QStringLiteral("1080p"), true));
        const QString onMain = monitors.open();
        QCOMPARE(encoderIdOf(monitors.instanceOf(first)), hardware);
        QCOMPARE(encoderIdOf(monitors.instanceOf(second)), hardware);
        QCOMPARE(encoderIdOf(monitors.instanceOf(third)), QByteArray("obs_x264"));
        QCOMPARE(encoderIdOf(monitors.instanceOf(onMain)), QByteArray("obs_x264"));
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 2);
        // More tablets on a picture are no new encoder.
        QCOMPARE(monitors.instanceOf(monitors.open(
                     openRequest(QStringLiteral("program"), QStringLiteral("1080p"), true))),
                 monitors.instanceOf(first));
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 2);

        // The x264 picture's end frees nothing; a hardware picture's end frees its session.
        monitors.multiview.command(sessionRequest("videoClose", third));
        monitors.maintain();
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 2);
        monitors.multiview.command(sessionRequest("videoClose", second));
        monitors.maintain();
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 1);
        const QString next =
            monitors.open(openRequest(QStringLiteral("preview"), QStringLiteral("1080p"), false));
        QCOMPARE(encoderIdOf(monitors.instanceOf(next)), hardware);
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 2);

        monitors.multiview.stop();
        QCOMPARE(monitors.main().load->hardwareEncodersInUse(), 0);
    }

private:
    // Not reset by any slot; it goes when the test object does.
    std::unique_ptr<Monitors> monitorsLeftOpen;
};

TAVLO_TEST_MAIN(MultiviewPipelineTest)
#include "test_multiview_pipeline.moc"
