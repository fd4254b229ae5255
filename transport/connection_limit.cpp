// Who keeps a slot when every one of the tablet transport's connections is taken.
#include "transport/transport.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace tavlo {

// The connection a newcomer replaces: of those that have not yet sent a complete request (no
// event stream, no request being answered), the oldest from the address holding the most
// connections of any kind; between addresses holding as many, the oldest of theirs. So a client
// that hoards idle connections loses its own first, and tablets behind one router (one address)
// still get in. Null when every connection is in use.
QTcpSocket *Transport::displaceableConnection() const
{
    QHash<QHostAddress, int> held;
    for (const OpenConnection &connection : pendingRequests)
        ++held[connection.peer];

    QTcpSocket *chosen = nullptr;
    int chosenHeld = 0;
    quint64 chosenAccepted = 0;
    for (auto connection = pendingRequests.cbegin(); connection != pendingRequests.cend();
         ++connection) {
        if (eventClients.contains(connection.key()) ||
            connection->reader.outcome() != http::ParseOutcome::Incomplete)
            continue;
        const int count = held.value(connection->peer);
        if (!chosen || count > chosenHeld ||
            (count == chosenHeld && connection->accepted < chosenAccepted)) {
            chosen = connection.key();
            chosenHeld = count;
            chosenAccepted = connection->accepted;
        }
    }
    return chosen;
}

} // namespace tavlo
