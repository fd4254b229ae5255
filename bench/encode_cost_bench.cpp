// Where one picture's encode CPU goes, against x264 alone. The whole service (HTTP transport,
// state rebuild over the stand-in obs-websocket, real libobs video, OBS's own x264 encoder and a
// webrtcbin session) serves one picture to one aiortc tablet (tests/e2e/video_tablet.py, a process
// of its own, on loopback). Every thread's CPU is read from /proc over a 10 s window without a
// tablet and a 10 s window with it; the difference, thread by thread, is grouped into render and
// read-back, colour conversion, x264, packetisation and sending. Then a few seconds of the
// picture's raw frames are captured and encoded by libx264 alone at the settings OBS's x264
// derives from the monitoring encoder's, paced at the picture's frame rate, and the monitoring
// path outside rendering is set beside it. Prints figures; asserts nothing. Run through
// scripts/bench (a private network namespace).
#include "bench/thread_cpu.h"
#include "bench/x264_alone.h"
#include "common/obs_compat.h"
#include "plugin/module_lifecycle.h"
#include "tests/support/obs_media.h"
#include "tests/support/obs_test_environment.h"
#include "tests/support/studio_model.h"
#include "tests/support/test_client.h"
#include "video/multiview_impl.h"
#include "video/pipeline_timing.h"
#include "video/webrtc_output.h"
#include "video/webrtc_session.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>

#include <obs.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace tavlo;
using bench::ThreadTicks;

namespace {

constexpr quint16 servicePort = 4456;
constexpr int windowMs = 10000;
constexpr int settleMs = 2000;    // after the first frames, before the window
constexpr int captureFrames = 90; // raw pictures kept for x264 alone
constexpr double goalRatio = 1.3;

// One aiortc tablet in a process of its own, watching for `holdSeconds` once its first frames
// arrived. Waiting for it runs the event loop, so the service answers it meanwhile.
class Tablet {
public:
    Tablet(const QJsonObject &open, double holdSeconds)
    {
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(TAVLO_VIDEO_TABLET), QStringLiteral("--port"),
                       QString::number(servicePort), QStringLiteral("--open"),
                       QString::fromUtf8(QJsonDocument(open).toJson(QJsonDocument::Compact)),
                       QStringLiteral("--frames"), QStringLiteral("5"), QStringLiteral("--hold"),
                       QString::number(holdSeconds)});
    }
    ~Tablet()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    Tablet(const Tablet &) = delete;
    Tablet &operator=(const Tablet &) = delete;

    bool waitWatching()
    {
        (void)QTest::qWaitFor(
            [this] {
                output += process.readAllStandardOutput();
                return output.startsWith("watching\n") || process.state() == QProcess::NotRunning;
            },
            40000);
        return output.startsWith("watching\n");
    }
    // Its closing report (frames received, their rate), once it has ended.
    QJsonObject result()
    {
        (void)QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, 60000);
        output += process.readAllStandardOutput();
        return QJsonDocument::fromJson(output.trimmed().split('\n').last()).object();
    }
    QString errors() { return QString::fromUtf8(process.readAllStandardError()).right(2000); }

private:
    QProcess process;
    QByteArray output;
};

// While set, every session is sent its access units without the encoder's CBR filler data.
std::atomic<bool> fillerDropped{false};

// The access unit without its filler-data NAL units (type 12), start codes kept on the rest.
QByteArray withoutFiller(const QByteArray &accessUnit)
{
    QByteArray kept;
    kept.reserve(accessUnit.size());
    const char *data = accessUnit.constData();
    const int size = int(accessUnit.size());
    // Positions of each NAL unit's start code (three or four bytes).
    int unit = -1;
    int payload = -1;
    const auto flush = [&](int end) {
        if (unit >= 0 && payload < size && (data[payload] & 0x1f) != 12)
            kept.append(data + unit, end - unit);
    };
    for (int i = 0; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const int start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
            flush(start);
            unit = start;
            payload = i + 3;
            i += 2;
        }
    }
    flush(size);
    return unit < 0 ? accessUnit : kept;
}

