#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavlo {

// One tablet's WebRTC peer connection with its send-only H.264 video track (payload type 102,
// SSRC 42, CNAME "tavlo"), its packetizer and its RTCP handling. Creating one starts the offer and
// ICE gathering; the offer is handed over complete, every host candidate inside, once gathering
// ends. The monitors only ever see this interface; tests put their own sessions behind it.
class WebRtcSession {
public:
    // Called on the library's threads. Whoever builds them holds no strong reference to its own
    // session record, so a callback that outlives the record does nothing.
    struct Callbacks {
        std::function<void(uint64_t bitsPerSecond)> remb; // the tablet's receiver estimate
        std::function<void()> pictureLoss;                // the tablet lost its picture (PLI)
        std::function<void(const QByteArray &sdp)> gatheringComplete; // the complete offer
    };
    using Factory = std::function<std::shared_ptr<WebRtcSession>(Callbacks callbacks)>;

    // The real peer connection; fails with a message when none can be made. Slow (GStreamer
    // builds its elements and starts their threads): never on OBS's UI thread.
    static std::shared_ptr<WebRtcSession> create(Callbacks callbacks);
    // Starts GStreamer and loads what the first peer connection needs, so that it is made
    // quickly; a first start scans GStreamer's plug-ins, which takes seconds. Never on OBS's UI
    // thread; failures are left for `create` to report.
    static void warmUp();

    virtual ~WebRtcSession() = default;

    // Checks the tablet's complete answer and hands it to the library without waiting for the
    // library (its lock included); fails with a message for an answer that does not take the
    // offered video. An answer the library refuses, or has not applied within 2 s, ends the
    // session.
    virtual void setRemoteAnswer(const QString &sdp) = 0;
    // Media can be sent (the connection is up and the track open).
    virtual bool isOpen() const = 0;
    // The connection failed or was closed, or the answer was not applied; the session is dead.
    virtual bool hasEnded() const = 0;
    // Bytes accepted by `send` and not yet handed to the network.
    virtual size_t bufferedAmount() const = 0;
    // Sends one H.264 access unit (NAL units with start codes) stamped with its RTP timestamp
    // (90 kHz clock). Called on OBS's output thread; never throws and never blocks for long, and
    // does nothing once the session is closed or closing.
    virtual void send(const QByteArray &accessUnit, uint32_t rtpTimestamp) = 0;
    // Drops the callbacks, then closes the connection; no callback runs once this returns.
    virtual void close() = 0;
};

} // namespace tavlo
