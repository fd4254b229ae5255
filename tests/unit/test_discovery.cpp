// The discovery responder over real UDP sockets inside the test's private network namespace
// (two addresses, 10.77.0.1 and 10.77.0.2): announcements, answers, bounds, senders beyond the
// local link and the goodbye.
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "transport/dns_message.h"
#include "transport/transport.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QUdpSocket>
#include <QtEndian>

#include <memory>

using namespace tavlo;

namespace {

const QString helper = QStringLiteral("5f0c2a9e-0000-4000-8000-00000000abcd");
const QHostAddress group(QStringLiteral("224.0.0.251"));

struct Message {
    quint16 id = 0;
    quint16 flags = 0;
    quint16 answers = 0;
    quint32 firstTtl = 0;
};

Message header(const QByteArray &bytes)
{
    Message message;
    if (bytes.size() < 12)
        return message;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    message.id = qFromBigEndian<quint16>(data);
    message.flags = qFromBigEndian<quint16>(data + 2);
    message.answers = qFromBigEndian<quint16>(data + 6);
    int offset = 12;
    if (!dns::readDnsName(bytes, offset).isEmpty() && offset + 8 <= bytes.size())
        message.firstTtl = qFromBigEndian<quint32>(data + offset + 4);
    return message;
}

QByteArray query(const QString &name, quint16 id, quint16 qclass = 1, quint16 qtype = 12)
{
    QByteArray bytes;
    dns::appendUint16(bytes, id);
    dns::appendUint16(bytes, 0);
    dns::appendUint16(bytes, 1);
    dns::appendUint16(bytes, 0);
    dns::appendUint16(bytes, 0);
    dns::appendUint16(bytes, 0);
    bytes += dns::encodeDnsName(name);
    dns::appendUint16(bytes, qtype);
    dns::appendUint16(bytes, qclass);
    return bytes;
}

// A listener in the mDNS group, like a browser on this machine.
class GroupListener {
public:
    GroupListener()
    {
        socket.bind(QHostAddress::AnyIPv4, dns::mdnsPort,
                    QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
            if (interface.flags().testFlag(QNetworkInterface::CanMulticast))
                socket.joinMulticastGroup(group, interface);
        }
    }
    // Responses received so far (the listener's own queries are skipped).
    QList<QByteArray> responses()
    {
        while (socket.hasPendingDatagrams()) {
            QByteArray datagram(int(socket.pendingDatagramSize()), Qt::Uninitialized);
            socket.readDatagram(datagram.data(), datagram.size());
            if (header(datagram).flags == 0x8400)
                received.append(datagram);
        }
        return received;
    }
    QUdpSocket socket;
    QList<QByteArray> received;
};

// An ordinary resolver on a port of its own: unicast answers come back to it.
class LegacyResolver {
public:
    explicit LegacyResolver(const QHostAddress &address = QHostAddress(QHostAddress::AnyIPv4))
    {
        bound = socket.bind(address, quint16(0));
    }
    bool bound = false;
    void send(const QByteArray &datagram)
    {
        socket.writeDatagram(datagram, QHostAddress(QStringLiteral("10.77.0.1")), dns::mdnsPort);
    }
    QList<QByteArray> replies(int waitMs)
    {
        test::spin(waitMs);
        QList<QByteArray> result;
        while (socket.hasPendingDatagrams()) {
            QByteArray datagram(int(socket.pendingDatagramSize()), Qt::Uninitialized);
            socket.readDatagram(datagram.data(), datagram.size());
            result.append(datagram);
        }
        return result;
    }
    QUdpSocket socket;
};

bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit &&
           ip.exitCode() == 0;
}