// A real session that leaves the filler out of what it sends while `fillerDropped` is set: what
// sending costs when only the picture's own bytes travel.
class FillerDroppingSession final : public WebRtcSession {
public:
    explicit FillerDroppingSession(std::shared_ptr<WebRtcSession> inner) : inner(std::move(inner))
    {}
    void setRemoteAnswer(const QString &sdp) override { inner->setRemoteAnswer(sdp); }
    bool isOpen() const override { return inner->isOpen(); }
    bool hasEnded() const override { return inner->hasEnded(); }
    size_t bufferedAmount() const override { return inner->bufferedAmount(); }
    void send(const QByteArray &accessUnit, uint32_t rtpTimestamp) override
    {
        inner->send(fillerDropped ? withoutFiller(accessUnit) : accessUnit, rtpTimestamp);
    }
    void close() override { inner->close(); }

private:
    std::shared_ptr<WebRtcSession> inner;
};

obs_source_t *colourSource(const char *name, uint32_t abgr, int width, int height)
{
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "color", abgr);
    obs_data_set_int(settings, "width", width);
    obs_data_set_int(settings, "height", height);
    return obs_source_create("color_source_v3", name, settings, nullptr);
}

// multiview_bench's studio: four colour tiles and a program scene, Studio Mode off, and the
// service in server routing following it through the stand-in obs-websocket.
class Studio {
public:
    Studio()
    {
        const uint32_t colours[] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu};
        for (uint32_t colour : colours) {
            tiles.emplace_back(std::make_unique<test::ColourSource>(
                QStringLiteral("Tile %1").arg(tiles.size()).toUtf8().constData(), colour, 160, 90));
        }
        programContent = colourSource("Program", 0xFFFF00FFu, 1920, 1080);
        program = obs_scene_create("Program scene");
        obs_scene_add(program, programContent);
        obs_set_output_source(0, obs_scene_get_source(program));

        service = std::make_unique<test::ServiceFixture>();
        Multiview::Impl &main = service->bridge().videoMonitoring().mainInstance();
        main.load->refusesWhileDropping = false;
        main.sessionFactory = [](WebRtcSession::Callbacks callbacks) {
            return std::make_shared<FillerDroppingSession>(
                WebRtcSession::create(std::move(callbacks)));
        };
        fake_obs::FakeObsWebSocket &obs = service->obs();
        obs.reset();
        obs.setReportUuids(true);
        obs.addScene(QStringLiteral("Program scene"));
        for (const auto &tile : tiles) {
            fake_obs::Input input;
            input.name = tile->name();
            input.kind = QStringLiteral("color_source_v3");
            input.uuid = tile->id();
            obs.addInput(input);
        }
        obs.setProgramScene(QStringLiteral("Program scene"));
        service->bridge().refresh();
    }
    ~Studio()
    {
        service.reset();
        obs_set_output_source(0, nullptr);
        obs_source_remove(obs_scene_get_source(program));
        obs_source_remove(programContent);
    }
    Studio(const Studio &) = delete;
    Studio &operator=(const Studio &) = delete;

    Multiview::Impl &main() { return service->bridge().videoMonitoring().mainInstance(); }
    Multiview &monitoring() { return service->bridge().videoMonitoring(); }

private:
    std::vector<std::unique_ptr<test::ColourSource>> tiles;
    OBSSourceAutoRelease programContent;
    OBSSceneAutoRelease program;
    std::unique_ptr<test::ServiceFixture> service;
};

// The video info a monitor instance's view renders with: OBS's own, at the picture's size, NV12
// converted on the GPU, Rec. 709, partial range.
obs_video_info pictureVideoInfo(int width, int height)
{
    obs_video_info info{};
    obs_get_video_info(&info);
    info.base_width = info.output_width = uint32_t(width);
    info.base_height = info.output_height = uint32_t(height);
    info.output_format = VIDEO_FORMAT_NV12;
    info.gpu_conversion = true;
    info.colorspace = VIDEO_CS_709;
    info.range = VIDEO_RANGE_PARTIAL;
    return info;
}

// The encoder's frame rate: OBS's, divided down to the monitor's cap where libobs can divide.
void encoderRate(int maxFps, uint32_t &fpsNum, uint32_t &fpsDen)
{
    obs_video_info video{};
    obs_get_video_info(&video);
    fpsNum = video.fps_num;
    fpsDen = video.fps_den;
#if LIBOBS_API_MAJOR_VER >= 30
    fpsDen *= frameRateDivisor(video.fps_num, video.fps_den, uint32_t(maxFps));
#else
    (void)maxFps;
#endif
}

