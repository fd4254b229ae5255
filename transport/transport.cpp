#include "transport/transport.h"

#include "common/failure.h"
#include "transport/dns_suffixes.h"
#include "transport/host_check.h"
#include "transport/http_response.h"
#include "transport/loopback_rewrite.h"
#include "transport/socket_tuning.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QSysInfo>
#include <QTcpSocket>

#include <exception>
#include <utility>

namespace tavlo {

Transport::Transport(QObject *parent, const TransportTiming &timing)
    : QObject(parent), timing(timing)
{
    clock.start();
    // Tablets reach this computer directly on the local network. A proxy configured for the
    // system or the application would take the port and the mDNS socket elsewhere (or fail to
    // bind them at all), and looking one up starts a resolver thread inside OBS.
    server.setProxy(QNetworkProxy::NoProxy);
    mdnsSocket.setProxy(QNetworkProxy::NoProxy);
    deferredAnswerTimer.setSingleShot(true);
    requestDeadlineTimer.setSingleShot(true);
    requestDeadlineTimer.setTimerType(Qt::PreciseTimer);
    connect(&server, &QTcpServer::newConnection, this, [this] { acceptConnections(); });
    connect(&heartbeatTimer, &QTimer::timeout, this, [this] { sendHeartbeat(); });
    connect(&mdnsSocket, &QUdpSocket::readyRead, this, [this] { handleMdnsDatagrams(); });
    connect(&announceTimer, &QTimer::timeout, this, [this] { announce(); });
    connect(&deferredAnswerTimer, &QTimer::timeout, this, [this] { answerByMulticast(); });
    connect(&requestDeadlineTimer, &QTimer::timeout, this, [this] { expireRequests(); });
}

Transport::~Transport()
{
    stop();
    // The module may be unloaded before the event loop turns again: end every connection that
    // stop() left to it now, so no tablet is left holding an open stream to an unloaded module.
    // (Unload runs in ordinary control flow, never inside one of these sockets' own calls.)
    for (const QPointer<QTcpSocket> &socket : std::as_const(awaitingTeardown)) {
        if (socket)
            socket->abort();
    }
}

bool Transport::start(int port, const QString &helper)
{
    stop();
    listenPort = port;
    helperId = helper;
    machineHostName = QSysInfo::machineHostName();
    machineDomains = http::machineDnsSuffixes();
    status.clear();

    if (!server.listen(QHostAddress::AnyIPv4, quint16(port))) {
        status = QStringLiteral("Cannot listen on port ") + QString::number(port) +
                 QStringLiteral(": ") + server.errorString() +
                 QStringLiteral(". Quit the old Tavlo Server or choose a free port.");
        return false;
    }
    startDiscovery();
    heartbeatTimer.start(timing.heartbeatIntervalMs);
    return true;
}

void Transport::stop()
{
    if (server.isListening())
        withdrawDiscovery();
    announceTimer.stop();
    heartbeatTimer.stop();
    deferredAnswerTimer.stop();
    requestDeadlineTimer.stop();
    server.close();
    mdnsSocket.close();

    const QList<QTcpSocket *> sockets = pendingRequests.keys();
    pendingRequests.clear();
    eventClients.clear();
    awaitingTeardown.removeAll(nullptr);
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        // OBS 29 stops the service from its SIGINT handler, which interrupts the UI thread
        // wherever it is, possibly inside one of these sockets' own calls (seen as a crash in a
        // socket whose engine was gone when its close resumed). Tear them down once control is
        // back in the event loop; a socket deleted before that aborts itself, and the destructor
        // ends the ones still waiting.
        awaitingTeardown.append(socket);
        QMetaObject::invokeMethod(
            socket,
            [socket] {
                socket->abort();
                socket->deleteLater();
            },
            Qt::QueuedConnection);
    }
}

void Transport::acceptConnections()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        if (pendingRequests.size() >= maxConnections) {
            // Idle connections from one address must not keep every tablet out: the newcomer
            // takes the place of one that has not sent its request yet. No answer is owed to that
            // one. Event streams and requests being answered keep their slots.
            QTcpSocket *displaced = displaceableConnection();
            if (!displaced) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            dropConnection(displaced);
        }
        socket_tuning::detectDeadPeers(*socket);
        OpenConnection &connection = pendingRequests[socket];
        connection.peer = socket->peerAddress();
        connection.accepted = ++connectionsAccepted;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket] { handleDisconnected(socket); });
        // Plain requests get ten seconds from acceptance; event streams stay open.
        connection.deadlineMs = clock.elapsed() + timing.requestTimeoutMs;
        if (!requestDeadlineTimer.isActive())
            armRequestDeadline();
    }
}