// Makes a network that is on none of the namespace's interfaces deliverable here (a local route,
// no address), so a resolver can send from it as a host beyond the local link would. The route
// exists while the object does.
class OffLinkNetwork {
public:
    OffLinkNetwork()
    {
        added = runIp({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("local"),
                       network, QStringLiteral("dev"), QStringLiteral("lo")});
    }
    ~OffLinkNetwork()
    {
        if (added)
            runIp({QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("local"), network,
                   QStringLiteral("dev"), QStringLiteral("lo")});
    }
    bool added = false;
    const QString network = QStringLiteral("192.0.2.0/24");
};

} // namespace

class DiscoveryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Transport> transport;

private Q_SLOTS:
    void cleanup() { transport.reset(); }

    void announcesAtStartAndAfterOneSecond()
    {
        GroupListener listener;
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        QVERIFY(transport->isDiscoverable());
        QCOMPARE(transport->discoveryHostName(), QStringLiteral("tavlo-5f0c2a9e.local"));
        QVERIFY(transport->discoveryInstanceName().endsWith(
            QStringLiteral(" 5f0c2a9e._quorvel._tcp.local")));

        test::spin(300);
        const QList<QByteArray> first = listener.responses();
        // One announcement on each multicast interface of the namespace.
        QVERIFY2(first.size() >= 2, qPrintable(QString::number(first.size())));
        const Message message = header(first.first());
        QCOMPARE(message.id, quint16(0));
        QCOMPARE(message.answers, quint16(4 + 2)); // two IPv4 addresses here
        QCOMPARE(message.firstTtl, quint32(120));
        QCOMPARE(first.first(),
                 dns::discoveryMessage(
                     {transport->discoveryHostName(), transport->discoveryInstanceName(), helper,
                      QSysInfo::machineHostName(), 4456, Transport::localIPv4Addresses()},
                     120, 0));
        test::spin(1000);
        QVERIFY(listener.responses().size() > first.size());
        // From then on once a minute.
        QCOMPARE(transport->announcementIntervalMs(), 60000);
    }

    // The minute's timer announces each time it runs out (its period shortened here).
    void reannouncesEachPeriod()
    {
        TransportTiming timing;
        timing.announceIntervalMs = 1500;
        GroupListener listener;
        transport = std::make_unique<Transport>(nullptr, timing);
        QVERIFY(transport->start(4456, helper));
        test::spin(300);
        const int perAnnouncement = int(listener.responses().size());
        QVERIFY(perAnnouncement >= 1);
        test::spin(1000); // the announcement a second after start
        listener.responses();
        listener.received.clear();

        test::spin(3000); // periods end at 1.5 s and 3.0 s
        const QList<QByteArray> repeated = listener.responses();
        QVERIFY2(repeated.size() >= 2 * perAnnouncement,
                 qPrintable(QStringLiteral("%1, %2 per announcement")
                                .arg(repeated.size())
                                .arg(perAnnouncement)));
        for (const QByteArray &announcement : repeated)
            QCOMPARE(header(announcement).firstTtl, quint32(120));
    }

    void answersQueries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint16>("qclass");
        QTest::addColumn<quint16>("qtype");
        QTest::newRow("service pointer") << "_quorvel._tcp.local" << quint16(1) << quint16(12);
        QTest::newRow("upper case") << "_QUORVEL._TCP.LOCAL" << quint16(1) << quint16(12);
        QTest::newRow("enumeration") << "_services._dns-sd._udp.local" << quint16(1) << quint16(12);
        QTest::newRow("host name, AAAA") << "tavlo-5f0c2a9e.local" << quint16(1) << quint16(28);
        QTest::newRow("unicast-response bit")
            << "_quorvel._tcp.local" << quint16(0x8001) << quint16(12);
    }
    void answersQueries()
    {
        QFETCH(QString, name);
        QFETCH(quint16, qclass);
        QFETCH(quint16, qtype);
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        LegacyResolver resolver;
        resolver.send(query(name, 0x1234, qclass, qtype));
        const QList<QByteArray> replies = resolver.replies(300);
        QCOMPARE(replies.size(), 1); // one unicast answer, to the asking port
        QCOMPARE(header(replies.first()).id, quint16(0x1234));
        QCOMPARE(header(replies.first()).answers, quint16(6));
    }

    void multicastQueryGetsAMulticastAnswer()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        test::spin(2100); // a second past both start-up announcements
        GroupListener listener;
        listener.responses();
        listener.received.clear();
        listener.socket.writeDatagram(query(QStringLiteral("_quorvel._tcp.local"), 0x7777), group,
                                      dns::mdnsPort);
        test::spin(300);
        const QList<QByteArray> answers = listener.responses();
        QVERIFY(!answers.isEmpty());
        for (const QByteArray &answer : answers)
            QCOMPARE(header(answer).id, quint16(0)); // multicast answers carry ID 0
    }

    void hostileDatagramsDrawNothing()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        LegacyResolver resolver;
        QByteArray selfPointer = query(QStringLiteral("x"), 1).left(12);
        selfPointer += QByteArray::fromHex("c00c000c0001");
        resolver.send(selfPointer);
        resolver.send(query(QStringLiteral("_printer._tcp.local"), 2));
        resolver.send(QByteArray(11, '\0'));
        QByteArray response = query(QStringLiteral("_quorvel._tcp.local"), 3);
        response[2] = char(0x84); // a response, not a query
        resolver.send(response);
        QCOMPARE(resolver.replies(300).size(), 0);
        resolver.send(query(QStringLiteral("_quorvel._tcp.local"), 4));
        QCOMPARE(resolver.replies(300).size(), 1);
    }

    // RFC 6762, section 6: however many queries ask, the records are multicast on an interface
    // at most once a second. One held back goes out when its second has passed.
    void multicastAnswersAtMostOnceASecond()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        test::spin(2100); // a second past both start-up announcements
        {
            GroupListener listener;
            listener.socket.writeDatagram(query(QStringLiteral("_quorvel._tcp.local"), 0), group,
                                          dns::mdnsPort);
            test::spin(200);
            const int perAnswer = int(listener.responses().size());
            QVERIFY(perAnswer >= 1); // answered at once
            listener.received.clear();

            for (int i = 0; i < 50; ++i)
                listener.socket.writeDatagram(query(QStringLiteral("_quorvel._tcp.local"), 0),
                                              group, dns::mdnsPort);
            test::spin(300);
            QCOMPARE(listener.responses().size(), 0); // within the second of the last answer
            test::spin(1200);
            QCOMPARE(int(listener.responses().size()), perAnswer); // held back, then sent once
        }
        // Legacy resolvers still get their unicast answer every time. (The listener is gone: it
        // shares port 5353, and a unicast query reaches only one of the sockets sharing it.)
        LegacyResolver resolver;
        for (int i = 0; i < 50; ++i)
            resolver.send(query(QStringLiteral("_quorvel._tcp.local"), quint16(i)));
        QCOMPARE(resolver.replies(500).size(), 50);
    }

    // RFC 6762, section 11: a query from beyond the local link draws nothing, so a spoofed sender
    // cannot aim the answers at someone else; senders on a local subnet are answered as before.
    void queriesFromBeyondTheLinkAreIgnored()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        OffLinkNetwork offLink;
        QVERIFY2(offLink.added, "could not add a local route for 192.0.2.0/24");
        test::spin(2100); // a second past both start-up announcements

        // Unicast: a legacy resolver's port, or the unicast-response bit.
        LegacyResolver stranger(QHostAddress(QStringLiteral("192.0.2.7")));
        QVERIFY(stranger.bound);
        stranger.send(query(QStringLiteral("_quorvel._tcp.local"), 1));
        stranger.send(query(QStringLiteral("_quorvel._tcp.local"), 2, 0x8001));
        QCOMPARE(stranger.replies(400).size(), 0);
        LegacyResolver neighbour(QHostAddress(QStringLiteral("10.77.0.2")));
        QVERIFY(neighbour.bound);
        neighbour.send(query(QStringLiteral("_quorvel._tcp.local"), 3));
        QCOMPARE(neighbour.replies(400).size(), 1);
        LegacyResolver local(QHostAddress(QStringLiteral("127.0.0.1")));
        local.send(query(QStringLiteral("_quorvel._tcp.local"), 4));
        QCOMPARE(local.replies(400).size(), 1);

        // Multicast: a query to the group from port 5353 draws a multicast answer only from a
        // sender on the link.
        GroupListener listener;
        QUdpSocket strangerResponder;
        QVERIFY(strangerResponder.bind(QHostAddress(QStringLiteral("192.0.2.7")), dns::mdnsPort,
                                       QAbstractSocket::ShareAddress |
                                           QAbstractSocket::ReuseAddressHint));
        strangerResponder.writeDatagram(query(QStringLiteral("_quorvel._tcp.local"), 0), group,
                                        dns::mdnsPort);
        test::spin(400);
        QCOMPARE(listener.responses().size(), 0);
        listener.socket.writeDatagram(query(QStringLiteral("_quorvel._tcp.local"), 0), group,
                                      dns::mdnsPort);
        test::spin(300);
        QVERIFY(!listener.responses().isEmpty());
    }

    void floodIsWorkedOffInBoundedBatches()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        LegacyResolver resolver;
        for (int i = 0; i < 150; ++i)
            resolver.send(query(QStringLiteral("_quorvel._tcp.local"), quint16(i)));
        QList<QByteArray> replies;
        for (int round = 0; round < 20 && replies.size() < 150; ++round)
            replies += resolver.replies(100);
        QCOMPARE(replies.size(), 150);
        // HTTP stays responsive meanwhile.
        QCOMPARE(test::parseReply(test::exchange(4456, {"GET /health HTTP/1.1\r\n\r\n"})).status,
                 200);
    }

    void stopSaysGoodbye()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        test::spin(1300);
        GroupListener listener;
        transport->stop();
        test::spin(300);
        const QList<QByteArray> goodbyes = listener.responses();
        QVERIFY(!goodbyes.isEmpty());
        for (const QByteArray &goodbye : goodbyes)
            QCOMPARE(header(goodbye).firstTtl, quint32(0));
        QVERIFY(!transport->isDiscoverable());
        LegacyResolver resolver;
        resolver.send(query(QStringLiteral("_quorvel._tcp.local"), 5));
        QCOMPARE(resolver.replies(300).size(), 0);
    }

    void restartAnnouncesTheNewPort()
    {
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        QVERIFY(transport->start(4460, helper));
        LegacyResolver resolver;
        resolver.send(query(QStringLiteral("_quorvel._tcp.local"), 6));
        const QList<QByteArray> replies = resolver.replies(300);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.first(),
                 dns::discoveryMessage(
                     {transport->discoveryHostName(), transport->discoveryInstanceName(), helper,
                      QSysInfo::machineHostName(), 4460, Transport::localIPv4Addresses()},
                     120, 6));
    }

    void busyDiscoveryPortLeavesHttpWorking()
    {
        // A program holding 5353 without sharing it.
        QUdpSocket squatter;
        QVERIFY(
            squatter.bind(QHostAddress::AnyIPv4, dns::mdnsPort, QAbstractSocket::DontShareAddress));
        transport = std::make_unique<Transport>(nullptr);
        QVERIFY(transport->start(4456, helper));
        QVERIFY(!transport->isDiscoverable());
        QVERIFY2(transport->statusText().startsWith(
                     QStringLiteral("The connection server is ready, but Bonjour discovery is "
                                    "unavailable. Use the QR code or address. ")),
                 qPrintable(transport->statusText()));
        QVERIFY(transport->statusText().size() > 97); // the system's reason follows
        QCOMPARE(test::parseReply(test::exchange(4456, {"GET /health HTTP/1.1\r\n\r\n"})).status,
                 200);
    }
};

TAVLO_TEST_MAIN(DiscoveryTest)
#include "test_discovery.moc"
