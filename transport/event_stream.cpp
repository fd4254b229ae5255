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
    pendingRequests[socket] = http::RequestReader(); // nothing more is read from it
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

// Whether the stream may be sent more. What the tablet has not read counts wherever it waits:
// Qt's buffer, the kernel's send queue, and the tablet's own receive buffer (seen as its receive
// window shrinking below the widest it offered). A stream owing more than the limit, or one that
// has read nothing of what it owes for the stall time, is not kept. As the window is rounded,
// reading shows as owing (almost) nothing, or as more than two segments taken since last time.
bool Transport::keepsUp(QTcpSocket *socket, StreamProgress &progress)
{
    qint64 owed = socket_tuning::unacknowledgedBytes(*socket);
    qint64 rounding = 0;
    qint64 segments = 0;
    const socket_tuning::PeerWindow window = socket_tuning::peerReceiveWindow(*socket);
    if (window.bytes >= 0) {
        progress.widestWindow = qMax(progress.widestWindow, window.bytes);
        owed += progress.widestWindow - window.bytes;
        rounding = 2 * window.unit;
        segments = 2 * window.segment;
    }
    if (owed > maxQueuedEventBytes)
        return false;
    const qint64 taken = progress.written - owed;
    const qint64 now = clock.elapsed();
    if (owed <= rounding || taken > progress.taken + segments) {
        progress.taken = taken;
        progress.progressAtMs = now;
        return true;
    }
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
