// Compressed video monitoring as far as it goes without an encoder and WebRTC sessions: the
// multiview grid and single-source pictures with their quality caps, the private scene's items,
// the "video" section of the state document, and how video commands are checked and routed to
// the main monitor or a sub-monitor. Sessions are put on the monitors directly where a test needs
// tablets that are already watching.
#include "common/obs_compat.h"
#include "core/bridge.h"
#include "tests/support/failure_of.h"
#include "tests/support/fake_frontend.h"
#include "tests/support/fake_webrtc_session.h"
#include "tests/support/monitor_sources.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "video/multiview_impl.h"

#include <QDateTime>
#include <QJsonDocument>

#include <graphics/vec2.h>
#include <obs.hpp>

#include <memory>
#include <vector>

using namespace tavlo;
using test::ObsTestEnvironment;
using test::ServiceFixture;
using Impl = Multiview::Impl;

namespace {

// A session without a peer connection answers this.
const QString unavailable =
    QStringLiteral("Video previews through OBS are not available in this version of Tavlo");
// No encoder module is loaded here, so a "videoOpen" that passes every check is answered, and its
// session's next request fails with this.
const QString noEncoder =
    QStringLiteral("This computer cannot create video previews. Check OBS video encoder support.");
// Heard when a video command names a session that no monitor has, including when the session field
// is absent or is not text.
const QString ended = QStringLiteral("Monitoring session ended; reconnecting");
const QString dropping =
    QStringLiteral("OBS is dropping frames. Close a video preview or choose Balanced quality.");
const QString noSize =
    QStringLiteral("The source has no video size yet. Check its camera connection.");
// Met when a source's own size is over the pixel count of 3840 x 2160 or when one side is longer
// than 4096. The 1080p preset does not meet it, whatever the size of the source.
const QString tooLarge = QStringLiteral(
    "This source exceeds supported source-resolution monitoring (up to 4K). Choose 1080p.");

// Builds a rectangle with the same four integer fields as the layout, so a whole layout can be
// compared with one QCOMPARE instead of field by field.
QJsonObject rectangle(int x, int y, int width, int height)
{
    return {{QStringLiteral("x"), x},
            {QStringLiteral("y"), y},
            {QStringLiteral("width"), width},
            {QStringLiteral("height"), height}};
}

// Malformed JSON gives an empty object here and no error, so a typing mistake in a test's command
// shows up later as an unexpected reply.
QJsonObject parseObject(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// The result is the same text that layouts use as keys and that commands carry in "monitor", so
// the tests can compare it with both directly.
QString idOf(obs_source_t *source)
{
    return QString::fromUtf8(compat::sourceUuid(source));
}

// Wall-clock milliseconds, the same scale as a peer's lastSeenMs. The tests subtract from it to
// make a session look silent for some time.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A session as a tablet that is watching has one, silent for `silentMs`; its id.
QString plantSession(Impl &instance, qint64 silentMs = 0)
{
    // The peer is created with the monitor's bitrate cap as it is at this moment, so a monitor
    // must have its final size before a session is planted on it. The session does not pass
    // through "videoOpen" and its checks.
    return instance.addPeer(
        std::make_shared<Impl::Peer>(instance.maxBitrateKbps, nowMs() - silentMs));
}

// The lock covers the lookup alone; the shared pointer keeps the peer alive after it is released.
// An unknown session gives null, and most callers dereference the result at once, so they must
// name a session that still exists.
std::shared_ptr<Impl::Peer> peerOf(Impl &instance, const QString &session)
{
    std::lock_guard<std::mutex> lock(instance.peersLock);
    const auto found = instance.peers.find(session);
    return found == instance.peers.end() ? nullptr : found->second;
}

// "lagged,rendered,skipped,output" samples separated by spaces, as libobs's counters read.
std::vector<OutputLoad::Counters> countersOf(const QString &samples)
{
    // "0,0,0,0 5,150,0,150" becomes two samples, the second with 5 lagged of 150 rendered and 0
    // skipped of 150 output. A number that is absent or unreadable counts as 0.
    std::vector<OutputLoad::Counters> parsed;
    for (const QString &sample : samples.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList numbers = sample.split(QLatin1Char(','));
        parsed.push_back({numbers.value(0).toULongLong(), numbers.value(1).toULongLong(),
                          numbers.value(2).toULongLong(), numbers.value(3).toULongLong()});
    }
    return parsed;
}

// Each sample in turn for the load's reads; the last one repeats.
void feed(OutputLoad &load, const std::vector<OutputLoad::Counters> &samples)
{
    // The position lives on the heap because the reader outlives this function, and copies of the
    // reader must advance together. The samples are captured by value for the same reason.
    auto next = std::make_shared<size_t>(0);
    load.counters = [samples, next] {
        // With two samples the reads return index 0, 1, 1, 1 and so on. There must be at least one
        // sample, since size() - 1 wraps around for an empty list. Feeding again replaces the
        // reader and begins at the first new sample.
        const size_t at = std::min(*next, samples.size() - 1);
        ++*next;
        return samples[at];
    };
}

// The keys come in the container's own order. The tests compare this list when a single
// sub-monitor is expected, so they do not depend on that order.
QStringList keysOf(Impl &main)
{
    QStringList keys;
    for (const auto &subMonitor : main.subMonitors)
        keys.append(subMonitor.first);
    return keys;
}

// A libobs source of this test, removed from OBS and released at the end of its scope.
class OwnedSource {
public:
    // Takes over the reference that the caller got from creating the source and adds none of its
    // own.
    explicit OwnedSource(obs_source_t *source) : source(source) {}
    ~OwnedSource()
    {
        // Removal has to come first, because the release may drop the last reference and free the
        // source. Removing it also tells its other holders, such as scenes, to let go of it.
        obs_source_remove(source);
        obs_source_release(source);
    }
    // A copy would remove and release the same reference a second time.
    OwnedSource(const OwnedSource &) = delete;
    OwnedSource &operator=(const OwnedSource &) = delete;
    obs_source_t *get() const { return source; }

private:
    obs_source_t *source;
};

// The name doubles as the lookup key for VideoStudio::id and as the "<Cam A>" placeholder in
// commands, so names must differ from one another.
struct Camera {
    const char *name;
    int width;
    int height;
};

// Cameras as libobs has them: one at an odd size, one at 4K UHD, one wider than 4K allows, and
// one that has not produced a frame yet.
const Camera cameras[] = {
    {"Cam A", 1279, 719}, {"Cam B", 3840, 2160}, {"Cam C", 4096, 2160}, {"Cam D", 0, 0}};

// The cameras in libobs and in the stand-in obs-websocket (under the ids libobs gives them, so the
// state document names them as the monitors look them up), all in the program scene "Main", and a
// running service in server routing unless the settings say otherwise.
struct VideoStudio {
    // Declared first so that the sources exist before the service starts and are released after it
    // has gone. Entry i belongs to cameras[i], which id() relies on.
    std::vector<std::unique_ptr<OwnedSource>> sources;
    ServiceFixture service;
    test::FakeSessions sessions;

    explicit VideoStudio(const QJsonObject &settings = {})
        : sources(makeSources()), service(settings)
    {
        fake_obs::FakeObsWebSocket &obs = service.obs();
        obs.reset();
        obs.setReportUuids(true);
        obs.addScene(QStringLiteral("Main"));
        for (const Camera &camera : cameras) {
            fake_obs::Input input{QString::fromUtf8(camera.name), QStringLiteral("v4l2_input")};
            // id() can be used this early because the sources were made in the initializer list,
            // ahead of this body.
            input.uuid = id(camera.name);
            obs.addInput(input);
            obs.addSceneItem(QStringLiteral("Main"), input.name);
        }
        obs.setProgramScene(QStringLiteral("Main"));
        service.bridge().refresh();
        // This machine renders in software and lags; the refusal has tests of its own.
        main().load->refusesWhileDropping = false;
        // Put in place before the constructor returns, so it holds from the first command a test
        // sends.
        main().sessionFactory = sessions.factory();
    }

    // The message a tablet hears for a command: the command's own failure or, for a "videoOpen"
    // that was answered, what its session's next request meets once the video worker has caught
    // up (the start behind the reply); a null string when neither failed.
    QString failureHeard(const QJsonObject &command)
    {
        // A refused command carries "error" in its reply, and that message is the answer. This
        // covers checks made before a session exists, such as an invalid quality or an unlisted
        // source.
        const QJsonObject reply = service.run(command);
        if (reply.contains(QStringLiteral("error")))
            return reply.value(QStringLiteral("error")).toString();
        const QString session = reply.value(QStringLiteral("session")).toString();
        // Replies without a session, such as those to "videoClose" or "videoFeedback", are plain
        // successes. The string returned is null, not just empty, because callers test it with
        // isNull().
        if (session.isEmpty())
            return {};
        // The start runs on the worker after the reply has gone out. Without this wait the offer
        // below could arrive before the start has failed, and the result would depend on timing.
        main().worker->waitIdle();
        return service.failure({{"action", "videoOffer"}, {"session", session}});
    }

    // Static because it runs in the initializer list, before the other members exist. The source
    // types must be registered before a source of such a type is created.
    static std::vector<std::unique_ptr<OwnedSource>> makeSources()
    {
        test::registerMonitorTypes();
        std::vector<std::unique_ptr<OwnedSource>> made;
        for (const Camera &camera : cameras) {
            made.push_back(std::make_unique<OwnedSource>(test::createSizedVideoSource(
                QString::fromUtf8(camera.name), camera.width, camera.height)));
        }
        return made;
    }

    QString id(const char *name) const
    {
        // Compares by name and returns the id at the same index in sources. An unknown name gives
        // a null string, which would turn a placeholder into an empty monitor name.
        for (size_t i = 0; i < std::size(cameras); ++i) {
            if (QLatin1String(cameras[i].name) == QLatin1String(name))
                return idOf(sources[i]->get());
        }
        return {};
    }
    // The text with "<Cam A>" and the like replaced by that camera's id.
    QString withIds(QString text) const
    {
        // "<Cam A>/source/auto" becomes Cam A's id followed by "/source/auto". Text without
        // placeholders comes back unchanged, so callers can pass any key through here.
        for (const Camera &camera : cameras)
            text.replace(QStringLiteral("<%1>").arg(QLatin1String(camera.name)), id(camera.name));
        return text;
    }
    // A command's JSON, with the cameras' ids in (they need no JSON escaping).
    QJsonObject command(const QByteArray &json) const
    {
        // The ids are put in before parsing, so a placeholder works wherever it stands in the JSON
        // text.
        return parseObject(withIds(QString::fromUtf8(json)).toUtf8());
    }

    Multiview &multiview() { return service.bridge().videoMonitoring(); }
    Impl &main() { return multiview().mainInstance(); }
    // Reads the section from the service's state document and not from the monitor, so a test sees
    // what is published to the tablets.
    QJsonObject video() const { return service.state().value(QStringLiteral("video")).toObject(); }
};

// libobs scenes for program and preview, handed to OBS's output and the frontend for the scope
// and taken back at its end.
struct ProgramAndPreview {
    // The two references are released when the members are destroyed, which is after the
    // destructor's body has run, so the body can still use both scenes.
    OBSSceneAutoRelease first{obs_scene_create("Scene 1")};
    OBSSceneAutoRelease second{obs_scene_create("Scene 2")};

    // libobs returns a borrowed pointer here: it is valid while the scene lives and must not be
    // released.
    obs_source_t *source(obs_scene_t *scene) const { return obs_scene_get_source(scene); }
    // Channel 0 is the output that the monitors read as "program".
    void setProgram(obs_scene_t *scene) { obs_set_output_source(0, source(scene)); }
    void setPreview(obs_scene_t *scene)
    {
        // Also switches Studio Mode on. A test that wants a preview scene without Studio Mode has
        // to switch the mode off again after this call.
        fake_frontend::setStudioMode(true);
        fake_frontend::setPreviewScene(source(scene));
    }
    ~ProgramAndPreview()
    {
        // The output and the frontend let go of the scenes first, so nothing shows a scene that is
        // being removed and the next test starts without a program or a preview.
        obs_set_output_source(0, nullptr);
        fake_frontend::setPreviewScene(nullptr);
        fake_frontend::setStudioMode(false);
        obs_source_remove(source(first));
        obs_source_remove(source(second));
    }
};

// A copy of one scene item's values at one moment. The source pointer holds no reference, so it is
// good for comparing while the source is known to live, not for keeping.
struct PlacedItem {
    obs_source_t *source;
    int64_t id;
    float x, y, boundsWidth, boundsHeight;
    obs_bounds_type boundsType;
};

// Position and bounds are read back from libobs itself, so the checks see what the scene really
// holds and not what the composition meant to set.
PlacedItem placed(obs_sceneitem_t *item)
{
    vec2 position;
    vec2 bounds;
    obs_sceneitem_get_pos(item, &position);
    obs_sceneitem_get_bounds(item, &bounds);
    return {obs_sceneitem_get_source(item),
            obs_sceneitem_get_id(item),
            position.x,
            position.y,
            bounds.x,
            bounds.y,
            obs_sceneitem_get_bounds_type(item)};
}

QList<PlacedItem> itemsOf(obs_scene_t *scene)
{
    // The callback is a C function pointer, so the lambda cannot capture and gets the list through
    // the void pointer. Returning true continues the enumeration; false would cut the list short.
    QList<PlacedItem> items;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *list) {
            static_cast<QList<PlacedItem> *>(list)->append(placed(item));
            return true;
        },
        &items);
    return items;
}

