#pragma once
// The tablet actions: for each, the guards it must pass and the handler that answers it.

#include <QJsonObject>
#include <QLatin1String>

namespace tavlo {

class Bridge;

// The guards a command can need, in the order they are checked. Each refuses with its own
// sentence.
enum CommandGuard : unsigned {
    serviceRunning = 1u << 0,   // "OBS is closing"
    collectionLoaded = 1u << 1, // "Wait for the OBS scene collection to finish loading"
    setupIdleForTBar = 1u << 2, // "Finish OBS profile or stream setup before using the T-bar"
    // Only for a profile change or a stream-service save: "Finish the current transition before
    // changing profiles or stream settings"
    transitionIdleForSetup = 1u << 3,
    transitionIdle = 1u << 4, // "Finish the current transition first"
};

struct CommandEntry {
    // The exact action; the entry that ends in '*' takes every action beginning with the rest.
    QLatin1String action;
    unsigned guards; // CommandGuard values
    QJsonObject (Bridge::*handler)(const QJsonObject &request);
};

} // namespace tavlo
