// Figures for the tablet transport: HTTP request throughput and latency on loopback, what one
// connection costs against a minimal epoll server answering the same bytes to the same clients, and
// the cost of broadcasting events to a full house of event-stream clients.
// It starts the network transport on every IPv4 interface: run it through scripts/bench, which
// puts it in a private network namespace.
#include "bench/epoll_http_baseline.h"
#include "transport/http_response.h"
#include "transport/loopback_rewrite.h"
#include "transport/transport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Only port, seconds and broadcasts can be changed on the command line; the other values are fixed
// here. The epoll baseline listens on port + 1, so that port has to be free as well.
struct Options {
    int port = 4456;
    // Requests that begin in this time are sent like the others, but neither their latency nor
    // their failure is recorded.
    double warmupSeconds = 0.3;
    double seconds = 2.0; // measured time per HTTP configuration
    int warmupBroadcasts = 20;
    int broadcasts = 500; // measured calls per event
    int baselineClients = 10;
    int baselineRounds = 3; // the two servers take turns, so a busy moment hits both alike
};

// Only printed beside the measured ratio: a result below it does not change the exit status.
constexpr double baselineGoal = 0.6;

// One client for each connection the transport's limit names, which is why run() waits for earlier
// connections to close before it opens this many.
constexpr int eventClientTotal = Transport::maxConnections;

