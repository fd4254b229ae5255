// Figures for how the tablet transport stays available under ordinary network trouble:
//   1. what one hostile or broken client costs OBS's UI thread per byte it sends, when it sends a
//      3,000-line request head and then its body one byte at a time;
//   2. how long a tablet that vanished (its packets dropped by the namespace's packet filter) or
//      that stopped reading keeps its connection slot while the service sends meters.
// It starts the network transport and changes the namespace's packet filter: run it through
// scripts/bench, which puts it in a private network namespace.
#include "tests/support/packet_filter.h"
#include "transport/transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavlo::bench {

namespace {

constexpr quint16 port = 4456;
constexpr int headLines = 3000;
constexpr int bodyBytes = 4000;
constexpr int slotWaitLimitMs = 120000;

[[noreturn]] void abortBenchmark(const char *why)
{
    std::fprintf(stderr, "availability benchmark: %s\n", why);
    std::fflush(stdout);
    std::_Exit(1);
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the main thread's event loop (where the transport works) until the condition holds,
// checking every `pollMs`, while `tick` runs every `tickMs` (0: never). False on timeout.
bool runEventLoopUntil(const std::function<bool()> &condition, int timeoutMs, int pollMs = 5,
                       const std::function<void()> &tick = {}, int tickMs = 0)
{
    QEventLoop loop;
    QTimer poll;
    QTimer ticker;
    QElapsedTimer elapsed;
    elapsed.start();
    bool met = condition();
    if (met)
        return true;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        met = condition();
        if (met || elapsed.elapsed() > timeoutMs)
            loop.quit();
    });
    if (tick && tickMs > 0) {
        QObject::connect(&ticker, &QTimer::timeout, &loop, tick);
        ticker.start(tickMs);
    }
    poll.start(pollMs);
    loop.exec();
    return met;
}

int connectFrom(const char *source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
        abortBenchmark("cannot bind a client address");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0)
        abortBenchmark("cannot connect to the transport");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

quint16 localPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

void sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data += sent;
        size -= size_t(sent);
    }
}

