#pragma once

#include <functional>

struct obs_output;
typedef struct obs_output obs_output_t;
struct encoder_packet;

namespace tavlo {

// The plug-in's own output type "tavlo_webrtc_output": it takes the monitoring encoder's H.264
// packets and hands each to whatever handler its monitor installed. Ending data capture after a
// stop runs on a short-lived thread of the output's own, joined by its next start, stop or
// destruction.
using PacketHandler = std::function<void(encoder_packet *packet)>;

// Registers the output type with libobs; once, at module load.
void registerWebRtcOutput();

// Installs (or, with an empty handler, clears) the handler of an output of this type. Once
// cleared, no packet reaches the old handler after this returns.
void setPacketHandler(obs_output_t *output, PacketHandler handler);
// Waits for the thread ending the output's data capture, if one runs.
void joinStopThread(obs_output_t *output);

} // namespace tavlo