void Transport::handleDisconnected(QTcpSocket *socket)
{
    pendingRequests.remove(socket);
    eventClients.remove(socket);
    socket->deleteLater();
}

// Frees the connection's slot at once: the socket is reset rather than closed, so neither Qt nor
// the kernel waits for a peer that does not take what is queued for it.
void Transport::dropConnection(QTcpSocket *socket)
{
    pendingRequests.remove(socket);
    eventClients.remove(socket);
    socket->disconnect(this);
    socket_tuning::resetOnClose(*socket);
    socket->abort();
    socket->deleteLater();
}

void Transport::handleReadable(QTcpSocket *socket)
{
    // Event streams ignore what the client sends, and an answered connection (closing) is never
    // answered twice.
    auto connection = pendingRequests.find(socket);
    if (connection == pendingRequests.end() || eventClients.contains(socket) ||
        socket->state() != QAbstractSocket::ConnectedState ||
        connection->reader.outcome() != http::ParseOutcome::Incomplete) {
        socket->readAll();
        return;
    }
    switch (connection->reader.append(socket->readAll())) {
    case http::ParseOutcome::Incomplete:
        return;
    case http::ParseOutcome::TooLarge:
        sendJson(socket, 413, {{QStringLiteral("error"), QStringLiteral("Request too large")}});
        return;
    case http::ParseOutcome::BadRequest:
        sendJson(socket, 400, {});
        return;
    case http::ParseOutcome::Complete: {
        // Answering may close the socket and remove its entry: work on a copy.
        const http::Request request = connection->reader.request();
        handleRequest(socket, request);
        return;
    }
    }
}

void Transport::handleRequest(QTcpSocket *socket, const http::Request &request)
{
    const auto host = request.headers.constFind("host");
    if (host != request.headers.constEnd() &&
        !http::isAcceptedHost(*host, machineHostName, machineDomains)) {
        sendJson(socket, 403,
                 {{QStringLiteral("error"),
                   QStringLiteral("Use the computer's address or its .local name")}});
        return;
    }
    if (http::isRefusedPost(request)) {
        sendJson(socket, 403,
                 {{QStringLiteral("error"), QStringLiteral("Use the Tavlo app to control OBS")}});
        return;
    }
    const QByteArray &method = request.method;
    const QByteArray &path = request.path;
    if (method == "GET" && path == "/health") {
        sendJson(socket, 200,
                 {{QStringLiteral("helperID"), helperId},
                  {QStringLiteral("service"), QStringLiteral("Tavlo")},
                  {QStringLiteral("version"), 2}});
    } else if (method == "GET" && path == "/state") {
        const QJsonObject state = stateProvider ? stateProvider() : QJsonObject();
        sendJson(socket, 200, localizeForClient(state, socket));
    } else if (method == "GET" && path == "/events") {
        openEventStream(socket);
    } else if (method == "POST" && path == "/command") {
        runCommand(socket, request.body);
    } else {
        sendJson(socket, 404, {{QStringLiteral("error"), QStringLiteral("Not found")}});
    }
}

void Transport::runCommand(QTcpSocket *socket, const QByteArray &body)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        sendJson(socket, 400, {{QStringLiteral("error"), QStringLiteral("Invalid command")}});
        return;
    }
    // A command may take a while and run nested event processing (OBS's dialogs); the tablet
    // may be gone by the time it settles.
    const QPointer<QTcpSocket> guard(socket);
    int status = 200;
    QJsonObject reply;
    try {
        if (!commandHandler)
            fail(QStringLiteral("Unsupported command"));
        reply = commandHandler(document.object());
    } catch (const std::exception &error) {
        status = 400;
        reply = {{QStringLiteral("error"), failureMessage(error)}};
    }
    if (guard && pendingRequests.contains(socket))
        sendJson(socket, status, reply);
}

void Transport::sendJson(QTcpSocket *socket, int status, const QJsonObject &object)
{
    socket->write(http::jsonResponse(status, object));
    // Hands the answer to the kernel now rather than on the event loop's next turn: a short
    // answer then leaves nothing queued, and the close that follows is immediate.
    socket->flush();
    socket->disconnectFromHost();
}

QJsonObject Transport::localizeForClient(const QJsonObject &object, const QTcpSocket *socket) const
{
    return rewriteLoopbackUrls(object, socket->localAddress().toString()).toObject();
}

QByteArray Transport::eventFrame(const QByteArray &event, const QByteArray &data)
{
    return http::eventFrame(event, data);
}

} // namespace tavlo