// The floating-point representation keeps fractions: 1500 ns becomes 1.5, where a cast to whole
// microseconds would give 1.
double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// The clock counts in whole ticks, and a conversion from a floating-point duration to those must
// be explicit. It truncates anything finer than one tick.
Clock::duration seconds(double value)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Nearest rank: the smallest sample with at least `fraction` of all samples at or below it.
double percentile(const std::vector<double> &sorted, double fraction)
{
    // A row in which no request succeeded prints 0. Going on would break the clamp below, whose
    // upper bound would be 0 with a lower bound of 1.
    if (sorted.empty())
        return 0;
    // With 500 samples and 0.99 the rank is 495, which is index 494; with 5 samples and 0.5 it is
    // ceil(2.5) = 3, the middle one. A fraction of 0 gives rank 0, which the clamp lifts to the
    // first sample.
    const auto rank = size_t(std::ceil(fraction * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

double mean(const std::vector<double> &samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (double sample : samples)
        sum += sample;
    return sum / double(samples.size());
}

// Leaves at once without running destructors: client threads may still be running, and destroying
// a joinable std::thread would call std::terminate. Because _Exit need not flush stdio, stdout is
// flushed by hand so that rows already printed are kept.
[[noreturn]] void abortBenchmark(const char *why)
{
    std::fprintf(stderr, "transport benchmark: %s\n", why);
    std::fflush(stdout);
    std::_Exit(1);
}

// The transport does all its work in the main thread's event loop: run it (blocking, not
// spinning, so the client threads keep the cores) until `condition` holds, checked every
// `pollMs`. False on timeout.
bool runEventLoopUntil(const std::function<bool()> &condition, int timeoutMs, int pollMs)
{
    // When the condition already holds, this returns without running the event loop at all, so
    // nothing pending is processed.
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    // Qt's default coarse timer may shift its ticks to group wake-ups; callers that poll every
    // millisecond want them on time.
    poll.setTimerType(Qt::PreciseTimer);
    QElapsedTimer elapsed;
    elapsed.start();
    bool met = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // The condition is tested before the clock, so one that becomes true on the last tick
        // still counts as met. The time limit is looked at only on ticks, so the wait can run over
        // it by a poll interval or more.
        met = condition();
        if (met || elapsed.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(pollMs);
    loop.exec();
    return met;
}

// ---- Clients: plain blocking sockets in their own threads, outside Qt ----

sockaddr_in ipv4Address(const QString &ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    // Only a dotted IPv4 address gives 1 here; host names are not resolved and end the benchmark.
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &address.sin_addr) != 1)
        abortBenchmark("not an IPv4 address");
    return address;
}

// `tablet` > 0 binds the client to 127.0.0.<tablet> first: the transport keeps at most a few
// event streams per client address, so a full house of tablets needs addresses of its own.
int connectTo(const sockaddr_in &address, int tablet = 0)
{
    // The caller owns the returned descriptor and closes it. On failure the result is -1 and
    // nothing is left open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (tablet > 0) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + quint32(tablet));
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof(source)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take only part of the bytes, so the loop continues from where it stopped.
// MSG_NOSIGNAL turns a connection closed by the server into an error return; without it SIGPIPE
// would end the whole process.
bool sendAll(int fd, const std::string &bytes)
{
    const char *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        left -= size_t(sent);
    }
    return true;
}

// One request on a connection of its own, read until the server closes it, as a tablet does.
// True for a complete "200" answer.
bool fetch(const sockaddr_in &address, const std::string &request)
{
    static constexpr char okStatus[] = "HTTP/1.1 200 ";
    // Without the terminating zero, which the server does not send: 13 characters to compare.
    constexpr size_t okStatusLength = sizeof(okStatus) - 1;

    const int fd = connectTo(address);
    if (fd < 0)
        return false;
    bool ok = sendAll(fd, request);
    size_t compared = 0;
    char buffer[65536];
    while (ok) {
        const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        // End of stream is the normal way out and marks the end of the answer. The server
        // therefore has to close the connection, or this client would wait in recv.
        if (received == 0)
            break;
        if (received < 0) {
            ok = false;
            break;
        }
        // The count of compared characters carries over between reads, so a status line split
        // across packets still matches: after a first read of 5 bytes, comparison resumes at index
        // 5. A mismatch clears ok, which also ends the outer loop. Later bytes are read and
        // dropped.
        for (ssize_t i = 0; i < received && compared < okStatusLength; ++i, ++compared)
            ok = ok && buffer[i] == okStatus[compared];
    }
    ::close(fd);
    // The length test rejects a connection closed before the whole status prefix arrived,
    // including one closed without a single byte.
    return ok && compared == okStatusLength;
}

// ---- Documents ----

QString numbered(const char *prefix, int number)
{
    // Pads to two digits and never cuts: 7 becomes 07, 12 stays 12 and 100 stays 100.
    return QString::fromLatin1(prefix) +
           QString::number(number).rightJustified(2, QLatin1Char('0'));
}

// A busy production: 30 scenes, 40 video sources, 30 audio inputs, a few NDI sources and stats.
QJsonObject benchmarkStateDocument()
{
    QJsonArray scenes;
    for (int i = 1; i <= 30; ++i)
        scenes.append(numbered("Scene ", i));

    QJsonArray sources;
    const QStringList kinds = {QStringLiteral("ndi_source"), QStringLiteral("v4l2_input"),
                               QStringLiteral("ffmpeg_source"), QStringLiteral("image_source")};
    for (int i = 1; i <= 40; ++i) {
        // Sources are spread over the 30 scenes and wrap around: source 30 is in scene 30, source
        // 31 in scene 1 again.
        const int scene = (i - 1) % 30 + 1;
        QJsonArray candidates;
        // The first candidate is the source's own scene, and the next two lie 7 and 14 scenes
        // further, wrapping at 30. Scene 28 gives 28, 5 and 12. These offsets never coincide, so
        // the three names differ.
        for (int k = 0; k < 3; ++k)
            candidates.append(numbered("Scene ", (scene - 1 + k * 7) % 30 + 1));
        sources.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("source-%1").arg(i)},
            {QStringLiteral("name"), numbered("Camera ", i)},
            {QStringLiteral("kind"), kinds.at(i % kinds.size())},
            {QStringLiteral("candidateScenes"), candidates},
            {QStringLiteral("onProgram"), i == 1},
            {QStringLiteral("onPreview"), i == 2},
            {QStringLiteral("sceneName"), numbered("Scene ", scene)},
        });
    }

    QJsonArray audioInputs;
    for (int i = 1; i <= 30; ++i)
        audioInputs.append(QJsonObject{
            {QStringLiteral("name"), numbered("Mic ", i)},
            {QStringLiteral("volumeDb"), -0.5 * i},
            {QStringLiteral("muted"), i % 5 == 0},
        });

    // Loopback URLs are what the transport rewrites for each tablet, so they cost what they cost
    // in production.
    QJsonArray ndiSources;
    for (int i = 1; i <= 4; ++i)
        ndiSources.append(QJsonObject{
            {QStringLiteral("name"), QStringLiteral("STUDIO (OBS %1)").arg(i)},
            {QStringLiteral("url"), QStringLiteral("127.0.0.1:5961")},
        });

    // Fixed figures keep the document, and so the frame size, the same from run to run. The byte
    // counters are written as doubles because a value such as 9876543210 does not fit a 32-bit
    // int.
    const QJsonObject stats{
        {QStringLiteral("cpuUsage"), 23.4},
        {QStringLiteral("memoryUsage"), 812.5},
        {QStringLiteral("availableDiskSpace"), 203456.75},
        {QStringLiteral("activeFps"), 59.94},
        {QStringLiteral("averageFrameRenderTime"), 2.31},
        {QStringLiteral("renderSkippedFrames"), 12},
        {QStringLiteral("renderTotalFrames"), 864000},
        {QStringLiteral("outputSkippedFrames"), 3},
        {QStringLiteral("outputTotalFrames"), 863990},
        {QStringLiteral("streamBytes"), 1234567890.0},
        {QStringLiteral("streamDuration"), 14400.5},
        {QStringLiteral("streamCongestion"), 0.02},
        {QStringLiteral("recordBytes"), 9876543210.0},
        {QStringLiteral("recordDuration"), 14390.25},
        {QStringLiteral("webSocketSessionIncomingMessages"), 4521},
    };

    return {
        {QStringLiteral("obsConnected"), true},
        {QStringLiteral("hostKind"), QStringLiteral("obs-plugin")},
        {QStringLiteral("studioMode"), true},
        {QStringLiteral("programScene"), numbered("Scene ", 1)},
        {QStringLiteral("previewScene"), numbered("Scene ", 2)},
        {QStringLiteral("videoRouting"), QStringLiteral("server")},
        {QStringLiteral("streaming"), true},
        {QStringLiteral("recording"), false},
        {QStringLiteral("scenes"), scenes},
        {QStringLiteral("sources"), sources},
        {QStringLiteral("audioInputs"), audioInputs},
        {QStringLiteral("ndiSources"), ndiSources},
        {QStringLiteral("stats"), stats},
    };
}

