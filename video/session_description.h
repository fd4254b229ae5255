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

// Keeps the first `limit` candidate lines of the description, counted across its media sections
// (which share one transport when bundled), and removes the rest.
void keepFirstCandidates(GstSDPMessage *sdp, unsigned limit);

// The answer's video section takes what the session offers: a non-zero port, the offered payload
// type among its formats and mapped to H264/90000 (any format parameters), and a direction that
// lets the tablet receive (recvonly, sendrecv, or none given).
bool acceptsOfferedVideo(const GstSDPMessage *answer);

} // namespace tavlo
