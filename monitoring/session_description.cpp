/*
 * Edits the SDP of one peer connection in place, working on GStreamer's parsed message instead of
 * its text. The session shapes the offer before setting it as local description, marks the
 * candidates complete once gathering has ended, and checks the tablet's answer before handing it
 * to webrtcbin. The functions share no state, and the caller keeps ownership of the message.
 */
#include "monitoring/session_description.h"

#include <QByteArray>

namespace tavlo {

namespace {

// The format parameters go into the offer as text: as caps they would bind the payloader to one
// profile and level, and refuse whatever else the encoder produces.
constexpr const char *formatParameters =
    "102 profile-level-id=42e033;packetization-mode=1;level-asymmetry-allowed=1";

} // namespace

void shapeOffer(GstSDPMessage *sdp, const QByteArray &sha256Fingerprint)
{
    // The trailing space ends the stream id, so a longer id that merely starts with "tavlo" does
    // not match.
    const QByteArray streamId = QByteArrayLiteral("msid:tavlo ");
    const QByteArray fingerprint = "sha-256 " + sha256Fingerprint;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The getter returns a pointer into the message's own array, so edits through it change
        // `sdp` itself.
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
        bool haveFormat = false;
        // Walks backwards because removing an attribute shifts those after it, which have been
        // visited by then. With no attributes the unsigned counter stops at once.
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
            const QByteArray key(attribute->key);
            const QByteArray value(attribute->value ? attribute->value : "");
            if (key == "rtcp-fb" && value.endsWith(" transport-cc")) {
                gst_sdp_media_remove_attribute(media, a);
            } else if (key == "fmtp" && value.startsWith("102 ")) {
                GstSDPAttribute replacement;
                gst_sdp_attribute_set(&replacement, "fmtp", formatParameters);
                // The media takes over the replacement's strings, so they are not freed here.
                gst_sdp_media_replace_attribute(media, a, &replacement);
                haveFormat = true;
            } else if (key == "ssrc" && value.contains(streamId)) {
                // Keeps the text up to the stream id and swaps the track id: "42 msid:tavlo abc"
                // becomes "42 msid:tavlo multiview".
                const QByteArray named =
                    value.left(value.indexOf(streamId) + streamId.size()) + "multiview";
                GstSDPAttribute replacement;
                gst_sdp_attribute_set(&replacement, "ssrc", named.constData());
                gst_sdp_media_replace_attribute(media, a, &replacement);
            } else if (key == "fingerprint" && !sha256Fingerprint.isEmpty()) {
                GstSDPAttribute replacement;
                gst_sdp_attribute_set(&replacement, "fingerprint", fingerprint.constData());
                gst_sdp_media_replace_attribute(media, a, &replacement);
            }
        }
        if (!haveFormat)
            gst_sdp_media_add_attribute(media, "fmtp", formatParameters);
        gst_sdp_media_add_attribute(media, "msid", "tavlo multiview");
        const QByteArray remb = QByteArray::number(videoPayloadType) + " goog-remb";
        gst_sdp_media_add_attribute(media, "rtcp-fb", remb.constData());
    }
}

void markCandidatesComplete(GstSDPMessage *sdp)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            // Old markers go first, so a repeated call still leaves exactly one, placed after the
            // candidates.
            if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "end-of-candidates") == 0)
                gst_sdp_media_remove_attribute(media, a);
        }
        gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
    }
}

bool hasH264Video(const GstSDPMessage *message)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(message, m);
        // Port 0 in an answer means the peer rejected that media section.
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0 || media->port == 0)
            continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
            // Matches the codec and clock rate under whatever payload number precedes them, as in
            // "102 H264/90000".
            if (g_strcmp0(attribute->key, "rtpmap") == 0 && attribute->value &&
                g_strrstr(attribute->value, " H264/90000"))
                return true;
        }
    }
    return false;
}

} // namespace tavlo
