#pragma once

#include <QtGlobal>

class QTcpSocket;

// What the tablet transport asks of the operating system for each connection, beyond what Qt
// offers: noticing peers that vanished, seeing what a peer has not yet taken, and closing without
// waiting for a peer that will never take it.
namespace tavlo::socket_tuning {

// TCP keep-alive probes after 10 s of silence, 5 s apart, 3 of them; and at most 20 s for sent
// data to be acknowledged. A tablet that left the network (packets dropped, no reset) thus frees
// its connection within about 30 s instead of TCP's default quarter of an hour.
constexpr int keepAliveIdleSeconds = 10;
constexpr int keepAliveIntervalSeconds = 5;
constexpr int keepAliveProbes = 3;
constexpr int unacknowledgedTimeoutMs = 20000;

void detectDeadPeers(QTcpSocket &socket);

// Bytes written to the socket that the peer has not acknowledged yet: what waits in Qt's buffer
// plus what waits in the kernel's send queue (where the system can tell; Qt's buffer alone
// otherwise).
qint64 unacknowledgedBytes(const QTcpSocket &socket);

// The receive window the peer advertised last. A peer whose program does not read keeps
// acknowledging until its own buffer is full, but its window shrinks by every byte it holds
// unread. It is known to its unit: the peer advertises it in steps of 2^scale bytes.
struct PeerWindow {
    qint64 bytes = -1; // -1 where the system does not tell
    qint64 unit = 1;
};
PeerWindow peerReceiveWindow(const QTcpSocket &socket);

// Makes the next close discard unsent data and reset the connection, so that the kernel does not
// keep trying to deliver it to a peer that does not read.
void resetOnClose(QTcpSocket &socket);

} // namespace tavlo::socket_tuning
