#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace tavlo::test {

// A tablet's side of one TCP connection, driven from the test's own event loop (the server under
// test runs on the same thread, so every wait spins the event loop instead of blocking).
class TestClient {
public:
    // `source` picks the tablet's own address (any of 127.0.0.0/8 works on loopback): the
    // transport tells tablets apart by it.
    explicit TestClient(quint16 port, const QHostAddress &host = QHostAddress::LocalHost,
                        const QHostAddress &source = QHostAddress());

    bool waitConnected(int timeoutMs = 3000);
    void send(const QByteArray &bytes);
    // Spins the event loop until the condition holds; false on timeout.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 3000);
    bool waitClosed(int timeoutMs = 3000);
    bool waitForBytes(const QByteArray &needle, int timeoutMs = 3000);

    bool isClosed() const;
    const QByteArray &received() const { return data; }
    QTcpSocket &socket() { return *connection; }

private:
    std::unique_ptr<QTcpSocket> connection;
    QByteArray data;
    bool closed = false;
};

// Sends the segments one at a time (letting each arrive on its own) and returns everything the
// server sent until it closed the connection.
QByteArray exchange(quint16 port, const QList<QByteArray> &segments, int timeoutMs = 3000);

// Lets the event loop run for a while (sleeping while nothing happens).
void spin(int milliseconds);

struct HttpReply {
    int status = 0;
    QByteArray head; // status line and headers, without the blank line
    QByteArray body;
};
HttpReply parseReply(const QByteArray &bytes);

} // namespace tavlo::test
