#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tavlo::test {

// A plain blocking TCP connection to 127.0.0.1, outside Qt: the kernel completes it at once,
// before the event loop runs again, and it reads only when told to (a tablet that stalls).
class RawConnection {
public:
    // `source` is the tablet's own address on loopback (127.0.0.1 unless given).
    explicit RawConnection(quint16 port, int receiveBufferBytes = 0, const char *source = nullptr);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool isConnected() const { return connected; }
    quint16 localPort() const;
    void send(const QByteArray &bytes);
    // Everything readable right now, without waiting. `open` turns false once the peer closed.
    QByteArray drain(bool &open);
    // Whether bytes wait to be read, leaving them there. `open` as for drain.
    bool hasUnread(bool &open) const;

private:
    int fd = -1;
    bool connected = false;
};

} // namespace tavlo::test
