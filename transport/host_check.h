#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tavlo::http {

// Whether a request's Host header names this computer the way a tablet does: an IPv4 or
// bracketed IPv6 literal, "localhost", a name under ".local" (mDNS, the announced name among them),
// or the computer's own host name, alone or followed by one of the computer's own DNS domains
// (`machineDomains`, as a router's DNS gives the name out), each optionally followed by ":" and a
// port. Names compare without regard to ASCII case. Any other DNS name, the computer's name under
// a domain of someone else's included, is a page that rebound its own name to this computer, and
// is refused. An empty Host names nothing and passes, as a request without one does.
bool isAcceptedHost(const QByteArray &host, const QString &machineHostName,
                    const QStringList &machineDomains);

} // namespace tavlo::http
