// The event stream over real sockets: first bytes, framing, per-tablet localization,
// back-pressure, tablets that vanish or stop reading, streams per address, heartbeat and the
// request timeout that spares event streams.
#include "tests/support/obs_test_environment.h"
#include "tests/support/packet_filter.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_client.h"
#include "transport/http_response.h"
#include "transport/transport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>
#include <vector>

using namespace tavlo;
using test::TestClient;

namespace {

constexpr quint16 port = 4456;

std::unique_ptr<TestClient> openStream(const QHostAddress &host = QHostAddress::LocalHost,
                                       const QHostAddress &source = QHostAddress())
{
    auto client = std::make_unique<TestClient>(port, host, source);
    if (client->waitConnected()) {
        client->send("GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
        client->waitForBytes("\n\n", 3000);
    }
    return client;
}

QList<QByteArray> framesAfterHead(const QByteArray &received)
{
    const QByteArray stream = received.mid(received.indexOf("\r\n\r\n") + 4);
    QList<QByteArray> frames = stream.split('\n');
    QList<QByteArray> result;
    QByteArray current;
    for (const QByteArray &line : frames) {
        if (line.isEmpty()) {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current += line + '\n';
        }
    }
    return result;
}

QHostAddress tabletAddress(int tablet)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(tablet));
}

// Opens a stream that is never read (the tablet's receive buffer kept small) and waits until the
// transport counts it.
bool openStalledStream(test::RawConnection &stalled, const Transport &transport, int streams)
{
    if (!stalled.isConnected())
        return false;
    stalled.send("GET /events HTTP/1.1\r\n\r\n");
    QElapsedTimer waited;
    waited.start();
    while (transport.eventClientCount() < streams && waited.elapsed() < 3000)
        test::spin(5);
    return transport.eventClientCount() == streams;
}

// Reads what has arrived; true once the connection has ended (closed or reset).
bool ended(test::RawConnection &connection)
{
    bool open = true;
    connection.drain(open);
    return !open;
}

} // namespace

class EventStreamTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Transport> transport;
    QJsonObject state;