// Raw NV12 pictures of a scene as an encoder receives them: a view of its own with the monitor's
// video info, feeding an encoder type of this program's that keeps the frames, under an output of
// the plug-in's type (libobs renders a view only while an encoder takes its raw video).
class RawCapture {
public:
    RawCapture(obs_scene_t *scene, int width, int height) : height(height)
    {
        registerFrameKeeper();
        obs_video_info info = pictureVideoInfo(width, height);
        view = obs_view_create();
        obs_view_set_source(view, 0, obs_scene_get_source(scene));
        video_t *video = obs_view_add2(view, &info);
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "capture", int64_t(reinterpret_cast<intptr_t>(this)));
        encoder = obs_video_encoder_create(keeperId, "Raw frames", settings, nullptr);
        output = obs_output_create("tavlo_webrtc_output", "Raw frames", nullptr, nullptr);
        if (!video || !encoder || !output)
            return;
        obs_encoder_set_video(encoder, video);
        obs_output_set_video_encoder(output, encoder);
        obs_output_start(output);
    }
    ~RawCapture()
    {
        if (output) {
            obs_output_force_stop(output);
            joinStopThread(output);
            obs_output_release(output);
        }
        obs_encoder_release(encoder);
        obs_view_set_source(view, 0, nullptr);
        obs_view_remove(view);
        obs_view_destroy(view);
    }
    RawCapture(const RawCapture &) = delete;
    RawCapture &operator=(const RawCapture &) = delete;

    bool wait(int timeoutMs)
    {
        return QTest::qWaitFor([this] { return count() >= captureFrames; }, timeoutMs);
    }
    std::vector<bench::Nv12Frame> frames()
    {
        std::lock_guard<std::mutex> lock(framesLock);
        return kept;
    }

private:
    static constexpr const char *keeperId = "tavlo_bench_raw_frames";

    static void registerFrameKeeper()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            obs_encoder_info info{};
            info.id = keeperId;
            info.type = OBS_ENCODER_VIDEO;
            info.codec = "h264";
            info.get_name = [](void *) { return "Raw frames"; };
            info.create = [](obs_data_t *settings, obs_encoder_t *) -> void * {
                return reinterpret_cast<void *>(intptr_t(obs_data_get_int(settings, "capture")));
            };
            info.destroy = [](void *) {};
            info.encode = [](void *data, encoder_frame *frame, encoder_packet *, bool *received) {
                static_cast<RawCapture *>(data)->keep(frame);
                *received = false;
                return true;
            };
            obs_register_encoder(&info);
        });
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(framesLock);
        return kept.size();
    }
    // On the view's video-io thread.
    void keep(const encoder_frame *frame)
    {
        bench::Nv12Frame copy;
        copy.lumaStride = int(frame->linesize[0]);
        copy.chromaStride = int(frame->linesize[1]);
        copy.luma.assign(frame->data[0], frame->data[0] + size_t(copy.lumaStride) * height);
        copy.chroma.assign(frame->data[1],
                           frame->data[1] + size_t(copy.chromaStride) * (height / 2));
        std::lock_guard<std::mutex> lock(framesLock);
        if (kept.size() < captureFrames)
            kept.push_back(std::move(copy));
    }

    int height;
    obs_view_t *view = nullptr;
    obs_encoder_t *encoder = nullptr;
    obs_output_t *output = nullptr;
    std::mutex framesLock;
    std::vector<bench::Nv12Frame> kept;
};

// Where a thread's CPU goes, from its name and whether it came with the picture.
// There is no part for a colour conversion on the CPU: the view's NV12 comes from libobs's GPU
// conversion (counted in render) and x264 takes it as it is, so libobs's video-io thread passes
// the frames through; a CPU conversion would run on that thread and be counted with x264.
enum class Part { Render, X264, Packetisation, Sending, Other };
constexpr int partCount = 5;
const char *const partNames[partCount] = {"render and read-back", "x264", "packetisation",
                                          "sending", "other"};

