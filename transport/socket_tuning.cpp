/*
 * Sets and reads TCP details of a connection through its native descriptor. Linux supports all of
 * it, Windows the setters but neither the kernel queue nor the peer's window, and other systems
 * just keep-alive with the system's timing. A socket without a descriptor gets no native call: the
 * readers then return Qt's own count or the default PeerWindow.
 */
#include "transport/socket_tuning.h"

#include <QTcpSocket>

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <linux/tcp.h> // rather than <netinet/tcp.h>: its tcp_info has the peer's window
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#elif defined(Q_OS_WIN)
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace tavlo::socket_tuning {

namespace {

// The type of value fixes the size passed to the system, which is why callers cast to the type
// each option expects.
template <typename Value> void setOption(qintptr descriptor, int level, int name, Value value)
{
#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
    // A refused option leaves the system's default, which only makes detection slower.
    ::setsockopt(descriptor, level, name, reinterpret_cast<const char *>(&value), sizeof(value));
#else
    Q_UNUSED(descriptor);
    Q_UNUSED(level);
    Q_UNUSED(name);
    Q_UNUSED(value);
#endif
}

} // namespace

void detectDeadPeers(QTcpSocket &socket)
{
    // The idle time, interval and probe count set below take effect only with keep-alive switched
    // on.
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
#if defined(Q_OS_LINUX)
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, int(keepAliveIdleSeconds));
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, int(keepAliveIntervalSeconds));
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT, int(keepAliveProbes));
    // While sent data is unacknowledged the kernel retransmits instead of probing, so keep-alive
    // does not cover that case and this limit does.
    setOption(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, unsigned(unacknowledgedTimeoutMs));
#elif defined(Q_OS_WIN)
    // Windows 10 1709 and later; TCP_MAXRT is in seconds.
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, DWORD(keepAliveIdleSeconds));
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, DWORD(keepAliveIntervalSeconds));
    setOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT, DWORD(keepAliveProbes));
    // 20000 ms becomes 20; the division would drop a fraction of a second.
    setOption(descriptor, IPPROTO_TCP, TCP_MAXRT, DWORD(unacknowledgedTimeoutMs / 1000));
#endif
}

qint64 unacknowledgedBytes(const QTcpSocket &socket)
{
    qint64 queued = socket.bytesToWrite();
#if defined(Q_OS_LINUX)
    int kernelQueued = 0;
    const qintptr descriptor = socket.socketDescriptor();
    // SIOCOUTQ counts bytes sent but unacknowledged as well as unsent ones: 300 in Qt's buffer and
    // 1000 here give 1300. If the call fails, Qt's count stands alone.
    if (descriptor >= 0 && ::ioctl(int(descriptor), SIOCOUTQ, &kernelQueued) == 0)
        queued += kernelQueued;
#endif
    return queued;
}

PeerWindow peerReceiveWindow(const QTcpSocket &socket)
{
    PeerWindow window;
#if defined(Q_OS_LINUX)
    const qintptr descriptor = socket.socketDescriptor();
    tcp_info info{};
    socklen_t length = sizeof(info);
    // The kernel reports in length how much it filled. Without the last test, a field it left out
    // would read as 0, a full peer, instead of the -1 for unknown.
    if (descriptor >= 0 &&
        ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= socklen_t(offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd))) {
        // (Older kernels fill less of the structure.)
        window.bytes = info.tcpi_snd_wnd;
        // A scale of 7 gives a unit of 128 bytes.
        window.unit = qint64(1) << info.tcpi_snd_wscale;
    }
#else
    Q_UNUSED(socket);
#endif
    return window;
}

void resetOnClose(QTcpSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
    linger immediate{};
    immediate.l_onoff = 1;
    // Lingering switched on with a time of zero turns close into a reset. It must be set while the
    // descriptor is still open, so dropConnection() calls this before abort().
    immediate.l_linger = 0;
    setOption(descriptor, SOL_SOCKET, SO_LINGER, immediate);
#endif
}

} // namespace tavlo::socket_tuning