void verifyPlacement(obs_sceneitem_t *item, obs_source_t *source, const QJsonObject &rectangle)
{
    // A failing check returns from this helper, not from the test that called it. The failure is
    // recorded, but the calling test carries on with its next line.
    QVERIFY(item);
    const PlacedItem found = placed(item);
    QCOMPARE(found.source, source);
    QCOMPARE(found.x, float(rectangle.value(QStringLiteral("x")).toInt()));
    QCOMPARE(found.y, float(rectangle.value(QStringLiteral("y")).toInt()));
    QCOMPARE(found.boundsWidth, float(rectangle.value(QStringLiteral("width")).toInt()));
    QCOMPARE(found.boundsHeight, float(rectangle.value(QStringLiteral("height")).toInt()));
    // This bounds type scales a source to fit inside its box and keeps its aspect ratio. A 640 x
    // 480 camera in a 320 x 180 tile is drawn at 240 x 180.
    QCOMPARE(found.boundsType, OBS_BOUNDS_SCALE_INNER);
}

} // namespace

// Tests of layout and scene items use a bare Impl, tests of commands and sessions use a
// VideoStudio. Both are built anew in each test, so sessions and sub-monitors do not carry over
// from one to the next.
class MultiviewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, and a failure here keeps the tests from
    // running.
    void initTestCase()
    {
        // Opening a session asks OBS for its video settings first.
        QVERIFY(ObsTestEnvironment::startVideo());
    }

    void gridLayout_data()
    {
        QTest::addColumn<int>("tiles");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("tileWidth");
        QTest::addColumn<int>("tileHeight");
        // One row is kept even without tiles: 360 for program and preview plus 180 gives 540.
        QTest::newRow("no sources") << 0 << 540 << 4 << 320 << 180;
        QTest::newRow("4: one row") << 4 << 540 << 4 << 320 << 180;
        // The height follows from the rows: five tiles in four columns need two, so 360 + 2 * 180
        // = 720. The picture stays 1280 wide, because columns times tile width is 1280 in every
        // row of this table.
        QTest::newRow("5: two rows") << 5 << 720 << 4 << 320 << 180;
        QTest::newRow("16: four full rows") << 16 << 1080 << 4 << 320 << 180;
        // More than 16 tiles would need a fifth row of 180, so the columns double and the tiles
        // halve: 17 in eight columns make three rows, and 360 + 3 * 90 = 630.
        QTest::newRow("17: eight columns") << 17 << 630 << 8 << 160 << 90;
        QTest::newRow("64: eight full rows") << 64 << 1080 << 8 << 160 << 90;
        // 65 tiles in sixteen columns make five rows, and 360 + 5 * 45 = 585, which is odd. The
        // picture gains one line and becomes 586.
        QTest::newRow("65: sixteen columns, height rounded up to even")
            << 65 << 586 << 16 << 80 << 45;
    }
    void gridLayout()
    {
        QFETCH(int, tiles);
        QFETCH(int, height);
        QFETCH(int, columns);
        QFETCH(int, tileWidth);
        QFETCH(int, tileHeight);
        // A bare Impl is the balanced grid by default, so nothing but the tile list has to be
        // filled in. A tile needs just an "id" for this, as the layout is keyed by it.
        Impl grid;
        for (int i = 0; i < tiles; ++i)
            grid.composition.tiles.append(
                QJsonObject{{QStringLiteral("id"), QStringLiteral("tile %1").arg(i)}});
        grid.computeLayout();

        QCOMPARE(grid.composition.width, 1280);
        QCOMPARE(grid.composition.height, height);
        // Frame rate and bitrate caps of the grid do not depend on the number of tiles.
        QCOMPARE(grid.maxFps, 15);
        QCOMPARE(grid.maxBitrateKbps, 3000);
        // Program is on the right and preview on the left, each 640 x 360, together filling the
        // top of the picture.
        QJsonObject expected{{QStringLiteral("program"), rectangle(640, 0, 640, 360)},
                             {QStringLiteral("preview"), rectangle(0, 0, 640, 360)}};
        for (int i = 0; i < tiles; ++i) {
            // Tiles fill row by row from the left. With four columns, tile 5 lands at x = 5 % 4 *
            // 320 = 320 and y = 360 + 5 / 4 * 180 = 540; the integer division must happen before
            // the multiplication.
            expected.insert(QStringLiteral("tile %1").arg(i),
                            rectangle(i % columns * tileWidth, 360 + i / columns * tileHeight,
                                      tileWidth, tileHeight));
        }
        // Comparing the whole object also catches entries that should not be there, not just wrong
        // rectangles.
        QCOMPARE(grid.composition.layout, expected);
        // The last tile ends inside the picture.
        if (tiles > 0) {
            const QJsonObject last =
                grid.composition.layout.value(QStringLiteral("tile %1").arg(tiles - 1)).toObject();
            // For 65 tiles the last one has index 64 and sits in row 4: y = 360 + 4 * 45 = 540,
            // and 540 + 45 = 585 still fits into 586.
            QVERIFY(last.value("y").toInt() + tileHeight <= grid.composition.height);
        }
    }

    void bitrateCap_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("cap");
        // The cap grows with the pixel count, with 1920 x 1080 at 12000 as the measure, and is
        // then held between 2000 and 48000.
        QTest::newRow("1080p gives exactly 12000") << 1920 << 1080 << 12000;
        // 1280 x 720 has 4/9 of the pixels of 1080p, and 12000 * 4 / 9 = 5333.3 is cut to 5333.
        QTest::newRow("720p, truncated") << 1280 << 720 << 5333;
        QTest::newRow("1440p") << 2560 << 1440 << 21333;
        QTest::newRow("4K UHD is the top") << 3840 << 2160 << 48000;
        // 4096 x 4096 would come to about 97090 without the upper bound.
        QTest::newRow("above 4K held at 48000") << 4096 << 4096 << 48000;
        // A ninth of 1080p's pixels gives 1333, which is raised to the floor of 2000.
        QTest::newRow("small held at 2000") << 640 << 360 << 2000;
        // 400000 pixels give 2314.8, cut to 2314. That is above the floor, so this row shows the
        // formula itself where the two rows around it show the bound.
        QTest::newRow("just above the floor") << 1000 << 400 << 2314;
        QTest::newRow("2 x 2") << 2 << 2 << 2000;
    }
    void bitrateCap()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, cap);
        QCOMPARE(MonitorComposition::bitrateCapKbps(width, height), cap);
    }

    void singleSourceLayout_data()
    {
        QTest::addColumn<int>("sourceWidth"); // -1: no such source
        QTest::addColumn<int>("sourceHeight");
        QTest::addColumn<QString>("resolution");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("error");
        const QString source = QStringLiteral("source");
        const QString fullHd = QStringLiteral("1080p");
        // The cap is taken from the rounded size: 1280 x 720 gives 5333, while 1279 x 719 would
        // have given 5321.
        QTest::newRow("1279 x 719 rounds up to even")
            << 1279 << 719 << source << 1280 << 720 << 5333 << QString();
        QTest::newRow("4K UHD") << 3840 << 2160 << source << 3840 << 2160 << 48000 << QString();
        // 4096 * 2025 is exactly 3840 * 2160 = 8294400 pixels, which is still allowed. The limit
        // applies to the source's own size: rounded up to 4096 x 2026 the picture has more pixels
        // than that and is accepted all the same.
        QTest::newRow("at the pixel limit")
            << 4096 << 2025 << source << 4096 << 2026 << 48000 << QString();
        QTest::newRow("4096 x 2160 is more than 4K")
            << 4096 << 2160 << source << 0 << 0 << 0 << tooLarge;
        // These two have few pixels but one side over 4096, so they show that the side limit
        // stands on its own beside the pixel limit.
        QTest::newRow("wider than 4096") << 4098 << 100 << source << 0 << 0 << 0 << tooLarge;
        QTest::newRow("taller than 4096") << 100 << 4098 << source << 0 << 0 << 0 << tooLarge;
        QTest::newRow("no frame yet") << 0 << 0 << source << 0 << 0 << 0 << noSize;
        // One side without a size is enough to count as no size.
        QTest::newRow("no height yet") << 1920 << 0 << source << 0 << 0 << 0 << noSize;
        QTest::newRow("no such source") << -1 << -1 << source << 0 << 0 << 0 << noSize;
        QTest::newRow("1 x 1 at the bitrate floor")
            << 1 << 1 << source << 2 << 2 << 2000 << QString();
        // The 1080p preset has a fixed picture, so the state of the source does not matter: no
        // frame, too large and absent give the same result in these three rows.
        QTest::newRow("1080p of a camera without a frame")
            << 0 << 0 << fullHd << 1920 << 1080 << 12000 << QString();
        QTest::newRow("1080p of a camera above 4K")
            << 4096 << 2160 << fullHd << 1920 << 1080 << 12000 << QString();
        QTest::newRow("1080p of no source")
            << -1 << -1 << fullHd << 1920 << 1080 << 12000 << QString();
    }
    void singleSourceLayout()
    {
        QFETCH(int, sourceWidth);
        QFETCH(int, sourceHeight);
        QFETCH(QString, resolution);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, cap);
        QFETCH(QString, error);
        test::registerMonitorTypes();
        std::unique_ptr<OwnedSource> camera;
        // A width of -1 creates no camera at all, and the monitor then names an id that libobs
        // does not know. A width of 0 does create one, which is a different case with the same
        // message.
        if (sourceWidth >= 0) {
            camera = std::make_unique<OwnedSource>(
                test::createSizedVideoSource(QStringLiteral("Camera"), sourceWidth, sourceHeight));
        }
        Impl single;
        single.monitor = camera ? idOf(camera->get()) : QStringLiteral("no such source");
        single.resolution = resolution;
        // Taken before the layout is computed, so that a failure can be shown to leave the
        // published values untouched.
        const QJsonObject before = single.capabilities();

        // failureOf turns the exception into its message. A success compares equal to the empty
        // error in the table, so this one line covers both kinds of row.
        QCOMPARE(test::failureOf([&single] { single.computeLayout(); }), error);
        if (!error.isEmpty()) {
            QCOMPARE(single.capabilities(), before); // size, caps and tiles stay as they were
            return;
        }
        QCOMPARE(single.composition.width, width);
        QCOMPARE(single.composition.height, height);
        QCOMPARE(single.maxBitrateKbps, cap);
        QCOMPARE(single.maxFps, 30);
        // The layout has a single entry, under the monitor's own name, and it fills the picture.
        // The tablet finds the picture's area the same way as in the grid.
        QCOMPARE(single.composition.layout,
                 (QJsonObject{{single.monitor, rectangle(0, 0, width, height)}}));
    }

    // "program" is OBS's output, "preview" the frontend's preview scene in Studio Mode only, and
    // anything else the source of that id.
    void monitorSourceResolution_data()
    {
        QTest::addColumn<QString>("monitor");
        QTest::addColumn<bool>("studioMode");
        QTest::addColumn<QString>("expected"); // "first", "second", "camera" or empty: none
        QTest::newRow("program") << "program" << false << "first";
        QTest::newRow("preview in Studio Mode") << "preview" << true << "second";
        QTest::newRow("preview without Studio Mode") << "preview" << false << "";
        QTest::newRow("a source by its id") << "camera" << false << "camera";
        // An unknown id resolves to nothing and does not fall back to the program.
        QTest::newRow("an id nobody has") << "nobody" << false << "";
        QTest::newRow("program in another case is an id") << "Program" << false << "";
    }
    void monitorSourceResolution()
    {
        QFETCH(QString, monitor);
        QFETCH(bool, studioMode);
        QFETCH(QString, expected);
        test::registerMonitorTypes();
        OwnedSource camera(test::createSizedVideoSource(QStringLiteral("Camera"), 320, 180));
        ProgramAndPreview scenes;
        scenes.setProgram(scenes.first);
        scenes.setPreview(scenes.second);
        // Overrides the mode that setPreview has just switched on. In the row without Studio Mode
        // a preview scene therefore does exist, and the empty result comes from the mode alone.
        fake_frontend::setStudioMode(studioMode);

        // The table cannot know the id of a source created here, so "camera" stands for it. Other
        // names are passed on as they are.
        const QString named = monitor == QLatin1String("camera") ? idOf(camera.get()) : monitor;
        // The result comes with a reference of its own, which the auto-release holder gives back
        // at the end of the scope.
        OBSSourceAutoRelease resolved = MonitorComposition::resolveMonitorSource(named, studioMode);
        obs_source_t *wanted = expected == QLatin1String("first")    ? scenes.source(scenes.first)
                               : expected == QLatin1String("second") ? scenes.source(scenes.second)
                               : expected == QLatin1String("camera") ? camera.get()
                                                                     : nullptr;
        QCOMPARE(static_cast<obs_source_t *>(resolved), wanted);
    }

    // The grid's tiles are placed once; program and preview are swapped only when OBS shows
    // something else.
    void gridItemsFollowProgramAndPreview()
    {
        test::registerMonitorTypes();
        OwnedSource camA(test::createSizedVideoSource(QStringLiteral("Cam A"), 1280, 720));
        OwnedSource camB(test::createSizedVideoSource(QStringLiteral("Cam B"), 640, 480));
        ProgramAndPreview scenes;
        scenes.setProgram(scenes.first);

        Impl grid;
        // The middle tile names a source that does not exist. It still takes its place in the
        // layout, so Cam B lands in the third slot at x = 640 and does not move up.
        for (const QString &id : {idOf(camA.get()), QStringLiteral("gone"), idOf(camB.get())})
            grid.composition.tiles.append(QJsonObject{{QStringLiteral("id"), id}});
        // The layout must be computed before the scene is composed, because the items are placed
        // in its rectangles.
        grid.computeLayout();
        grid.composition.composeScene(grid.monitor, grid.studioMode);
        QVERIFY(grid.composition.scene);

        // The tiles in their rectangles (the one without a source stays empty), program on the
        // right, no preview without Studio Mode.
        QList<PlacedItem> items = itemsOf(grid.composition.scene);
        // Two cameras and the program. "gone" has a rectangle but no item.
        QCOMPARE(items.size(), 3);
        QVERIFY(!grid.composition.previewItem);
        verifyPlacement(grid.composition.programItem, scenes.source(scenes.first),
                        grid.composition.layout.value(QStringLiteral("program")).toObject());
        QVERIFY(grid.composition.layout.contains(QStringLiteral("gone")));
        for (OwnedSource *camera : {&camA, &camB}) {
            // Finds each item by its source, so the test does not depend on the order in which
            // libobs lists them.
            const auto tile = std::find_if(items.begin(), items.end(), [&](const PlacedItem &i) {
                return i.source == camera->get();
            });
            QVERIFY(tile != items.end());
            const QJsonObject rect = grid.composition.layout.value(idOf(camera->get())).toObject();
            QCOMPARE(tile->x, float(rect.value(QStringLiteral("x")).toInt()));
            QCOMPARE(tile->y, float(rect.value(QStringLiteral("y")).toInt()));
            QCOMPARE(tile->boundsWidth, 320.0f);
            QCOMPARE(tile->boundsType, OBS_BOUNDS_SCALE_INNER);
        }

        // A steady program costs nothing.
        const int64_t programId = obs_sceneitem_get_id(grid.composition.programItem);
        grid.refreshMonitorItems();
        QCOMPARE(obs_sceneitem_get_id(grid.composition.programItem), programId);
        QCOMPARE(itemsOf(grid.composition.scene).size(), 3);

        // Studio Mode brings the preview in on the left; the program item stays.
        scenes.setPreview(scenes.second);
        // No service keeps this bare Impl informed, so the test sets the instance's own flag along
        // with the frontend's mode.
        grid.studioMode = true;
        grid.refreshMonitorItems();
        verifyPlacement(grid.composition.previewItem, scenes.source(scenes.second),
                        grid.composition.layout.value(QStringLiteral("preview")).toObject());
        QCOMPARE(obs_sceneitem_get_id(grid.composition.programItem), programId);
        const int64_t previewId = obs_sceneitem_get_id(grid.composition.previewItem);

        // A new program replaces only the program item.
        scenes.setProgram(scenes.second);
        grid.refreshMonitorItems();
        verifyPlacement(grid.composition.programItem, scenes.source(scenes.second),
                        grid.composition.layout.value(QStringLiteral("program")).toObject());
        QVERIFY(obs_sceneitem_get_id(grid.composition.programItem) != programId);
        // Scene 2 is now both program and preview. Each has its own item, and the preview's item
        // must not be taken for the new program's.
        QCOMPARE(obs_sceneitem_get_id(grid.composition.previewItem), previewId);
        // Two cameras, program and preview. A count of five would mean that the old program item
        // had stayed behind the new one.
        QCOMPARE(itemsOf(grid.composition.scene).size(), 4);

        // Studio Mode off: the preview box goes black.
        grid.studioMode = false;
        grid.refreshMonitorItems();
        QVERIFY(!grid.composition.previewItem);
        QCOMPARE(itemsOf(grid.composition.scene).size(), 3);

        grid.stopPipeline();
        // The item pointers belong to the scene and are worthless once it is gone, so they have to
        // be cleared together with it.
        QVERIFY(!grid.composition.scene);
        QVERIFY(!grid.composition.programItem);
    }

    void singleSourceItemFollowsItsSource()
    {
        test::registerMonitorTypes();
        // Held by pointer so that the test can end the source halfway through while the monitor
        // goes on.
        auto camera = std::make_unique<OwnedSource>(
            test::createSizedVideoSource(QStringLiteral("Camera"), 1279, 719));
        Impl single;
        single.monitor = idOf(camera->get());
        single.resolution = QStringLiteral("source");
        single.computeLayout();
        single.composition.composeScene(single.monitor, single.studioMode);
        // The box is the rounded 1280 x 720 of the layout, not the camera's own 1279 x 719.
        verifyPlacement(single.composition.programItem, camera->get(), rectangle(0, 0, 1280, 720));
        QVERIFY(!single.composition.previewItem);
        QCOMPARE(itemsOf(single.composition.scene).size(), 1);

        const int64_t itemId = obs_sceneitem_get_id(single.composition.programItem);
        single.refreshMonitorItems();
        QCOMPARE(obs_sceneitem_get_id(single.composition.programItem), itemId);

        // The source leaves OBS: its rectangle stays, empty.
        camera.reset();
        // The refresh looks the id up again and finds nothing, so the item is taken out. The
        // layout is not recomputed, which is why the rectangle survives.
        single.refreshMonitorItems();
        QVERIFY(!single.composition.programItem);
        QCOMPARE(itemsOf(single.composition.scene).size(), 0);
        QVERIFY(single.composition.layout.contains(single.monitor));
        single.stopPipeline();
    }

    // Without a monitor scene there is nothing to refresh (nothing runs yet).
    void refreshWithoutSceneDoesNothing()
    {
        // A program is set so that there would be something to show; what holds the refresh back
        // is the absent scene.
        ProgramAndPreview scenes;
        scenes.setProgram(scenes.first);
        Impl grid;
        grid.computeLayout();
        grid.refreshMonitorItems();
        QVERIFY(!grid.composition.scene);
        QVERIFY(!grid.composition.programItem);
    }

    void stateDocumentCarriesTheMainMonitor_data()
    {
        QTest::addColumn<QString>("routing");
        QTest::addColumn<QString>("transport");
        QTest::newRow("server routing") << "server"
                                        << "webrtc";
        QTest::newRow("direct routing") << "direct"
                                        << "ndi";
    }
    // Routing changes the "transport" value and nothing else in this section, so both rows share
    // one expected document.
    void stateDocumentCarriesTheMainMonitor()
    {
        QFETCH(QString, routing);
        QFETCH(QString, transport);
        VideoStudio studio({{QStringLiteral("videoRouting"), routing}});
        QJsonObject tiles{{QStringLiteral("program"), rectangle(640, 0, 640, 360)},
                          {QStringLiteral("preview"), rectangle(0, 0, 640, 360)}};
        int i = 0;
        // The tiles follow the order of the cameras table at x = 0, 320, 640 and 960. Cam C and
        // Cam D have their tiles too, since size limits do not apply to the grid.
        for (const Camera &camera : cameras)
            tiles.insert(studio.id(camera.name), rectangle(320 * i++, 360, 320, 180));
        const QJsonObject expected{
            {QStringLiteral("transport"), transport},
            {QStringLiteral("width"), 1280},
            {QStringLiteral("height"), 540},
            {QStringLiteral("tiles"), tiles},
            {QStringLiteral("maxFPS"), 15},
            {QStringLiteral("maxBitrateKbps"), 3000},
            {QStringLiteral("encoding"), false},
            {QStringLiteral("bitrateKbps"), 3000},
            {QStringLiteral("qualityControls"), true},
            {QStringLiteral("resolution"), QStringLiteral("balanced")},
            {QStringLiteral("adaptive"), true},
        };
        // The published document and the monitor's own answer must agree, as replies to video
        // commands carry the latter.
        QCOMPARE(studio.video(), expected);
        QCOMPARE(studio.multiview().capabilities(), expected);

        // A fifth video source in OBS: the next rebuild makes a second row.
        fake_obs::Input extra{QStringLiteral("Slides"), QStringLiteral("image_source")};
        extra.uuid = QStringLiteral("slides-id");
        studio.service.obs().addInput(extra);
        studio.service.bridge().refresh();
        // The fifth tile has index 4: row 1, column 0, so x = 0 and y = 360 + 180 = 540, and the
        // picture grows to 720.
        QCOMPARE(studio.video().value(QStringLiteral("height")), QJsonValue(720));
        QCOMPARE(studio.video().value(QStringLiteral("tiles")).toObject().value("slides-id"),
                 QJsonValue(rectangle(0, 540, 320, 180)));
    }

    // Every refusal answers with its message, opens no session, leaves no scene behind and
    // leaves the tablets already watching alone.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("Invalid monitor quality settings");
        const QString choose = QStringLiteral("Choose a video monitor");
        const QString gone = QStringLiteral("This video source is no longer available");
        const auto row = [](const char *name, const char *command, const QString &message) {
            QTest::newRow(name) << QByteArray(command) << message;
        };
        // Quality is checked before the monitor: this row names no monitor, yet hears about the
        // quality. Preset names are matched exactly, including case.
        row("unknown preset",
            R"({"action":"videoOpen","quality":{"resolution":"4k","adaptive":true}})", invalid);
        row("preset in another case",
            R"({"action":"videoOpen","quality":{"resolution":"Balanced","adaptive":true}})",
            invalid);
        row("no adaptive",
            R"({"action":"videoOpen","monitor":"program","quality":{"resolution":"source"}})",
            invalid);
        row("adaptive as text",
            R"({"action":"videoOpen","monitor":"program",
                "quality":{"resolution":"1080p","adaptive":"true"}})",
            invalid);
        // A "quality" that is present must be an object, and null counts as present. Leaving the
        // field out is what selects the plain multiview further down.
        row("quality as text", R"({"action":"videoOpen","quality":"1080p"})", invalid);
        row("quality null", R"({"action":"videoOpen","quality":null})", invalid);
        // The monitor is needed for 1080p and source. A number in its place is treated like no
        // monitor at all.
        row("1080p without a monitor",
            R"({"action":"videoOpen","quality":{"resolution":"1080p","adaptive":true}})", choose);
        row("source with a monitor that is not text",
            R"({"action":"videoOpen","monitor":7,"quality":{"resolution":"source","adaptive":false}})",
            choose);
        // A monitor that is named but not listed gets a different message from one that is not
        // named.
        row("a source OBS does not list",
            R"({"action":"videoOpen","monitor":"nobody",
                "quality":{"resolution":"1080p","adaptive":true}})",
            gone);
        // The size is not known to be unusable until the video starts, so this message and the
        // next one reach the tablet through the request after "videoOpen". failureHeard covers
        // both ways.
        row("source quality of a camera without a frame",
            R"({"action":"videoOpen","monitor":"<Cam D>",
                "quality":{"resolution":"source","adaptive":true}})",
            noSize);
        row("source quality of a camera above 4K",
            R"({"action":"videoOpen","monitor":"<Cam C>",
                "quality":{"resolution":"source","adaptive":true}})",
            tooLarge);
        row("offer for a session nobody has", R"({"action":"videoOffer","session":"nobody"})",
            ended);
        row("answer without a session", R"({"action":"videoAnswer","sdp":"v=0"})", ended);
        row("feedback with a session that is not text",
            R"({"action":"videoFeedback","session":1,"bitrateKbps":800})", ended);
        row("close without a session", R"({"action":"videoClose"})", ended);
        // The session is looked up before the action is judged. An unknown video action is
        // reported as such only when its session exists, as sessionCommands shows.
        row("unknown video action without a session", R"({"action":"videoExplode"})", ended);
        row("just video", R"({"action":"video"})", ended);
        // What passes every check reaches the encoder, which this version does not have.
        row("the multiview", R"({"action":"videoOpen"})", noEncoder);
        row("balanced ignores the monitor",
            R"({"action":"videoOpen","monitor":"nobody",
                "quality":{"resolution":"balanced","adaptive":false}})",
            noEncoder);
        row("program at 1080p",
            R"({"action":"videoOpen","monitor":"program",
                "quality":{"resolution":"1080p","adaptive":true}})",
            noEncoder);
        row("a 1279 x 719 camera at its own size",
            R"({"action":"videoOpen","monitor":"<Cam A>",
                "quality":{"resolution":"source","adaptive":true}})",
            noEncoder);
        row("a 4K camera at its own size",
            R"({"action":"videoOpen","monitor":"<Cam B>",
                "quality":{"resolution":"source","adaptive":false}})",
            noEncoder);
    }
    void refusals()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, message);
        VideoStudio studio;
        Impl &main = studio.main();
        // Planted as silent for five seconds, so a refresh of its time stamp by one of these
        // commands would be plain to see.
        const QString watching = plantSession(main, 5000);
        const qint64 lastSeen = peerOf(main, watching)->lastSeenMs;

        QCOMPARE(studio.failureHeard(studio.command(command)), message);

        // The count is still one: a session opened by a command that later failed at the encoder
        // has been taken away again.
        QCOMPARE(main.peerCount(), 1);
        QCOMPARE(peerOf(main, watching)->lastSeenMs, lastSeen);
        QVERIFY(!main.composition.scene);
        // A command that passed its checks may leave a sub-monitor behind. It must be empty and
        // hold no scene; the maintenance pass clears it later.
        for (const auto &subMonitor : main.subMonitors) {
            QCOMPARE(subMonitor.second->peerCount(), 0);
            QVERIFY(!subMonitor.second->composition.scene);
        }
        QCOMPARE(studio.video().value(QStringLiteral("encoding")), QJsonValue(false));
    }

    // A sub-monitor per monitor, preset and bitrate choice, made with the main monitor's tiles,
    // and sized when its video starts (which is where this version stops).
    void subMonitorKeys_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The key is monitor, preset and "fixed" or "auto", joined by slashes. Balanced shows the
        // same grid for every monitor, so its first part stays empty and two tablets that name
        // different monitors share one.
        QTest::newRow("balanced, fixed, monitor ignored")
            << QByteArray(R"({"action":"videoOpen","monitor":"<Cam A>",
                             "quality":{"resolution":"balanced","adaptive":false}})")
            << "/balanced/fixed" << 1280 << 540;
        QTest::newRow("balanced, adaptive") << QByteArray(R"({"action":"videoOpen",
                             "quality":{"resolution":"balanced","adaptive":true}})")
                                            << "/balanced/auto" << 1280 << 540;
        QTest::newRow("program at 1080p, fixed")
            << QByteArray(R"({"action":"videoOpen","monitor":"program",
                             "quality":{"resolution":"1080p","adaptive":false}})")
            << "program/1080p/fixed" << 1920 << 1080;
        QTest::newRow("preview at 1080p, adaptive")
            << QByteArray(R"({"action":"videoOpen","monitor":"preview",
                             "quality":{"resolution":"1080p","adaptive":true}})")
            << "preview/1080p/auto" << 1920 << 1080;
        QTest::newRow("a camera at its own size")
            << QByteArray(R"({"action":"videoOpen","monitor":"<Cam A>",
                             "quality":{"resolution":"source","adaptive":true}})")
            << "<Cam A>/source/auto" << 1280 << 720;
        // The sub-monitor exists before its size is computed, and a failed computation leaves its
        // initial 1280 x 720 standing.
        QTest::newRow("a camera that cannot be sized keeps the defaults")
            << QByteArray(R"({"action":"videoOpen","monitor":"<Cam D>",
                             "quality":{"resolution":"source","adaptive":false}})")
            << "<Cam D>/source/fixed" << 1280 << 720;
    }
    void subMonitorKeys()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, key);
        QFETCH(int, width);
        QFETCH(int, height);
        VideoStudio studio;
        const QJsonObject request = studio.command(command);
        const QString expectedKey = studio.withIds(key);

        // Each row ends in a failure here, at the encoder or, for Cam D, at the size. The
        // sub-monitor is made before that point and can still be examined.
        QVERIFY(!studio.failureHeard(request).isNull());
        QCOMPARE(keysOf(studio.main()), QStringList{expectedKey});
        const Impl &subMonitor = *studio.main().subMonitors.begin()->second;
        const QJsonObject quality = request.value(QStringLiteral("quality")).toObject();
        QVERIFY(subMonitor.webrtc);
        // A new sub-monitor takes over the main monitor's tiles, so a balanced one has the same
        // grid without waiting for a rebuild.
        QCOMPARE(subMonitor.composition.tiles, studio.main().composition.tiles);
        QCOMPARE(subMonitor.resolution, quality.value(QStringLiteral("resolution")).toString());
        QCOMPARE(subMonitor.adaptive, quality.value(QStringLiteral("adaptive")).toBool());
        QCOMPARE(subMonitor.composition.width, width);
        QCOMPARE(subMonitor.composition.height, height);
        // The bitrate starts at the cap that belongs to the computed size, not at the one the
        // object was created with.
        QCOMPARE(subMonitor.bitrateKbps, subMonitor.maxBitrateKbps);

        // The same choice again finds the same sub-monitor.
        studio.failureHeard(request);
        QCOMPARE(keysOf(studio.main()), QStringList{expectedKey});
    }

    void videoCommandsNeedServerRouting()
    {
        VideoStudio studio;
        const QString watching = plantSession(studio.main());
        const QString select = QStringLiteral("Select Through OBS in Tavlo settings");

        // "videoRouting" begins with "video" as well, but it is a setting and needs no session.
        QVERIFY(studio.failureHeard({{"action", "videoRouting"}, {"mode", "direct"}}).isNull());
        // The rebuild after the routing change ended the session.
        QCOMPARE(studio.main().peerCount(), 0);
        QCOMPARE(studio.video().value(QStringLiteral("transport")), QJsonValue("ndi"));
        // The routing is checked before anything else. The offer names a session that has just
        // ended, one open has an invalid preset and one action is unknown, yet they all get the
        // same message.
        for (const QByteArray &command :
             {QByteArray(R"({"action":"videoOpen"})"),
              QByteArray(R"({"action":"videoOffer","session":")") + watching.toUtf8() + "\"}",
              QByteArray(R"({"action":"videoOpen","quality":{"resolution":"9k"}})"),
              QByteArray(R"({"action":"videoSomething"})")})
            QCOMPARE(studio.failureHeard(parseObject(command)), select);
        QVERIFY(studio.main().subMonitors.empty());
    }

    void sessionCommands()
    {
        VideoStudio studio;
        Impl &main = studio.main();
        // Planted as silent for 20 seconds, so the time stamp checked after the offer can be
        // recent only if the offer renewed it.
        const QString session = plantSession(main, 20000);
        const QJsonObject offer =
            studio.service.run({{QStringLiteral("action"), QStringLiteral("videoOffer")},
                                {QStringLiteral("session"), session}});
        // Until its ICE gathering is complete a session has no offer to give.
        QCOMPARE(offer, (QJsonObject{{QStringLiteral("sdp"), QString()},
                                     {QStringLiteral("type"), QStringLiteral("offer")}}));
        // Every request naming the session keeps it alive, an unknown action too.
        QVERIFY(nowMs() - peerOf(main, session)->lastSeenMs < 2000);
        // Set back again, since the offer has already renewed the stamp; otherwise the check after
        // the unknown action would pass by itself.
        peerOf(main, session)->lastSeenMs -= 20000;
        QCOMPARE(studio.failureHeard({{"action", "videoRewind"}, {"session", session}}),
                 QStringLiteral("Unknown video command"));
        QVERIFY(nowMs() - peerOf(main, session)->lastSeenMs < 2000);

        // Answers: longer than 40000 characters is refused before anything else looks at it.
        QCOMPARE(studio.failureHeard({{"action", "videoAnswer"},
                                      {"session", session},
                                      {"sdp", QString(40001, QLatin1Char('a'))}}),
                 QStringLiteral("Invalid video answer"));
        // Exactly 40000 characters pass the length check and reach the session, which has no peer
        // connection to give the answer to. The different message marks where the limit lies.
        QCOMPARE(studio.failureHeard({{"action", "videoAnswer"},
                                      {"session", session},
                                      {"sdp", QString(40000, QLatin1Char('a'))}}),
                 unavailable);
        // A refused answer does not end the session, so the tablet can try again.
        QVERIFY(main.hasPeer(session));

        // Closing ends the session at once.
        const QJsonObject closed =
            studio.service.run({{"action", "videoClose"}, {"session", session}});
        QCOMPARE(closed, (QJsonObject{{QStringLiteral("ok"), true},
                                      {QStringLiteral("video"), main.capabilities()}}));
        QCOMPARE(studio.failureHeard({{"action", "videoOffer"}, {"session", session}}), ended);
        // Closing twice is answered like any other request for a session that is gone, not as a
        // second success.
        QCOMPARE(studio.failureHeard({{"action", "videoClose"}, {"session", session}}), ended);
    }

    void feedbackIsHeldToTheRange_data()
    {
        QTest::addColumn<QJsonValue>("bitrate"); // undefined: not sent
        QTest::addColumn<int>("requested");
        // The floor is 500 and the ceiling is the monitor's own cap, which is 3000 for the main
        // monitor.
        QTest::newRow("below the floor") << QJsonValue(100) << 500;
        QTest::newRow("within the range") << QJsonValue(800) << 800;
        QTest::newRow("at the cap") << QJsonValue(3000) << 3000;
        QTest::newRow("above the cap") << QJsonValue(5000) << 3000;
        QTest::newRow("negative") << QJsonValue(-20) << 500;
        QTest::newRow("huge") << QJsonValue(1e12) << 3000;
        // A value that is not a whole number is not rounded or parsed; it counts as no wish, which
        // means the cap and not the floor.
        QTest::newRow("missing asks for the cap") << QJsonValue(QJsonValue::Undefined) << 3000;
        QTest::newRow("fraction asks for the cap") << QJsonValue(1500.5) << 3000;
        QTest::newRow("text asks for the cap") << QJsonValue("1500") << 3000;
        QTest::newRow("null asks for the cap") << QJsonValue(QJsonValue::Null) << 3000;
    }
    void feedbackIsHeldToTheRange()
    {
        QFETCH(QJsonValue, bitrate);
        QFETCH(int, requested);
        VideoStudio studio;
        Impl &main = studio.main();
        const QString session = plantSession(main);
        // No row expects 1234, so a pass shows that the command really stored a value.
        peerOf(main, session)->requestedKbps = 1234;
        QJsonObject feedback{{"action", "videoFeedback"}, {"session", session}};
        // Undefined stands for a tablet that leaves the field out, which differs from sending
        // null.
        if (!bitrate.isUndefined())
            feedback.insert(QStringLiteral("bitrateKbps"), bitrate);

        const QJsonObject reply = studio.service.run(feedback);
        QCOMPARE(reply, (QJsonObject{{QStringLiteral("ok"), true},
                                     {QStringLiteral("video"), main.capabilities()}}));
        QCOMPARE(peerOf(main, session)->requestedKbps.load(), requested);
    }

    // Commands naming a session go to the monitor that has it; the reply describes that monitor.
    void sessionsAreFoundOnTheirMonitor()
    {
        VideoStudio studio;
        Impl &main = studio.main();
        const QJsonObject fullHd = studio.command(R"({"action":"videoOpen","monitor":"program",
                                                      "quality":{"resolution":"1080p",
                                                                 "adaptive":true}})");
        // The open fails at the encoder but creates the sub-monitor, which is what lets at() find
        // the key on the next line.
        QCOMPARE(studio.failureHeard(fullHd), noEncoder);
        Impl &subMonitor = *main.subMonitors.at(QStringLiteral("program/1080p/auto"));
        const QString onSub = plantSession(subMonitor);
        const QString onMain = plantSession(main);

        // The same wish of 20000 is sent to both sessions. It is held to 12000 on the 1080p
        // sub-monitor and to 3000 on the main monitor, so the caps show which monitor handled it.
        const QJsonObject reply = studio.service.run(
            {{"action", "videoFeedback"}, {"session", onSub}, {"bitrateKbps", 20000}});
        QCOMPARE(reply.value(QStringLiteral("video")).toObject().value("resolution"),
                 QJsonValue("1080p"));
        QCOMPARE(peerOf(subMonitor, onSub)->requestedKbps.load(), 12000);
        studio.service.run(
            {{"action", "videoFeedback"}, {"session", onMain}, {"bitrateKbps", 20000}});
        QCOMPARE(peerOf(main, onMain)->requestedKbps.load(), 3000);

        // Closing on the sub-monitor leaves the main monitor's session.
        QVERIFY(studio.failureHeard({{"action", "videoClose"}, {"session", onSub}}).isNull());
        QVERIFY(!subMonitor.hasPeer(onSub));
        QVERIFY(main.hasPeer(onMain));
    }

    // Four tablets per monitor; a fifth that asks for another quality gets a monitor of its own.
    void fourTabletsPerMonitor()
    {
        VideoStudio studio;
        Impl &main = studio.main();
        for (int i = 0; i < Impl::maxSessions; ++i)
            plantSession(main);
        QCOMPARE(studio.failureHeard({{"action", "videoOpen"}}),
                 QStringLiteral("Four tablets are already connected"));
        // The refused fifth tablet leaves no trace in the count.
        QCOMPARE(main.peerCount(), 4);
        // The limit counts per monitor. The main monitor is full, but this choice has a key of its
        // own and gets past the limit as far as the encoder.
        QCOMPARE(studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"program",
                                                     "quality":{"resolution":"1080p",
                                                                "adaptive":true}})")),
                 noEncoder);
        QCOMPARE(keysOf(main), QStringList{"program/1080p/auto"});

        // The sub-monitor created above is now filled in turn, and the same choice is refused
        // there as it was on the main monitor.
        Impl &subMonitor = *main.subMonitors.begin()->second;
        for (int i = 0; i < Impl::maxSessions; ++i)
            plantSession(subMonitor);
        QCOMPARE(studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"program",
                                                     "quality":{"resolution":"1080p",
                                                                "adaptive":true}})")),
                 QStringLiteral("Four tablets are already connected"));
    }

    void atMostSixteenSubMonitors()
    {
        VideoStudio studio;
        QStringList monitors{QStringLiteral("program"), QStringLiteral("preview")};
        for (const Camera &camera : cameras)
            monitors.append(studio.id(camera.name));
        // The opens that fill the table fail at the encoder or at the size. Their messages do not
        // matter there, as the sub-monitors stay behind.
        const auto open = [&studio](const QString &monitor, const char *resolution, bool adaptive) {
            return studio.failureHeard(
                {{"action", "videoOpen"},
                 {"monitor", monitor},
                 {"quality", QJsonObject{{"resolution", resolution}, {"adaptive", adaptive}}}});
        };
        // Program, preview and four cameras, each adaptive and fixed, make 12 sub-monitors.
        // Balanced adds two and program at source quality two more, which gives 16.
        for (const QString &monitor : std::as_const(monitors)) {
            for (bool adaptive : {true, false})
                open(monitor, "1080p", adaptive);
        }
        for (bool adaptive : {true, false}) {
            open(QString(), "balanced", adaptive);
            open(QStringLiteral("program"), "source", adaptive);
        }
        QCOMPARE(studio.main().subMonitors.size(), size_t(16));

        QCOMPARE(open(studio.id("Cam A"), "source", true),
                 QStringLiteral("Too many high-quality previews. Use Balanced quality or fewer "
                                "visible feeds."));
        // The refused choice did not push out a sub-monitor that was already there.
        QCOMPARE(studio.main().subMonitors.size(), size_t(16));
        // A choice that has its monitor already is not a new one.
        QCOMPARE(open(QStringLiteral("preview"), "1080p", false), noEncoder);

        // The maintenance pass removes the sub-monitors nobody watches; then there is room.
        studio.multiview().maintain();
        // The sub-monitors all go in one pass because none of them has a session; their opens had
        // failed.
        QVERIFY(studio.main().subMonitors.empty());
        QCOMPARE(open(studio.id("Cam A"), "source", true), noEncoder);
    }

    // A share of lost frames above 2 % over the last five seconds: lagged in rendering or
    // skipped in OBS's encoding, each against its own total.
    void droppedFramesOverFiveSeconds_data()
    {
        QTest::addColumn<QString>("samples"); // one a second
        QTest::addColumn<bool>("dropping");
        // The numbers are running totals, as libobs keeps them, so the share comes from the
        // difference between the newest sample and the oldest in the window.
        QTest::newRow("nothing lost") << "0,0,0,0 0,150,0,150 0,300,0,300" << false;
        QTest::newRow("3 % lagged in rendering") << "0,0,0,0 5,150,0,150" << true;
        QTest::newRow("3 % skipped in encoding") << "0,0,0,0 0,150,5,150" << true;
        // 3 of 150 is exactly 2 %, and the limit must be exceeded. The two shares are not added
        // either, or 4 % would trip it.
        QTest::newRow("2 % of each is not more than 2 %") << "0,0,0,0 3,150,3,150" << false;
        // The 20 lost frames fall in the first second. By the last sample the window reaches from
        // 60 to 210 rendered frames with 20 lagged at both ends, so nothing was lost within it.
        QTest::newRow("lagged before the window")
            << "0,0,0,0 20,30,0,30 20,60,0,60 20,90,0,90 20,120,0,120 20,150,0,150 "
               "20,180,0,180 20,210,0,210"
            << false;
        // The window covers the samples from 30 to 180 rendered frames: 4 of 150 is 2.7 %.
        QTest::newRow("lagged within the window")
            << "0,0,0,0 0,30,0,30 0,60,0,60 0,90,0,90 0,120,0,120 0,150,0,150 4,180,0,180" << true;
        QTest::newRow("one sample is no window yet") << "50,100,50,100" << false;
        // Totals that shrink cannot be subtracted from older ones. The history is dropped and the
        // smaller sample becomes the new first one, which alone is no window.
        QTest::newRow("counters that went back start again")
            << "0,0,0,0 90,100,0,100 0,30,0,30" << false;
        // Counted from the restart, 1 of 30 is 3.3 %.
        QTest::newRow("and count from there") << "0,0,0,0 90,100,0,100 0,30,0,30 1,60,0,60" << true;
    }
    void droppedFramesOverFiveSeconds()
    {
        QFETCH(QString, samples);
        QFETCH(bool, dropping);
        OutputLoad load;
        const auto counters = countersOf(samples);
        feed(load, counters);
        // One sample() per entry, so the reader ends on the last one without repeating it. The
        // answer is asked for once, at the end.
        for (size_t i = 0; i < counters.size(); ++i)
            load.sample();
        QCOMPARE(load.dropping(), dropping);
    }

    // While OBS drops frames no new picture starts; the switch for tests and the benchmark lets
    // it start anyway; sessions already open stay.
    void droppingRefusesANewPicture_data()
    {
        QTest::addColumn<bool>("refuses");
        QTest::newRow("refusal on") << true;
        QTest::newRow("refusal switched off") << false;
    }
    void droppingRefusesANewPicture()
    {
        QFETCH(bool, refuses);
        VideoStudio studio;
        Impl &main = studio.main();
        const QString watching = plantSession(main);
        // VideoStudio switches the refusal off for the other tests, so it has to be set here in
        // both rows.
        main.load->refusesWhileDropping = refuses;
        feed(*main.load, countersOf(QStringLiteral("0,0,0,0 10,150,0,150")));
        // Each maintenance pass takes one sample and a share needs two, hence two passes: 10
        // lagged of 150 is 6.7 %.
        studio.multiview().maintain();
        studio.multiview().maintain();
        QVERIFY(main.load->dropping());

        const QString expected = refuses ? dropping : noEncoder;
        QCOMPARE(studio.failureHeard({{"action", "videoOpen"}}), expected);
        // The refusal holds for a sub-monitor's picture as well as for the main one, although the
        // lost frames were fed to the main monitor's load.
        QCOMPARE(studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"program",
                                                     "quality":{"resolution":"1080p",
                                                                "adaptive":true}})")),
                 expected);
        QVERIFY(main.hasPeer(watching));
        QVERIFY(studio.failureHeard({{"action", "videoOffer"}, {"session", watching}}).isNull());

        // Once the frames are no longer lost, pictures start again.
        feed(*main.load, countersOf(QStringLiteral("10,300,0,300")));
        // The single new sample repeats, and one pass more than the window's length fills the
        // window with equal readings. No frames rendered between two samples counts as no loss.
        for (int i = 0; i <= OutputLoad::windowSeconds; ++i)
            studio.multiview().maintain();
        QVERIFY(!main.load->dropping());
        QCOMPARE(studio.failureHeard({{"action", "videoOpen"}}), noEncoder);
    }

    // The switch is an environment variable that only tests and the benchmark set.
    void droppingRefusalSwitch_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("refuses");
        QTest::newRow("unset") << QByteArray() << true;
        // Exactly "1" switches the refusal off; other text leaves it on.
        QTest::newRow("1") << QByteArray("1") << false;
        QTest::newRow("anything else") << QByteArray("yes") << true;
    }
    void droppingRefusalSwitch()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, refuses);
        const char *name = "TAVLO_MONITORING_IGNORES_DROPPED_FRAMES";
        // A null byte array stands for an unset variable, which setting an empty value would not
        // reproduce.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
        // The variable is read while the object is constructed, so it has to be set before this
        // line and can be cleared right after it. Clearing it ahead of the check keeps it out of
        // later tests even if the check fails.
        Multiview multiview(nullptr);
        qunsetenv(name);
        QCOMPARE(multiview.mainInstance().load->refusesWhileDropping, refuses);
    }

    void maintenanceEndsSilentSessions()
    {
        VideoStudio studio;
        Impl &main = studio.main();
        // One session is a second over the silence limit and the other five seconds under it, so
        // the time the test itself takes does not tip either of them.
        const QString quiet = plantSession(main, Impl::sessionSilenceMs + 1000);
        const QString talking = plantSession(main, Impl::sessionSilenceMs - 5000);
        studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"<Cam A>",
                                                 "quality":{"resolution":"source",
                                                            "adaptive":true}})"));
        studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"program",
                                                 "quality":{"resolution":"1080p",
                                                            "adaptive":false}})"));
        const QString watched = QStringLiteral("program/1080p/fixed");
        // This sub-monitor gets one session to be ended and one to stay. The other sub-monitor
        // gets none, which makes it a candidate for removal.
        const QString quietOnSub =
            plantSession(*main.subMonitors.at(watched), Impl::sessionSilenceMs + 1000);
        const QString onSub = plantSession(*main.subMonitors.at(watched));

        studio.multiview().maintain();
        QVERIFY(!main.hasPeer(quiet));
        QVERIFY(main.hasPeer(talking));
        // Cam A's sub-monitor had no sessions and is gone. The watched one stays because one
        // session is left after its silent one has been ended.
        QCOMPARE(keysOf(main), QStringList{watched});
        QVERIFY(!main.subMonitors.at(watched)->hasPeer(quietOnSub));
        QCOMPARE(studio.failureHeard({{"action", "videoOffer"}, {"session", quiet}}), ended);
        QCOMPARE(studio.failureHeard({{"action", "videoOffer"}, {"session", quietOnSub}}), ended);
        // This request also renews the session's time stamp, so the test has to set it back before
        // it waits for the timer.
        QVERIFY(studio.failureHeard({{"action", "videoOffer"}, {"session", onSub}}).isNull());

        // The timer runs the same pass by itself, once a second.
        peerOf(*main.subMonitors.at(watched), onSub)->lastSeenMs -= Impl::sessionSilenceMs + 1000;
        // The macro keeps the event loop running while it waits, which the timer needs in order to
        // fire. Within one pass the last session ends and its empty sub-monitor follows.
        QTRY_VERIFY_WITH_TIMEOUT(main.subMonitors.empty(), 3000);
    }

    // Everything ends when what the monitors show changes or the service lets go of OBS.
    void sessionsEnd_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("ends");
        // Rebuilds also happen for reasons that have nothing to do with video, and those must not
        // interrupt the tablets.
        QTest::newRow("a rebuild with the same sources") << "same sources" << false;
        QTest::newRow("a new video source") << "new source" << true;
        QTest::newRow("a source removed") << "source removed" << true;
        QTest::newRow("the routing") << "routing" << true;
        QTest::newRow("the service stops") << "stop" << true;
        QTest::newRow("the scene collection changes") << "collection" << true;
    }
    void sessionsEnd()
    {
        QFETCH(QString, cause);
        QFETCH(bool, ends);
        VideoStudio studio;
        Impl &main = studio.main();
        const QString onMain = plantSession(main);
        studio.failureHeard(studio.command(R"({"action":"videoOpen","monitor":"<Cam B>",
                                                 "quality":{"resolution":"1080p",
                                                            "adaptive":true}})"));
        // When the cause ends the sessions, the sub-monitor is destroyed and this reference
        // dangles. It may be used again only in the branch where nothing ends.
        Impl &subMonitor = *main.subMonitors.begin()->second;
        const QString onSub = plantSession(subMonitor);

        Bridge &bridge = studio.service.bridge();
        fake_obs::FakeObsWebSocket &obs = studio.service.obs();
        if (cause == QLatin1String("new source")) {
            obs.addInput({QStringLiteral("Slides"), QStringLiteral("image_source")});
        } else if (cause == QLatin1String("source removed")) {
            obs.reset();
            obs.setReportUuids(true);
            obs.addScene(QStringLiteral("Main"));
            fake_obs::Input camera{QStringLiteral("Cam A"), QStringLiteral("v4l2_input")};
            camera.uuid = studio.id("Cam A");
            obs.addInput(camera);
            obs.setProgramScene(QStringLiteral("Main"));
        } else if (cause == QLatin1String("routing")) {
            // Starts from the current settings and changes one value, so no other setting can be
            // what ends the sessions.
            QJsonObject next = bridge.currentSettings();
            next.insert(QStringLiteral("videoRouting"), QStringLiteral("direct"));
            bridge.saveSettings(next);
        }
        // Stopping and a collection change must end the sessions by themselves, so neither is
        // followed by a refresh. The remaining causes take effect through the rebuild.
        if (cause == QLatin1String("stop"))
            bridge.stop();
        else if (cause == QLatin1String("collection"))
            bridge.handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        else
            bridge.refresh();

        QCOMPARE(main.hasPeer(onMain), !ends);
        // The sub-monitors are destroyed with their sessions, not just emptied, since they were
        // made for the old set of sources.
        QCOMPARE(main.subMonitors.empty(), ends);
        if (!ends)
            QVERIFY(subMonitor.hasPeer(onSub));
    }

    // OBS 29 runs its exit on top of whatever the UI thread was doing, a rebuild included. The
    // exit ends the video sessions at once (their scenes hold sources OBS clears next), and the
    // rest of that rebuild starts nothing again.
    void exitDuringARebuildEndsTheMonitorsForGood()
    {
        VideoStudio studio;
        ProgramAndPreview scenes;
        scenes.setProgram(scenes.first);
        Impl &main = studio.main();
        // Composed by hand, because without an encoder no start would leave a scene standing, and
        // the test needs one to see it go.
        main.composition.composeScene(main.monitor, main.studioMode);
        const QString session = plantSession(main);
        Bridge &bridge = studio.service.bridge();
        // A changed source list gives the interrupted rebuild a reason to touch the monitors when
        // it continues after the exit.
        studio.service.obs().addInput({QStringLiteral("Slides"), QStringLiteral("image_source")});
        bool endedWithin = false;
        // The callback runs in the middle of the refresh below, when the rebuild asks for the
        // scene list. That is how the exit comes to run on top of the rebuild.
        studio.service.obs().interruptNextRequest(QStringLiteral("GetSceneList"), [&] {
            bridge.stopAtExit();
            // Recorded inside the callback, because after refresh() returns it could no longer be
            // told whether the exit or the rest of the rebuild had ended the session.
            endedWithin = !main.hasPeer(session) && !main.composition.scene;
            // The program changes after the exit, so a monitor that still followed it would have a
            // new item to place. The check for an absent program item below relies on that.
            scenes.setProgram(scenes.second);
        });

        bridge.refresh();
        QVERIFY(!bridge.isRunning());
        QVERIFY(endedWithin);
        // The new source list did not bring the monitors back.
        QVERIFY(!main.hasPeer(session));
        QVERIFY(!main.composition.scene);
        QVERIFY(!main.composition.programItem);
        QTest::qWait(50); // the teardown from the event loop finds nothing left to end
        QVERIFY(!main.composition.scene);
    }

    // Video sessions keep working while a scene collection loads, when every other command waits.
    void videoCommandsPassTheCollectionGuard()
    {
        VideoStudio studio;
        studio.service.bridge().handleObsEvent(QStringLiteral("CurrentSceneCollectionChanging"));
        // Planted after the event, because the event itself ends the sessions that exist at that
        // moment.
        const QString session = plantSession(studio.main());
        QVERIFY(studio.failureHeard({{"action", "videoFeedback"}, {"session", session}}).isNull());
        // The guard is still up at this point, which shows that the feedback passed it and did not
        // just come after it was lifted.
        QCOMPARE(studio.failureHeard({{"action", "refresh"}}),
                 QStringLiteral("Wait for the OBS scene collection to finish loading"));
    }
};

// The test class is defined in this source file, so the code that moc generates for its slots has
// to be included here, after the class.
TAVLO_TEST_MAIN(MultiviewTest)
#include "test_multiview.moc"
