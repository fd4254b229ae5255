// The mDNS/DNS-SD responder: announces the tablet service on every multicast-capable interface,
// answers the queries that ask for it, and says goodbye when the transport stops.
#include "transport/dns_message.h"
#include "transport/transport.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QSysInfo>

#include <utility>

namespace tavlo {

namespace {

const QHostAddress &mdnsGroup()
{
    static const QHostAddress group(QStringLiteral("224.0.0.251"));
    return group;
}

constexpr int secondAnnouncementMs = 1000;
constexpr int maxDatagramsPerWakeUp = 64;
// RFC 6762, section 6: a record is multicast on an interface at most once a second.
constexpr qint64 multicastSpacingMs = 1000;
// How long the list of local subnets is trusted before it is read again.
constexpr qint64 subnetRefreshMs = 1000;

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
    instanceName = dns::mdnsInstanceName(machineHostName, helperId);
    lastMulticastMs.clear();
    localSubnetsReadAtMs = -1;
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
    announceTimer.start(timing.announceIntervalMs);
    QTimer::singleShot(secondAnnouncementMs, this, [this] {
        if (server.isListening())
            announce();
    });
}

// Announcements keep their own schedule (at start, a second later, then every minute).
void Transport::announce()
{
    if (mdnsSocket.state() == QAbstractSocket::BoundState)
        multicast(discoveryMessage(dns::recordTtl, 0), false);
}

// An answer to a multicast query goes out on each interface at most once a second; one held back
// goes out when its second has passed, so a querier that just missed the last one still hears it.
void Transport::answerByMulticast()
{
    if (deferredAnswerTimer.isActive())
        return; // the answer already held back covers this query too
    if (mdnsSocket.state() == QAbstractSocket::BoundState)
        multicast(discoveryMessage(dns::recordTtl, 0), true);
}

// The goodbye: the answer set with every TTL 0, so browsers drop the service at once.
void Transport::withdrawDiscovery()
{
    sendDiscoveryRecords(0, mdnsGroup(), dns::mdnsPort, 0);
}

QByteArray Transport::discoveryMessage(quint32 ttl, quint16 id) const
{
    const QStringList addresses = localIPv4Addresses();
    if (addresses.isEmpty())
        return {};
    return dns::discoveryMessage(
        {hostName, instanceName, helperId, machineHostName, quint16(listenPort), addresses}, ttl,
        id);
}

void Transport::multicast(const QByteArray &message, bool rateLimited)
{
    if (message.isEmpty())
        return; // no IPv4 address: nothing to announce
    const qint64 now = clock.elapsed();
    qint64 heldBackMs = -1; // until the earliest interface may send again
    for (const QNetworkInterface &interface : multicastInterfaces()) {
        const auto last = lastMulticastMs.constFind(interface.index());
        if (rateLimited && last != lastMulticastMs.constEnd() && now - *last < multicastSpacingMs) {
            const qint64 wait = *last + multicastSpacingMs - now;
            heldBackMs = heldBackMs < 0 ? wait : qMin(heldBackMs, wait);
            continue;
        }
        mdnsSocket.setMulticastInterface(interface);
        mdnsSocket.writeDatagram(message, mdnsGroup(), dns::mdnsPort);
        lastMulticastMs.insert(interface.index(), now);
    }
    if (heldBackMs >= 0 && !deferredAnswerTimer.isActive())
        deferredAnswerTimer.start(int(heldBackMs));
}

void Transport::sendDiscoveryRecords(quint32 ttl, const QHostAddress &destination, quint16 port,
                                     quint16 id)
{
    if (mdnsSocket.state() != QAbstractSocket::BoundState)
        return;
    const QByteArray message = discoveryMessage(ttl, id);
    if (message.isEmpty())
        return;
    if (destination.isMulticast())
        multicast(message, false);
    else
        mdnsSocket.writeDatagram(message, destination, port);
}

// RFC 6762, section 11: queries from beyond the local link are not answered, so a spoofed sender
// cannot make the responder send its answers at a victim elsewhere.
bool Transport::isOnLocalSubnet(const QHostAddress &sender)
{
    if (sender.isLoopback())
        return true;
    const qint64 now = clock.elapsed();
    if (localSubnetsReadAtMs < 0 || now - localSubnetsReadAtMs >= subnetRefreshMs) {
        localSubnets.clear();
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &interface : interfaces) {
            if (!interface.flags().testFlag(QNetworkInterface::IsUp))
                continue;
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol &&
                    entry.prefixLength() >= 0)
                    localSubnets.append({entry.ip(), entry.prefixLength()});
            }
        }
        localSubnetsReadAtMs = now;
    }
    for (const auto &subnet : std::as_const(localSubnets)) {
        if (sender.isInSubnet(subnet.first, subnet.second))
            return true;
    }
    return false;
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
        if (!verdict.matched || !isOnLocalSubnet(sender))
            continue;
        if (verdict.unicast)
            sendDiscoveryRecords(dns::recordTtl, sender, senderPort, verdict.id);
        else
            answerByMulticast();
    }
}

} // namespace tavlo
