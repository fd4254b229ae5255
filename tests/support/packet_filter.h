#pragma once

#include <QtGlobal>

namespace tavlo::test {

// The test namespace's packet filter (nftables) dropping every packet of one TCP connection in
// both directions, as when a tablet leaves the network without a word. The rule exists while the
// object does.
class BlackHole {
public:
    BlackHole(quint16 serverPort, quint16 clientPort);
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    bool isActive() const { return active; }

private:
    bool active = false;
};

} // namespace tavlo::test
