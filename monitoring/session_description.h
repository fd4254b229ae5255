#pragma once

#include <gst/sdp/sdp.h>

class QByteArray;

namespace tavlo {

// The SDP of a tablet's video session, beside what webrtcbin writes and reads itself.

// The payload type of the H.264 track.
constexpr unsigned videoPayloadType = 102;

// Adds what webrtcbin does not write itself: the format parameters of the H.264 payload type, the
// track id "multiview" beside the stream id, REMB in place of transport-wide congestion control
// (which needs a header extension webrtcbin does not offer here) so that receivers report their
// bandwidth estimate, and the SHA-256 fingerprint ("AB:CD:...") of the certificate the session
// presents (left as it is when empty).
void shapeOffer(GstSDPMessage *sdp, const QByteArray &sha256Fingerprint);

// Says that the offer holds every candidate, so that a peer stops waiting for trickled ones.
void markCandidatesComplete(GstSDPMessage *sdp);

// The answer accepts H.264 video.
bool hasH264Video(const GstSDPMessage *message);

} // namespace tavlo
