// This version sends no video over WebRTC: asking for a peer connection fails with one sentence.
#include "monitoring/webrtc_session.h"

#include "common/failure.h"

namespace tavlo {

std::shared_ptr<WebRtcSession> WebRtcSession::create(Callbacks)
{
    fail(QStringLiteral("Video previews through OBS are not available in this version of Tavlo"));
}

} // namespace tavlo
