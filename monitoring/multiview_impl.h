#pragma once

#include "monitoring/multiview.h"
#include "monitoring/output_load.h"
#include "monitoring/webrtc_session.h"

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

struct obs_scene;
typedef struct obs_scene obs_scene_t;
struct obs_scene_item;
typedef struct obs_scene_item obs_sceneitem_t;
struct obs_source;
typedef struct obs_source obs_source_t;
struct obs_view;
typedef struct obs_view obs_view_t;
struct video_output;
typedef struct video_output video_t;
struct obs_encoder;
typedef struct obs_encoder obs_encoder_t;
struct obs_output;
typedef struct obs_output obs_output_t;
struct encoder_packet;

namespace tavlo {

// One monitor instance: what it shows, at which quality, its picture and tile rectangles, the
// private scene that composes it and the tablets' sessions on it. Everything but `peers` is the
// UI thread's; `peers` is shared with the threads that will send video, under `peersLock`.
struct Multiview::Impl {
    struct Peer;

    static constexpr int gridWidth = 1280;
    static constexpr int boxWidth = 640; // the preview and program boxes on top of the grid
    static constexpr int boxHeight = 360;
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

    // Quality presets -------------------------------------------------------------------------
    // The bitrate cap for a picture: 12000 kbit/s at 1920 x 1080, scaled by pixel count and held
    // between 2000 and 48000.
    static int bitrateCapKbps(int width, int height);
    // The key of a sub-monitor in the main instance's `subMonitors`.
    static QString subMonitorKey(const QString &monitor, const QString &resolution, bool adaptive);

    // Layout and composition ------------------------------------------------------------------
    // Picture size, caps and `layout` for the grid (empty `monitor`) or the single source; fails
    // with a message for a source that has no size yet or is larger than 4K, changing nothing.
    void computeLayout();
    // The source `monitor` names: a new reference, or null.
    obs_source_t *resolveMonitorSource() const;
    // Adds the source to `scene` in the rectangle `layout` holds under `key`; null when there is
    // no source (or OBS refuses it).
    obs_sceneitem_t *addTileItem(obs_source_t *source, const QString &key);
    // Brings the program and preview items (or the single source's item) up to date, replacing
    // one only when the source it should show changed. Does nothing without `scene`.
    void refreshMonitorItems();
    // The picture is the monitored source's size rounded up to even (0 x 0 without a source).
    bool showsSourceAtItsSize() const;
    // The private scene with its tile items and monitor items.
    void composeScene();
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
    // Ends the sessions that have been silent too long; with none left, stops the pipeline.
    void maintain();

    // Pipeline ---------------------------------------------------------------------------------
    // Lays out the picture and composes the scene, then starts encoding; a failure leaves the
    // instance idle with the message.
    void startVideo();
    // Tears down whatever startVideo built; safe when nothing runs.
    void stopPipeline();
    // Gives the encoder `bitrateKbps`.
    void applyBitrate();
    // One encoded packet on OBS's output thread: sent to every session that can take it.
    void onPacket(encoder_packet *packet);

    bool webrtc = false;
    bool studioMode = false;
    QString monitor; // empty: the grid; "program", "preview" or a source id
    QString resolution = QStringLiteral("balanced");
    bool adaptive = true;
    int maxBitrateKbps = 3000;
    int maxFps = 15;
    std::map<QString, std::unique_ptr<Impl>> subMonitors; // the main instance's only
    QJsonArray tiles;
    QJsonObject layout;
    int width = 1280;
    int height = 720;
    int bitrateKbps = 3000;
    obs_scene_t *scene = nullptr;
    obs_view_t *view = nullptr;
    video_t *video = nullptr;
    obs_encoder_t *encoder = nullptr;
    obs_output_t *output = nullptr; // set: the instance is encoding
    bool hardwareEncoder = false;   // `encoder` holds one of `load`'s hardware encoder sessions
    // The time base of the encoder's packet timestamps: one frame of the view's rate. Set before
    // the output starts; read on OBS's output thread.
    int32_t frameTimebaseNum = 1;
    int32_t frameTimebaseDen = 30;
    obs_sceneitem_t *programItem = nullptr;
    obs_sceneitem_t *previewItem = nullptr;
    mutable std::mutex peersLock;
    std::map<QString, std::shared_ptr<Peer>> peers; // by session id
    // Makes each session's peer connection; sub-monitors get the main instance's. Tests replace
    // it with sessions of their own.
    WebRtcSession::Factory sessionFactory = &WebRtcSession::create;
    // The main instance's; sub-monitors share it.
    std::shared_ptr<OutputLoad> load = std::make_shared<OutputLoad>();

private:
    QJsonObject open();
    // With every place of the picture taken: removes and returns the session whose complete offer
    // has waited longest without an answer, past `unansweredOfferMs`; null while there is room.
    // Fails when no session may give its place.
    std::shared_ptr<Peer> takeAbandonedPlace();
    void placeItem(obs_sceneitem_t *&item, obs_source_t *wanted, const QString &key);

    // The answer to a session that has no peer connection.
    static const char *const unavailableMessage;
    // The view, the encoder and the output over the composed scene; fails with a message,
    // leaving the rest for stopPipeline.
    void startEncoding();
    // A new session record with its peer connection; its callbacks hold it weakly.
    std::shared_ptr<Peer> createPeer();
    static void applyAnswer(Peer &peer, const QString &sdp);
    static void closePeer(Peer &peer);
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
    // The peer connection with its video track, packetizer and RTCP handling; set once at
    // creation (null only in tests that need no connection).
    std::shared_ptr<WebRtcSession> pc;
};

} // namespace tavlo
