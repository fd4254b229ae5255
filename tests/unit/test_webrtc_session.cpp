// The tablets' peer connection over GStreamer's webrtcbin, against a real receiving peer in the
// same process: the offer, the answer, H.264 frames decoded at the far end, picture-loss and
// bitrate feedback, bad answers, and closing in every phase without leaving anything behind.
#include "video/dtls_certificate.h"
#include "video/rtcp_feedback.h"
#include "video/session_description.h"
#include "video/webrtc_session.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace tavlo;

// Drives WebRtcSession from its offer to its close, with a Receiver pipeline playing the tablet.
// The session's callbacks write into a shared Reports on GStreamer's threads, and the tests poll
// that object from the main thread. A connection needs a fixed order: wait for gathering, take the
// offer, let the receiver answer it, set that answer, wait until the session is open, then send.
// The frames come from one encoding run before the first test. The RTCP parser and the checks on
// answers are also tested alone, on bytes and text built by small helpers.
Q_DECLARE_METATYPE(std::optional<uint64_t>)

namespace {

constexpr int frameWidth = 320;
constexpr int frameHeight = 240;
// RTP video counts time at 90 kHz, so one frame at 15 per second lasts 90000 / 15 = 6000 ticks.
// The 15 must agree with the framerate in encodeFrames() and with the wait in sendFrames().
constexpr uint32_t ticksPerFrame = 90000 / 15;
constexpr int timeoutMs = 15000;

// What a session's callbacks reported, written on GStreamer's threads.
struct Reports {
    // Guards `offer` alone; the other members are atomics, so tests can poll them without the
    // lock.
    std::mutex lock;
    QByteArray offer;
    std::atomic<int> gatheringCalls{0};
    std::atomic<int> pictureLosses{0};
    std::atomic<uint64_t> remb{0};
    // Counts callbacks that ran while `closed` was set. A test sets `closed` once close() has
    // returned, so a count above zero means a callback came after the close.
    std::atomic<int> afterClose{0};
    std::atomic<bool> closed{false};

