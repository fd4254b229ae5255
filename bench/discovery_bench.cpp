// How long the discovery responder takes to answer one query: the message work alone (reading
// the query, building the answer set), and the round trip of a legacy unicast query over UDP.
// Run through scripts/bench (a private network namespace).
#include "transport/dns_message.h"
#include "transport/transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Stands in for the helper's identity. The host name, the instance name, the service records and
// the transport's start call below all take this one value, so the query work and the live
// responder describe the same service.
const QString helper = QStringLiteral("5f0c2a9e-0000-4000-8000-00000000abcd");

// Builds a DNS query by hand. The header is six 16-bit fields: the id, zero flags, one question,
// then no answer, authority or additional records. The question follows as the encoded name, type
// 12 (PTR) and class 1 (IN).
QByteArray serviceQuery(quint16 id)
{
    QByteArray bytes;
    for (quint16 value : {id, quint16(0), quint16(1), quint16(0), quint16(0), quint16(0)})
        tavlo::dns::appendUint16(bytes, value);
    bytes += tavlo::dns::encodeDnsName(QStringLiteral("_quorvel._tcp.local"));
    tavlo::dns::appendUint16(bytes, 12);
    tavlo::dns::appendUint16(bytes, 1);
    return bytes;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is cut down to
// a whole number: with 2000 samples, 0.99 gives 1979.01 and so element 1979. The list must not be
// empty, because size() - 1 would wrap around.
double percentile(std::vector<double> samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    return samples[size_t(fraction * double(samples.size() - 1))];
}

// Queries from an ordinary UDP port, one at a time, each waiting for its unicast answer.
std::vector<double> roundTrips(int count, std::atomic<int> &lost)
{
    std::vector<double> micros;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A reply that never comes costs one second here instead of blocking the client thread for
    // good.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in responder{};
    responder.sin_family = AF_INET;
    responder.sin_port = htons(tavlo::dns::mdnsPort);
    inet_pton(AF_INET, "10.77.0.1", &responder.sin_addr);
    char reply[9000];
    for (int i = 0; i < count; ++i) {
        const QByteArray query = serviceQuery(quint16(i));
        // The clock starts once the query is built, so a sample covers sending, the responder's
        // work and receiving.
        const auto start = std::chrono::steady_clock::now();
        ::sendto(fd, query.constData(), size_t(query.size()), 0,
                 reinterpret_cast<sockaddr *>(&responder), sizeof(responder));
        // A timeout adds to the lost count and leaves no sample, so the percentiles describe
        // answered queries only.
        if (::recv(fd, reply, sizeof(reply), 0) <= 0) {
            ++lost;
            continue;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(fd);
    return micros;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);

    // The message work alone.
    const QString host = tavlo::dns::mdnsHostName(helper);
    const QString instance = tavlo::dns::mdnsInstanceName(QSysInfo::machineHostName(), helper);
    const tavlo::dns::ServiceRecords records{host,   instance,
                                             helper, QSysInfo::machineHostName(),
                                             4456,   tavlo::Transport::localIPv4Addresses()};
    const QByteArray query = serviceQuery(0x1234);
    constexpr int iterations = 200000;
    QElapsedTimer timer;
    timer.start();
    // Sums the answer sizes so that every built message has a used result. The average is printed
    // at the end, and a zero there means no query matched.
    qint64 checksum = 0;
    for (int i = 0; i < iterations; ++i) {
        const tavlo::dns::QueryVerdict verdict =
            tavlo::dns::examineQuery(query, 49152, instance, host);
        if (verdict.matched)
            checksum += tavlo::dns::discoveryMessage(records, 120, verdict.id).size();
    }
    const double workMicros = double(timer.nsecsElapsed()) / 1000.0 / iterations;

    // The round trip through the responder's socket.
    tavlo::Transport transport(nullptr);
    // Starting can succeed without discovery being available, so both are checked before any query
    // is sent.
    if (!transport.start(4456, helper) || !transport.isDiscoverable()) {
        std::fprintf(stderr, "the responder did not start: %s\n",
                     qPrintable(transport.statusText()));
        return 1;
    }
    constexpr int queries = 2000;
    std::atomic<int> lost{0};
    std::vector<double> trips;
    std::atomic<bool> done{false};
    // The client blocks in recv, so it needs its own thread while the main thread keeps the event
    // loop running for the transport. It fills the samples before setting the flag, and the main
    // thread reads them only after the join.
    std::thread client([&] {
        trips = roundTrips(queries, lost);
        done = true;
    });
    // Each pass handles events for about 20 ms and then looks at the flag again. This can delay
    // the end of the run slightly but is not part of any sample.
    while (!done) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    client.join();

    std::printf("Discovery responder (%lld answer bytes checked)\n", checksum / iterations);
    std::printf("  reading a query and building the answer set   %8.2f us\n", workMicros);
    // With every query lost there is nothing to take a percentile of, so the line is left out.
    if (!trips.empty())
        std::printf("  unicast query round trip over UDP (%d)        p50 %6.1f us   p99 %6.1f us   "
                    "lost %d\n",
                    queries, percentile(trips, 0.5), percentile(trips, 0.99), lost.load());
    return 0;
}
