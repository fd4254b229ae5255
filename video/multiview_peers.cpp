// A session's peer connection: made on the video worker with callbacks that reach the session
// record only while it lives, given the tablet's answer, and closed on the worker.
#include "video/multiview_impl.h"

#include "common/failure.h"

#include <QDateTime>

#include <algorithm>
#include <exception>

namespace tavlo {

QString Multiview::Impl::Peer::startFailure() const
{
    {
        std::lock_guard<std::mutex> lock(failureLock);
        if (!connectionFailure.isEmpty())
            return connectionFailure;
    }
    return pipeline ? pipeline->failure() : QString();
}

void Multiview::Impl::Peer::setConnectionFailure(const QString &message)
{
    std::lock_guard<std::mutex> lock(failureLock);
    connectionFailure = message;
}

std::shared_ptr<Multiview::Impl::Peer> Multiview::Impl::createPeer()
{
    auto peer = std::make_shared<Peer>(maxBitrateKbps, QDateTime::currentMSecsSinceEpoch());
    peer->pipeline = pipeline;
    const std::weak_ptr<Peer> weak = peer;
    const int64_t cap = maxBitrateKbps;

    WebRtcSession::Callbacks callbacks;
    callbacks.remb = [weak, cap](uint64_t bitsPerSecond) {
        if (const auto record = weak.lock()) {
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
            record->offerCompleteMs = QDateTime::currentMSecsSinceEpoch();
        }
    };

    // Making a peer connection starts GStreamer's elements and their threads; the request that
    // opened the session does not wait for it.
    peer->connecting = true;
    worker->post([weak, factory = sessionFactory, callbacks = std::move(callbacks)]() mutable {
        const std::shared_ptr<Peer> record = weak.lock();
        if (!record || record->closed)
            return;
        std::shared_ptr<WebRtcSession> made;
        try {
            made = factory(std::move(callbacks));
            if (!made)
                fail(QStringLiteral("Could not start the video connection"));
        } catch (const std::exception &error) {
            record->setConnectionFailure(failureMessage(error));
        }
        record->setConnection(made);
        record->connecting = false;
        // A close that came while the connection was being made found nothing to close.
        if (record->closed) {
            if (const auto late = record->takeConnection())
                late->close();
        }
    });
    return peer;
}

void Multiview::Impl::applyAnswer(Peer &peer, const QString &sdp)
{
    const std::shared_ptr<WebRtcSession> connection = peer.connection();
    if (!connection) {
        if (peer.connecting)
            fail(QStringLiteral("Wait for the video offer before answering"));
        fail(QString::fromUtf8(unavailableMessage));
    }
    connection->setRemoteAnswer(sdp);
    peer.answered = true;
}

void Multiview::Impl::closePeer(Peer &peer)
{
    peer.closed = true;
    if (const auto connection = peer.takeConnection())
        worker->post([connection] { connection->close(); });
}

} // namespace tavlo
