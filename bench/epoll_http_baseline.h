#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <thread>

namespace tavlo::bench {

// The yardstick for the transport's cost per connection: the least an HTTP server on Linux can do
// for one request per connection. One thread, one epoll set, non-blocking sockets; it reads until
// the blank line that ends a request head, writes the same fixed answer the transport gives, and
// closes. No parsing, no limits, no timers, no socket options.
class EpollHttpBaseline {
public:
    // Listens on 127.0.0.1:port and answers on a thread of its own until destroyed.
    EpollHttpBaseline(quint16 port, const QByteArray &answer);
    ~EpollHttpBaseline();

    EpollHttpBaseline(const EpollHttpBaseline &) = delete;
    EpollHttpBaseline &operator=(const EpollHttpBaseline &) = delete;

private:
    void serve();

    QByteArray answer;
    int listener = -1;
    int epoll = -1;
    int wake = -1; // an eventfd that ends serve()
    std::thread server;
};

} // namespace tavlo::bench
