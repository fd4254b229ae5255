#pragma once

#include "video/webrtc_session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::test {

// A tablet's peer connection as the monitors see it, played by a test: it records every access
// unit sent with its RTP timestamp, reports the open, ended and buffered state the test sets, and
// lets the test fire the tablet's feedback (REMB, picture loss, the gathered offer).
class FakeWebRtcSession : public WebRtcSession {
public:
    struct Sent {
        QByteArray accessUnit;
        uint32_t rtpTimestamp;
    };

    explicit FakeWebRtcSession(Callbacks callbacks) : callbacks(std::move(callbacks)) {}

    void setRemoteAnswer(const QString &sdp) override;
    bool isOpen() const override { return open && !closed; }
    bool hasEnded() const override { return ended || closed; }
    size_t bufferedAmount() const override { return buffered; }
    void send(const QByteArray &accessUnit, uint32_t rtpTimestamp) override;
    void close() override;

    std::atomic<bool> open{true};
    std::atomic<bool> ended{false};
    std::atomic<size_t> buffered{0};

    std::vector<Sent> sent() const;
    size_t sentCount() const;
    bool isClosed() const { return closed; }
    QString answer() const;

    // The tablet's side; nothing happens once the session is closed.
    void fireRemb(uint64_t bitsPerSecond);
    void firePictureLoss();
    void fireGatheringComplete(const QByteArray &sdp);

private:
    Callbacks callbacks; // under `lock`
    mutable std::mutex lock;
    std::vector<Sent> sends;
    QString remoteAnswer;
    std::atomic<bool> closed{false};
};

// Makes fake sessions for a monitor's `sessionFactory` and keeps them, in the order made, for
// the test to drive.
class FakeSessions {
public:
    WebRtcSession::Factory factory();
    std::vector<std::shared_ptr<FakeWebRtcSession>> all() const;
    std::shared_ptr<FakeWebRtcSession> last() const;

private:
    struct Made {
        std::mutex lock;
        std::vector<std::shared_ptr<FakeWebRtcSession>> sessions;
    };
    std::shared_ptr<Made> made = std::make_shared<Made>();
};

} // namespace tavlo::test