    QByteArray takeOffer()
    {
        // The callback that stores the offer runs on another thread, so the copy is made under the
        // lock. The stored offer is not cleared, and a second call returns it again.
        std::lock_guard<std::mutex> guard(lock);
        return offer;
    }
};

// Each callback holds its own reference to `reports`, so a late callback still writes to a live
// object. The references also serve as a measure: once a session is gone, a use count of 1 shows
// that its callbacks were released with it.
WebRtcSession::Callbacks callbacksFor(const std::shared_ptr<Reports> &reports)
{
    WebRtcSession::Callbacks callbacks;
    const auto count = [reports] {
        if (reports->closed)
            ++reports->afterClose;
    };
    callbacks.gatheringComplete = [reports, count](const QByteArray &sdp) {
        count();
        std::lock_guard<std::mutex> guard(reports->lock);
        reports->offer = sdp;
        // Counted while the lock is still held: a test that sees the count rise and calls
        // takeOffer() waits for the lock and then gets the stored offer, not an empty one.
        ++reports->gatheringCalls;
    };
    callbacks.pictureLoss = [reports, count] {
        count();
        ++reports->pictureLosses;
    };
    callbacks.remb = [reports, count](uint64_t bitsPerSecond) {
        count();
        reports->remb = bitsPerSecond;
    };
    return callbacks;
}

struct EncodedFrame {
    QByteArray data;
    bool keyframe;
};

// Baseline H.264 access units in byte-stream form, as OBS's encoder hands them over.
QList<EncodedFrame> encodeFrames(int count)
{
    // num-buffers ends the stream after `count` frames, and that end stops the pull loop below.
    // sync=false lets the frames through as fast as they are encoded instead of at 15 per second.
    // alignment=au gives one whole frame per sample, and key-int-max=15 puts at most a second
    // between keyframes.
    const QByteArray description =
        QStringLiteral("videotestsrc num-buffers=%1 pattern=ball ! "
                       "video/x-raw,format=I420,width=%2,height=%3,framerate=15/1 ! "
                       "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
                       "bframes=0 ! video/x-h264,profile=constrained-baseline,"
                       "stream-format=byte-stream,alignment=au ! appsink name=sink sync=false")
            .arg(count)
            .arg(frameWidth)
            .arg(frameHeight)
            .toUtf8();
    GstElement *pipeline = gst_parse_launch(description.constData(), nullptr);
    QList<EncodedFrame> frames;
    // Without a pipeline the list stays empty, and the size check in initTestCase() then reports
    // the failure.
    if (!pipeline)
        return frames;
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The pull blocks until a sample arrives and returns null at the end of the stream. Each
    // sample belongs to the caller and is released at the end of its round.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        // The bytes are copied because the mapped memory may not be used after the unmap below.
        // GStreamer flags frames that depend on others as delta units, so a frame without that
        // flag is a keyframe.
        frames.append({QByteArray(reinterpret_cast<const char *>(map.data), int(map.size)),
                       !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    // An element must be back in the NULL state before its last reference goes. `sink` needs its
    // own unref because gst_bin_get_by_name returns a new reference.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

// Blocks until webrtcbin has replied, and so turns its asynchronous actions into steps that follow
// one another. The reply belongs to the promise, which is released here, so the caller gets a copy
// to free, or null when the reply was empty.
GstStructure *waitForReply(GstPromise *promise)
{
    gst_promise_wait(promise);
    const GstStructure *reply = gst_promise_get_reply(promise);
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(promise);
    return copy;
}

// A receive-only tablet: webrtcbin -> rtph264depay -> avdec_h264 -> appsink.
class Receiver {
public:
    Receiver()
    {
        // webrtcbin is not linked to the depayloader in this description, because its source pad
        // appears only after negotiation; onPadAdded() makes the link then. With sync=false
        // decoded frames reach the appsink at once, and nextFrameSize() pulls them there.
        pipeline = gst_parse_launch("webrtcbin name=peer bundle-policy=max-bundle "
                                    "rtph264depay name=depay ! avdec_h264 ! "
                                    "appsink name=frames sync=false emit-signals=false",
                                    nullptr);
        webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "peer");
        depay = gst_bin_get_by_name(GST_BIN(pipeline), "depay");
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
        g_signal_connect(webrtc, "pad-added", G_CALLBACK(onPadAdded), depay);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    ~Receiver()
    {
        // Stopping the pipeline first ends its streaming threads, so no pad callback can still use
        // `depay` when the references go. The three elements were fetched by name and each holds a
        // reference besides the pipeline's own.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(depay);
        gst_object_unref(webrtc);
        gst_object_unref(pipeline);
    }

    // Takes the offer and returns the complete answer once gathering is over.
    QByteArray answer(const QByteArray &offerText)
    {
        GstSDPMessage *message = nullptr;
        gst_sdp_message_new_from_text(offerText.constData(), &message);
        // The description takes ownership of `message`, so freeing `offer` further down frees
        // both.
        GstWebRTCSessionDescription *offer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, "set-remote-description", offer, promise);
        if (GstStructure *reply = waitForReply(promise))
            gst_structure_free(reply);
        gst_webrtc_session_description_free(offer);

        promise = gst_promise_new();
        // An answer can be created only when the remote offer is in place, which is why the reply
        // to set-remote-description was awaited first. The reply here carries the answer; if it
        // carries none, the function returns an empty array.
        g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
        GstStructure *reply = waitForReply(promise);
        GstWebRTCSessionDescription *answer = nullptr;
        if (reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
        if (reply)
            gst_structure_free(reply);
        if (!answer)
            return {};
        promise = gst_promise_new();
        // Setting the local description starts the gathering of ICE candidates, which the loop
        // below waits for.
        g_signal_emit_by_name(webrtc, "set-local-description", answer, promise);
        if (GstStructure *done = waitForReply(promise))
            gst_structure_free(done);
        gst_webrtc_session_description_free(answer);

        QElapsedTimer timer;
        timer.start();
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        // Polls every 20 ms, and qWait keeps the test's event loop running meanwhile. When the
        // time runs out the loop just ends, and the description is returned as it stands then.
        while (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && timer.elapsed() < timeoutMs) {
            QTest::qWait(20);
            g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        }
        GstWebRTCSessionDescription *local = nullptr;
        // Read back from webrtcbin instead of using `answer`, which was made before gathering and
        // so lacks the candidates. The property returns a copy that is freed below.
        g_object_get(webrtc, "local-description", &local, nullptr);
        if (!local)
            return {};
        gchar *text = gst_sdp_message_as_text(local->sdp);
        const QByteArray result(text);
        g_free(text);
        gst_webrtc_session_description_free(local);
        return result;
    }

    // The certificate the sending session presented in the DTLS handshake (PEM), once connected.
    QByteArray senderCertificate() const
    {
        // Walks from the first transceiver to its receiver and on to the DTLS transport, which
        // holds the peer's certificate. Each step returns a new reference that is dropped as soon
        // as the next object is fetched. If a step yields nothing, `pem` stays null and the result
        // is an empty array.
        GstWebRTCRTPTransceiver *transceiver = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
        if (!transceiver)
            return {};
        GstWebRTCRTPReceiver *rtpReceiver = nullptr;
        g_object_get(transceiver, "receiver", &rtpReceiver, nullptr);
        gst_object_unref(transceiver);
        GstWebRTCDTLSTransport *transport = nullptr;
        if (rtpReceiver) {
            g_object_get(rtpReceiver, "transport", &transport, nullptr);
            gst_object_unref(rtpReceiver);
        }
        gchar *pem = nullptr;
        if (transport) {
            g_object_get(transport, "remote-certificate", &pem, nullptr);
            gst_object_unref(transport);
        }
        const QByteArray result(pem);
        g_free(pem);
        return result;
    }

    // The size of the next decoded frame, or an empty size when none comes in time.
    QSize nextFrameSize(int waitMs)
    {
        // A wait of 0 only polls: it returns a frame that is already decoded or gives up at once.
        // framesReachARealPeer() uses this to drain the appsink between sends.
        GstSample *sample =
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GstClockTime(waitMs) * GST_MSECOND);
        // A default QSize is -1 by -1 and so not valid, which is how callers tell a missing frame
        // from a decoded one.
        if (!sample)
            return {};
        int width = 0;
        int height = 0;
        const GstStructure *caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        gst_structure_get_int(caps, "width", &width);
        gst_structure_get_int(caps, "height", &height);
        gst_sample_unref(sample);
        return {width, height};
    }

    // What a decoder does when it lost the picture: asks upstream for a keyframe, which the RTP
    // session turns into a PLI to the sender.
    void requestKeyframe()
    {
        // An event pushed on a sink pad travels to the pad linked to it, here webrtcbin's source
        // pad. The depayloader must therefore be linked already, so call this only once frames
        // have arrived. The push takes ownership of the event.
        GstPad *pad = gst_element_get_static_pad(depay, "sink");
        gst_pad_push_event(pad,
                           gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                  G_TYPE_BOOLEAN, TRUE, nullptr)));
        gst_object_unref(pad);
    }

private:
    // Called when webrtcbin gains a pad, with the depayloader as `data`. Sink pads are ignored,
    // since received media leaves through source pads. Only the first source pad is linked; with
    // the depayloader taken, later ones stay unlinked.
    static void onPadAdded(GstElement *, GstPad *pad, gpointer data)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        GstPad *sinkPad = gst_element_get_static_pad(GST_ELEMENT(data), "sink");
        if (!gst_pad_is_linked(sinkPad))
            gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }

    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *depay = nullptr;
    GstElement *sink = nullptr;
};

