/*
 * Wraps one blocking IPv4 socket that connects in the constructor and closes in the destructor.
 * The reads pass MSG_DONTWAIT, so they return at once although the socket itself blocks. A failed
 * bind or connect shows only as isConnected() being false.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavlo::test {

RawConnection::RawConnection(quint16 port, int receiveBufferBytes, const char *source)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Has to come before connect, since TCP settles the window scale during the handshake.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    if (source) {
        // The port stays 0, so the kernel picks a free one on the given address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
            return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

RawConnection::~RawConnection()
{
    ::close(fd);
}

quint16 RawConnection::localPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void RawConnection::send(const QByteArray &bytes)
{
    (void)!::write(fd, bytes.constData(), size_t(bytes.size()));
}

QByteArray RawConnection::drain(bool &open)
{
    QByteArray bytes;
    char buffer[65536];
    open = true;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buffer, int(n));
            continue;
        }
        // 0 means the peer closed; errno counts only after -1. Bytes read before the close are
        // still returned, with `open` false.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            open = false;
        return bytes;
    }
}

bool RawConnection::hasUnread(bool &open) const
{
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    // While bytes wait, `open` stays true even if the peer has already closed; drain reads on to
    // the end and so reports that close.
    open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return n > 0;
}

} // namespace tavlo::test
