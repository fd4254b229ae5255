// Where the monitoring encoder with its view and output, and the tablets' WebRTC peer
// connections, plug into the monitors. This version has neither: each step that needs them fails
// with one plain sentence, so a "videoOpen" that passes every check leaves no session behind.
#include "monitoring/multiview_impl.h"

#include "common/failure.h"

namespace tavlo {

const char *const Multiview::Impl::unavailableMessage =
    "Video previews through OBS are not available in this version of Tavlo";

void Multiview::Impl::startEncoding()
{
    fail(QString::fromUtf8(unavailableMessage));
}

std::shared_ptr<Multiview::Impl::Peer> Multiview::Impl::createPeer()
{
    fail(QString::fromUtf8(unavailableMessage));
}

void Multiview::Impl::applyAnswer(Peer &, const QString &)
{
    fail(QString::fromUtf8(unavailableMessage));
}

// A session has no peer connection yet, so ending it only drops the record.
void Multiview::Impl::closePeer(Peer &) {}

} // namespace tavlo
