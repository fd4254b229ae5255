/*
 * Edits a session's SDP offer in place and judges the tablet's answer to it. The three editing
 * functions each walk the media sections of the message they are given and change its attribute
 * lists directly, so their results are simply what the message holds afterwards. The answer check
 * only reads, and looks for the same payload type that the offer's format parameters and REMB line
 * carry. Nothing is kept between calls; the caller holds the message throughout.
 */
#include "video/session_description.h"

#include <QByteArray>
#include <QList>

namespace tavlo {

namespace {

// The format parameters go into the offer as text: as caps they would bind the payloader to one
// profile and level, and refuse whatever else the encoder produces.
constexpr const char *formatParameters =
    "102 profile-level-id=42e033;packetization-mode=1;level-asymmetry-allowed=1";

} // namespace

// Attributes are matched in the media sections only, so a session-level fingerprint stays as it
// is. The msid and REMB lines are appended without looking for earlier ones, so run this once per
// offer.
void shapeOffer(GstSDPMessage *sdp, const QByteArray &sha256Fingerprint)
{
    const QByteArray streamId = QByteArrayLiteral("msid:tavlo ");
    const QByteArray fingerprint = "sha-256 " + sha256Fingerprint;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        // The getter hands out a pointer into the message itself, so edits through the cast land
        // in `sdp` without being written back.
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
        bool haveFormat = false;
        // Walking from the last attribute down means a removal shifts only entries already
        // visited.
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
            const QByteArray key(attribute->key);
            const QByteArray value(attribute->value ? attribute->value : "");
            if (key == "rtcp-fb" && value.endsWith(" transport-cc")) {
                gst_sdp_media_remove_attribute(media, a);
            } else if (key == "fmtp" && value.startsWith("102 ")) {
                GstSDPAttribute replacement;
                // The text begins with the payload type as a literal 102, as does the test above,
                // so both must change together with videoPayloadType. Replacing hands the new
                // strings over to the media section, which is why nothing is freed here.
                gst_sdp_attribute_set(&replacement, "fmtp", formatParameters);
                gst_sdp_media_replace_attribute(media, a, &replacement);
                haveFormat = true;
            } else if (key == "ssrc" && value.contains(streamId)) {
                // Keeps everything up to the stream id and swaps the track id after it: "1234
                // msid:tavlo video0" becomes "1234 msid:tavlo multiview". Other ssrc lines, such
                // as a cname, do not match.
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
        // Added after the walk, and only if no parameters for 102 were replaced, so the payload
        // type does not get a second set.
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
            if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "end-of-candidates") == 0)
                gst_sdp_media_remove_attribute(media, a);
        }
        // With earlier markers removed, each section ends up with exactly one, placed last, even
        // when this runs again. The attribute is a bare flag, hence the null value.
        gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
    }
}

void keepFirstCandidates(GstSDPMessage *sdp, unsigned limit)
{
    // Lives outside the section loop so the limit spans the whole description: with a limit of 3
    // and two sections of 2 candidates, the first keeps both and the second keeps one.
    unsigned kept = 0;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media);) {
            const bool candidate =
                g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "candidate") == 0;
            if (candidate && kept >= limit) {
                gst_sdp_media_remove_attribute(media, a);
                // The next attribute has moved into index `a`, so advancing would skip it.
                continue;
            }
            kept += candidate ? 1 : 0;
            ++a;
        }
    }
}

namespace {

// "102 H264/90000" and "102 h264/90000/1": the payload type, then the encoding name and clock.
bool mapsOfferedPayloadToH264(const char *rtpmap)
{
    const QByteArray value = QByteArray(rtpmap ? rtpmap : "").trimmed();
    const int space = value.indexOf(' ');
    // Compares the whole token before the space, so "1020 H264/90000" is not taken for 102.
    if (space < 0 || value.left(space) != QByteArray::number(videoPayloadType))
        return false;
    const QList<QByteArray> encoding = value.mid(space + 1).trimmed().split('/');
    return encoding.size() >= 2 && encoding[0].toUpper() == "H264" && encoding[1] == "90000";
}

bool listsOfferedPayload(const GstSDPMedia *media)
{
    const QByteArray offered = QByteArray::number(videoPayloadType);
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
        if (offered == gst_sdp_media_get_format(media, f))
            return true;
    }
    return false;
}

// The direction attribute among `count` attributes, or null when there is none.
template <typename Attribute> const char *directionOf(guint count, Attribute attribute)
{
    for (guint a = 0; a < count; ++a) {
        const char *key = attribute(a)->key;
        for (const char *direction : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
            if (g_strcmp0(key, direction) == 0)
                return direction;
        }
    }
    // Null tells the caller to look at the next level, or to fall back on the default.
    return nullptr;
}

} // namespace

bool acceptsOfferedVideo(const GstSDPMessage *answer)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(answer, m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
            continue;
        // The answer's one video section mirrors the offer's: it decides.
        if (media->port == 0 || !listsOfferedPayload(media))
            return false;
        bool mapped = false;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !mapped; ++a) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, a);
            mapped = g_strcmp0(attribute->key, "rtpmap") == 0 &&
                     mapsOfferedPayloadToH264(attribute->value);
        }
        // A section without a direction of its own takes the session's.
        const char *direction = directionOf(gst_sdp_media_attributes_len(media), [&](guint a) {
            return gst_sdp_media_get_attribute(media, a);
        });
        if (!direction)
            direction = directionOf(gst_sdp_message_attributes_len(answer), [&](guint a) {
                return gst_sdp_message_get_attribute(answer, a);
            });
        const bool receives =
            !direction || g_str_equal(direction, "recvonly") || g_str_equal(direction, "sendrecv");
        // Returning here leaves any later video section unread. With no direction at either level
        // SDP means sendrecv, so that counts as receiving; sendonly and inactive do not.
        return mapped && receives;
    }
    return false;
}

} // namespace tavlo