int countEntries(const char *directory)
{
    // QDir::System matters for /proc/self/fd: its links to sockets and pipes point at no real
    // path, and QDir would leave them out otherwise. Listing that directory opens a descriptor of
    // its own, which is in every count alike and cancels out when two counts are compared.
    return int(QDir(QString::fromUtf8(directory))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// Takes ints so that values above 127 and computed ones can stand in the braces without a
// narrowing error. Each value must fit in one byte, as the cast keeps only the low eight bits.
QByteArray rtcp(std::initializer_list<int> bytes)
{
    QByteArray packet;
    for (int byte : bytes)
        packet.append(char(byte));
    return packet;
}

// A PSFB packet: header, sender SSRC 1, media SSRC 42 (0 for REMB), then `fci`.
QByteArray feedbackPacket(int format, const QByteArray &fci)
{
    // RTCP gives a packet's length in 32-bit words minus one. The packet has 12 bytes before
    // `fci`, so that is (12 + size) / 4 - 1, or (8 + size) / 4. A PLI without `fci` gets 2, and a
    // REMB with 12 bytes gets 5. The size of `fci` must be a multiple of 4, or the length comes
    // out too small.
    const int words = (8 + fci.size()) / 4;
    QByteArray packet = rtcp(
        {0x80 | format, 206, words >> 8, words & 0xff, 0, 0, 0, 1, 0, 0, 0, format == 15 ? 0 : 42});
    return packet + fci;
}

// REMB packs a 6-bit exponent and an 18-bit mantissa into three bytes, and the rate is mantissa *
// 2^exponent. Exponent 3 with mantissa 150000 gives 1200000 bit/s, and the first of the three
// bytes is (3 << 2) | 2 = 14. A mantissa above 0x3ffff would spill into the exponent. The 1 before
// them is the number of SSRCs listed, here only 42.
QByteArray rembFci(int exponent, int mantissa)
{
    return rtcp({'R', 'E', 'M', 'B', 1, (exponent << 2) | (mantissa >> 16), (mantissa >> 8) & 0xff,
                 mantissa & 0xff, 0, 0, 0, 42});
}

// The smallest receiver report: no report blocks, and length 1 for its 8 bytes. It stands first in
// a compound packet to show that the parser steps over packets it has no use for.
const QByteArray receiverReport = rtcp({0x80, 201, 0, 1, 0, 0, 0, 1});

// `count` host candidates at addresses nobody uses, one line each.
QString candidateLines(int count, int firstFoundation = 1)
{
    QString lines;
    // Splitting the index over two octets keeps each below 256 for large counts: index 699 gives
    // 10.2.199.9. The foundations count up from `firstFoundation`, so lines made by two calls can
    // be kept distinct.
    for (int i = 0; i < count; ++i)
        lines += QStringLiteral("a=candidate:%1 1 UDP 1 10.%2.%3.9 9 typ host\r\n")
                     .arg(firstFoundation + i)
                     .arg(i / 250)
                     .arg(i % 250);
    return lines;
}

// The candidate lines in each media section of a description.
QList<int> candidatesPerSection(const GstSDPMessage *sdp)
{
    QList<int> counts;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, m);
        int count = 0;
        // Adds 1 for each attribute whose key is exactly "candidate". Only attributes inside a
        // media section are visited, not those of the session part.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a)
            count += g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "candidate") == 0;
        counts.append(count);
    }
    return counts;
}

} // namespace

// Every test, and every row of a table, makes its own session and Reports, so no test depends on
// another's connection. Shared are `frames`, filled once by initTestCase(), and `lastOffer`, which
// each connect() that gathers in time overwrites.
class TestWebRtcSession : public QObject {
    Q_OBJECT

    QList<EncodedFrame> frames;
    QByteArray lastOffer; // the offer connect() answered

    // A session connected to `receiver`, with its reports.
    std::shared_ptr<WebRtcSession> connect(Receiver &receiver,
                                           const std::shared_ptr<Reports> &reports)
    {
        // Returns once the answer is handed over, not once the connection stands, so callers wait
        // for isOpen() themselves. If gathering times out, the session comes back without an
        // answer and `lastOffer` keeps its old value. Inside this class the name hides
        // QObject::connect.
        auto session = WebRtcSession::create(callbacksFor(reports));
        if (!QTest::qWaitFor([&] { return reports->gatheringCalls > 0; }, timeoutMs))
            return session;
        lastOffer = reports->takeOffer();
        const QByteArray answer = receiver.answer(lastOffer);
        session->setRemoteAnswer(QString::fromUtf8(answer));
        return session;
    }

