/*
 * Plays the client end of a TCP connection inside the same Qt event loop that the tested server
 * uses. Signal handlers append incoming bytes to one buffer and note the close, while the wait
 * methods poll a condition over that state between short loop runs. exchange() chains connecting,
 * sending in pieces and waiting for the close, and parseReply() cuts the collected bytes into
 * status, head and body.
 */
#include "tests/support/test_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace tavlo::test {

namespace {

// Runs the event loop, sleeping while nothing happens, for the given time.
void runEventLoop(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

TestClient::TestClient(quint16 port, const QHostAddress &host, const QHostAddress &source)
    : connection(std::make_unique<QTcpSocket>())
{
    // Binding has to come before connecting; port 0 lets the system pick a free one.
    if (!source.isNull())
        connection->bind(source, 0);
    QObject::connect(connection.get(), &QTcpSocket::readyRead, connection.get(),
                     [this] { data += connection->readAll(); });
    QObject::connect(connection.get(), &QTcpSocket::disconnected, connection.get(), [this] {
        if (connection->isOpen())
            data += connection->readAll();
        closed = true;
    });
    connection->connectToHost(host, port);
}

bool TestClient::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        runEventLoop(5);
        // Deletions posted with deleteLater() outside this nested loop could otherwise wait for
        // the outer one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

bool TestClient::waitConnected(int timeoutMs)
{
    return waitFor([this] { return connection->state() == QAbstractSocket::ConnectedState; },
                   timeoutMs);
}

void TestClient::send(const QByteArray &bytes)
{
    connection->write(bytes);
    connection->flush();
}

bool TestClient::isClosed() const
{
    // A refused connection may never emit disconnected, so the socket state counts too.
    return closed || connection->state() == QAbstractSocket::UnconnectedState;
}

bool TestClient::waitClosed(int timeoutMs)
{
    return waitFor([this] { return isClosed(); }, timeoutMs);
}

bool TestClient::waitForBytes(const QByteArray &needle, int timeoutMs)
{
    return waitFor([this, &needle] { return data.contains(needle); }, timeoutMs);
}

void spin(int milliseconds)
{
    runEventLoop(milliseconds);
}

QByteArray exchange(quint16 port, const QList<QByteArray> &segments, int timeoutMs)
{
    TestClient client(port);
    if (!client.waitConnected(timeoutMs))
        return {};
    for (const QByteArray &segment : segments) {
        client.send(segment);
        spin(30);
    }
    // A timeout here is not an error: the bytes received so far are returned.
    client.waitClosed(timeoutMs);
    return client.received();
}

HttpReply parseReply(const QByteArray &bytes)
{
    HttpReply reply;
    const int split = bytes.indexOf("\r\n\r\n");
    reply.head = split < 0 ? bytes : bytes.left(split);
    // The 4 skips the separator itself: with a split at 15, the body starts at 19.
    reply.body = split < 0 ? QByteArray() : bytes.mid(split + 4);
    const QList<QByteArray> statusLine = reply.head.left(reply.head.indexOf("\r\n")).split(' ');
    // "HTTP/1.1 200 OK" gives 200; fewer than two parts leave the status at 0.
    if (statusLine.size() >= 2)
        reply.status = statusLine.at(1).toInt();
    return reply;
}

} // namespace tavlo::test
