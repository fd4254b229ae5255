// Payload-specific RTCP feedback (RFC 4585 section 6.3, RFC 5104 FIR; REMB from
// draft-alvestrand-rmcat-remb).
#include "video/rtcp_feedback.h"

namespace tavlo {

namespace {

constexpr uint8_t payloadSpecificFeedback = 206;
constexpr uint8_t pliFormat = 1;
constexpr uint8_t firFormat = 4; // Full Intra Request (RFC 5104): the same need for a keyframe
constexpr size_t firEntryBytes = 8;
constexpr uint8_t applicationLayerFormat = 15;
constexpr size_t headerBytes = 4;
constexpr size_t ssrcPairBytes = 8; // sender SSRC, media SSRC

// The application-layer feedback message's FCI: "REMB", SSRC count, 6-bit exponent, 18-bit
// mantissa, then the SSRCs it applies to.
std::optional<uint64_t> rembOf(const uint8_t *fci, size_t size)
{
    if (size < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B')
        return std::nullopt;
    const unsigned ssrcCount = fci[4];
    if (size < 8 + size_t(ssrcCount) * 4)
        return std::nullopt;
    const unsigned exponent = fci[5] >> 2;
    const uint64_t mantissa = (uint64_t(fci[5] & 0x03) << 16) | uint64_t(fci[6]) << 8 | fci[7];
    // An 18-bit mantissa shifted by up to 63 can overflow 64 bits: saturate instead.
    if (exponent > 0 && (mantissa >> (64 - exponent)) != 0)
        return UINT64_MAX;
    return mantissa << exponent;
}

} // namespace

RtcpFeedback parseRtcpFeedback(const uint8_t *data, size_t size)
{
    RtcpFeedback feedback;
    size_t offset = 0;
    while (data && size - offset >= headerBytes) {
        const uint8_t *packet = data + offset;
        if ((packet[0] >> 6) != 2)
            break;
        const size_t length = (size_t(packet[2]) << 8 | packet[3]) * 4 + headerBytes;
        if (length > size - offset)
            break;
        const uint8_t format = packet[0] & 0x1f;
        if (packet[1] == payloadSpecificFeedback && length >= headerBytes + ssrcPairBytes) {
            const uint8_t *fci = packet + headerBytes + ssrcPairBytes;
            const size_t fciSize = length - headerBytes - ssrcPairBytes;
            if (format == pliFormat || (format == firFormat && fciSize >= firEntryBytes))
                feedback.pictureLoss = true;
            else if (format == applicationLayerFormat) {
                if (const auto bitrate = rembOf(fci, fciSize))
                    feedback.rembBitsPerSecond = bitrate;
            }
        }
        offset += length;
    }
    return feedback;
}

} // namespace tavlo
