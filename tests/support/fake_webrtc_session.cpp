/*
 * Plays the tablet's end of a connection: what a monitor sends is stored for the test to read, and
 * the fire methods pass the tablet's feedback to the monitor's callbacks. Sessions come from the
 * factory, which also keeps each one so the test can reach it. Mutexes guard the stored data, as
 * monitor and test may use different threads.
 */
#include "tests/support/fake_webrtc_session.h"

namespace tavlo::test {

void FakeWebRtcSession::setRemoteAnswer(const QString &sdp)
{
    std::lock_guard<std::mutex> guard(lock);
    remoteAnswer = sdp;
}

void FakeWebRtcSession::send(const QByteArray &accessUnit, uint32_t rtpTimestamp)
{
    if (closed)
        return;
    std::lock_guard<std::mutex> guard(lock);
    sends.push_back({accessUnit, rtpTimestamp});
}

void FakeWebRtcSession::close()
{
    std::lock_guard<std::mutex> guard(lock);
    // Dropping the callbacks is what makes later fire calls do nothing.
    callbacks = {};
    closed = true;
}

std::vector<FakeWebRtcSession::Sent> FakeWebRtcSession::sent() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sends;
}

size_t FakeWebRtcSession::sentCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return sends.size();
}

QString FakeWebRtcSession::answer() const
{
    std::lock_guard<std::mutex> guard(lock);
    return remoteAnswer;
}

void FakeWebRtcSession::fireRemb(uint64_t bitsPerSecond)
{
    Callbacks current;
    {
        // The callback is copied under the lock and called after it is released. The mutex is not
        // recursive, so a callback that calls send() or close() on this session would otherwise
        // deadlock.
        std::lock_guard<std::mutex> guard(lock);
        current = callbacks;
    }
    if (current.remb)
        current.remb(bitsPerSecond);
}

void FakeWebRtcSession::firePictureLoss()
{
    Callbacks current;
    {
        std::lock_guard<std::mutex> guard(lock);
        current = callbacks;
    }
    if (current.pictureLoss)
        current.pictureLoss();
}

void FakeWebRtcSession::fireGatheringComplete(const QByteArray &sdp)
{
    Callbacks current;
    {
        std::lock_guard<std::mutex> guard(lock);
        current = callbacks;
    }
    if (current.gatheringComplete)
        current.gatheringComplete(sdp);
}

WebRtcSession::Factory FakeSessions::factory()
{
    // The factory shares ownership of the list, so it keeps working even if it outlives the
    // FakeSessions object.
    const std::shared_ptr<Made> into = made;
    return [into](WebRtcSession::Callbacks callbacks) -> std::shared_ptr<WebRtcSession> {
        auto session = std::make_shared<FakeWebRtcSession>(std::move(callbacks));
        std::lock_guard<std::mutex> guard(into->lock);
        into->sessions.push_back(session);
        return session;
    };
}

std::vector<std::shared_ptr<FakeWebRtcSession>> FakeSessions::all() const
{
    std::lock_guard<std::mutex> guard(made->lock);
    return made->sessions;
}

std::shared_ptr<FakeWebRtcSession> FakeSessions::last() const
{
    std::lock_guard<std::mutex> guard(made->lock);
    return made->sessions.empty() ? nullptr : made->sessions.back();
}

} // namespace tavlo::test
