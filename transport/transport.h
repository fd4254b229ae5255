#pragma once

#include "transport/http_request.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

class QTcpSocket;

namespace tavlo {

// The transport's clocks. The service runs with these values; tests shorten one to watch a
// repetition happen without waiting for it.
struct TransportTiming {
    int requestTimeoutMs = 10000;    // to deliver a plain request, from acceptance
    int heartbeatIntervalMs = 10000; // event-stream heartbeat
    int announceIntervalMs = 60000;  // DNS-SD re-announcement
    int stalledStreamMs = 30000;     // an event stream that takes nothing for this long is dropped
};

// The tablet-facing network endpoint: a small HTTP/1.1 server on every IPv4 interface (one
// request per connection, every answer closes it), the server-sent event stream, and discovery.
// It knows nothing about OBS: content comes from the two callables its owner installs.
// Everything runs on the thread that owns it, through that thread's event loop.
class Transport : public QObject {
public:
    static constexpr int maxConnections = 20;
    static constexpr int maxStreamsPerAddress = 4;
    static constexpr qint64 maxQueuedEventBytes = 512000;

    explicit Transport(QObject *parent, const TransportTiming &timing = TransportTiming());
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
    // The repeating re-announcement's period while discovery runs, 0 otherwise.
    int announcementIntervalMs() const
    {
        return announceTimer.isActive() && !announceTimer.isSingleShot() ? announceTimer.interval()
                                                                         : 0;
    }
    int connectionCount() const { return int(pendingRequests.size()); }
    int eventClientCount() const { return int(eventClients.size()); }

    static QByteArray eventFrame(const QByteArray &event, const QByteArray &data);
    static QStringList localIPv4Addresses();

private:
    // What the transport knows of one event stream, to tell a tablet that keeps up from one that
    // stopped taking what it is sent.
    struct StreamProgress {
        QHostAddress peer;
        quint64 opened = 0;      // order of opening, to find an address's oldest stream
        qint64 written = 0;      // bytes handed to the socket
        qint64 taken = 0;        // of those, what the tablet has acknowledged
        qint64 widestWindow = 0; // the widest receive window the tablet has advertised
        qint64 progressAtMs = 0; // when it was last seen reading
    };

    // One open connection: what it has sent so far, and what decides which connection a newcomer
    // replaces when every slot is taken.
    struct OpenConnection {
        http::RequestReader reader;
        QHostAddress peer;
        quint64 accepted = 0;   // order of acceptance
        qint64 deadlineMs = -1; // on `clock`, when a plain request's time runs out; -1: none
    };

    void acceptConnections();
    void armRequestDeadline();
    void expireRequests();
    QTcpSocket *displaceableConnection() const;
    void handleReadable(QTcpSocket *socket);
    void handleDisconnected(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const http::Request &request);
    void runCommand(QTcpSocket *socket, const QByteArray &body);
    void sendJson(QTcpSocket *socket, int status, const QJsonObject &object);
    void dropConnection(QTcpSocket *socket);
    QJsonObject localizeForClient(const QJsonObject &object, const QTcpSocket *socket) const;

    // The event stream.
    void openEventStream(QTcpSocket *socket);
    void limitStreamsFrom(const QHostAddress &peer);
    bool keepsUp(QTcpSocket *socket, StreamProgress &progress);
    void writeToStream(QTcpSocket *socket, StreamProgress &progress, const QByteArray &bytes);
    void sendHeartbeat();

    // Discovery (mDNS/DNS-SD) runs beside the HTTP port: started once it listens, withdrawn with
    // a goodbye when the transport stops.
    void startDiscovery();
    void announce();
    void answerByMulticast();
    void withdrawDiscovery();
    QByteArray discoveryMessage(quint32 ttl, quint16 id) const;
    void multicast(const QByteArray &message, bool rateLimited);
    void sendDiscoveryRecords(quint32 ttl, const QHostAddress &destination, quint16 port,
                              quint16 id);
    void handleMdnsDatagrams();
    bool isOnLocalSubnet(const QHostAddress &sender);

    TransportTiming timing;
    QElapsedTimer clock; // since construction; the transport's own time line
    QTcpServer server;
    QUdpSocket mdnsSocket;
    QTimer heartbeatTimer;
    QTimer announceTimer;
    QTimer deferredAnswerTimer; // a multicast answer held back by the once-a-second rule
    // One timer for every plain request's time limit, due at the earliest: a timer per connection
    // would outlive its socket inside Qt until it fired, and thousands of them make every timer
    // operation slow.
    QTimer requestDeadlineTimer;
    QHash<QTcpSocket *, OpenConnection> pendingRequests; // every open connection
    QHash<QTcpSocket *, StreamProgress> eventClients;    // a subset of pendingRequests' keys
    quint64 connectionsAccepted = 0;
    // Connections let go by stop() whose teardown waits for the event loop; the destructor ends
    // those still waiting.
    QList<QPointer<QTcpSocket>> awaitingTeardown;
    quint64 streamsOpened = 0;
    QHash<int, qint64> lastMulticastMs; // per interface index, on `clock`
    QList<QPair<QHostAddress, int>> localSubnets;
    qint64 localSubnetsReadAtMs = -1;
    QString helperId;
    QString hostName;     // mDNS host name
    QString instanceName; // DNS-SD service instance name
    QString machineHostName;
    QStringList machineDomains; // this computer's own DNS suffixes, read at start
    QString status;
    int listenPort = 4456;
};

} // namespace tavlo