bool startsWith(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// GStreamer names a task's thread "<element>:<pad>" (libobs's names hold ": " instead); libnice's
// and GLib's threads carry their own.
bool isGstreamerThread(const std::string &name)
{
    const size_t colon = name.find(':');
    const bool taskThread = colon != std::string::npos && name.compare(colon, 2, ": ") != 0;
    return taskThread || startsWith(name, "gst") || startsWith(name, "nice") ||
           startsWith(name, "pool") || startsWith(name, "dtls") || startsWith(name, "webrtc") ||
           startsWith(name, "Gst") || startsWith(name, "rtp");
}

Part classify(const ThreadTicks &thread, bool cameWithPicture, const std::set<std::string> &named)
{
    const std::string &name = thread.name;
    // libobs renders every view on its graphics thread (the GPU conversion to NV12 and the
    // read-back included); Mesa's software rasteriser does the drawing on threads of its own.
    if (startsWith(name, "libobs: graphic") || startsWith(name, "llvmpipe"))
        return Part::Render;
    // libobs's video-io thread of a view calls the encoder (and, through the output, the
    // plug-in's fan-out) for every picture.
    if (startsWith(name, "video-io"))
        return Part::X264;
    if (startsWith(name, "appsrc"))
        return Part::Packetisation;
    if (isGstreamerThread(name))
        return Part::Sending;
    // x264 names nothing: its slice threads carry the name of the thread that opened the encoder,
    // the plug-in's video worker (which itself only lives while it has work).
    if (cameWithPicture && (named.count(name) || startsWith(name, "tavlo: video")))
        return Part::X264;
    return Part::Other;
}

struct Window {
    std::map<int, ThreadTicks> start;
    std::map<int, ThreadTicks> end;
    uint64_t processTicks = 0;
    double seconds = 0;
};

std::map<int, ThreadTicks> byTid(const std::vector<ThreadTicks> &threads)
{
    std::map<int, ThreadTicks> map;
    for (const ThreadTicks &thread : threads)
        map[thread.tid] = thread;
    return map;
}

Window measureWindow()
{
    Window window;
    const uint64_t processStart = bench::processTicks();
    window.start = byTid(bench::threadTicks());
    QElapsedTimer timer;
    timer.start();
    test::spin(windowMs);
    window.end = byTid(bench::threadTicks());
    window.processTicks = bench::processTicks() - processStart;
    window.seconds = double(timer.nsecsElapsed()) / 1e9;
    return window;
}

// Percent of one core a thread spent in the window; one born in it counts from 0.
double percentOf(const Window &window, int tid)
{
    const auto end = window.end.find(tid);
    if (end == window.end.end())
        return 0;
    const auto start = window.start.find(tid);
    const uint64_t was = start == window.start.end() ? 0 : start->second.ticks;
    return 100.0 * double(end->second.ticks - was) / bench::ticksPerSecond() / window.seconds;
}

double percentOfTicks(uint64_t ticks, double seconds)
{
    return 100.0 * double(ticks) / bench::ticksPerSecond() / seconds;
}

struct Picture {
    const char *label;
    QJsonObject open;
    // The instance that serves it, once open.
    std::function<Multiview::Impl *(Multiview::Impl &main)> instance;
};

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Feedback for every session of the instance at its cap, as a tablet sends while it watches.
void keepAlive(Studio &studio, Multiview::Impl &instance)
{
    std::vector<QString> sessions;
    {
        std::lock_guard<std::mutex> lock(instance.peersLock);
        for (const auto &entry : instance.peers)
            sessions.push_back(entry.first);
    }
    for (const QString &session : sessions) {
        try {
            studio.monitoring().command(
                {{QStringLiteral("action"), QStringLiteral("videoFeedback")},
                 {QStringLiteral("session"), session},
                 {QStringLiteral("bitrateKbps"), instance.maxBitrateKbps}});
        } catch (const std::exception &error) {
            fprintf(stderr, "videoFeedback failed: %s\n", error.what());
        }
    }
}

// libx264 on its own thread while this one keeps serving, as OBS's UI thread would.
bench::X264AloneResult runAlone(const std::vector<bench::Nv12Frame> &frames,
                                const bench::X264AloneSettings &settings)
{
    bench::X264AloneResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = bench::encodeAlone(frames, settings);
        done = true;
    });
    (void)waitFor([&done] { return done.load(); }, settings.milliseconds + 30000);
    worker.join();
    return result;
}

// The extra CPU of each part, thread by thread, printed as a table of every thread that ran.
struct Split {
    double parts[partCount] = {};
    int x264Threads = 0;
};

// Conversion (none on the CPU), x264 with the fan-out, packetisation and sending.
double pathOutsideRendering(const Split &split)
{
    return split.parts[int(Part::X264)] + split.parts[int(Part::Packetisation)] +
           split.parts[int(Part::Sending)];
}

