#pragma once

#include <QByteArray>
#include <QStringList>

namespace tavlo::http {

// The DNS domains this computer calls its own, lower-case and without a trailing dot, each once:
// on Linux the "search" and "domain" lines of /etc/resolv.conf; on Windows each network
// adapter's DNS suffix and the computer's primary DNS suffix. A tablet that reaches the computer
// by its host name through the local network's DNS (a router's "studio-pc.fritz.box") names one
// of these.
QStringList machineDnsSuffixes();

// The domains named by the "search" and "domain" lines of a resolv.conf text.
QStringList resolvConfSuffixes(const QByteArray &text);

} // namespace tavlo::http
