// The server-sent event stream of the tablet transport: opening a stream, broadcasting events,
// the heartbeat and dropping clients that fall behind.
#include "transport/http_response.h"
#include "transport/transport.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace tavlo {

void Transport::openEventStream(QTcpSocket *socket)
{
    eventClients.insert(socket);
    pendingRequests[socket].clear();
    const QJsonObject state = stateProvider ? stateProvider() : QJsonObject();
    const QByteArray data = http::compactJson(localizeForClient(state, socket));
    socket->write(http::eventStreamHead() + http::eventFrame("state", data));
}

void Transport::broadcast(const QByteArray &event, const QJsonObject &payload)
{
    // Localization depends only on the address a tablet connected through; tablets sharing an
    // address share the serialised frame.
    QHash<QString, QByteArray> frameByAddress;
    const QList<QTcpSocket *> clients = eventClients.values();
    for (QTcpSocket *socket : clients) {
        if (!eventClients.contains(socket) || socket->state() != QAbstractSocket::ConnectedState)
            continue; // closed, or asked to close, while behind
        if (socket->bytesToWrite() > maxQueuedEventBytes) {
            socket->disconnectFromHost();
            continue;
        }
        const QString address = socket->localAddress().toString();
        auto frame = frameByAddress.constFind(address);
        if (frame == frameByAddress.constEnd()) {
            const QByteArray data = http::compactJson(localizeForClient(payload, socket));
            frame = frameByAddress.insert(address, http::eventFrame(event, data));
        }
        socket->write(*frame);
    }
}

void Transport::sendHeartbeat()
{
    const QList<QTcpSocket *> clients = eventClients.values();
    for (QTcpSocket *socket : clients) {
        if (!eventClients.contains(socket) || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (socket->bytesToWrite() > maxQueuedEventBytes)
            socket->disconnectFromHost();
        else
            socket->write(http::heartbeatFrame());
    }
}

} // namespace tavlo
