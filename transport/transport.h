#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

class QTcpSocket;

namespace tavlo {

namespace http {
struct Request;
}

// The tablet-facing network endpoint: a small HTTP/1.1 server on every IPv4 interface (one
// request per connection, every answer closes it), the server-sent event stream, and discovery.
// It knows nothing about OBS: content comes from the two callables its owner installs.
// Everything runs on the thread that owns it, through that thread's event loop.
class Transport : public QObject {
public:
    static constexpr int maxConnections = 20;
    static constexpr int requestTimeoutMs = 10000;
    static constexpr int heartbeatIntervalMs = 10000;
    static constexpr qint64 maxQueuedEventBytes = 512000;

    explicit Transport(QObject *parent);
    ~Transport() override;

    std::function<QJsonObject()> stateProvider;
    std::function<QJsonObject(const QJsonObject &)> commandHandler;

    // Restarts everything: drops every connection, listens on the port, starts discovery and the
    // heartbeat. True when the HTTP port listens (also when discovery could not start).
    bool start(int port, const QString &helperId);
    void stop();

    // Sends one event to every event-stream client, localized for each.
    void broadcast(const QByteArray &event, const QJsonObject &payload);

    // The last start-up problem in words for the user; empty when the last start had none.
    const QString &statusText() const { return status; }
    int port() const { return listenPort; }
    bool isListening() const { return server.isListening(); }
    bool isDiscoverable() const { return mdnsSocket.state() == QAbstractSocket::BoundState; }
    const QString &discoveryHostName() const { return hostName; }
    const QString &discoveryInstanceName() const { return instanceName; }
    int connectionCount() const { return int(pendingRequests.size()); }
    int eventClientCount() const { return int(eventClients.size()); }

    static QByteArray eventFrame(const QByteArray &event, const QByteArray &data);
    static QStringList localIPv4Addresses();

private:
    void acceptConnections();
    void handleReadable(QTcpSocket *socket);
    void handleDisconnected(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const http::Request &request);
    void runCommand(QTcpSocket *socket, const QByteArray &body);
    void sendJson(QTcpSocket *socket, int status, const QJsonObject &object);
    void openEventStream(QTcpSocket *socket);
    void sendHeartbeat();
    QJsonObject localizeForClient(const QJsonObject &object, const QTcpSocket *socket) const;

    // Discovery (mDNS/DNS-SD) runs beside the HTTP port: started once it listens, withdrawn with
    // a goodbye when the transport stops.
    void startDiscovery();
    void announce();
    void withdrawDiscovery();
    void sendDiscoveryRecords(quint32 ttl, const QHostAddress &destination, quint16 port,
                              quint16 id);
    void handleMdnsDatagrams();

    QTcpServer server;
    QUdpSocket mdnsSocket;
    QTimer heartbeatTimer;
    QTimer announceTimer;
    QHash<QTcpSocket *, QByteArray> pendingRequests; // every open connection and its bytes so far
    QSet<QTcpSocket *> eventClients;                 // a subset of pendingRequests' keys
    QString helperId;
    QString hostName;     // mDNS host name
    QString instanceName; // DNS-SD service instance name
    QString status;
    int listenPort = 4456;
};

} // namespace tavlo
