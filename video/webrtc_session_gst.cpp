// One tablet's peer connection over GStreamer's webrtcbin, one pipeline per session:
// appsrc (H.264 access units) -> rtph264pay (payload type 102, SSRC 42) -> webrtcbin (send-only,
// max-bundle, host candidates only). Every call of the session interface maps here onto its
// webrtcbin equivalent.
#include "video/webrtc_session.h"

#include "common/failure.h"
#include "video/dtls_certificate.h"
#include "video/rtcp_feedback.h"
#include "video/session_description.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavlo {

namespace {

constexpr guint payloadType = videoPayloadType;
constexpr guint ssrc = 42;
constexpr guint64 maxQueuedBytes = 8 * 1024 * 1024; // beyond the monitors' 2 MiB keyframe gate
// Each candidate of an answer makes webrtcbin check an address the tablet names (a ".local" one
// starts a lookup first); a tablet on the same network needs a few.
constexpr unsigned maxAnswerCandidates = 32;
constexpr GstClockTime answerTimeout = 2 * GST_SECOND;
constexpr const char *codecCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,rtcp-fb-nack-pli=(boolean)true,"
    "rtcp-fb-goog-remb=(boolean)true,a-mid=(string)video,ssrc=(uint)42";

const char *const unavailableMessage =
    "Video previews over WebRTC are not available on this computer";

// Elements a session makes, itself or inside webrtcbin; loading their plug-ins ahead makes the
// first session as quick as the next. Only the first three are required.
const char *const sessionElements[] = {"appsrc",  "rtph264pay", "webrtcbin",   "rtpbin",
                                       "nicesrc", "nicesink",   "dtlssrtpenc", "dtlssrtpdec",
                                       "srtpenc", "srtpdec",    "rtpfunnel",   "funnel"};
constexpr size_t requiredElements = 3;

// gst_init may run once per process, from the video worker (never OBS's UI thread).
void ensureGstreamer()
{
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        if (!gst_init_check(nullptr, nullptr, nullptr))
            return;
        usable = true;
        for (size_t i = 0; i < std::size(sessionElements); ++i) {
            GstElementFactory *factory = gst_element_factory_find(sessionElements[i]);
            if (factory) {
                GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
                if (loaded)
                    gst_object_unref(loaded);
                gst_object_unref(factory);
            } else if (i < requiredElements) {
                usable = false;
            }
        }
        dtlsCertificatePem(); // made once, here, not while a tablet waits
    });
    if (!usable)
        fail(QString::fromUtf8(unavailableMessage));
}

struct Core;

// The session whose user callback this thread is running, so that a close from inside it neither
// waits for itself nor stops the pipeline from one of the pipeline's own threads.
thread_local const Core *runningCallbackOf = nullptr;

// Everything the GStreamer threads touch. Handlers get a plain pointer: the core outlives the
// pipeline's NULL state, after which no GStreamer thread of this session runs.
struct Core {
    GstElement *pipeline = nullptr;
    GstElement *source = nullptr;
    GstElement *webrtc = nullptr;

    std::recursive_mutex callbackLock; // held while a user callback runs
    WebRtcSession::Callbacks callbacks;
    bool closed = false; // under callbackLock
    bool gathered = false;