std::string largeHead()
{
    std::string head = "POST /command HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                       std::to_string(bodyBytes) + "\r\n";
    for (int i = 0; i < headLines; ++i)
        head += "X-Filler-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

struct ByteCost {
    double microsecondsPerByte = 0;
    double uiThreadShare = 0; // of one core, while the bytes arrived
    long bytes = 0;
};

// One client sends `bytes` in writes of `piece` bytes, `gapUs` apart, on a connection whose
// earlier bytes (`prefix`) were sent at once. The UI thread's CPU time while they arrive,
// divided by the bytes.
ByteCost measureTrickle(const std::string &prefix, const std::string &bytes, size_t piece,
                        int gapUs)
{
    const int fd = connectFrom("127.0.0.1");
    sendAll(fd, prefix.data(), prefix.size());
    runEventLoopUntil([] { return false; }, 200);

    std::atomic<bool> done{false};
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::thread sender([&] {
        for (size_t offset = 0; offset < bytes.size(); offset += piece) {
            sendAll(fd, bytes.data() + offset, std::min(piece, bytes.size() - offset));
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
        }
        done = true;
    });
    runEventLoopUntil([&] { return done.load(); }, 60000);
    runEventLoopUntil([] { return false; }, 100); // the last bytes are handled
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double seconds = double(wall.elapsed()) / 1000.0;
    sender.join();
    ::close(fd);
    runEventLoopUntil([] { return false; }, 100);

    ByteCost cost;
    cost.bytes = long(bytes.size());
    cost.microsecondsPerByte = cpu * 1e6 / double(bytes.size());
    cost.uiThreadShare = seconds > 0 ? 100.0 * cpu / seconds : 0;
    return cost;
}

void printHeadCosts()
{
    const std::string head = largeHead();
    std::printf("\nA %d-line request head (%zu bytes) from one client, OBS's UI thread CPU per "
                "received byte\n",
                headLines, head.size());
    std::printf("  %-48s %8s %10s %9s\n", "what arrives", "bytes", "us/byte", "UI CPU %");
    const ByteCost headCost = measureTrickle({}, head, 16, 200);
    std::printf("  %-48s %8ld %10.3f %9.1f\n", "the head, in 16-byte writes 0.2 ms apart",
                headCost.bytes, headCost.microsecondsPerByte, headCost.uiThreadShare);
    const ByteCost bodyCost = measureTrickle(head, std::string(2000, 'x'), 1, 500);
    std::printf("  %-48s %8ld %10.3f %9.1f\n", "then the body, one byte every 0.5 ms",
                bodyCost.bytes, bodyCost.microsecondsPerByte, bodyCost.uiThreadShare);
    // The floor: what any one-byte arrival costs (wake-up, socket read), whatever the head.
    const std::string smallHead =
        "POST /command HTTP/1.1\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
    const ByteCost floorCost = measureTrickle(smallHead, std::string(2000, 'x'), 1, 500);
    std::printf("  %-48s %8ld %10.3f %9.1f\n", "for comparison: the body after a one-line head",
                floorCost.bytes, floorCost.microsecondsPerByte, floorCost.uiThreadShare);
    std::fflush(stdout);
}

QJsonObject metersPayload()
{
    QJsonArray inputs;
    for (int i = 1; i <= 8; ++i)
        inputs.append(
            QJsonObject{{QStringLiteral("name"), QStringLiteral("Mic %1").arg(i)},
                        {QStringLiteral("levels"),
                         QJsonArray{QJsonArray{0.1, 0.2, 0.3}, QJsonArray{0.1, 0.2, 0.3}}}});
    return {{QStringLiteral("inputs"), inputs}, {QStringLiteral("program"), QJsonArray{0.5, 0.5}}};
}

enum class Trouble { Vanished, StopsReading, StopsReadingRoomy };

// Milliseconds from the moment the tablet goes silent until its slot is free, while meters go out
// ten times a second as in the running service; -1 when it is still held after the limit.
qint64 slotHeldMs(Transport &transport, Trouble trouble)
{
    const int fd = connectFrom("127.0.0.2");
    if (trouble == Trouble::StopsReading) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    const char request[] = "GET /events HTTP/1.1\r\n\r\n";
    sendAll(fd, request, sizeof(request) - 1);
    if (!runEventLoopUntil([&] { return transport.eventClientCount() == 1; }, 5000))
        abortBenchmark("the event stream did not open");
    runEventLoopUntil([] { return false; }, 200);
    char drain[65536];
    while (::recv(fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }

    const QJsonObject meters = metersPayload();
    std::unique_ptr<test::BlackHole> hole;
    if (trouble == Trouble::Vanished) {
        hole = std::make_unique<test::BlackHole>(port, localPort(fd));
        if (!hole->isActive())
            abortBenchmark("cannot change the packet filter (is nft installed?)");
    }
    QElapsedTimer silent;
    silent.start();
    const bool freed =
        runEventLoopUntil([&] { return transport.eventClientCount() == 0; }, slotWaitLimitMs, 50,
                          [&] { transport.broadcast("meters", meters); }, 100);
    const qint64 held = silent.elapsed();
    hole.reset();
    ::close(fd);
    transport.stop(); // ends a stream that outlived the limit
    return freed ? held : -1;
}

bool inPrivateNamespace()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp) ||
            interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (interface.name() != QLatin1String("tavlo0") &&
            interface.name() != QLatin1String("tavlo1"))
            return false;
    }
    return true;
}

void printSlotTimes(Transport &transport)
{
    std::printf("\nHow long a troubled tablet keeps its connection slot (meters sent ten times a "
                "second; limit %d s)\n",
                slotWaitLimitMs / 1000);
    const std::pair<const char *, Trouble> cases[] = {
        {"vanished (every packet dropped)", Trouble::Vanished},
        {"stopped reading (4 KiB receive buffer)", Trouble::StopsReading},
        {"stopped reading (the system's receive buffer)", Trouble::StopsReadingRoomy}};
    for (const auto &[what, trouble] : cases) {
        if (!transport.start(port, QStringLiteral("benchmark")))
            abortBenchmark(transport.statusText().toUtf8().constData());
        const qint64 held = slotHeldMs(transport, trouble);
        if (held < 0)
            std::printf("  %-46s more than %d s\n", what, slotWaitLimitMs / 1000);
        else
            std::printf("  %-46s %6.1f s\n", what, double(held) / 1000.0);
        std::fflush(stdout);
    }
}

int run(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (!inPrivateNamespace())
        abortBenchmark("this starts a network server and changes the packet filter: run it "
                       "through scripts/bench, inside a private network namespace");

    Transport transport(nullptr);
    transport.stateProvider = [] { return QJsonObject{{QStringLiteral("scenes"), QJsonArray()}}; };
    transport.commandHandler = [](const QJsonObject &) { return QJsonObject(); };
    if (!transport.start(port, QStringLiteral("benchmark")))
        abortBenchmark(transport.statusText().toUtf8().constData());

    std::printf("Tavlo availability benchmark\n");
    printHeadCosts();
    printSlotTimes(transport);
    transport.stop();
    return 0;
}

} // namespace

} // namespace tavlo::bench

int main(int argc, char **argv)
{
    return tavlo::bench::run(argc, argv);
}
