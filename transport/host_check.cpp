/*
 * Decides from the text of a Host value alone, with no name lookup, whether a request is addressed
 * to this computer. Bracketed values are settled first, on their own path. Other values lose their
 * port, ASCII case and one trailing dot before they are compared with the fixed forms, then with
 * the machine's name and domains.
 */
#include "transport/host_check.h"

#include <QHostAddress>
#include <QList>

namespace tavlo::http {

namespace {

bool isDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isPort(const QByteArray &text)
{
    // The length test runs before toInt, so the largest value converted is 99999 and cannot
    // overflow.
    return isDigits(text) && text.size() <= 5 && text.toInt() <= 65535;
}

// Four dotted decimal numbers 0..255, as a tablet writes the address from the QR code.
bool isIPv4Literal(const QByteArray &name)
{
    const QList<QByteArray> parts = name.split('.');
    if (parts.size() != 4)
        return false;
    for (const QByteArray &part : parts)
        if (!isDigits(part) || part.size() > 3 || part.toInt() > 255)
            return false;
    return true;
}

QByteArray asciiLower(const QByteArray &text)
{
    QByteArray lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

} // namespace

bool isAcceptedHost(const QByteArray &host, const QString &machineHostName,
                    const QStringList &machineDomains)
{
    if (host.isEmpty())
        return true; // names nothing, like a request without Host
    if (host.startsWith('[')) {
        const int close = host.indexOf(']');
        if (close < 0)
            return false;
        const QByteArray rest = host.mid(close + 1);
        if (!rest.isEmpty() && !(rest.startsWith(':') && isPort(rest.mid(1))))
            return false;
        // For "[::1]:4456", close is 4, so the three characters "::1" are parsed; an IPv4 address
        // in brackets is refused.
        return QHostAddress(QString::fromLatin1(host.mid(1, close - 1))).protocol() ==
               QAbstractSocket::IPv6Protocol;
    }

    QByteArray name = host;
    const int colon = host.lastIndexOf(':');
    if (colon >= 0) {
        // A colon with nothing after it is refused, because isDigits rejects empty text.
        if (!isPort(host.mid(colon + 1)))
            return false;
        name = host.left(colon);
    }
    name = asciiLower(name);
    if (name.endsWith('.'))
        name.chop(1); // a fully qualified name
    if (name.isEmpty())
        return false;
    if (isIPv4Literal(name) || name == "localhost" || name.endsWith(".local"))
        return true;

    // The host name may itself carry a domain ("studio-pc.corp.example"); that domain is the
    // computer's own too.
    const QByteArray fullName = asciiLower(machineHostName.toUtf8());
    const int dot = fullName.indexOf('.');
    const QByteArray machine = dot < 0 ? fullName : fullName.left(dot);
    // With an empty machine name, the prefix test below would shrink to "." and let ".lan" match
    // an own domain "lan".
    if (machine.isEmpty())
        return false;
    if (name == machine || name == fullName)
        return true;
    // The dot in the prefix keeps "studio-pc2.lan" from matching "studio-pc".
    if (!name.startsWith(machine + '.'))
        return false;
    const QByteArray domain = name.mid(machine.size() + 1);
    for (const QString &own : machineDomains) {
        QByteArray ownDomain = asciiLower(own.toUtf8());
        if (ownDomain.endsWith('.'))
            ownDomain.chop(1);
        if (!ownDomain.isEmpty() && domain == ownDomain)
            return true;
    }
    return false;
}

} // namespace tavlo::http
