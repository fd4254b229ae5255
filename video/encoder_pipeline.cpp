// A picture's encoder pipeline on the video worker thread: the view of the picture's size, the
// first H.264 encoder that can be made, and the plug-in's output that hands packets on.
#include "video/encoder_pipeline.h"

#include "common/failure.h"
#include "common/obs_compat.h"
#include "video/output_load.h"
#include "video/pipeline_timing.h"
#include "video/webrtc_output.h"

#include <exception>

namespace tavlo {

namespace {

// Hardware first, in this order; the software encoder is the last resort.
const char *const encoderCandidates[] = {"obs_nvenc_h264_tex", "jim_nvenc", "h264_texture_amf",
                                         "obs_qsv11_v2", "obs_x264"};
const char *const softwareEncoder = "obs_x264";

// The first encoder that can be made, skipping the hardware ones unless `mayUseHardware`;
// `hardware` says whether it is one.
OBSEncoderAutoRelease createEncoder(int bitrateKbps, bool mayUseHardware, bool &hardware)
{
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "bitrate", bitrateKbps);
    obs_data_set_string(settings, "rate_control", "CBR");
    obs_data_set_int(settings, "keyint_sec", 1);
    obs_data_set_bool(settings, "bframes", false);
    obs_data_set_string(settings, "profile", "baseline");
    obs_data_set_string(settings, "preset", "veryfast");
    obs_data_set_string(settings, "tune", "zerolatency");

    for (const char *id : encoderCandidates) {
        const bool software = qstrcmp(id, softwareEncoder) == 0;
        if (!software && !mayUseHardware)
            continue;
        // Ids no loaded module registered report no capabilities; x264 is always worth a try.
        if (obs_get_encoder_caps(id) == 0 && !software)
            continue;
        OBSEncoderAutoRelease encoder =
            obs_video_encoder_create(id, "Tavlo monitoring H.264", settings, nullptr);
        // libobs hands out a placeholder without a codec for an id nobody registered.
        if (encoder && obs_encoder_get_codec(encoder)) {
            hardware = !software;
            return encoder;
        }
    }
    return {};
}

} // namespace

EncoderPipeline::EncoderPipeline(OBSSource scene, Picture picture, std::shared_ptr<OutputLoad> load)
    : scene(std::move(scene)), picture(picture), load(std::move(load))
{}

EncoderPipeline::~EncoderPipeline()
{
    tearDown();
}

QString EncoderPipeline::failure() const
{
    std::lock_guard<std::mutex> guard(failureLock);
    return failureText;
}

void EncoderPipeline::start(Delivery delivery)
{
    if (current != State::Starting)
        return; // stopped before its turn came
    try {
        build(std::move(delivery));
    } catch (const std::exception &error) {
        tearDown();
        {
            std::lock_guard<std::mutex> guard(failureLock);
            failureText = failureMessage(error);
        }
        current = State::Failed;
        return;
    }
    current = State::Running;
    blog(LOG_INFO, "[Tavlo] Compressed multiview started: %dx%d, <=%d FPS, %d kbps", picture.width,
         picture.height, picture.maxFps, picture.bitrateKbps);
}

void EncoderPipeline::build(Delivery delivery)
{
    obs_video_info settings{};
    if (!obs_get_video_info(&settings))
        fail(QStringLiteral("OBS video is unavailable"));
    settings.base_width = settings.output_width = uint32_t(picture.width);
    settings.base_height = settings.output_height = uint32_t(picture.height);
    settings.output_format = VIDEO_FORMAT_NV12;
    settings.gpu_conversion = true;
    settings.colorspace = VIDEO_CS_709;
    settings.range = VIDEO_RANGE_PARTIAL;

    view = obs_view_create();
    obs_view_set_source(view, 0, scene);
    video_t *video = obs_view_add2(view, &settings);
    if (!video)
        fail(QStringLiteral("Could not create the Tavlo monitor view"));

    // Each hardware encoder session taken here is one OBS's own stream or recording may lack.
    const bool mayUseHardware = load->takeHardwareEncoder();
    bool hardware = false;
    encoderHandle = createEncoder(picture.bitrateKbps, mayUseHardware, hardware);
    hardwareEncoder = encoderHandle && hardware;
    if (mayUseHardware && !hardwareEncoder)
        load->releaseHardwareEncoder();
    if (!encoderHandle)
        fail(QStringLiteral(
            "This computer cannot create video previews. Check OBS video encoder support."));
    obs_encoder_set_video(encoderHandle, video);
    compat::setFrameRateDivisor(encoderHandle, frameRateDivisor(settings.fps_num, settings.fps_den,
                                                                uint32_t(picture.maxFps)));

    outputHandle =
        obs_output_create("tavlo_webrtc_output", "Tavlo monitor transport", nullptr, nullptr);
    if (!outputHandle)
        fail(QStringLiteral("Could not create the Tavlo video output"));
    // Packet timestamps count frames of the view's rate. libobs 30 reports a packet time base
    // multiplied by the frame-rate divisor although the timestamps already step by it, so RTP
    // time is taken from the view's rate instead.
    const auto timebaseNum = int32_t(settings.fps_den);
    const auto timebaseDen = int32_t(settings.fps_num);
    setPacketHandler(outputHandle,
                     [delivery = std::move(delivery), timebaseNum, timebaseDen](
                         encoder_packet *packet) { delivery(packet, timebaseNum, timebaseDen); });
    obs_output_set_video_encoder(outputHandle, encoderHandle);
    if (!obs_output_start(outputHandle))
        fail(QStringLiteral("Could not start video previews. Check OBS video settings."));
}

void EncoderPipeline::stop()
{
    tearDown();
    if (current != State::Failed)
        current = State::Stopped;
}

void EncoderPipeline::tearDown()
{
    // The output stops and lets go of its handler before the encoder and the view go, so no
    // packet is delivered after the tear-down.
    if (outputHandle) {
        obs_output_force_stop(outputHandle);
        joinStopThread(outputHandle);
        setPacketHandler(outputHandle, {});
        outputHandle = nullptr;
    }
    encoderHandle = nullptr;
    if (hardwareEncoder)
        load->releaseHardwareEncoder();
    hardwareEncoder = false;
    if (view) {
        obs_view_set_source(view, 0, nullptr);
        obs_view_remove(view);
        obs_view_destroy(view);
        view = nullptr;
    }
    scene = nullptr;
}

void EncoderPipeline::setBitrate(int kbps)
{
    if (!encoderHandle || current != State::Running)
        return;
    OBSDataAutoRelease settings = obs_encoder_get_settings(encoderHandle);
    obs_data_set_int(settings, "bitrate", kbps);
    obs_encoder_update(encoderHandle, settings);
}

} // namespace tavlo
