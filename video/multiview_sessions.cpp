// The tablets' sessions on one monitor instance: opening (which starts the instance's video),
// the commands that name a session, the silence limit, and ending everything. Opening answers at
// once: the peer connection and the encoder pipeline come up on the video worker behind the reply,
// and a session whose start failed hears why at its next request.
#include "video/multiview_impl.h"

#include "common/failure.h"

#include <QDateTime>

#include <obs.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavlo {

namespace {

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// "bitrateKbps" as a whole number held to [low, high]; anything else asks for `high`.
int requestedBitrate(const QJsonValue &value, int low, int high)
{
    if (!value.isDouble())
        return high;
    const double number = value.toDouble();
    if (std::floor(number) != number)
        return high;
    return int(std::clamp(number, double(low), double(high)));
}

} // namespace

const char *const Multiview::Impl::unavailableMessage =
    "Video previews through OBS are not available in this version of Tavlo";

Multiview::Impl::~Impl()
{
    stopAll();
}

QString Multiview::Impl::addPeer(std::shared_ptr<Peer> peer)
{
    return sessions->add(std::move(peer));
}

bool Multiview::Impl::hasPeer(const QString &session) const
{
    return sessions->contains(session);
}

int Multiview::Impl::peerCount() const
{
    return sessions->size();
}

QJsonObject Multiview::Impl::command(const QJsonObject &request)
{
    const QString action = request.value(QStringLiteral("action")).toString();
    if (action == QLatin1String("videoOpen"))
        return open();

    const QString session = request.value(QStringLiteral("session")).toString();
    const std::shared_ptr<Peer> peer =
        sessions->touch(session, nowMs(), action == QLatin1String("videoClose"));
    if (!peer)
        fail(QStringLiteral("Monitoring session ended; reconnecting"));
    // The start behind the reply to "videoOpen" failed: the tablet learns why, once.
    if (const QString failure = peer->startFailure(); !failure.isEmpty()) {
        sessions->remove(session);
        closePeer(*peer);
        dropFailedPipeline();
        if (peerCount() == 0)
            stopPipeline();
        fail(failure);
    }

    if (action == QLatin1String("videoOffer")) {
        std::lock_guard<std::mutex> lock(peer->sdpLock);
        return {{QStringLiteral("sdp"), QString::fromUtf8(peer->localSdp)},
                {QStringLiteral("type"), QStringLiteral("offer")}};
    }
    if (action == QLatin1String("videoAnswer")) {
        const QString sdp = request.value(QStringLiteral("sdp")).toString();
        if (sdp.size() > maxAnswerLength)
            fail(QStringLiteral("Invalid video answer"));
        applyAnswer(*peer, sdp);
    } else if (action == QLatin1String("videoFeedback")) {
        peer->requestedKbps = requestedBitrate(request.value(QStringLiteral("bitrateKbps")),
                                               minBitrateKbps, maxBitrateKbps);
    } else if (action == QLatin1String("videoClose")) {
        closePeer(*peer);
    } else {
        fail(QStringLiteral("Unknown video command"));
    }
    return {{QStringLiteral("ok"), true}, {QStringLiteral("video"), capabilities()}};
}

std::shared_ptr<Multiview::Impl::Peer> Multiview::Impl::takeAbandonedPlace()
{
    if (peerCount() < maxSessions)
        return nullptr;
    std::shared_ptr<Peer> abandoned = sessions->takeOldestUnanswered(nowMs(), unansweredOfferMs);
    if (!abandoned)
        fail(QStringLiteral("Four tablets are already connected"));
    return abandoned;
}

QJsonObject Multiview::Impl::open()
{
    // An app stuck reconnecting, or a client that never answers, does not keep tablets out.
    if (const std::shared_ptr<Peer> abandoned = takeAbandonedPlace())
        closePeer(*abandoned);
    // A picture whose start failed starts afresh; its old sessions still hear why.
    if (!pipeline || pipeline->state() == EncoderPipeline::State::Failed) {
        load->checkRoomForAPicture();
        startVideo();
    }
    const QString session = addPeer(createPeer());
    return {{QStringLiteral("session"), session}, {QStringLiteral("video"), capabilities()}};
}

void Multiview::Impl::stopAll()
{
    for (auto &session : sessions->takeAll())
        closePeer(*session.second);
    stopPipeline();
    subMonitors.clear(); // each runs its own stopAll
}

void Multiview::Impl::maintain()
{
    dropFailedPipeline();
    const int64_t now = nowMs();
    int target = maxBitrateKbps;
    // Sessions whose start failed stay until their next request tells the tablet why (or their
    // silence ends them), but nothing runs for them.
    std::vector<std::shared_ptr<Peer>> ended;
    bool watchersLeft = false;
    for (const auto &peer : sessions->copy()) {
        const std::shared_ptr<WebRtcSession> connection = peer->connection();
        const bool silent = now - sessions->lastSeenMs(*peer) > sessionSilenceMs;
        if (silent || (connection && connection->hasEnded())) {
            ended.push_back(peer);
            continue;
        }
        if (!peer->startFailure().isEmpty())
            continue;
        watchersLeft = true;
        const int candidate =
            adaptive ? std::clamp(peer->requestedKbps.load(), minBitrateKbps, maxBitrateKbps)
                     : maxBitrateKbps;
        target = std::min(target, candidate);
    }
    if (!ended.empty())
        sessions->removeAll(ended);
    for (const auto &peer : ended)
        closePeer(*peer);

    if (watchersLeft) {
        if (pipeline && target != bitrateKbps) {
            bitrateKbps = target;
            applyBitrate();
        }
        refreshMonitorItems();
    } else if (pipeline) {
        stopPipeline();
    }
}

} // namespace tavlo
