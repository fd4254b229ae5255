#pragma once

#include "video/encoder_pipeline.h"
#include "video/monitor_composition.h"
#include "video/multiview.h"
#include "video/output_load.h"
#include "video/video_worker.h"
#include "video/webrtc_session.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct encoder_packet;

namespace tavlo {

// One monitor instance: what it shows and at which quality, and the three parts that do the work,
// each with its own thread: the picture's layout and composition (`composition`, the UI
// thread's), the encoder pipeline over it (built, retuned and torn down on the video worker), and
// the tablets' sessions (`sessions`, shared with the threads that send video, under its lock).
// Everything else here is the UI thread's. The slow work (the encoder pipeline, the peer
// connections) runs on the video worker thread, so that no request waits for it.
struct Multiview::Impl {
    struct Peer;
    // The sessions by id: the UI thread alone adds and removes them, the encoder's thread takes
    // copies to send to. Every member is under `lock`, which is never held while another lock is
    // taken (video/session_table.cpp).
    struct SessionTable {
        mutable std::mutex lock;
        std::map<QString, std::shared_ptr<Peer>> byId; // under `lock`

        // Stores the session under a new id; the id.
        QString add(std::shared_ptr<Peer> peer);
        bool contains(const QString &id) const;
        int size() const;
        // The session, its last request set to `nowMs` (and, with `remove`, taken out); null when
        // there is none.
        std::shared_ptr<Peer> touch(const QString &id, int64_t nowMs, bool remove);
        void remove(const QString &id);
        // Takes out the sessions listed.
        void removeAll(const std::vector<std::shared_ptr<Peer>> &ended);
        std::map<QString, std::shared_ptr<Peer>> takeAll();
        std::vector<std::shared_ptr<Peer>> copy() const;
        // Takes out the session whose complete offer has waited longest without an answer, if
        // that is more than `waitedMs`; null when none has.
        std::shared_ptr<Peer> takeOldestUnanswered(int64_t nowMs, int64_t waitedMs);
        // The session's last request.
        int64_t lastSeenMs(const Peer &peer) const;
    };

    static constexpr int maxSessions = 4;
    static constexpr int maxSubMonitors = 16;
    static constexpr int maxAnswerLength = 40000; // UTF-16 code units
    static constexpr int64_t sessionSilenceMs = 30000;
    // A full picture gives the place of an offer nobody answered for longer than this.
    static constexpr int64_t unansweredOfferMs = 5000;
    static constexpr int minBitrateKbps = 500;

    Impl() = default;
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Quality -----------------------------------------------------------------------------------
    // The key of a sub-monitor in the main instance's `subMonitors`.
    static QString subMonitorKey(const QString &monitor, const QString &resolution, bool adaptive);
    // Lays the picture out for this instance's monitor and resolution and takes the caps that
    // come with its size; fails with the layout's message, changing nothing.
    void computeLayout();
    // The composition's program and preview items (or single source's item), for this instance's
    // monitor and Studio Mode.
    void refreshMonitorItems();
    QJsonObject capabilities() const;

    // Sessions ---------------------------------------------------------------------------------
    // One video command on this instance; the reply, or a failure with the message.
    QJsonObject command(const QJsonObject &request);
    // Stores a new session under a new id; the id.
    QString addPeer(std::shared_ptr<Peer> peer);
    bool hasPeer(const QString &session) const;
    int peerCount() const;
    // Ends every session, tears the composition down and destroys every sub-monitor.
    void stopAll();
    // Ends the sessions that have been silent too long or whose connection ended; with none left
    // that can still watch, stops the pipeline.
    void maintain();

    // Pipeline ---------------------------------------------------------------------------------
    // Lays out the picture and composes the scene, then hands the encoder pipeline's start to the
    // video worker; a failure here leaves the instance idle with the message. A failure of the
    // start itself reaches the sessions' next requests.
    void startVideo();
    // Releases the scene and hands whatever startVideo started to the worker to tear down; safe
    // when nothing runs.
    void stopPipeline();
    // Lets go of a pipeline whose start failed.
    void dropFailedPipeline();
    // Gives the encoder `bitrateKbps` (on the worker).
    void applyBitrate();
    // The encoder runs ("encoding" in the capability object).
    bool encoding() const { return pipeline && pipeline->running(); }
    // One encoded packet on OBS's output thread: sent to every session of the table that can
    // take it.
    static void deliver(SessionTable &table, encoder_packet *packet, int32_t timebaseNum,
                        int32_t timebaseDen);

