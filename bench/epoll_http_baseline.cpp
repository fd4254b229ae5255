/*
 * Serves a fixed reply to each connection from one background thread driven by a level-triggered
 * epoll set. The constructor opens the listener, the epoll set and a stop eventfd, then starts the
 * thread; from there the loop accepts clients, collects their bytes by descriptor and closes each
 * one after its reply. The destructor signals the eventfd and joins the thread before closing what
 * the two threads share. Setup and polling errors end the whole process.
 */
#include "bench/epoll_http_baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavlo::bench {

namespace {

// _Exit skips destructors and stdio flushing, so stdout is flushed by hand to keep results already
// printed.
[[noreturn]] void abortBaseline(const char *why)
{
    std::fprintf(stderr, "epoll baseline: %s: %s\n", why, std::strerror(errno));
    std::fflush(stdout);
    std::_Exit(1);
}

void watch(int epoll, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        abortBaseline("epoll_ctl");
}

} // namespace

EpollHttpBaseline::EpollHttpBaseline(quint16 port, const QByteArray &answer) : answer(answer)
{
    // A failed socket() is caught below: bind() on -1 fails too.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listener, SOMAXCONN) != 0)
        abortBaseline("cannot listen");
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0)
        abortBaseline("epoll_create1 or eventfd");
    watch(epoll, listener);
    watch(epoll, wake);
    // Started last, because serve() reads the descriptors and the answer without a lock.
    server = std::thread([this] { serve(); });
}

EpollHttpBaseline::~EpollHttpBaseline()
{
    // An eventfd write takes an eight-byte integer; adding one makes the descriptor readable and
    // wakes epoll_wait.
    const uint64_t one = 1;
    if (::write(wake, &one, sizeof(one)) != sizeof(one))
        abortBaseline("cannot stop");
    server.join();
    ::close(wake);
    ::close(epoll);
    ::close(listener);
}

void EpollHttpBaseline::serve()
{
    // By descriptor: whether it is an open connection, and what it has sent so far.
    std::vector<bool> open;
    std::vector<std::string> received;
    // Closing also drops the descriptor from the epoll set. The kernel soon reuses the number, so
    // its bytes must be cleared for the next connection.
    const auto finish = [&](int fd) {
        ::close(fd);
        open[size_t(fd)] = false;
        received[size_t(fd)].clear();
    };
    epoll_event events[64];
    for (;;) {
        const int ready = ::epoll_wait(epoll, events, 64, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            abortBaseline("epoll_wait");
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake) {
                // Connections still waiting for a full request are known only here, so they are
                // closed before the thread ends.
                for (size_t connection = 0; connection < open.size(); ++connection)
                    if (open[connection])
                        ::close(int(connection));
                return;
            }
            if (fd == listener) {
                // Drains the accept queue until accept4 returns -1, which the non-blocking
                // listener does instead of waiting.
                for (;;) {
                    const int client =
                        ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0)
                        break;
                    // Descriptors serve as indexes: client 9 needs ten entries.
                    if (size_t(client) >= open.size()) {
                        open.resize(size_t(client) + 1);
                        received.resize(size_t(client) + 1);
                    }
                    open[size_t(client)] = true;
                    watch(epoll, client);
                }
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                finish(fd);
                continue;
            }
            // The blank line may be split between reads, so the search covers everything received
            // so far.
            std::string &bytes = received[size_t(fd)];
            bytes.append(buffer, size_t(count));
            if (bytes.find("\r\n\r\n") == std::string::npos)
                continue;
            // A short answer on loopback: the socket's buffer takes it whole.
            if (::write(fd, answer.constData(), size_t(answer.size())) != answer.size())
                std::fprintf(stderr, "epoll baseline: short write\n");
            finish(fd);
        }
    }
}

} // namespace tavlo::bench
