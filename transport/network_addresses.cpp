/*
 * Lists the IPv4 addresses of the interfaces that are up, leaving out loopback, and reads them
 * afresh on each call.
 */
#include "transport/transport.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace tavlo {

QStringList Transport::localIPv4Addresses()
{
    QStringList addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            // IPv6 addresses are left out because the server listens on IPv4 only.
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                addresses.append(ip.toString());
        }
    }
    // An address found on two interfaces is listed once, at its first position; the list may be
    // empty.
    addresses.removeDuplicates();
    return addresses;
}

} // namespace tavlo