Split splitByThread(const Window &baseline, const Window &watching, bool printTable)
{
    // Threads that came with the picture were not there at the baseline's end; names that were
    // there are the ones x264's slice threads can inherit.
    std::set<std::string> namesBefore;
    for (const auto &entry : baseline.end)
        namesBefore.insert(entry.second.name);
    std::set<int> tids;
    for (const auto &entry : baseline.end)
        tids.insert(entry.first);
    for (const auto &entry : watching.end)
        tids.insert(entry.first);

    Split split;
    double liveBaseline = 0;
    double liveWatching = 0;
    if (printTable) {
        printf("  %-7s %-16s %4s %9s %9s %9s  %s\n", "tid", "thread", "new", "baseline", "watching",
               "extra", "counted as");
    }
    for (int tid : tids) {
        const bool isNew = !baseline.end.count(tid);
        const ThreadTicks &thread = isNew ? watching.end.at(tid) : baseline.end.at(tid);
        const double before = percentOf(baseline, tid);
        const double during = percentOf(watching, tid);
        const Part part = classify(thread, isNew, namesBefore);
        split.parts[int(part)] += during - before;
        split.x264Threads += part == Part::X264 && isNew ? 1 : 0;
        liveBaseline += before;
        liveWatching += during;
        if (printTable && (before >= 0.05 || during >= 0.05)) {
            printf("  %-7d %-16s %4s %8.1f%% %8.1f%% %+8.1f%%  %s\n", tid, thread.name.c_str(),
                   isNew ? "yes" : "", before, during, during - before, partNames[int(part)]);
        }
    }
    if (printTable) {
        const double processBaseline = percentOfTicks(baseline.processTicks, baseline.seconds);
        const double processWatching = percentOfTicks(watching.processTicks, watching.seconds);
        printf("  (threads under 0.05 %% in both windows left out)\n"
               "  whole process: %.1f %% without the tablet, %.1f %% with it (threads that ended "
               "within a window: %.1f %% and %.1f %%)\n",
               processBaseline, processWatching, processBaseline - liveBaseline,
               processWatching - liveWatching);
    }
    return split;
}