    bool webrtc = false;
    bool studioMode = false;
    QString monitor; // empty: the grid; "program", "preview" or a source id
    QString resolution = QStringLiteral("balanced");
    bool adaptive = true;
    int maxBitrateKbps = 3000; // the caps of the laid-out picture
    int maxFps = 15;
    std::map<QString, std::unique_ptr<Impl>> subMonitors; // the main instance's only
    int bitrateKbps = 3000;
    // The tiles, the picture's size and rectangles, and the private scene while it is composed.
    MonitorComposition composition;
    // Set from startVideo until stopPipeline: starting, running, or failed to start.
    std::shared_ptr<EncoderPipeline> pipeline;
    const std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
    // The table's own members, under the names tests reach them by.
    std::mutex &peersLock = sessions->lock;
    std::map<QString, std::shared_ptr<Peer>> &peers = sessions->byId; // by session id
    // Makes each session's peer connection on the worker; sub-monitors get the main instance's.
    // Tests replace it with sessions of their own.
    WebRtcSession::Factory sessionFactory = &WebRtcSession::create;
    // The main instance's; sub-monitors share them.
    std::shared_ptr<OutputLoad> load = std::make_shared<OutputLoad>();
    std::shared_ptr<VideoWorker> worker = std::make_shared<VideoWorker>();

private:
    QJsonObject open();
    // With every place of the picture taken: removes and returns the session whose complete offer
    // has waited longest without an answer, past `unansweredOfferMs`; null while there is room.
    // Fails when no session may give its place.
    std::shared_ptr<Peer> takeAbandonedPlace();

    // The answer to a session that has no peer connection.
    static const char *const unavailableMessage;
    // A new session record whose peer connection the worker makes; its callbacks hold the record
    // weakly.
    std::shared_ptr<Peer> createPeer();
    static void applyAnswer(Peer &peer, const QString &sdp);
    // Ends the session's peer connection on the worker, or has the worker end it once made.
    void closePeer(Peer &peer);
};

// One tablet's session on a monitor instance. Held by shared pointer: the instance's `peers` owns
// it, and whatever runs on other threads holds temporary or weak references.
struct Multiview::Impl::Peer {
    Peer(int requestedKbps, int64_t openedMs) : requestedKbps(requestedKbps), lastSeenMs(openedMs)
    {}

    std::atomic<int> requestedKbps;             // the tablet's wish, within the instance's range
    std::atomic<bool> waitingForKeyframe{true}; // only a keyframe may be sent next
    // The RTP timestamp of the encoder's time zero, random per session as RTP asks.
    const uint32_t rtpStart = QRandomGenerator::global()->generate();
    int64_t lastSeenMs; // the tablet's last request naming the session; under `peersLock`
    std::mutex sdpLock;
    QByteArray localSdp;                     // the complete offer once gathered; under `sdpLock`
    std::atomic<int64_t> offerCompleteMs{0}; // when the offer was complete; 0 before
    std::atomic<bool> answered{false};       // the tablet's answer was accepted
    // The peer connection with its video track, packetizer and RTCP handling: set by the worker
    // once made, taken out by the close (null in tests that need no connection). Read and
    // written only through these, which are atomic.
    std::shared_ptr<WebRtcSession> connection() const { return std::atomic_load(&pc); }
    void setConnection(std::shared_ptr<WebRtcSession> made) { std::atomic_store(&pc, made); }
    std::shared_ptr<WebRtcSession> takeConnection()
    {
        return std::atomic_exchange(&pc, std::shared_ptr<WebRtcSession>());
    }
    std::atomic<bool> connecting{false}; // the worker has yet to make `pc`
    std::atomic<bool> closed{false};     // the session ended; a `pc` made later is closed at once
    // The pipeline the session watches; the UI thread's, set before the session is stored.
    std::shared_ptr<const EncoderPipeline> pipeline;

    // Why the session cannot watch: its connection or its picture's pipeline failed to start.
    // Empty while it can.
    QString startFailure() const;
    void setConnectionFailure(const QString &message);

private:
    std::shared_ptr<WebRtcSession> pc;
    mutable std::mutex failureLock;
    QString connectionFailure; // under failureLock
};

} // namespace tavlo