    // Sends the frames at their pace until `done` or the frames run out; the RTP clock runs on.
    void sendFrames(WebRtcSession &session, uint32_t &timestamp, const std::function<bool()> &done)
    {
        // Each call starts again at the first frame, a keyframe, while `timestamp` carries on from
        // the last call. One frame goes out about every 66 ms, so all 150 take some 10 seconds,
        // and that is the longest wait for `done`. `done` is asked after each wait, so at least
        // one frame is always sent.
        for (const EncodedFrame &frame : frames) {
            session.send(frame.data, timestamp);
            timestamp += ticksPerFrame;
            QTest::qWait(1000 / 15);
            if (done())
                return;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // GStreamer must be initialised before any element is made, so this comes ahead of
        // encodeFrames() and of every session and receiver in the tests.
        gst_init(nullptr, nullptr);
        frames = encodeFrames(150);
        QVERIFY2(frames.size() == 150, "x264enc (gstreamer1.0-plugins-ugly) is needed");
        // A decoder can start only at a keyframe, and sendFrames() begins with this one on every
        // call.
        QVERIFY(frames.first().keyframe);
    }

    void parsesFeedback_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("pictureLoss");
        // std::optional keeps "no REMB found" apart from a rate of 0. The type can be a test
        // column because it is declared as a metatype at the top.
        QTest::addColumn<std::optional<uint64_t>>("remb");

        const QByteArray pli = feedbackPacket(1, {});
        const QByteArray remb = feedbackPacket(15, rembFci(3, 150000)); // 1.2 Mbit/s
        QTest::newRow("PLI alone") << pli << true << std::optional<uint64_t>();
        QTest::newRow("REMB alone") << remb << false << std::optional<uint64_t>(1200000);
        QTest::newRow("receiver report, then PLI and REMB")
            << receiverReport + pli + remb << true << std::optional<uint64_t>(1200000);
        // The first REMB says 1200000 bit/s and the second 250000 * 2^1 = 500000, and the later
        // one replaces the earlier.
        QTest::newRow("the last of two REMBs counts")
            << remb + feedbackPacket(15, rembFci(1, 250000)) << false
            << std::optional<uint64_t>(500000);
        // 0x3ffff * 2^63 does not fit in 64 bits. The parser must answer with the largest value
        // and not with what a plain shift would leave.
        QTest::newRow("REMB exponent 63 saturates") << feedbackPacket(15, rembFci(63, 0x3ffff))
                                                    << false << std::optional<uint64_t>(UINT64_MAX);
        // A FIR names its target in an 8-byte entry: SSRC 42, sequence number 1 and three reserved
        // bytes. The next row has the same format without an entry, so nobody is asked for a
        // picture.
        QTest::newRow("FIR asks for a picture too")
            << feedbackPacket(4, rtcp({0, 0, 0, 42, 1, 0, 0, 0})) << true
            << std::optional<uint64_t>();
        QTest::newRow("FIR without its entry")
            << feedbackPacket(4, {}) << false << std::optional<uint64_t>();
        QTest::newRow("other PSFB formats (SLI)")
            << feedbackPacket(2, rtcp({0, 0, 0, 0})) << false << std::optional<uint64_t>();
        // The low bits of 0x81 hold format 1, the same number as a PLI. Only the packet type, 205
        // instead of 206, tells them apart, so the parser must check both.
        QTest::newRow("generic NACK (RTPFB) is neither")
            << rtcp({0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 42, 0, 5, 0, 0}) << false
            << std::optional<uint64_t>();
        QTest::newRow("application feedback that is not REMB")
            << feedbackPacket(15, rtcp({'A', 'B', 'C', 'D', 0, 0, 0, 0})) << false
            << std::optional<uint64_t>();
        // The count byte promises two SSRCs, but the packet ends right after the bitrate, so the
        // whole REMB is dropped.
        QTest::newRow("REMB missing its listed SSRCs")
            << feedbackPacket(15, rtcp({'R', 'E', 'M', 'B', 2, 0, 1, 0})) << false
            << std::optional<uint64_t>();
        // Length 9 claims (9 + 1) * 4 = 40 bytes where only 12 are present. Type and format are
        // those of a PLI, so only the length check keeps it from counting as one.
        QTest::newRow("length beyond the data stops reading")
            << rtcp({0x81, 206, 0, 9, 0, 0, 0, 1, 0, 0, 0, 42}) << false
            << std::optional<uint64_t>();
        // The top two bits of 0x40 give version 1, while RTCP is version 2. Reading stops there,
        // because the length of a malformed packet cannot be relied on to find the next one.
        QTest::newRow("PLI after a malformed packet is not read")
            << rtcp({0x40, 201, 0, 1, 0, 0, 0, 1}) + pli << false << std::optional<uint64_t>();
        QTest::newRow("PLI before a malformed packet is kept")
            << pli + rtcp({0x80, 206, 0xff, 0xff}) << true << std::optional<uint64_t>();
        // Length 1 means 8 bytes, which ends the packet before its media SSRC. Although type and
        // format say PLI, it must not count as one.
        QTest::newRow("PSFB shorter than its SSRCs")
            << rtcp({0x81, 206, 0, 1, 0, 0, 0, 1}) << false << std::optional<uint64_t>();
        QTest::newRow("three bytes") << rtcp({0x81, 206, 0}) << false << std::optional<uint64_t>();
        QTest::newRow("empty") << QByteArray() << false << std::optional<uint64_t>();
    }

    void parsesFeedback()
    {
        QFETCH(QByteArray, packet);
        QFETCH(bool, pictureLoss);
        QFETCH(std::optional<uint64_t>, remb);
        const RtcpFeedback feedback = parseRtcpFeedback(
            reinterpret_cast<const uint8_t *>(packet.constData()), size_t(packet.size()));
        QCOMPARE(feedback.pictureLoss, pictureLoss);
        // Presence is compared first. A mismatch ends the test here, so the dereference below is
        // reached only when both sides hold a value.
        QCOMPARE(feedback.rembBitsPerSecond.has_value(), remb.has_value());
        if (remb)
            QCOMPARE(*feedback.rembBitsPerSecond, *remb);
    }