// The small counterpart to the state document: 16 inputs with two channels of three levels each.
// It contains no loopback URL, so localizing it leaves nothing to replace.
QJsonObject benchmarkMeters()
{
    QJsonArray inputs;
    for (int i = 1; i <= 16; ++i) {
        const QJsonArray channel{0.1, 0.2, 0.3};
        inputs.append(QJsonObject{
            {QStringLiteral("name"), QStringLiteral("Mic %1").arg(i)},
            {QStringLiteral("levels"), QJsonArray{channel, channel}},
        });
    }
    return {{QStringLiteral("inputs"), inputs}, {QStringLiteral("program"), QJsonArray{0.5, 0.5}}};
}

// What one event-stream client receives for `payload`, localized to the address it connected to.
qint64 frameSize(const QByteArray &event, const QJsonObject &payload, const QString &address)
{
    // The byte count has to match what the transport really sends, so it is built with the
    // transport's own rewriting, JSON and framing functions. A size too large would make
    // waitForDelivery() time out; one too small would let it return while bytes are still on their
    // way.
    const QJsonObject localized = rewriteLoopbackUrls(payload, address).toObject();
    return http::eventFrame(event, http::compactJson(localized)).size();
}

// ---- HTTP requests ----

struct RequestFigures {
    std::vector<double> latencies; // microseconds, sorted
    // Failed requests that began in the measured time. Their durations are left out of the
    // latencies, and so out of the request rate.
    long errors = 0;
};

