// The mDNS/DNS-SD responder: announces the tablet service on every multicast-capable interface,
// answers the queries that ask for it, and says goodbye when the transport stops.
#include "transport/dns_message.h"
#include "transport/transport.h"

#include <QNetworkInterface>
#include <QSysInfo>

namespace tavlo {

namespace {

const QHostAddress &mdnsGroup()
{
    static const QHostAddress group(QStringLiteral("224.0.0.251"));
    return group;
}

constexpr int announceIntervalMs = 60000;
constexpr int secondAnnouncementMs = 1000;
constexpr int maxDatagramsPerWakeUp = 64;

QList<QNetworkInterface> multicastInterfaces()
{
    QList<QNetworkInterface> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) &&
            flags.testFlag(QNetworkInterface::CanMulticast) &&
            !flags.testFlag(QNetworkInterface::IsLoopBack))
            result.append(interface);
    }
    return result;
}

} // namespace

void Transport::startDiscovery()
{
    hostName = dns::mdnsHostName(helperId);
    instanceName = dns::mdnsInstanceName(QSysInfo::machineHostName(), helperId);
    if (!mdnsSocket.bind(QHostAddress::AnyIPv4, dns::mdnsPort,
                         QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        status = QStringLiteral("The connection server is ready, but Bonjour discovery is "
                                "unavailable. Use the QR code or address. ") +
                 mdnsSocket.errorString();
        return;
    }
    for (const QNetworkInterface &interface : multicastInterfaces())
        mdnsSocket.joinMulticastGroup(mdnsGroup(), interface); // a failed join is harmless
    mdnsSocket.setSocketOption(QAbstractSocket::MulticastTtlOption, 255);

    announce();
    announceTimer.start(announceIntervalMs);
    QTimer::singleShot(secondAnnouncementMs, this, [this] {
        if (server.isListening())
            announce();
    });
}

void Transport::announce()
{
    sendDiscoveryRecords(dns::recordTtl, mdnsGroup(), dns::mdnsPort, 0);
}

// The goodbye: the answer set with every TTL 0, so browsers drop the service at once.
void Transport::withdrawDiscovery()
{
    sendDiscoveryRecords(0, mdnsGroup(), dns::mdnsPort, 0);
}

void Transport::sendDiscoveryRecords(quint32 ttl, const QHostAddress &destination, quint16 port,
                                     quint16 id)
{
    if (mdnsSocket.state() != QAbstractSocket::BoundState)
        return;
    const QStringList addresses = localIPv4Addresses();
    if (addresses.isEmpty())
        return;
    const QByteArray message =
        dns::discoveryMessage({hostName, instanceName, helperId, QSysInfo::machineHostName(),
                               quint16(listenPort), addresses},
                              ttl, id);
    if (!destination.isMulticast()) {
        mdnsSocket.writeDatagram(message, destination, port);
        return;
    }
    for (const QNetworkInterface &interface : multicastInterfaces()) {
        mdnsSocket.setMulticastInterface(interface);
        mdnsSocket.writeDatagram(message, destination, port);
    }
}

void Transport::handleMdnsDatagrams()
{
    // Bounded work per wake-up; what is left waits for the next one.
    for (int handled = 0; handled < maxDatagramsPerWakeUp && mdnsSocket.hasPendingDatagrams();
         ++handled) {
        QByteArray datagram(int(qMax<qint64>(0, mdnsSocket.pendingDatagramSize())),
                            Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read =
            mdnsSocket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read < 0)
            continue;
        datagram.truncate(int(read));
        const dns::QueryVerdict verdict =
            dns::examineQuery(datagram, senderPort, instanceName, hostName);
        if (!verdict.matched)
            continue;
        if (verdict.unicast)
            sendDiscoveryRecords(dns::recordTtl, sender, senderPort, verdict.id);
        else
            announce();
    }
}

} // namespace tavlo
