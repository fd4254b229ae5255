// The discovery responder over real UDP sockets inside the test's private network namespace
// (two addresses, 10.77.0.1 and 10.77.0.2): announcements, answers, bounds and the goodbye.
#include "tests/support/obs_test_environment.h"
#include "tests/support/test_client.h"
#include "transport/dns_message.h"
#include "transport/transport.h"

#include <QNetworkInterface>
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
    LegacyResolver() { socket.bind(QHostAddress(QHostAddress::AnyIPv4), quint16(0)); }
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
        test::spin(1300); // past both start-up announcements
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
