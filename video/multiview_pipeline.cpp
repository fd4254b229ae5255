// A monitor instance's side of its pipeline: the encoder pipeline over the composed scene started,
// retuned and torn down on the video worker, and the fan-out of each encoded packet to the
// sessions on OBS's output thread.
#include "video/multiview_impl.h"

#include "common/failure.h"
#include "video/pipeline_timing.h"

#include <obs.h>

#include <vector>

namespace tavlo {

namespace {

constexpr size_t congestedBytes = 2097152; // a session holding more waits for a keyframe

} // namespace

void Multiview::Impl::startVideo()
{
    obs_video_info current{};
    if (!obs_get_video_info(&current))
        fail(QStringLiteral("OBS video is unavailable"));
    computeLayout();
    stopPipeline(); // what a failed start left
    bitrateKbps = maxBitrateKbps;
    composition.composeScene(monitor, studioMode);

    EncoderPipeline::Picture picture;
    picture.width = composition.width;
    picture.height = composition.height;
    picture.maxFps = maxFps;
    picture.bitrateKbps = bitrateKbps;
    pipeline = std::make_shared<EncoderPipeline>(OBSSource(obs_scene_get_source(composition.scene)),
                                                 picture, load);
    worker->post([started = pipeline, table = std::weak_ptr<SessionTable>(sessions)] {
        started->start([table](encoder_packet *packet, int32_t timebaseNum, int32_t timebaseDen) {
            if (const auto sessions = table.lock())
                deliver(*sessions, packet, timebaseNum, timebaseDen);
        });
    });
}

void Multiview::Impl::stopPipeline()
{
    if (pipeline)
        worker->post([stopped = std::move(pipeline)] { stopped->stop(); });
    pipeline = nullptr;
    // The encoder's view holds the scene until the worker tears the pipeline down.
    composition.releaseScene();
}

void Multiview::Impl::dropFailedPipeline()
{
    // Its sessions keep the failure to tell; the scene and the worker's remains go now.
    if (pipeline && pipeline->state() == EncoderPipeline::State::Failed)
        stopPipeline();
}

void Multiview::Impl::applyBitrate()
{
    if (pipeline)
        worker->post([retuned = pipeline, kbps = bitrateKbps] { retuned->setBitrate(kbps); });
}

void Multiview::Impl::deliver(SessionTable &table, encoder_packet *packet, int32_t timebaseNum,
                              int32_t timebaseDen)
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

    for (const auto &peer : table.copy()) {
        const std::shared_ptr<WebRtcSession> pc = peer->connection();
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
                     rtpTimestamp(peer->rtpStart, packet->pts, timebaseNum, timebaseDen));
        } catch (...) {
            // A session closing under the send loses this frame only; the others and OBS's
            // output thread go on.
        }
    }
}

} // namespace tavlo