private Q_SLOTS:
    // A transport on shortened clocks, for rules whose real period would make the test slow.
    void restartWith(const TransportTiming &timing)
    {
        transport = std::make_unique<Transport>(nullptr, timing);
        transport->stateProvider = [this] { return state; };
        QVERIFY(transport->start(port, QStringLiteral("id")));
    }

    void init()
    {
        state = {
            {QStringLiteral("programScene"), QStringLiteral("Main\nwith a line break")},
            {QStringLiteral("ndiSources"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("PC (OBS Program)")},
                                    {QStringLiteral("url"), QStringLiteral("127.0.0.1:5961")}}}}};
        transport = std::make_unique<Transport>(nullptr);
        transport->stateProvider = [this] { return state; };
        QVERIFY(transport->start(port, QStringLiteral("id")));
    }
    void cleanup() { transport.reset(); }

    void firstBytesAreTheHeadAndTheState()
    {
        auto client = openStream();
        QVERIFY(client->waitFor([&] { return client->received().endsWith("}\n\n"); }));
        const QByteArray expected =
            http::eventStreamHead() +
            Transport::eventFrame("state", QJsonDocument(state).toJson(QJsonDocument::Compact));
        QCOMPARE(client->received(), expected);
        QVERIFY(client->received().startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(!client->received().contains("Content-Length"));
        QCOMPARE(transport->eventClientCount(), 1);
        QCOMPARE(transport->connectionCount(), 1);
    }

    void broadcastFramesAreExact()
    {
        auto client = openStream();
        const int before = client->received().size();
        transport->broadcast("meters", QJsonObject{{QStringLiteral("inputs"), QJsonArray()}});
        QVERIFY(client->waitFor([&] { return client->received().size() > before; }));
        QVERIFY(client->waitFor([&] { return client->received().endsWith("\n\n"); }));
        QCOMPARE(client->received().mid(before),
                 QByteArray("event: meters\ndata: {\"inputs\":[]}\n\n"));
    }

    void eachTabletGetsItsOwnAddress()
    {
        auto first = openStream(QHostAddress(QStringLiteral("10.77.0.1")));
        auto second = openStream(QHostAddress(QStringLiteral("10.77.0.2")));
        const int firstBefore = first->received().size();
        const int secondBefore = second->received().size();
        state[QStringLiteral("recording")] = true;
        transport->broadcast("state", state);
        QVERIFY(first->waitFor([&] {
            return first->received().endsWith("}\n\n") && first->received().size() > firstBefore;
        }));
        QVERIFY(second->waitFor([&] {
            return second->received().endsWith("}\n\n") && second->received().size() > secondBefore;
        }));
        QVERIFY(first->received().mid(firstBefore).contains("\"url\":\"10.77.0.1:5961\""));
        QVERIFY(second->received().mid(secondBefore).contains("\"url\":\"10.77.0.2:5961\""));
        // The first frame was localized too.
        QVERIFY(first->received().left(firstBefore).contains("\"url\":\"10.77.0.1:5961\""));
        const QList<QByteArray> frames = framesAfterHead(second->received());
        QCOMPARE(frames.size(), 2);
        for (const QByteArray &frame : frames)
            QCOMPARE(frame.count('\n'), 2); // event line and exactly one data line
    }

    void bytesFromTheTabletAreIgnored()
    {
        auto client = openStream();
        const int before = client->received().size();
        client->send("GET /health HTTP/1.1\r\n\r\n");
        test::spin(300);
        QCOMPARE(client->received().size(), before);
        QVERIFY(!client->isClosed());
        transport->broadcast("meters", {});
        QVERIFY(client->waitForBytes("event: meters\ndata: {}\n\n"));
    }

    // The limit counts what the tablet has not taken wherever it waits, the kernel's send queue
    // included, and the stalled tablet loses its slot at once: it is reset, not asked to close
    // (a close would wait for a queue that never drains).
    void slowTabletIsDroppedOthersUnaffected()
    {
        auto reader = openStream();
        test::RawConnection stalled(port, 4096);
        QVERIFY(openStalledStream(stalled, *transport, 2));

        const QJsonObject big{{QStringLiteral("blob"), QString(20000, QLatin1Char('x'))}};
        int frames = 0;
        while (transport->eventClientCount() == 2 && frames < 500) {
            transport->broadcast("state", big);
            ++frames;
            test::spin(5);
        }
        QCOMPARE(transport->eventClientCount(), 1);
        QCOMPARE(transport->connectionCount(), 1);
        // Dropped once about the limit was owed, not after the kernel's buffers had filled too.
        const qint64 sent = qint64(frames) * 20000;
        QVERIFY2(sent > Transport::maxQueuedEventBytes && sent < 2 * Transport::maxQueuedEventBytes,
                 qPrintable(QString::number(sent)));
        QVERIFY(reader->waitFor([&] { return ended(stalled); }));

        QVERIFY(reader->waitFor(
            [&] { return reader->received().count("event: state\n") == frames + 1; }, 10000));
        QVERIFY(!reader->isClosed());
    }

    // A stream that owes less than the limit but reads nothing for the stall time is dropped too,
    // also while the tablet's kernel still acknowledges everything into a roomy receive buffer
    // (then everything sent reached the tablet: nothing had to wait on this computer).
    void streamThatTakesNothingIsDropped_data()
    {
        QTest::addColumn<int>("receiveBuffer");
        QTest::addColumn<bool>("everythingDelivered");
        QTest::newRow("receive buffer full at once") << 4096 << false;
        QTest::newRow("the system's roomy receive buffer") << 0 << true;
    }
    void streamThatTakesNothingIsDropped()
    {
        QFETCH(int, receiveBuffer);
        QFETCH(bool, everythingDelivered);
        TransportTiming timing;
        timing.stalledStreamMs = 1500;
        restartWith(timing);
        auto reader = openStream();
        test::RawConnection stalled(port, receiveBuffer);
        QVERIFY(openStalledStream(stalled, *transport, 2));

        const QJsonObject meters{{QStringLiteral("blob"), QString(1000, QLatin1Char('m'))}};
        int frames = 0;
        QElapsedTimer elapsed;
        elapsed.start();
        while (transport->eventClientCount() == 2 && elapsed.elapsed() < 20000) {
            transport->broadcast("meters", meters);
            ++frames;
            test::spin(50);
        }
        QCOMPARE(transport->eventClientCount(), 1);
        // About 20 KB a second: it went on the stall rule, far below the limit.
        QVERIFY2(frames * 1000 < Transport::maxQueuedEventBytes / 2,
                 qPrintable(QString::number(frames)));
        QByteArray received;
        bool open = true;
        QVERIFY(reader->waitFor([&] {
            received += stalled.drain(open);
            return !open;
        }));
        if (everythingDelivered)
            QCOMPARE(int(received.count("event: meters\n")), frames - 1); // the last was not sent
        QVERIFY(!reader->isClosed());
    }

    // A tablet that reads is never taken for one that stopped, whatever the frames' sizes.
    void tabletThatReadsIsKept()
    {
        TransportTiming timing;
        timing.stalledStreamMs = 1500;
        restartWith(timing);
        auto reader = openStream(QHostAddress::LocalHost, tabletAddress(3));
        const QJsonObject large{{QStringLiteral("blob"), QString(60000, QLatin1Char('s'))}};
        const QJsonObject small{{QStringLiteral("blob"), QString(300, QLatin1Char('m'))}};
        for (int frame = 0; frame < 100; ++frame) {
            transport->broadcast(frame % 10 == 0 ? "state" : "meters",
                                 frame % 10 == 0 ? large : small);
            test::spin(50);
        }
        QVERIFY(reader->waitFor([&] { return reader->received().count("event: meters\n") == 90; }));
        QCOMPARE(transport->eventClientCount(), 1);
        QVERIFY(!reader->isClosed());
    }

    // A tablet whose packets are all dropped (it left the network) frees its slot within a
    // minute, whether the stream was busy or idle when it went.
    void vanishedTabletFreesItsSlot_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("receiving meters") << true;
        QTest::newRow("idle, no heartbeat due") << false;
    }
    void vanishedTabletFreesItsSlot()
    {
        QFETCH(bool, busy);
        TransportTiming timing;
        if (!busy)
            timing.heartbeatIntervalMs = 3600000; // nothing is sent: only keep-alive can tell
        restartWith(timing);
        test::RawConnection tablet(port);
        QVERIFY(openStalledStream(tablet, *transport, 1));
        test::spin(200);
        QVERIFY(!ended(tablet));

        test::BlackHole hole(port, tablet.localPort());
        QVERIFY2(hole.isActive(), "nft could not change the namespace's packet filter");
        QElapsedTimer gone;
        gone.start();
        while (transport->eventClientCount() == 1 && gone.elapsed() < 60000) {
            if (busy)
                transport->broadcast("meters", {{QStringLiteral("inputs"), QJsonArray()}});
            test::spin(100);
        }
        QCOMPARE(transport->eventClientCount(), 0);
        QCOMPARE(transport->connectionCount(), 0);
        qInfo("slot free %.1f s after the tablet vanished", double(gone.elapsed()) / 1000.0);
    }

    // A fifth stream from one address replaces that address's oldest; other addresses keep theirs.
    void fifthStreamFromOneAddressReplacesTheOldest()
    {
        auto other = openStream(QHostAddress::LocalHost, tabletAddress(9));
        std::vector<std::unique_ptr<TestClient>> same;
        for (int index = 0; index < Transport::maxStreamsPerAddress; ++index)
            same.push_back(openStream(QHostAddress::LocalHost, tabletAddress(5)));
        QCOMPARE(transport->eventClientCount(), 5);
        for (const auto &client : same)
            QVERIFY(!client->isClosed());

        same.push_back(openStream(QHostAddress::LocalHost, tabletAddress(5)));
        QVERIFY(same.front()->waitClosed());
        QCOMPARE(transport->eventClientCount(), 5);
        test::spin(100);
        for (size_t index = 1; index < same.size(); ++index)
            QVERIFY(!same[index]->isClosed());
        QVERIFY(!other->isClosed());
        transport->broadcast("meters", {});
        QVERIFY(same.back()->waitForBytes("event: meters\n"));
        QVERIFY(other->waitForBytes("event: meters\n"));
    }

    // One broadcast larger than the limit to a tablet that does not read: the heartbeat that
    // follows finds it behind and drops it; the others get the heartbeat.
    void oversizedBroadcastDropsByTheNextHeartbeat()
    {
        TransportTiming timing;
        timing.heartbeatIntervalMs = 1000;
        restartWith(timing);
        auto reader = openStream();
        test::RawConnection stalled(port, 4096);
        QVERIFY(openStalledStream(stalled, *transport, 2));

        transport->broadcast(
            "state", {{QStringLiteral("blob"),
                       QString(int(Transport::maxQueuedEventBytes) + 50000, QLatin1Char('x'))}});
        QCOMPARE(transport->eventClientCount(), 2);
        QVERIFY(reader->waitFor([&] { return transport->eventClientCount() == 1; }, 1300));
        QVERIFY(reader->waitFor([&] { return ended(stalled); }));
        QVERIFY(reader->waitForBytes(": heartbeat\n\n"));
        QVERIFY(!reader->isClosed());
    }

    void stopEndsStreamsAndBroadcastsReachNobody()
    {
        auto client = openStream();
        transport->stop();
        QVERIFY(client->waitClosed());
        const int before = client->received().size();
        transport->broadcast("meters", {});
        QCOMPARE(transport->eventClientCount(), 0);

        QVERIFY(transport->start(port, QStringLiteral("id")));
        transport->broadcast("meters", {});
        test::spin(100);
        QCOMPARE(client->received().size(), before);
        auto reconnected = openStream();
        QVERIFY(reconnected->received().contains("event: state\n"));
    }

    // Ten seconds after acceptance a silent connection is closed without a response, while an
    // event stream opened at the same time stays and receives the heartbeat.
    void silentConnectionTimesOutStreamsGetHeartbeats()
    {
        // A request answered and closed first: its timer must go with its socket.
        QCOMPARE(test::parseReply(test::exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status,
                 200);
        auto stream = openStream();
        TestClient silent(port);
        QVERIFY(silent.waitConnected());
        TestClient partial(port);
        QVERIFY(partial.waitConnected());
        partial.send("GET /health HTTP/1.1\r\n");
        // A tablet that asks for an answer larger than the kernel's buffers and never takes it.
        state[QStringLiteral("blob")] = QString(6000000, QLatin1Char('x'));
        test::RawConnection unread(port, 4096);
        QVERIFY(unread.isConnected());
        unread.send("GET /state HTTP/1.1\r\n\r\n");

        test::spin(9000);
        QVERIFY(!silent.isClosed());
        QVERIFY(!stream->received().contains(": heartbeat"));
        QVERIFY(silent.waitClosed(2500));
        QVERIFY(partial.waitClosed(500));
        QVERIFY(silent.received().isEmpty());
        QVERIFY(partial.received().isEmpty());
        QVERIFY(stream->waitForBytes(": heartbeat\n\n", 1500));
        QVERIFY(!stream->isClosed());
        QVERIFY(stream->waitFor([&] { return ended(unread); }, 1000));
        QCOMPARE(transport->connectionCount(), 1);
    }
};

TAVLO_TEST_MAIN(EventStreamTest)
#include "test_event_stream.moc"