int measurePicture(Studio &studio, const Picture &picture)
{
    printf("\n%s\n", picture.label);
    const Window baseline = measureWindow();

    // The bench's own feedback keeps the session alive past the tablet's last request.
    const double holdSeconds = (3 * settleMs + 2 * windowMs) / 1000.0 + 10;
    Tablet tablet(picture.open, holdSeconds);
    if (!tablet.waitWatching()) {
        fprintf(stderr, "the tablet received no video: %s\n", qPrintable(tablet.errors()));
        return 1;
    }
    Multiview::Impl *instance = picture.instance(studio.main());
    const auto encoding = [instance] {
        return instance->capabilities().value(QStringLiteral("encoding")).toBool();
    };
    if (!instance || !waitFor(encoding, 10000)) {
        fprintf(stderr, "the picture does not encode\n");
        return 1;
    }
    bench::X264AloneSettings settings;
    settings.width = instance->composition.width;
    settings.height = instance->composition.height;
    encoderRate(instance->maxFps, settings.fpsNum, settings.fpsDen);
    settings.milliseconds = windowMs;
    // The raw pictures are taken before the window: the capture's own view renders too.
    test::spin(settleMs);
    std::vector<bench::Nv12Frame> frames;
    {
        RawCapture capture(instance->composition.scene, settings.width, settings.height);
        if (!capture.wait(10000)) {
            fprintf(stderr, "no raw pictures of the scene\n");
            return 1;
        }
        frames = capture.frames();
    }
    test::spin(settleMs);
    const Window watching = measureWindow();
    settings.bitrateKbps = instance->capabilities()
                               .value(QStringLiteral("bitrateKbps"))
                               .toInt(instance->maxBitrateKbps);
    // The cause, measured: the same session with the encoder's filler data left out of what it
    // is sent.
    keepAlive(studio, *instance);
    fillerDropped = true;
    test::spin(settleMs);
    const Window fillerFreeWindow = measureWindow();
    fillerDropped = false;

    const QJsonObject seen = tablet.result();
    // x264 alone, and the next picture's baseline, start once this picture's pipeline has gone.
    Multiview::Impl &main = studio.main();
    waitFor(
        [&main] {
            return main.subMonitors.empty() &&
                   !main.capabilities().value(QStringLiteral("encoding")).toBool();
        },
        10000);

    const Split split = splitByThread(baseline, watching, true);
    const Split fillerFree = splitByThread(baseline, fillerFreeWindow, false);
    const bench::X264AloneResult alone = runAlone(frames, settings);
    // For the cause: how much of x264's CPU its slice threads' hand-offs take.
    bench::X264AloneSettings oneThread = settings;
    oneThread.threads = 1;
    const bench::X264AloneResult aloneOnOneThread = runAlone(frames, oneThread);
    if (!alone.opened || !aloneOnOneThread.opened) {
        fprintf(stderr, "libx264 refused the settings\n");
        return 1;
    }

    printf("  the tablet decoded %d frames at %.1f fps; the encoder ran at %d kbit/s, %u/%u fps, "
           "on %d threads that came with the picture\n",
           seen.value(QStringLiteral("frames")).toInt(),
           seen.value(QStringLiteral("fps")).toDouble(), settings.bitrateKbps, settings.fpsNum,
           settings.fpsDen, split.x264Threads);
    printf("  split of the picture (extra percent of one core with the tablet watching):\n");
    for (int i = 0; i < partCount; ++i)
        printf("    %-22s %+6.1f %%\n", partNames[i], split.parts[i]);
    printf(
        "    (render includes the GPU's conversion to NV12, and here Mesa's software rasteriser; "
        "no colour conversion runs on the CPU: x264 takes the view's NV12 as it is; x264 "
        "includes the view's video-io thread, which also runs the plug-in's fan-out)\n");
    const double path = pathOutsideRendering(split);
    printf("  x264 alone on %zu captured pictures: %.1f %% of one core (%.1f %% in the calling "
           "thread), %d frames in %.0f s, %.0f kbit/s of which %.0f filler, %d slice threads (%d "
           "threads in all)\n",
           frames.size(), alone.corePercent, alone.callerPercent, alone.frames, windowMs / 1000.0,
           alone.kbps, alone.fillerKbps, alone.threads, alone.measuredThreads);
    printf("  x264 alone on one thread (the same settings, threads=1): %.1f %% of one core\n",
           aloneOnOneThread.corePercent);
    printf("  x264 in the pipeline (its calling thread with the fan-out, and its slice threads): "
           "%.2f x x264 alone\n",
           alone.corePercent > 0 ? split.parts[int(Part::X264)] / alone.corePercent : 0.0);
    printf("  monitoring path outside rendering: %.1f %% of one core, %.2f x x264 alone "
           "(goal: at most %.1f)\n",
           path, alone.corePercent > 0 ? path / alone.corePercent : 0.0, goalRatio);
    const double fillerFreePath = pathOutsideRendering(fillerFree);
    printf("  the same session sent without the filler (%.0f of %.0f kbit/s): packetisation "
           "%+.1f %%, sending %+.1f %%, x264 %+.1f %%; the path %.1f %% of one core, %.2f x x264 "
           "alone\n",
           alone.kbps - alone.fillerKbps, alone.kbps, fillerFree.parts[int(Part::Packetisation)],
           fillerFree.parts[int(Part::Sending)], fillerFree.parts[int(Part::X264)], fillerFreePath,
           alone.corePercent > 0 ? fillerFreePath / alone.corePercent : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    test::ObsTestEnvironment environment(argc, argv);
    if (!test::ObsTestEnvironment::startVideo() || !test::openObsMediaModules()) {
        fprintf(stderr, "libobs video, x264 or the colour sources are not available\n");
        return 1;
    }
    test::keepGraphicsDriverLoaded();
    loadModule();

    printf("Encode cost of one picture watched by one aiortc tablet over WebRTC, libobs %s, "
           "%d s windows\n",
           obs_get_version_string(), windowMs / 1000);
    int result = 0;
    {
        Studio studio;
        const Picture pictures[] = {
            {"Multiview 1280 x 540 (balanced)",
             {{QStringLiteral("action"), QStringLiteral("videoOpen")}},
             [](Multiview::Impl &main) { return &main; }},
            {"Program at 1080p (a sub-monitor)",
             {{QStringLiteral("action"), QStringLiteral("videoOpen")},
              {QStringLiteral("monitor"), QStringLiteral("program")},
              {QStringLiteral("quality"),
               QJsonObject{{QStringLiteral("resolution"), QStringLiteral("1080p")},
                           {QStringLiteral("adaptive"), true}}}},
             [](Multiview::Impl &main) {
                 return main.subMonitors.empty() ? nullptr : main.subMonitors.begin()->second.get();
             }},
        };
        for (const Picture &picture : pictures)
            result |= measurePicture(studio, picture);
    }
    return environment.finish(result);
}