    std::atomic<bool> closing{false};
    std::atomic<int> connectionState{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
    // The answer is applied on webrtcbin's thread: pending until it replies; failed when it
    // refused the answer or did not reply within `answerTimeout`, which ends the session.
    std::atomic<bool> answerPending{false};
    std::atomic<bool> answerFailed{false};
    std::mutex deadlineLock;
    GstClockID answerDeadline = nullptr; // under deadlineLock

    void cancelAnswerDeadline()
    {
        GstClockID deadline = nullptr;
        {
            std::lock_guard<std::mutex> lock(deadlineLock);
            std::swap(deadline, answerDeadline);
        }
        if (deadline) {
            gst_clock_id_unschedule(deadline);
            gst_clock_id_unref(deadline);
        }
    }

    std::vector<std::pair<gpointer, gulong>> handlers; // (instance, handler id), for disconnecting
    std::mutex handlersLock;

    std::mutex sendLock; // the RTP timestamp unwrapping state
    bool haveTimestamp = false;
    uint32_t lastTimestamp = 0;
    int64_t extendedTimestamp = 0;
    GstClockTime firstRunningTime = 0;

    ~Core()
    {
        cancelAnswerDeadline();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        // A handler connected by webrtcbin's thread while `close` ran is still listed.
        disconnectHandlers();
        if (source)
            gst_object_unref(source);
        if (webrtc)
            gst_object_unref(webrtc);
    }

    template <typename Call> void invoke(Call &&call)
    {
        std::lock_guard<std::recursive_mutex> lock(callbackLock);
        if (closed)
            return;
        const Core *outer = runningCallbackOf;
        runningCallbackOf = this;
        try {
            call(callbacks);
        } catch (...) {
            // A callback that throws must not unwind through GStreamer's C frames.
        }
        runningCallbackOf = outer;
    }

    void track(gpointer instance, gulong id)
    {
        std::lock_guard<std::mutex> lock(handlersLock);
        handlers.emplace_back(instance, id);
    }

    void disconnectHandlers()
    {
        std::vector<std::pair<gpointer, gulong>> taken;
        {
            std::lock_guard<std::mutex> lock(handlersLock);
            taken.swap(handlers);
        }
        for (const auto &[instance, id] : taken) {
            if (g_signal_handler_is_connected(instance, id))
                g_signal_handler_disconnect(instance, id);
            g_object_unref(instance);
        }
    }
};

void reportFeedback(Core &core, const RtcpFeedback &feedback)
{
    if (!feedback.pictureLoss && !feedback.rembBitsPerSecond)
        return;
    core.invoke([&](WebRtcSession::Callbacks &callbacks) {
        if (feedback.rembBitsPerSecond && callbacks.remb)
            callbacks.remb(*feedback.rembBitsPerSecond);
        if (feedback.pictureLoss && callbacks.pictureLoss)
            callbacks.pictureLoss();
    });
}

// Every RTCP packet the tablet sends reaches the RTP session here, already decrypted.
void onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    const RtcpFeedback feedback = parseRtcpFeedback(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    reportFeedback(*static_cast<Core *>(data), feedback);
}

// The RTP session turns a picture loss (or a full intra request) into a force-key-unit event
// travelling upstream towards the source.
GstPadProbeReturn onUpstreamEvent(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure *structure = event ? gst_event_get_structure(event) : nullptr;
    if (structure && gst_structure_has_name(structure, "GstForceKeyUnit")) {
        RtcpFeedback feedback;
        feedback.pictureLoss = true;
        reportFeedback(*static_cast<Core *>(data), feedback);
    }
    return GST_PAD_PROBE_OK;
}

void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    static_cast<Core *>(data)->connectionState = state;
}

void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    auto &core = *static_cast<Core *>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(webrtc, "local-description", &description, nullptr);
    if (!description)
        return;
    markCandidatesComplete(description->sdp);
    gchar *text = gst_sdp_message_as_text(description->sdp);
    const QByteArray sdp(text);
    g_free(text);
    gst_webrtc_session_description_free(description);
    core.invoke([&](WebRtcSession::Callbacks &callbacks) {
        if (core.gathered)
            return;
        core.gathered = true;
        if (callbacks.gatheringComplete)
            callbacks.gatheringComplete(sdp);
    });
}

// Every session presents this process's ECDSA certificate (dtls_certificate.h) in place of
// webrtcbin's RSA one. webrtcbin makes its DTLS elements while it creates the offer and takes the
// offer's fingerprint from them, so the certificate goes in as they are added.
void onDeepElementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    const QByteArray &pem = dtlsCertificatePem();
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "dtlssrtpdec") && !pem.isEmpty())
        g_object_set(element, "pem", pem.constData(), nullptr);
}

// The RTP session exists once the local description has created the transport: watch its RTCP.
void watchRtcp(Core &core)
{
    GstElement *rtpbin = nullptr;
    GstIterator *children = gst_bin_iterate_elements(GST_BIN(core.webrtc));
    GValue item = G_VALUE_INIT;
    while (!rtpbin && gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpbin"))
            rtpbin = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
    if (!rtpbin)
        return;
    GObject *session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session)
        return;
    core.track(session,
               g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), &core));
    // `track` keeps the reference taken by the signal and drops it after disconnecting.
}

