// The time a plain request has, from acceptance, to arrive and be answered.
#include "transport/transport.h"

#include <QTcpSocket>

namespace tavlo {

// Every connection gets the same time from its acceptance, so the timer is due at the oldest open
// connection's deadline. When that connection has closed sooner, the timer finds nothing due and
// is set for the next one.
void Transport::armRequestDeadline()
{
    qint64 earliest = -1;
    for (const OpenConnection &connection : std::as_const(pendingRequests)) {
        if (connection.deadlineMs >= 0 && (earliest < 0 || connection.deadlineMs < earliest))
            earliest = connection.deadlineMs;
    }
    if (earliest < 0) {
        requestDeadlineTimer.stop();
        return;
    }
    requestDeadlineTimer.start(int(qMax<qint64>(0, earliest - clock.elapsed())));
}

void Transport::expireRequests()
{
    const qint64 now = clock.elapsed();
    QList<QTcpSocket *> expired;
    for (auto connection = pendingRequests.begin(); connection != pendingRequests.end();
         ++connection) {
        if (connection->deadlineMs < 0 || connection->deadlineMs > now)
            continue;
        connection->deadlineMs = -1; // a connection's time runs out once
        expired.append(connection.key());
    }
    for (QTcpSocket *socket : std::as_const(expired)) {
        // Closing one connection never deletes another at once (deleteLater), but it may have
        // removed this one's entry.
        if (!pendingRequests.contains(socket))
            continue;
        socket->disconnectFromHost(); // closes at once unless an answer is still queued
        // A peer that does not take its answer does not keep the slot either.
        if (pendingRequests.contains(socket) &&
            socket->state() != QAbstractSocket::UnconnectedState)
            dropConnection(socket);
    }
    armRequestDeadline();
}

} // namespace tavlo
