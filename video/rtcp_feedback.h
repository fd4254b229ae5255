#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavlo {

// What a tablet asks of the sender in one compound RTCP packet.
struct RtcpFeedback {
    bool pictureLoss = false; // a Picture Loss Indication (PSFB fmt 1) or Full Intra Request (4)
    std::optional<uint64_t> rembBitsPerSecond; // the last receiver estimate (PSFB fmt 15 "REMB")
};

// Reads the payload-specific feedback of a compound RTCP packet, as received after SRTP. Stops at
// the first malformed packet and keeps what came before it; never reads past `size`.
RtcpFeedback parseRtcpFeedback(const uint8_t *data, size_t size);

} // namespace tavlo