// What a tablet sends for `path`: it names the address it reached, as every HTTP/1.1 client does.
std::string requestFor(const QByteArray &path, int port)
{
    // The request does not ask for the connection to be closed, although fetch() and answerTo()
    // both read until the server does so.
    return "GET " + path.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: */*\r\n\r\n";
}

// Each client thread sends its next request only after the previous one has ended, so `clients` is
// also the highest number of requests under way at once. The calling thread has to be the one
// whose event loop the transport runs in, since it serves them while waiting here.
RequestFigures measureRequests(const Options &options, int port, const QByteArray &path,
                               int clients)
{
    const std::string request = requestFor(path, port);
    const sockaddr_in address = ipv4Address(QStringLiteral("127.0.0.1"), port);
    // Both limits are set before the first thread starts, so all clients share one window and
    // starting the threads falls into the warm-up. With the defaults, measuring runs from 0.3 s to
    // 2.3 s after this point.
    const Clock::time_point measureFrom = Clock::now() + seconds(options.warmupSeconds);
    const Clock::time_point measureUntil = measureFrom + seconds(options.seconds);

    const auto clientCount = size_t(clients);
    // Each thread writes only to its own element, and the outer vectors keep their size while the
    // threads run, so no lock is needed.
    std::vector<std::vector<double>> latencies(clientCount);
    std::vector<long> errors(clientCount, 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (;;) {
                const Clock::time_point begin = Clock::now();
                if (begin >= measureUntil)
                    break;
                const bool ok = fetch(address, request);
                // A request belongs to the period it began in. One begun during warm-up is dropped
                // even if it ends later, and one begun just before measureUntil is completed and
                // counted.
                if (begin < measureFrom)
                    continue;
                if (ok)
                    latencies[size_t(c)].push_back(microseconds(Clock::now() - begin));
                else
                    ++errors[size_t(c)];
            }
            // The main thread waits for this counter instead of joining straight away: a join
            // would block its event loop, the transport would stop answering and the clients would
            // never finish.
            finished.fetch_add(1);
        });
    }
    // A client stuck past the transport's own request timeout means the benchmark is broken.
    const int timeoutMs = int((options.warmupSeconds + options.seconds) * 1000) +
                          2 * TransportTiming().requestTimeoutMs;
    // The loop serves the requests here, so the check runs only every 20 ms to take little time
    // from them. Noticing the end a little late does no harm, because the clients apply the time
    // limits themselves.
    if (!runEventLoopUntil([&] { return finished.load() == clients; }, timeoutMs, 20))
        abortBenchmark("HTTP clients did not finish");
    for (std::thread &thread : threads)
        thread.join();

    RequestFigures figures;
    for (int c = 0; c < clients; ++c) {
        figures.latencies.insert(figures.latencies.end(), latencies[size_t(c)].begin(),
                                 latencies[size_t(c)].end());
        figures.errors += errors[size_t(c)];
    }
    // percentile() expects sorted samples, and the per-client lists were merely appended to one
    // another.
    std::sort(figures.latencies.begin(), figures.latencies.end());
    return figures;
}

// Everything the server sends for one request on a connection of its own, while the main
// thread's event loop (where the transport answers) runs.
QByteArray answerTo(const sockaddr_in &address, const std::string &request)
{
    QByteArray answer;
    // The flag tells the main thread when to leave its event loop. The answer itself is written by
    // the client thread alone and read only after the join.
    std::atomic<bool> done{false};
    std::thread client([&] {
        const int fd = connectTo(address);
        if (fd >= 0 && sendAll(fd, request)) {
            char buffer[65536];
            ssize_t received = 0;
            while ((received = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
                answer.append(buffer, int(received));
        }
        if (fd >= 0)
            ::close(fd);
        done = true;
    });
    const bool finished = runEventLoopUntil([&] { return done.load(); }, 5000, 1);
    client.join();
    // An empty answer would leave the baseline nothing to send, and the comparison would mean
    // nothing.
    if (!finished || answer.isEmpty())
        abortBenchmark("no answer to take as the epoll baseline's");
    return answer;
}

struct BaselineComparison {
    double transportRate = 0; // requests per second
    double baselineRate = 0;
    long errors = 0;
};

// GET /health, one connection per request, from the same clients to the transport and to the
// epoll baseline in turns.
BaselineComparison compareWithBaseline(const Options &options, const Transport &transport)
{
    const QByteArray path = QByteArrayLiteral("/health");
    const int baselinePort = options.port + 1;
    // Taken from the transport once, before the rounds, so that the baseline sends the very same
    // bytes and only the serving differs.
    const QByteArray answer = answerTo(ipv4Address(QStringLiteral("127.0.0.1"), options.port),
                                       requestFor(path, options.port));
    const EpollHttpBaseline baseline(quint16(baselinePort), answer);

    size_t transportRequests = 0, baselineRequests = 0;
    BaselineComparison comparison;
    for (int round = 0; round < options.baselineRounds; ++round) {
        // A client may be finished before the transport has processed the closing of its
        // connection. Without this wait, that leftover work would fall into the next measurement.
        if (!runEventLoopUntil([&] { return transport.connectionCount() == 0; }, 5000, 1))
            abortBenchmark("connections from the previous run are still open");
        const RequestFigures ours =
            measureRequests(options, options.port, path, options.baselineClients);
        const RequestFigures theirs =
            measureRequests(options, baselinePort, path, options.baselineClients);
        transportRequests += ours.latencies.size();
        baselineRequests += theirs.latencies.size();
        comparison.errors += ours.errors + theirs.errors;
        std::printf("  round %d: transport %.0f req/s, epoll baseline %.0f req/s, ratio %.2f\n",
                    round + 1, double(ours.latencies.size()) / options.seconds,
                    double(theirs.latencies.size()) / options.seconds,
                    double(ours.latencies.size()) /
                        double(qMax<size_t>(1, theirs.latencies.size())));
        std::fflush(stdout);
    }
    // Requests are summed over all rounds and divided by the total time, so the final ratio is not
    // the mean of the ratios printed per round. With the defaults the time is 3 x 2.0 = 6 s, and
    // 96000 requests would give 16000 per second.
    const double measured = options.seconds * options.baselineRounds;
    comparison.transportRate = double(transportRequests) / measured;
    comparison.baselineRate = double(baselineRequests) / measured;
    return comparison;
}

// ---- Event-stream broadcasts ----

struct EventClient {
    QString address;
    int fd = -1;
    // Added to by the reader thread and read by the main thread, which compares it with
    // `expected`.
    std::atomic<qint64> received{0};
    qint64 expected = 0; // bytes every frame so far adds up to; main thread only
    std::thread reader;
};

// Holds a full set of open event streams for as long as it lives. Construction returns only once
// each client has its first frame, and destruction ends the readers and closes the sockets. It
// must be used on the thread that runs the transport's event loop, because it waits by running
// that loop.
class EventClients {
public:
    EventClients(const Transport &transport, int port, const QStringList &addresses,
                 const QJsonObject &state)
    {
        for (int i = 0; i < eventClientTotal; ++i) {
            auto client = std::make_unique<EventClient>();
            // Clients take the addresses in turn: with two of them, even indexes connect to the
            // first and odd ones to the second.
            client->address = addresses.at(i % addresses.size());
            client->fd = connectTo(ipv4Address(client->address, port), 10 + i);
            if (client->fd < 0 || !sendAll(client->fd, "GET /events HTTP/1.1\r\n\r\n"))
                abortBenchmark("cannot open an event stream");
            // A new stream is expected to bring the stream head and one state event before any
            // broadcast, so the count starts with both. `state` therefore has to be the document
            // the transport's stateProvider returns.
            client->expected =
                http::eventStreamHead().size() + frameSize("state", state, client->address);
            // Reads and discards as fast as a tablet on loopback can, until shut down.
            client->reader = std::thread([raw = client.get()] {
                char buffer[65536];
                for (;;) {
                    const ssize_t received = ::recv(raw->fd, buffer, sizeof(buffer), 0);
                    if (received <= 0)
                        return;
                    // Relaxed order is enough because only the number itself matters; the bytes
                    // are thrown away and no other data is handed over with it.
                    raw->received.fetch_add(received, std::memory_order_relaxed);
                }
            });
            // Moving the pointer leaves the EventClient where it is on the heap, so the raw
            // pointer held by the reader stays valid, even when the vector grows.
            clients.push_back(std::move(client));
        }
        if (!runEventLoopUntil([&] { return transport.eventClientCount() == eventClientTotal; },
                               5000, 1))
            abortBenchmark("the transport did not count every event client");
        waitForDelivery();
    }

    ~EventClients()
    {
        for (auto &client : clients)
            ::shutdown(client->fd, SHUT_RDWR); // wakes the reader with end of stream
        // Joined in a second loop, so all readers are woken before the first join waits. Each
        // socket is closed only after its reader has ended, since the reader still uses the
        // descriptor until then.
        for (auto &client : clients) {
            client->reader.join();
            ::close(client->fd);
        }
    }

    // Every client has got every byte sent so far: the transport's queues are empty.
    void waitForDelivery()
    {
        const bool delivered = runEventLoopUntil(
            [&] {
                for (const auto &client : clients)
                    if (client->received.load(std::memory_order_relaxed) < client->expected)
                        return false;
                return true;
            },
            10000, 1);
        if (!delivered)
            abortBenchmark("event frames were not delivered");
    }

    // Microseconds per broadcast call, sorted; the flushes between calls are not counted.
    std::vector<double> measureBroadcasts(Transport &transport, const QByteArray &event,
                                          const QJsonObject &payload, const Options &options)
    {
        // Sizes are worked out once per distinct address, ahead of the timed calls; clients on the
        // same address get frames of equal length.
        QHash<QString, qint64> sizeByAddress;
        for (const auto &client : clients)
            if (!sizeByAddress.contains(client->address))
                sizeByAddress.insert(client->address, frameSize(event, payload, client->address));

        std::vector<double> samples;
        for (int i = 0; i < options.warmupBroadcasts + options.broadcasts; ++i) {
            const Clock::time_point begin = Clock::now();
            transport.broadcast(event, payload);
            const Clock::time_point end = Clock::now();
            // With the defaults there are 520 calls, of which the first 20 are sent and delivered
            // but not recorded.
            if (i >= options.warmupBroadcasts)
                samples.push_back(microseconds(end - begin));
            // Warm-up frames are added too, since they reach the clients like any other and are
            // part of what `received` counts.
            for (auto &client : clients)
                client->expected += sizeByAddress.value(client->address);
            // Each call starts with empty queues. Without this, unsent frames would pile up from
            // call to call and later samples would include the effect of the backlog.
            waitForDelivery();
        }
        std::sort(samples.begin(), samples.end());
        return samples;
    }

private:
    // Held by pointer because an EventClient contains an atomic and so can be neither copied nor
    // moved when the vector reallocates.
    std::vector<std::unique_ptr<EventClient>> clients;
};

// ---- Running ----

// The transport listens on every IPv4 interface: outside a private namespace it would be
// reachable from the network. The namespace holds only loopback and scripts/netns-run's veth pair.
bool inPrivateNamespace()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        // An interface that is down does not count against the namespace, and neither does
        // loopback. One other active interface, apart from the two named below, is enough for a
        // refusal.
        if (!interface.flags().testFlag(QNetworkInterface::IsUp) ||
            interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (interface.name() != QLatin1String("tavlo0") &&
            interface.name() != QLatin1String("tavlo1"))
            return false;
    }
    return true;
}

// The defaults shown by --help are taken from Options, so the two cannot drift apart. process()
// ends the program itself for --help and for unknown options.
Options parseOptions(const QCoreApplication &application)
{
    Options options;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the tablet transport. Run it through scripts/bench (private network "
        "namespace)."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on."),
                                  QStringLiteral("port"), QString::number(options.port));
    const QCommandLineOption duration(QStringLiteral("seconds"),
                                      QStringLiteral("Measured seconds per HTTP configuration."),
                                      QStringLiteral("seconds"), QString::number(options.seconds));
    const QCommandLineOption broadcasts(
        QStringLiteral("broadcasts"), QStringLiteral("Measured broadcast calls per event."),
        QStringLiteral("count"), QString::number(options.broadcasts));
    parser.addOptions({port, duration, broadcasts});
    parser.process(application);

    bool portOk = false, secondsOk = false, broadcastsOk = false;
    options.port = parser.value(port).toInt(&portOk);
    options.seconds = parser.value(duration).toDouble(&secondsOk);
    options.broadcasts = parser.value(broadcasts).toInt(&broadcastsOk);
    // Text that is not a number leaves its flag false. Zero seconds is refused because the request
    // rates divide by it, and zero broadcasts would leave no samples.
    if (!portOk || options.port <= 0 || options.port > 65535 || !secondsOk ||
        options.seconds <= 0 || !broadcastsOk || options.broadcasts <= 0)
        abortBenchmark("invalid option value (see --help)");
    return options;
}

void printRequestTable(const Options &options)
{
    std::printf("\nHTTP requests on 127.0.0.1, a new connection per request "
                "(%.1f s warm-up, %.1f s measured per row)\n",
                options.warmupSeconds, options.seconds);
    std::printf("  %-12s %7s %9s %7s %10s %9s %9s\n", "request", "clients", "requests", "errors",
                "req/s", "p50 us", "p99 us");
}

// The requests column and the rate cover successful requests only: 20000 of them in 2.0 s print as
// 10000 req/s, whatever the error count beside them.
void printRequestRow(const Options &options, const QByteArray &path, int clients,
                     const RequestFigures &figures)
{
    const QByteArray request = "GET " + path;
    std::printf("  %-12s %7d %9zu %7ld %10.0f %9.0f %9.0f\n", request.constData(), clients,
                figures.latencies.size(), figures.errors,
                double(figures.latencies.size()) / options.seconds,
                percentile(figures.latencies, 0.50), percentile(figures.latencies, 0.99));
    std::fflush(stdout);
}

// The last two columns are the call's mean and p99 divided by the number of clients. They are
// shares of one broadcast, not times measured for single clients. The samples must be sorted for
// p99.
void printBroadcastRow(const QByteArray &event, qint64 frameBytes, const QString &addresses,
                       const std::vector<double> &samples)
{
    const double average = mean(samples);
    const double p99 = percentile(samples, 0.99);
    std::printf("  %-7s %-32s %8lld %9.1f %9.1f %10.2f %10.2f\n", event.constData(),
                addresses.toUtf8().constData(), static_cast<long long>(frameBytes), average, p99,
                average / eventClientTotal, p99 / eventClientTotal);
    std::fflush(stdout);
}

int run(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const Options options = parseOptions(application);
    // Has to come before transport.start(), which opens the port. It comes after the options so
    // that --help works outside the namespace too.
    if (!inPrivateNamespace())
        abortBenchmark("this starts a network server: run it through scripts/bench, inside a "
                       "private network namespace");

    const QJsonObject state = benchmarkStateDocument();
    const QJsonObject meters = benchmarkMeters();

    Transport transport(nullptr);
    // The provider refers to `state`, which is declared before the transport and so outlives it.
    transport.stateProvider = [&state] { return state; };
    if (!transport.start(options.port, QStringLiteral("benchmark")))
        abortBenchmark(transport.statusText().toUtf8().constData());

    std::printf("Tavlo transport benchmark\n");
    std::printf("  CPU cores: %u   Qt %s   compiler optimisation: %s\n",
                std::thread::hardware_concurrency(), qVersion(),
#ifdef __OPTIMIZE__
                "on"
#else
                "off"
#endif
    );
    // Sizes of the plain JSON, before URLs are localized and event framing is added; the frame
    // sizes in the broadcast table include both.
    std::printf("  state document: %d bytes of compact JSON; meters: %d bytes\n",
                int(http::compactJson(state).size()), int(http::compactJson(meters).size()));

    printRequestTable(options);
    const auto connectionsClosed = [&] { return transport.connectionCount() == 0; };
    for (const QByteArray &path : {QByteArrayLiteral("/health"), QByteArrayLiteral("/state")}) {
        // One client shows the latency without competition; ten show what happens when requests
        // queue for the transport's single thread.
        for (int clients : {1, 10}) {
            if (!runEventLoopUntil(connectionsClosed, 5000, 1))
                abortBenchmark("connections from the previous run are still open");
            printRequestRow(options, path, clients,
                            measureRequests(options, options.port, path, clients));
        }
    }

    std::printf("\nOne connection per request against a minimal epoll server answering the same "
                "bytes\n(%d clients, %d rounds of %.1f s each, the two servers taking turns)\n",
                options.baselineClients, options.baselineRounds, options.seconds);
    const BaselineComparison comparison = compareWithBaseline(options, transport);
    if (comparison.errors > 0)
        std::printf("  errors: %ld\n", comparison.errors);
    std::printf("health, one connection per request: %.0f req/s, epoll baseline %.0f req/s, ratio "
                "%.2f (goal >= %.1f)\n",
                comparison.transportRate, comparison.baselineRate,
                comparison.transportRate / qMax(1.0, comparison.baselineRate), baselineGoal);
    std::fflush(stdout);

    std::printf("\nEvent broadcast to %d event-stream clients reading on their own threads\n"
                "(%d measured calls per row after %d warm-up calls; wall time of the call only, "
                "queued bytes flushed between calls)\n",
                eventClientTotal, options.broadcasts, options.warmupBroadcasts);
    std::printf("  %-7s %-32s %8s %9s %9s %10s %10s\n", "event", "clients connected via", "frame B",
                "mean us", "p99 us", "mean/cli", "p99/cli");

    // Tablets sharing the address they reached the computer through share one serialised frame;
    // a second address costs a second serialisation.
    std::vector<QStringList> addressSets = {{QStringLiteral("127.0.0.1")}};
    const QStringList external = Transport::localIPv4Addresses();
    if (!external.isEmpty())
        addressSets.push_back({QStringLiteral("127.0.0.1"), external.first()});

    for (const QStringList &addresses : addressSets) {
        // The previous set's sockets are already closed on the client side, but the transport
        // notices only when its event loop runs. The next set needs those connections back.
        if (!runEventLoopUntil(connectionsClosed, 5000, 1))
            abortBenchmark("connections from the previous run are still open");
        QStringList described;
        for (const QString &address : addresses)
            described.append(
                QStringLiteral("%1 (%2)").arg(address).arg(eventClientTotal / addresses.size()));
        const QString description = described.join(QStringLiteral(" + "));

        EventClients clients(transport, options.port, addresses, state);
        const std::vector<std::pair<QByteArray, QJsonObject>> events = {{"state", state},
                                                                        {"meters", meters}};
        for (const auto &[event, payload] : events) {
            const std::vector<double> samples =
                clients.measureBroadcasts(transport, event, payload, options);
            // The frame size shown is the one for the first address. In the mixed row, clients on
            // the second address may get frames of another length, because their URLs name that
            // address.
            printBroadcastRow(event, frameSize(event, payload, addresses.first()), description,
                              samples);
        }
    }
    // The result is ignored on purpose: this only gives the transport up to 5 s to see its clients
    // leave before it is stopped.
    runEventLoopUntil(connectionsClosed, 5000, 1);
    transport.stop();
    return 0;
}

} // namespace

} // namespace tavlo::bench

int main(int argc, char **argv)
{
    return tavlo::bench::run(argc, argv);
}
