// The server-sent event stream of the tablet transport: opening a stream, broadcasting events,
// the heartbeat, and dropping clients that stop taking what they are sent.
#include "transport/http_response.h"
#include "transport/socket_tuning.h"
#include "transport/transport.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace tavlo {

void Transport::openEventStream(QTcpSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    limitStreamsFrom(peer);

    StreamProgress &progress = eventClients[socket];
    progress.peer = peer;
    progress.opened = ++streamsOpened;
    progress.progressAtMs = clock.elapsed();
    progress.widestWindow = qMax<qint64>(0, socket_tuning::peerReceiveWindow(*socket).bytes);
    OpenConnection &connection = pendingRequests[socket];
    connection.reader = http::RequestReader(); // nothing more is read from it
    connection.deadlineMs = -1;                // and it has no time limit
    const QJsonObject state = stateProvider ? stateProvider() : QJsonObject();
    const QByteArray data = http::compactJson(localizeForClient(state, socket));
    writeToStream(socket, progress, http::eventStreamHead() + http::eventFrame("state", data));
}

// One address gets a few streams at most: a tablet that lost its connection silently and
// reconnects replaces its own dead streams at once, and no single address can fill every slot.
void Transport::limitStreamsFrom(const QHostAddress &peer)
{
    for (;;) {
        QTcpSocket *oldest = nullptr;
        quint64 oldestOpened = 0;
        int count = 0;
        for (auto client = eventClients.cbegin(); client != eventClients.cend(); ++client) {
            if (client->peer != peer)
                continue;
            ++count;
            if (!oldest || client->opened < oldestOpened) {
                oldest = client.key();
                oldestOpened = client->opened;
            }
        }
        if (count < maxStreamsPerAddress)
            return;
        dropConnection(oldest);
    }
}

// Whether the stream may be sent more: not when the tablet owes more than the limit, nor when it
// has read nothing for the stall time. What it owes waits in Qt's buffer, in the kernel's send
// queue, and unread in the tablet's own receive buffer. That last part shows only in the receive
// window the tablet advertises: a tablet that reads keeps it open at the widest it offered (to
// the window's rounding), while one that does not read lets it close, even though its kernel may
// go on acknowledging megabytes. Where the window is not known, reading shows as acknowledged
// bytes.
bool Transport::keepsUp(QTcpSocket *socket, StreamProgress &progress)
{
    const qint64 queued = socket_tuning::unacknowledgedBytes(*socket);
    const socket_tuning::PeerWindow window = socket_tuning::peerReceiveWindow(*socket);
    qint64 unread = 0;
    bool reading = false;
    if (window.bytes >= 0) {
        progress.widestWindow = qMax(progress.widestWindow, window.bytes);
        unread = progress.widestWindow - window.bytes;
        reading = unread <= 2 * window.unit;
    } else {
        const qint64 taken = progress.written - queued;
        reading = queued == 0 || taken > progress.taken;
        progress.taken = taken;
    }
    if (queued + unread > maxQueuedEventBytes)
        return false;
    const qint64 now = clock.elapsed();
    if (reading)
        progress.progressAtMs = now;
    return now - progress.progressAtMs < timing.stalledStreamMs;
}

void Transport::writeToStream(QTcpSocket *socket, StreamProgress &progress, const QByteArray &bytes)
{
    const qint64 written = socket->write(bytes);
    if (written > 0)
        progress.written += written;
}

void Transport::broadcast(const QByteArray &event, const QJsonObject &payload)
{
    // Localization depends only on the address a tablet connected through; tablets sharing an
    // address share the serialised frame.
    QHash<QString, QByteArray> frameByAddress;
    const QList<QTcpSocket *> clients = eventClients.keys();
    for (QTcpSocket *socket : clients) {
        const auto progress = eventClients.find(socket);
        if (progress == eventClients.end() || socket->state() != QAbstractSocket::ConnectedState)
            continue; // dropped or closed during this loop
        if (!keepsUp(socket, *progress)) {
            dropConnection(socket);
            continue;
        }
        const QString address = socket->localAddress().toString();
        auto frame = frameByAddress.constFind(address);
        if (frame == frameByAddress.constEnd()) {
            const QByteArray data = http::compactJson(localizeForClient(payload, socket));
            frame = frameByAddress.insert(address, http::eventFrame(event, data));
        }
        writeToStream(socket, *progress, *frame);
    }
}

void Transport::sendHeartbeat()
{
    const QList<QTcpSocket *> clients = eventClients.keys();
    for (QTcpSocket *socket : clients) {
        const auto progress = eventClients.find(socket);
        if (progress == eventClients.end() || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (keepsUp(socket, *progress))
            writeToStream(socket, *progress, http::heartbeatFrame());
        else
            dropConnection(socket);
    }
}

} // namespace tavlo
