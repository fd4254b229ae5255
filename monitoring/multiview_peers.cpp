// A session's peer connection: made with callbacks that reach the session record only while it
// lives, given the tablet's answer, and closed.
#include "monitoring/multiview_impl.h"

#include "common/failure.h"

#include <QDateTime>

#include <algorithm>

namespace tavlo {

std::shared_ptr<Multiview::Impl::Peer> Multiview::Impl::createPeer()
{
    auto peer = std::make_shared<Peer>(maxBitrateKbps, QDateTime::currentMSecsSinceEpoch());
    // The record owns the connection through `pc`, so a strong reference in the connection's
    // callbacks would be a cycle that keeps both alive.
    const std::weak_ptr<Peer> weak = peer;
    const int64_t cap = maxBitrateKbps;

    WebRtcSession::Callbacks callbacks;
    callbacks.remb = [weak, cap](uint64_t bitsPerSecond) {
        if (const auto record = weak.lock()) {
            // Capped while still unsigned, so a huge estimate cannot turn negative in the cast.
            // With a cap of 3000, 2500000 bit/s gives 2500, 9000000 gives 3000 and 100000 is
            // raised to 500.
            const uint64_t kbps = std::min<uint64_t>(bitsPerSecond / 1000, uint64_t(cap));
            record->requestedKbps = int(std::clamp<int64_t>(int64_t(kbps), minBitrateKbps, cap));
        }
    };
    callbacks.pictureLoss = [weak] {
        if (const auto record = weak.lock())
            record->waitingForKeyframe = true;
    };
    callbacks.gatheringComplete = [weak](const QByteArray &sdp) {
        if (const auto record = weak.lock()) {
            {
                std::lock_guard<std::mutex> lock(record->sdpLock);
                record->localSdp = sdp;
            }
            // Set after the offer is stored, so a nonzero time means `localSdp` is there.
            record->offerCompleteMs = QDateTime::currentMSecsSinceEpoch();
        }
    };
    peer->pc = sessionFactory(std::move(callbacks));
    if (!peer->pc)
        fail(QStringLiteral("Could not start the video connection"));
    return peer;
}

void Multiview::Impl::applyAnswer(Peer &peer, const QString &sdp)
{
    if (!peer.pc)
        fail(QString::fromUtf8(unavailableMessage));
    peer.pc->setRemoteAnswer(sdp);
    // Not reached when setRemoteAnswer throws: the session then still counts as unanswered.
    peer.answered = true;
}

void Multiview::Impl::closePeer(Peer &peer)
{
    // `pc` stays set, because onPacket may still be using this session on OBS's output thread.
    if (peer.pc)
        peer.pc->close();
}

} // namespace tavlo