void onLocalDescriptionSet(GstPromise *promise, gpointer data)
{
    auto &core = *static_cast<Core *>(data);
    gst_promise_unref(promise);
    if (!core.closing)
        watchRtcp(core);
}

void onOfferCreated(GstPromise *promise, gpointer data)
{
    auto &core = *static_cast<Core *>(data);
    GstWebRTCSessionDescription *offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure *reply = gst_promise_get_reply(promise);
        if (reply &&
            gst_structure_has_field_typed(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (!offer)
        return;
    if (!core.closing) {
        // webrtcbin may take the fingerprint before the session's own certificate is in place.
        shapeOffer(offer->sdp, certificateFingerprint(dtlsCertificatePem()));
        GstPromise *set = gst_promise_new_with_change_func(onLocalDescriptionSet, &core, nullptr);
        g_signal_emit_by_name(core.webrtc, "set-local-description", offer, set);
    }
    gst_webrtc_session_description_free(offer);
}

// The handlers of an answer's promise and deadline hold the core weakly: either may fire after the
// session is gone.
void releaseWeakCore(gpointer data)
{
    delete static_cast<std::weak_ptr<Core> *>(data);
}

void onRemoteDescriptionSet(GstPromise *promise, gpointer data)
{
    const std::shared_ptr<Core> core = static_cast<std::weak_ptr<Core> *>(data)->lock();
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure *reply = replied ? gst_promise_get_reply(promise) : nullptr;
    const bool refused = !replied || (reply && gst_structure_has_field(reply, "error"));
    gst_promise_unref(promise);
    if (!core)
        return;
    if (refused)
        core->answerFailed = true;
    core->answerPending = false;
    core->cancelAnswerDeadline();
}

gboolean onAnswerDeadline(GstClock *, GstClockTime, GstClockID, gpointer data)
{
    if (const std::shared_ptr<Core> core = static_cast<std::weak_ptr<Core> *>(data)->lock()) {
        if (core->answerPending)
            core->answerFailed = true;
    }
    return TRUE;
}

// Hands the answer to webrtcbin from GStreamer's own thread pool: the signal takes webrtcbin's
// lock, which its thread may hold for a while.
struct PendingAnswer {
    std::weak_ptr<Core> core;
    GstWebRTCSessionDescription *answer;
};

void emitAnswer(GstElement *, gpointer data)
{
    auto &pending = *static_cast<PendingAnswer *>(data);
    const std::shared_ptr<Core> core = pending.core.lock();
    if (!core || core->closing)
        return;
    GstPromise *promise = gst_promise_new_with_change_func(
        onRemoteDescriptionSet, new std::weak_ptr<Core>(core), releaseWeakCore);
    g_signal_emit_by_name(core->webrtc, "set-remote-description", pending.answer, promise);
}

void releasePendingAnswer(gpointer data)
{
    auto *pending = static_cast<PendingAnswer *>(data);
    gst_webrtc_session_description_free(pending->answer);
    delete pending;
}

// Sets the pipeline to NULL away from the pipeline's own threads.
void stopPipelineAsync(GstElement *, gpointer data)
{
    auto *core = static_cast<std::shared_ptr<Core> *>(data);
    gst_element_set_state((*core)->pipeline, GST_STATE_NULL);
}

void releaseCore(gpointer data)
{
    delete static_cast<std::shared_ptr<Core> *>(data);
}

class GstWebRtcSession final : public WebRtcSession {
public:
    explicit GstWebRtcSession(Callbacks callbacks) : core(std::make_shared<Core>())
    {
        core->callbacks = std::move(callbacks);
        build();
        start();
    }

    ~GstWebRtcSession() override { close(); }

    void setRemoteAnswer(const QString &sdp) override
    {
        if (core->closing)
            fail(QStringLiteral("This video session has ended"));
        const QByteArray text = sdp.toUtf8();
        GstSDPMessage *message = nullptr;
        gst_sdp_message_new(&message);
        const bool parsed =
            !text.trimmed().isEmpty() &&
            gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()),
                                         guint(text.size()), message) == GST_SDP_OK &&
            gst_sdp_message_get_version(message);
        if (!parsed || !acceptsOfferedVideo(message)) {
            gst_sdp_message_free(message);
            fail(parsed ? QStringLiteral("The tablet's video answer does not accept H.264 video")
                        : QStringLiteral("The tablet's video answer is not a session description"));
        }
        keepFirstCandidates(message, maxAnswerCandidates);
        GstWebRTCSessionDescription *answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
        // webrtcbin applies it on its own thread; this thread (OBS's UI thread) does not wait.
        core->answerPending = true;
        startAnswerDeadline();
        gst_element_call_async(core->pipeline, emitAnswer, new PendingAnswer{core, answer},
                               releasePendingAnswer);
    }

    bool isOpen() const override
    {
        return !core->closing && !core->answerFailed &&
               core->connectionState == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    }

    bool hasEnded() const override
    {
        const int state = core->connectionState;
        return core->closing || core->answerFailed ||
               state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
               state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    }

    size_t bufferedAmount() const override
    {
        return size_t(gst_app_src_get_current_level_bytes(GST_APP_SRC(core->source)));
    }

    void send(const QByteArray &accessUnit, uint32_t rtpTimestamp) override
    {
        if (core->closing || accessUnit.isEmpty())
            return;
        GstClockTime pts;
        {
            std::lock_guard<std::mutex> lock(core->sendLock);
            if (!core->haveTimestamp) {
                core->haveTimestamp = true;
                core->firstRunningTime = runningTime();
                // webrtcbin links its RTP session once the pipeline already plays: give the whole
                // path its latency before the first frame, or the sender reports lack a clock.
                gst_bin_recalculate_latency(GST_BIN(core->pipeline));
            } else {
                core->extendedTimestamp += int32_t(rtpTimestamp - core->lastTimestamp);
            }
            core->lastTimestamp = rtpTimestamp;
            // A timestamp before the first one is sent at the first one's time.
            const int64_t ticks = std::max<int64_t>(core->extendedTimestamp, 0);
            pts = core->firstRunningTime + gst_util_uint64_scale(guint64(ticks), GST_SECOND, 90000);
        }
        GstBuffer *buffer = gst_buffer_new_memdup(accessUnit.constData(), gsize(accessUnit.size()));
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        gst_app_src_push_buffer(GST_APP_SRC(core->source), buffer); // takes the buffer
    }

    void close() override
    {
        if (core->closing.exchange(true))
            return;
        Callbacks dropped;
        {
            // Waits for a callback running on another thread; this thread's own is re-entered.
            std::lock_guard<std::recursive_mutex> lock(core->callbackLock);
            core->closed = true;
            dropped = std::move(core->callbacks);
            core->callbacks = {};
        }
        core->disconnectHandlers();
        core->cancelAnswerDeadline();
        if (runningCallbackOf) {
            // A pipeline thread cannot wait for the pipeline to stop: GStreamer stops it from its
            // own thread pool, and the core lives until then.
            gst_element_call_async(core->pipeline, stopPipelineAsync,
                                   new std::shared_ptr<Core>(core), releaseCore);
        } else {
            gst_element_set_state(core->pipeline, GST_STATE_NULL);
        }
    }

private:
    // Ends the session when webrtcbin has not applied the answer within `answerTimeout`.
    void startAnswerDeadline()
    {
        core->cancelAnswerDeadline();
        GstClock *clock = gst_system_clock_obtain();
        GstClockID deadline =
            gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + answerTimeout);
        gst_object_unref(clock);
        gst_clock_id_wait_async(deadline, onAnswerDeadline, new std::weak_ptr<Core>(core),
                                releaseWeakCore);
        std::lock_guard<std::mutex> lock(core->deadlineLock);
        core->answerDeadline = deadline;
    }

    GstClockTime runningTime() const
    {
        GstClock *clock = gst_element_get_clock(core->pipeline);
        if (!clock)
            return 0;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(core->pipeline);
        return now > base ? now - base : 0;
    }

    void build()
    {
        core->pipeline = gst_pipeline_new(nullptr);
        gst_object_ref_sink(core->pipeline);
        core->source = gst_element_factory_make("appsrc", nullptr);
        GstElement *payloader = gst_element_factory_make("rtph264pay", nullptr);
        core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!core->source || !payloader || !core->webrtc) {
            if (payloader)
                gst_object_unref(gst_object_ref_sink(payloader));
            fail(QString::fromUtf8(unavailableMessage));
        }
        gst_object_ref_sink(core->source);
        gst_object_ref_sink(core->webrtc);
        gst_bin_add_many(GST_BIN(core->pipeline), core->source, payloader, core->webrtc, nullptr);

        GstCaps *streamCaps =
            gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        g_object_set(core->source, "caps", streamCaps, "is-live", TRUE, "format", GST_FORMAT_TIME,
                     "do-timestamp", FALSE, "max-bytes", maxQueuedBytes, nullptr);
        gst_caps_unref(streamCaps);
        // A tablet that falls behind loses its oldest frames; `send` never blocks.
        gst_app_src_set_leaky_type(GST_APP_SRC(core->source), GST_APP_LEAKY_TYPE_DOWNSTREAM);
        g_object_set(payloader, "pt", payloadType, "ssrc", ssrc, "config-interval", -1, nullptr);
        g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        setCname();

        GstPad *sink = gst_element_request_pad_simple(core->webrtc, "sink_%u");
        GstPad *paySource = gst_element_get_static_pad(payloader, "src");
        const bool linked = gst_element_link(core->source, payloader) && sink &&
                            gst_pad_link(paySource, sink) == GST_PAD_LINK_OK;
        gst_object_unref(paySource);
        if (linked) {
            g_object_set(sink, "msid", "tavlo", nullptr);
            GstWebRTCRTPTransceiver *transceiver = nullptr;
            g_object_get(sink, "transceiver", &transceiver, nullptr);
            if (transceiver) {
                GstCaps *caps = gst_caps_from_string(codecCaps);
                g_object_set(transceiver, "direction",
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                             "codec-preferences", caps, nullptr);
                gst_caps_unref(caps);
                gst_object_unref(transceiver);
            }
        }
        if (sink)
            gst_object_unref(sink);
        if (!linked)
            fail(QString::fromUtf8(unavailableMessage));

        Core *data = core.get();
        GstPad *sourcePad = gst_element_get_static_pad(core->source, "src");
        gst_pad_add_probe(sourcePad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, data,
                          nullptr);
        gst_object_unref(sourcePad);
        core->track(g_object_ref(core->webrtc),
                    g_signal_connect(core->webrtc, "notify::connection-state",
                                     G_CALLBACK(onConnectionState), data));
        core->track(g_object_ref(core->webrtc),
                    g_signal_connect(core->webrtc, "notify::ice-gathering-state",
                                     G_CALLBACK(onGatheringState), data));
        core->track(g_object_ref(core->webrtc),
                    g_signal_connect(core->webrtc, "deep-element-added",
                                     G_CALLBACK(onDeepElementAdded), nullptr));
    }

    // The RTP session's CNAME goes into the offer's SSRC lines.
    void setCname()
    {
        GstIterator *children = gst_bin_iterate_elements(GST_BIN(core->webrtc));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory *factory = gst_element_get_factory(element);
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpbin")) {
                GstStructure *sdes = nullptr;
                g_object_get(element, "sdes", &sdes, nullptr);
                if (sdes) {
                    gst_structure_set(sdes, "cname", G_TYPE_STRING, "tavlo", nullptr);
                    g_object_set(element, "sdes", sdes, nullptr);
                    gst_structure_free(sdes);
                }
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(children);
    }

    void start()
    {
        if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            core->closing = true;
            core->disconnectHandlers();
            gst_element_set_state(core->pipeline, GST_STATE_NULL);
            fail(QString::fromUtf8(unavailableMessage));
        }
        GstPromise *promise = gst_promise_new_with_change_func(onOfferCreated, core.get(), nullptr);
        g_signal_emit_by_name(core->webrtc, "create-offer", nullptr, promise);
    }

    std::shared_ptr<Core> core;
};

} // namespace

void WebRtcSession::warmUp()
{
    try {
        ensureGstreamer();
    } catch (const std::exception &) {
        // `create` reports it to the tablet that asks.
    }
}

std::shared_ptr<WebRtcSession> WebRtcSession::create(Callbacks callbacks)
{
    ensureGstreamer();
    return std::make_shared<GstWebRtcSession>(std::move(callbacks));
}

} // namespace tavlo