    void offerIsCompleteAfterGathering_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("one video section") << QStringLiteral("^m=video \\d+ UDP/TLS/RTP/SAVPF ");
        // Rows that forbid something start with \A and a negative look-ahead over the whole text.
        // With ^ in its place, multiline matching could succeed at some later line and hide the
        // forbidden one.
        QTest::newRow("only one media section") << QStringLiteral("\\A(?![\\s\\S]*\\nm=(?!video))");
        // SDP lines end in CR LF, and $ matches just before the LF, so the patterns allow for an
        // optional CR.
        QTest::newRow("send-only") << QStringLiteral("^a=sendonly\\r?$");
        QTest::newRow("H.264 as 102") << QStringLiteral("^a=rtpmap:102 H264/90000\\r?$");
        QTest::newRow("format parameters of 102")
            << QStringLiteral("^a=fmtp:102 .*profile-level-id=42e033");
        QTest::newRow("packetization mode 1")
            << QStringLiteral("^a=fmtp:102 .*packetization-mode=1");
        QTest::newRow("level asymmetry")
            << QStringLiteral("^a=fmtp:102 .*level-asymmetry-allowed=1");
        QTest::newRow("NACK") << QStringLiteral("^a=rtcp-fb:102 nack\\r?$");
        QTest::newRow("PLI") << QStringLiteral("^a=rtcp-fb:102 nack pli\\r?$");
        QTest::newRow("REMB") << QStringLiteral("^a=rtcp-fb:102 goog-remb\\r?$");
        QTest::newRow("SSRC 42 with CNAME tavlo") << QStringLiteral("^a=ssrc:42 cname:tavlo\\r?$");
        QTest::newRow("stream tavlo, track multiview")
            << QStringLiteral("^a=msid:tavlo multiview\\r?$");
        QTest::newRow("SSRC 42 in stream tavlo, track multiview")
            << QStringLiteral("^a=ssrc:42 msid:tavlo multiview\\r?$");
        QTest::newRow("no transport-wide congestion control beside REMB")
            << QStringLiteral("\\A(?![\\s\\S]*transport-cc)");
        QTest::newRow("mid video") << QStringLiteral("^a=mid:video\\r?$");
        QTest::newRow("bundled") << QStringLiteral("^a=group:BUNDLE \\S+");
        QTest::newRow("RTCP multiplexed") << QStringLiteral("^a=rtcp-mux\\r?$");
        QTest::newRow("a host candidate")
            << QStringLiteral("^a=candidate:\\S+ 1 UDP \\d+ \\S+ \\d+ typ host");
        QTest::newRow("no server-reflexive or relay candidate")
            << QStringLiteral("\\A(?![\\s\\S]*typ (srflx|relay))");
        QTest::newRow("no more candidates to come") << QStringLiteral("^a=end-of-candidates\\r?$");
        QTest::newRow("DTLS fingerprint") << QStringLiteral("^a=fingerprint:sha-256 ");
    }

    void offerIsCompleteAfterGathering()
    {
        QFETCH(QString, pattern);
        auto reports = std::make_shared<Reports>();
        auto session = WebRtcSession::create(callbacksFor(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
        const QString offer = QString::fromUtf8(reports->takeOffer());
        const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
        QVERIFY2(expression.match(offer).hasMatch(), qPrintable(pattern + "\n" + offer));
        // Gathering alone neither ends nor opens a session, since no answer has been set yet.
        QVERIFY(!session->hasEnded());
        QVERIFY(!session->isOpen());
        session->close();
        // Checked after the close, so that a second report made by closing would show as well.
        QCOMPARE(reports->gatheringCalls.load(), 1);
    }

    // A real receiving peer decodes what the session sends, and asks for a keyframe.
    void framesReachARealPeer()
    {
        // Declared before the session and so destroyed after it: the receiving peer is still there
        // while the session goes away.
        Receiver receiver;
        auto reports = std::make_shared<Reports>();
        auto session = connect(receiver, reports);
        QVERIFY(reports->gatheringCalls > 0);
        QTRY_VERIFY_WITH_TIMEOUT(session->isOpen(), timeoutMs);
        QVERIFY(!session->hasEnded());

        // The session presents an ECDSA certificate (peers that offer only ECDSA cipher suites
        // can connect) whose fingerprint is the one its offer names, which browsers check.
        const QByteArray certificate = receiver.senderCertificate();
        QVERIFY(!certificate.isEmpty());
        // captured(1) holds only the hex pairs and colons, without the hash name.
        // certificateFingerprint() must return exactly that form for the comparison to hold.
        const QRegularExpression offered(QStringLiteral("a=fingerprint:sha-256 ([0-9A-F:]+)"));
        QCOMPARE(offered.match(QString::fromUtf8(lastOffer)).captured(1).toUtf8(),
                 certificateFingerprint(certificate));
        // The BIO reads straight from the array's memory, so `certificate` has to outlive it. It
        // is freed before the check on `x509`, because a failing QVERIFY returns at once.
        BIO *text = BIO_new_mem_buf(certificate.constData(), int(certificate.size()));
        X509 *x509 = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
        BIO_free(text);
        QVERIFY(x509);
        // X509_get0_pubkey lends the key without a new reference, so its type is read before the
        // certificate is freed.
        const int keyType = EVP_PKEY_get_base_id(X509_get0_pubkey(x509));
        X509_free(x509);
        QCOMPARE(keyType, EVP_PKEY_EC);

        // The RTP clock wraps after three frames; decoding goes on across the wrap.
        uint32_t timestamp = 0xffffffffu - 3 * ticksPerFrame;
        QSize size;
        int decoded = 0;
        size_t largestBacklog = 0;
        // The function runs after every frame sent. It notes the queue's size, then takes all
        // decoded frames waiting at the receiver, and stops at 20. The first four frames carry
        // timestamps 4294949295 to 4294967295 and the fifth 5999, so 20 decoded frames reach well
        // past the wrap.
        sendFrames(*session, timestamp, [&] {
            largestBacklog = std::max(largestBacklog, session->bufferedAmount());
            for (QSize next; (next = receiver.nextFrameSize(0)).isValid(); ++decoded)
                size = next;
            return decoded >= 20;
        });
        QVERIFY2(decoded >= 20, qPrintable(QString::number(decoded)));
        QCOMPARE(size, QSize(frameWidth, frameHeight));
        // Sent at its pace, the queue never holds more than a few frames.
        QVERIFY2(largestBacklog < 64 * 1024, qPrintable(QString::number(largestBacklog)));

        // Picture losses may have been reported earlier in the connection, so only a rise above
        // this number counts as the answer to the request.
        const int lossesBefore = reports->pictureLosses;
        receiver.requestKeyframe();
        // Frames keep flowing, with the clock running on, while the request travels back to the
        // sender. The loop ends at the first new report or after all 150 frames.
        sendFrames(*session, timestamp, [&] { return reports->pictureLosses > lossesBefore; });
        QVERIFY(reports->pictureLosses > lossesBefore);

        session->close();
        QVERIFY(session->hasEnded());
        QVERIFY(!session->isOpen());
        // Set only after close() has returned; callbacks that ran before or during the close are
        // not held against the session. The wait below leaves 200 ms for late ones to show up.
        reports->closed = true;
        session->send(frames.first().data, timestamp); // after close: nothing, no crash
        QTest::qWait(200);
        QCOMPARE(reports->afterClose.load(), 0);
    }

    void refusesBadAnswers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("garbage") << QStringLiteral("this is not a session description");
        QTest::newRow("empty") << QString();
        QTest::newRow("40000 characters of junk") << QString(40000, QLatin1Char('#'));
        QTest::newRow("binary noise") << QString::fromLatin1("\x01\x02v=0\r\nm=\x7f\r\n", 12);
        // Well-formed, with mid, ICE credentials and a fingerprint of the right length, so what
        // sets it apart from a usable answer is the codec.
        QTest::newRow("VP8 only") << QStringLiteral(
            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE video\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
            "a=mid:video\r\na=recvonly\r\na=rtcp-mux\r\n"
            "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
            "a=fingerprint:sha-256 "
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
            "a=setup:active\r\na=rtpmap:96 VP8/90000\r\n");
        QTest::newRow("audio only")
            << QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n");
        // Made in the test from the session's own offer: cut before its fingerprint, which leaves
        // an H.264 video section only webrtcbin itself can refuse.
        QTest::newRow("truncated offer") << QStringLiteral("<truncated offer>");
        QTest::newRow("the offer sent back") << QStringLiteral("<offer>");
    }

    void refusesBadAnswers()
    {
        QFETCH(QString, answer);
        auto reports = std::make_shared<Reports>();
        auto session = WebRtcSession::create(callbacksFor(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
        const QString offer = QString::fromUtf8(reports->takeOffer());
        // The table is filled before any session exists, so two rows hold markers, which are
        // replaced here with text from this session's own offer.
        if (answer == QStringLiteral("<truncated offer>"))
            answer = offer.left(offer.indexOf(QStringLiteral("a=fingerprint")));
        else if (answer == QStringLiteral("<offer>"))
            answer = offer;

        QString message;
        // The refusal must come from the call itself, as a std::runtime_error. An empty `message`
        // afterwards therefore means that the answer was taken.
        try {
            session->setRemoteAnswer(answer);
        } catch (const std::runtime_error &error) {
            message = QString::fromUtf8(error.what());
        }
        QVERIFY2(!message.isEmpty(), "the answer was accepted");
        QVERIFY2(!message.contains(QLatin1Char('\n')), qPrintable(message));
        QVERIFY(!session->isOpen());
        session->close();
        QVERIFY(session->hasEnded());
    }

    // What an answer must hold for the session to use it, and how many of its candidates count.
    void answerChecks_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QList<int>>("candidatesKept"); // per media section
        const QString head = QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                            "a=group:BUNDLE video\r\n");
        // Builds one video section. `mLine` comes without its line break, which is added here,
        // while each line in `lines` must bring its own.
        const auto video = [](const QString &mLine, const QString &lines) {
            return mLine + QStringLiteral("\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\n") + lines;
        };
        const QString offered = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 102");
        const QString h264 = QStringLiteral("a=rtpmap:102 H264/90000\r\n"
                                            "a=fmtp:102 profile-level-id=42e01f;"
                                            "packetization-mode=1\r\n");
        const QString one = candidateLines(1);
        QTest::newRow("receive-only H.264 as offered")
            << head + video(offered, QStringLiteral("a=recvonly\r\n") + h264 + one) << true
            << QList<int>{1};
        QTest::newRow("send and receive")
            << head + video(offered, QStringLiteral("a=sendrecv\r\n") + h264 + one) << true
            << QList<int>{1};
        QTest::newRow("no direction line")
            << head + video(offered, h264 + one) << true << QList<int>{1};
        // Only payload type, codec name and clock rate have to agree. The name may be in lower
        // case, the profile may differ, and packetization-mode may be absent. With no candidate
        // lines in the answer, 0 are kept.
        QTest::newRow("other format parameters, lower case")
            << head + video(offered, QStringLiteral("a=recvonly\r\na=rtpmap:102 h264/90000\r\n"
                                                    "a=fmtp:102 profile-level-id=640c1f\r\n"))
            << true << QList<int>{0};
        QTest::newRow("several payload types, the offered among them")
            << head + video(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 102"),
                            QStringLiteral("a=rtpmap:96 VP8/90000\r\n") + h264)
            << true << QList<int>{0};
        // The offer gives H.264 the number 102. An answer that moves it to 96 is refused, although
        // the codec itself is the same.
        QTest::newRow("H.264 under another payload type")
            << head + video(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96"),
                            QStringLiteral("a=recvonly\r\na=rtpmap:96 H264/90000\r\n"))
            << false << QList<int>{0};
        QTest::newRow("the offered type mapped to VP8")
            << head + video(offered, QStringLiteral("a=rtpmap:102 VP8/90000\r\n")) << false
            << QList<int>{0};
        // The rtpmap for 102 is present, but the media line lists only 96. A payload type counts
        // only when both name it.
        QTest::newRow("the mapping without the type in the media line")
            << head + video(QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96"),
                            QStringLiteral("a=rtpmap:96 VP8/90000\r\n") + h264)
            << false << QList<int>{0};
        QTest::newRow("H.264 at another clock rate")
            << head + video(offered, QStringLiteral("a=rtpmap:102 H264/48000\r\n")) << false
            << QList<int>{0};
        QTest::newRow("send-only") << head + video(offered, QStringLiteral("a=sendonly\r\n") + h264)
                                   << false << QList<int>{0};
        QTest::newRow("inactive") << head + video(offered, QStringLiteral("a=inactive\r\n") + h264)
                                  << false << QList<int>{0};
        // A direction in the session part applies to sections that have none of their own, so this
        // video section counts as send-only too.
        QTest::newRow("send-only for the whole session")
            << head + QStringLiteral("a=sendonly\r\n") + video(offered, h264) << false
            << QList<int>{0};
        // In an SDP answer port 0 rejects the media section, whatever formats it lists.
        QTest::newRow("port 0") << head + video(QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 102"),
                                                h264)
                                << false << QList<int>{0};
        QTest::newRow("audio only") << head + QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                                                             "a=rtpmap:111 opus/48000/2\r\n")
                                    << false << QList<int>{0};

        const QString many =
            head + video(offered, QStringLiteral("a=recvonly\r\n") + h264 + candidateLines(700));
        // A candidate line here has at most 47 characters, so 700 of them stay within 32900 and
        // the head adds only a few hundred.
        QVERIFY(many.size() < 40000);
        QTest::newRow("700 candidates under 40000 characters") << many << true << QList<int>{32};
        // The limit of 32 runs through the sections in order: all 20 of the audio section stay,
        // which leaves 12 of the 20 for video.
        QTest::newRow("candidates of bundled sections count together")
            << head + QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n") +
                   candidateLines(20) + video(offered, h264 + candidateLines(20, 100))
            << true << QList<int>{20, 12};
    }
    void answerChecks()
    {
        QFETCH(QString, answer);
        QFETCH(bool, accepted);
        QFETCH(QList<int>, candidatesKept);
        GstSDPMessage *sdp = nullptr;
        // Every row has to parse, the refused ones too, so that a refusal comes from
        // acceptsOfferedVideo() and not from the parser.
        QCOMPARE(gst_sdp_message_new_from_text(answer.toUtf8().constData(), &sdp), GST_SDP_OK);
        QCOMPARE(acceptsOfferedVideo(sdp), accepted);
        // Trims the message in place, after the acceptance check has seen it whole. It runs for
        // refused rows as well, so their candidate counts are compared too.
        keepFirstCandidates(sdp, 32);
        const QList<int> kept = candidatesPerSection(sdp);
        // Freed before the last comparison, because a failing QCOMPARE returns from the function
        // at once.
        gst_sdp_message_free(sdp);
        QCOMPARE(kept, candidatesKept);
    }

    // A real session refuses what the table refuses, with the sentence tablets show.
    void refusesAnswersItCannotSendTo()
    {
        auto reports = std::make_shared<Reports>();
        auto session = WebRtcSession::create(callbacksFor(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
        Receiver receiver;
        const QString answer = QString::fromUtf8(receiver.answer(reports->takeOffer()));
        // Makes sure the receiver's answer holds what the edits below replace. Otherwise they
        // could leave it unchanged, and a good answer would be tested as a bad one.
        QVERIFY(answer.contains(QStringLiteral("a=rtpmap:102 H264/90000")));
        QString sendOnly = answer;
        sendOnly.replace(QRegularExpression(QStringLiteral("a=(recvonly|sendrecv)")),
                         QStringLiteral("a=sendonly"));
        QString otherType = answer;
        // Matches 102 only as a whole number and replaces it everywhere, so the media line and its
        // attributes agree on 96. The answer stays consistent and fails only because 102 was
        // offered.
        otherType.replace(QRegularExpression(QStringLiteral("\\b102\\b")), QStringLiteral("96"));
        for (const QString &bad : {sendOnly, otherType}) {
            QString message;
            try {
                session->setRemoteAnswer(bad);
            } catch (const std::runtime_error &error) {
                message = QString::fromUtf8(error.what());
            }
            QCOMPARE(message,
                     QStringLiteral("The tablet's video answer does not accept H.264 video"));
        }
        // A refused answer does not end the session: the same one has just refused two in a row
        // and is still alive.
        QVERIFY(!session->hasEnded());
        session->close();
    }

    // The answer is applied on webrtcbin's thread; of 700 candidates, the first 32 are used and
    // the session connects through the tablet's own, which come first.
    void answerWithSevenHundredCandidatesConnects()
    {
        Receiver receiver;
        auto reports = std::make_shared<Reports>();
        auto session = WebRtcSession::create(callbacksFor(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
        QString answer = QString::fromUtf8(receiver.answer(reports->takeOffer()));
        QVERIFY(answer.contains(QStringLiteral("a=candidate:")));
        // Trimming leaves exactly one line break before the added lines, which then fall into the
        // last media section behind the receiver's own candidates. Their foundations start at
        // 1000.
        answer = answer.trimmed() + QStringLiteral("\r\n") + candidateLines(700, 1000);
        QVERIFY(answer.size() < 40000);
        session->setRemoteAnswer(answer);
        QTRY_VERIFY_WITH_TIMEOUT(session->isOpen(), timeoutMs);
        QVERIFY(!session->hasEnded());
        session->close();
    }

    // An answer that passes the checks but that webrtcbin refuses ends the session: one with
    // more media sections than the offer (every webrtcbin refuses that; GStreamer 1.24's accepts
    // an answer without a fingerprint).
    void answerWebrtcbinRefusesEndsTheSession()
    {
        Receiver receiver;
        auto reports = std::make_shared<Reports>();
        auto session = WebRtcSession::create(callbacksFor(reports));
        QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
        QString answer = QString::fromUtf8(receiver.answer(reports->takeOffer()));
        // The video section is left as the receiver wrote it, so the session's own checks pass.
        // The added audio section is what makes this answer longer than the offer.
        answer = answer.trimmed() +
                 QStringLiteral("\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
                                "a=mid:extra\r\na=recvonly\r\na=rtpmap:111 OPUS/48000/2\r\n");
        session->setRemoteAnswer(answer); // not refused here: webrtcbin replies later
        // Sooner than the 2 s deadline for an answer webrtcbin never replies to.
        QTRY_VERIFY_WITH_TIMEOUT(session->hasEnded(), 1500);
        QVERIFY(!session->isOpen());
        session->close();
    }

    void closesInEveryPhase_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("right after creation") << QStringLiteral("created");
        QTest::newRow("after gathering") << QStringLiteral("gathered");
        QTest::newRow("twice") << QStringLiteral("twice");
        QTest::newRow("during traffic") << QStringLiteral("traffic");
        QTest::newRow("from inside a callback") << QStringLiteral("callback");
        QTest::newRow("by dropping the last reference") << QStringLiteral("dropped");
    }

    void closesInEveryPhase()
    {
        QFETCH(QString, phase);
        auto reports = std::make_shared<Reports>();
        std::shared_ptr<WebRtcSession> session;
        std::unique_ptr<Receiver> receiver;
        if (phase == QStringLiteral("callback")) {
            // The session closes itself from the gathering callback, on a GStreamer thread.
            auto holder = std::make_shared<std::weak_ptr<WebRtcSession>>();
            WebRtcSession::Callbacks callbacks = callbacksFor(reports);
            const auto report = callbacks.gatheringComplete;
            // Records the offer first and then closes. The session does not exist yet when its
            // callbacks are built, so it is reached through `holder`. That reference is weak
            // because a strong one would have the session keep itself alive through its own
            // callback.
            callbacks.gatheringComplete = [holder, report](const QByteArray &sdp) {
                report(sdp);
                if (const auto self = holder->lock())
                    self->close();
            };
            session = WebRtcSession::create(std::move(callbacks));
            *holder = session;
            QTRY_VERIFY_WITH_TIMEOUT(session->hasEnded(), timeoutMs);
        } else if (phase == QStringLiteral("traffic")) {
            receiver = std::make_unique<Receiver>();
            session = connect(*receiver, reports);
            QTRY_VERIFY_WITH_TIMEOUT(session->isOpen(), timeoutMs);
            std::atomic<bool> stop{false};
            // Sends every 5 ms from a second thread while the main thread closes the session, so
            // send() meets the close at any point and keeps being called after it. No check that
            // can return early may stand between here and join(): destroying a running std::thread
            // ends the program.
            std::thread output([&] {
                uint32_t timestamp = 0;
                for (int i = 0; !stop; i = (i + 1) % frames.size()) {
                    session->send(frames[i].data, timestamp);
                    timestamp += ticksPerFrame;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            QTest::qWait(300);
            session->close();
            reports->closed = true;
            // The sender thread is still calling send() during this wait. Those calls must have no
            // effect and cause no callback, now that `closed` is set.
            QTest::qWait(100);
            stop = true;
            output.join();
        } else {
            session = WebRtcSession::create(callbacksFor(reports));
            // "created" skips the wait, so its close can fall in the middle of gathering. The
            // other phases here close only after the offer has been reported.
            if (phase != QStringLiteral("created"))
                QTRY_VERIFY_WITH_TIMEOUT(reports->gatheringCalls > 0, timeoutMs);
            if (phase == QStringLiteral("dropped")) {
                // Gives up the test's only reference without calling close(), so the destructor
                // has to do the closing. `session` is null afterwards, and the checks on a closed
                // session below are skipped.
                session.reset();
                reports->closed = true;
            } else {
                session->close();
                reports->closed = true;
                if (phase == QStringLiteral("twice"))
                    session->close();
            }
        }
        // What holds for a closed session however it was closed: it has ended, its queue is empty,
        // and it refuses an answer by throwing.
        if (session) {
            QVERIFY(session->hasEnded());
            QCOMPARE(session->bufferedAmount(), size_t(0));
            bool refused = false;
            try {
                session->setRemoteAnswer(QStringLiteral("v=0"));
            } catch (const std::runtime_error &) {
                refused = true;
            }
            QVERIFY(refused);
        }
        QTest::qWait(300);
        QCOMPARE(reports->afterClose.load(), 0);
        // Zero is allowed because a session closed right after creation may never finish
        // gathering.
        QVERIFY(reports->gatheringCalls <= 1);
        // A session may keep its callbacks, and with them references to `reports`, for as long as
        // it lives. It has to go before the count can fall to 1, the test's own reference.
        session.reset();
        QCOMPARE(reports.use_count(), 1L); // no callback kept alive
    }

    // Many sessions come and go: threads and file descriptors come back to where they were.
    void leavesNothingBehind()
    {
        // Returns the outcome instead of checking it here, because a failing QVERIFY leaves with a
        // plain return, which a lambda returning bool cannot do. The session is closed even when
        // gathering timed out.
        const auto cycle = [] {
            auto reports = std::make_shared<Reports>();
            auto session = WebRtcSession::create(callbacksFor(reports));
            const bool gathered =
                QTest::qWaitFor([&] { return reports->gatheringCalls > 0; }, timeoutMs);
            session->close();
            return gathered;
        };
        for (int i = 0; i < 3; ++i)
            QVERIFY(cycle()); // thread pools and the plug-in registry settle
        // Taken after three cycles, so that what the first sessions set up once for the whole
        // process belongs to the baseline and is not counted as left behind.
        const int threads = countEntries("/proc/self/task");
        const int files = countEntries("/proc/self/fd");
        for (int i = 0; i < 50; ++i)
            QVERIFY(cycle());
        // Idle pooled threads end on their own after a while.
        QTRY_VERIFY_WITH_TIMEOUT(countEntries("/proc/self/task") <= threads, 30000);
        // Descriptors must match exactly, while the thread count above may also fall below its
        // start. This comes after the wait for the threads, so that descriptors held by ending
        // ones are closed by then.
        QCOMPARE(countEntries("/proc/self/fd"), files);
    }
};

// Runs the tests under a QCoreApplication, which gives qWait and the timed checks an event loop
// without needing a display.
QTEST_GUILESS_MAIN(TestWebRtcSession)
#include "test_webrtc_session.moc"
