#pragma once

#include <QByteArray>
#include <QString>

namespace tavlo::http {

// Whether a request's Host header names this computer the way a tablet does: an IPv4 or
// bracketed IPv6 literal, "localhost", a name under ".local" (mDNS), or the computer's own host
// name, alone or followed by a domain (as a router's DNS gives it), each optionally followed by
// ":" and a port. Names compare without regard to ASCII case. Any other DNS name is a page that
// rebound its own name to this computer, and is refused. An empty Host names nothing and passes,
// as a request without one does.
bool isAcceptedHost(const QByteArray &host, const QString &machineHostName);

} // namespace tavlo::http
