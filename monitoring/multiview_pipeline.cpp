// A monitor instance's pipeline: the private scene shown by a view of its own size, an H.264
// encoder fed by the view, and the plug-in's output that hands each packet to the sessions.
#include "monitoring/multiview_impl.h"

#include "common/failure.h"
#include "core/obs_compat.h"
#include "monitoring/pipeline_timing.h"
#include "monitoring/webrtc_output.h"

#include <obs.h>

#include <vector>

namespace tavlo {

namespace {

// Hardware first, in this order; the software encoder is the last resort.
const char *const encoderCandidates[] = {"obs_nvenc_h264_tex", "jim_nvenc", "h264_texture_amf",
                                         "obs_qsv11_v2", "obs_x264"};
const char *const softwareEncoder = "obs_x264";
constexpr size_t congestedBytes = 2097152; // a session holding more waits for a keyframe

// The first encoder that can be made, skipping the hardware ones unless `mayUseHardware`;
// `hardware` says whether it is one.
obs_encoder_t *createEncoder(int bitrateKbps, bool mayUseHardware, bool &hardware)
{
    obs_data_t *settings = obs_data_create();
    obs_data_set_int(settings, "bitrate", bitrateKbps);
    obs_data_set_string(settings, "rate_control", "CBR");
    obs_data_set_int(settings, "keyint_sec", 1);
    obs_data_set_bool(settings, "bframes", false);
    obs_data_set_string(settings, "profile", "baseline");
    obs_data_set_string(settings, "preset", "veryfast");
    obs_data_set_string(settings, "tune", "zerolatency");

    obs_encoder_t *encoder = nullptr;
    for (const char *id : encoderCandidates) {
        const bool software = qstrcmp(id, softwareEncoder) == 0;
        if (!software && !mayUseHardware)
            continue;
        // Ids no loaded module registered report no capabilities; x264 is always worth a try.
        if (obs_get_encoder_caps(id) == 0 && !software)
            continue;
        encoder = obs_video_encoder_create(id, "Tavlo monitoring H.264", settings, nullptr);
        // libobs hands out a placeholder without a codec for an id nobody registered.
        if (encoder && obs_encoder_get_codec(encoder)) {
            hardware = !software;
            break;
        }
        obs_encoder_release(encoder);
        encoder = nullptr;
    }
    obs_data_release(settings);
    return encoder;
}

} // namespace

void Multiview::Impl::startVideo()
{
    obs_video_info current{};
    if (!obs_get_video_info(&current))
        fail(QStringLiteral("OBS video is unavailable"));
    computeLayout();
    bitrateKbps = maxBitrateKbps;
    try {
        composeScene();
        startEncoding();
    } catch (...) {
        stopPipeline();
        throw;
    }
    blog(LOG_INFO, "[Tavlo] Compressed multiview started: %dx%d, <=%d FPS, %d kbps", width, height,
         maxFps, bitrateKbps);
}

void Multiview::Impl::startEncoding()
{
    obs_video_info settings{};
    if (!obs_get_video_info(&settings))
        fail(QStringLiteral("OBS video is unavailable"));
    settings.base_width = settings.output_width = uint32_t(width);
    settings.base_height = settings.output_height = uint32_t(height);
    settings.output_format = VIDEO_FORMAT_NV12;
    settings.gpu_conversion = true;
    settings.colorspace = VIDEO_CS_709;
    settings.range = VIDEO_RANGE_PARTIAL;

    view = obs_view_create();
    obs_view_set_source(view, 0, obs_scene_get_source(scene));
    video = obs_view_add2(view, &settings);
    if (!video)
        fail(QStringLiteral("Could not create the Tavlo monitor view"));
    // Packet timestamps count frames of the view's rate. libobs 30 reports a packet time base
    // multiplied by the frame-rate divisor although the timestamps already step by it, so RTP
    // time is taken from the view's rate instead.
    frameTimebaseNum = int32_t(settings.fps_den);
    frameTimebaseDen = int32_t(settings.fps_num);

    // Each hardware encoder session taken here is one OBS's own stream or recording may lack.
    bool hardware = false;
    encoder = createEncoder(bitrateKbps, load->mayTakeHardwareEncoder(), hardware);
    if (encoder && hardware) {
        hardwareEncoder = true;
        load->takeHardwareEncoder();
    }
    if (!encoder)
        fail(QStringLiteral(
            "This computer cannot create video previews. Check OBS video encoder support."));
    obs_encoder_set_video(encoder, video);
    compat::setFrameRateDivisor(
        encoder, frameRateDivisor(settings.fps_num, settings.fps_den, uint32_t(maxFps)));

    output = obs_output_create("tavlo_webrtc_output", "Tavlo monitor transport", nullptr, nullptr);
    if (!output)
        fail(QStringLiteral("Could not create the Tavlo video output"));
    setPacketHandler(output, [this](encoder_packet *packet) { onPacket(packet); });
    obs_output_set_video_encoder(output, encoder);
    if (!obs_output_start(output))
        fail(QStringLiteral("Could not start video previews. Check OBS video settings."));
}

void Multiview::Impl::stopPipeline()
{
    // The output stops and lets go of its handler before the encoder and the view go, so no
    // packet reaches this instance after the tear-down.
    if (output) {
        obs_output_force_stop(output);
        joinStopThread(output);
        setPacketHandler(output, {});
        obs_output_release(output);
    }
    if (encoder)
        obs_encoder_release(encoder);
    if (hardwareEncoder)
        load->releaseHardwareEncoder();
    hardwareEncoder = false;
    if (view) {
        obs_view_set_source(view, 0, nullptr);
        obs_view_remove(view);
        obs_view_destroy(view);
    }
    if (scene)
        obs_scene_release(scene);
    output = nullptr;
    encoder = nullptr;
    view = nullptr;
    video = nullptr;
    scene = nullptr;
    programItem = nullptr;
    previewItem = nullptr;
}

void Multiview::Impl::applyBitrate()
{
    if (!encoder)
        return;
    obs_data_t *settings = obs_encoder_get_settings(encoder);
    obs_data_set_int(settings, "bitrate", bitrateKbps);
    obs_encoder_update(encoder, settings);
    obs_data_release(settings);
}

void Multiview::Impl::onPacket(encoder_packet *packet)
{
    if (!packet || packet->type != OBS_ENCODER_VIDEO)
        return;
    // A keyframe carries the parameter sets a tablet needs to start decoding there.
    QByteArray accessUnit;
    if (packet->keyframe) {
        uint8_t *extra = nullptr;
        size_t extraSize = 0;
        if (obs_encoder_get_extra_data(packet->encoder, &extra, &extraSize) && extraSize > 0)
            accessUnit.append(reinterpret_cast<const char *>(extra), int(extraSize));
    }
    accessUnit.append(reinterpret_cast<const char *>(packet->data), int(packet->size));

    std::vector<std::shared_ptr<Peer>> sessions;
    {
        std::lock_guard<std::mutex> lock(peersLock);
        sessions.reserve(peers.size());
        for (const auto &session : peers)
            sessions.push_back(session.second);
    }
    for (const auto &peer : sessions) {
        WebRtcSession *pc = peer->pc.get();
        if (!pc || !pc->isOpen())
            continue;
        if (pc->bufferedAmount() > congestedBytes) {
            peer->waitingForKeyframe = true;
            continue;
        }
        if (peer->waitingForKeyframe && !packet->keyframe)
            continue;
        peer->waitingForKeyframe = false;
        try {
            pc->send(accessUnit,
                     rtpTimestamp(peer->rtpStart, packet->pts, frameTimebaseNum, frameTimebaseDen));
        } catch (...) {
            // A session closing under the send loses this frame only; the others and OBS's
            // output thread go on.
        }
    }
}

} // namespace tavlo
