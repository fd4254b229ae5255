// The event stream over real sockets: first bytes, framing, per-tablet localization,
// back-pressure, heartbeat and the request timeout that spares event streams.
#include "tests/support/obs_test_environment.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_client.h"
#include "transport/http_response.h"
#include "transport/transport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using namespace tavlo;
using test::TestClient;

namespace {

constexpr quint16 port = 4456;

std::unique_ptr<TestClient> openStream(const QHostAddress &host = QHostAddress::LocalHost)
{
    auto client = std::make_unique<TestClient>(port, host);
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

} // namespace

class EventStreamTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Transport> transport;
    QJsonObject state;

private Q_SLOTS:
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

    void slowTabletIsDroppedOthersUnaffected()
    {
        auto reader = openStream();
        // The stalled tablet never reads: its backlog builds up on the server until the limit.
        test::RawConnection stalled(port, 4096);
        QVERIFY(stalled.isConnected());
        stalled.send("GET /events HTTP/1.1\r\n\r\n");
        QVERIFY(reader->waitFor([&] { return transport->eventClientCount() == 2; }));

        const QJsonObject big{{QStringLiteral("blob"), QString(50000, QLatin1Char('x'))}};
        const int frames = 200; // about 10 MB in all, far beyond what the kernel buffers
        for (int i = 0; i < frames; ++i) {
            transport->broadcast("state", big);
            test::spin(5);
        }
        QVERIFY(reader->waitFor(
            [&] { return reader->received().count("event: state\n") == frames + 1; }, 10000));
        QVERIFY(!reader->isClosed());
        // Asked to close, the stalled tablet still counts until it is gone.
        QCOMPARE(transport->eventClientCount(), 2);
        QCOMPARE(transport->connectionCount(), 2);

        // Reading again, it finds what was queued before the limit, then the end of the stream.
        QByteArray drained;
        bool open = true;
        QVERIFY(reader->waitFor(
            [&] {
                drained += stalled.drain(open);
                return !open;
            },
            10000));
        const int delivered = int(drained.count("event: state\n"));
        QVERIFY2(delivered > 1 && delivered < frames / 2, qPrintable(QString::number(delivered)));
        QVERIFY(drained.endsWith("\n\n")); // whole frames only
        QVERIFY(reader->waitFor([&] { return transport->eventClientCount() == 1; }));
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
        auto stream = openStream();
        TestClient silent(port);
        QVERIFY(silent.waitConnected());
        TestClient partial(port);
        QVERIFY(partial.waitConnected());
        partial.send("GET /health HTTP/1.1\r\n");

        test::spin(9000);
        QVERIFY(!silent.isClosed());
        QVERIFY(!stream->received().contains(": heartbeat"));
        QVERIFY(silent.waitClosed(2500));
        QVERIFY(partial.waitClosed(500));
        QVERIFY(silent.received().isEmpty());
        QVERIFY(partial.received().isEmpty());
        QVERIFY(stream->waitForBytes(": heartbeat\n\n", 1500));
        QVERIFY(!stream->isClosed());
        QCOMPARE(transport->connectionCount(), 1);
    }
};

TAVLO_TEST_MAIN(EventStreamTest)
#include "test_event_stream.moc"
