#pragma once
// The tablet actions: for each, the guards it must pass and the handler that answers it. The
// service fills one table at construction, each feature adding its own actions.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

namespace tavlo {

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
// Everything that reaches OBS needs the service running and no scene collection loading.
constexpr unsigned obsReady = serviceRunning | collectionLoaded;

class CommandTable {
public:
    // Answers a command itself: the reply, or a failure with the message.
    using Handler = std::function<QJsonObject(const QJsonObject &request)>;
    // Changes OBS or the settings, or fails with the message; the service then rebuilds the
    // state document, publishes it and replies {"ok": true}.
    using Change = std::function<void(const QJsonObject &request)>;

    struct Entry {
        // The exact action; the entry that ends in '*' takes every action beginning with the rest.
        QString action;
        unsigned guards = 0; // CommandGuard values
        Handler handler;     // set for an action that replies itself
        Change change;       // set for one answered after a rebuild
    };

    void add(const QString &action, unsigned guards, Handler handler);
    void addChange(const QString &action, unsigned guards, Change change);
    // The action's entry: the exact one, else a prefix entry that takes it; null for neither.
    const Entry *find(const QString &action) const;

private:
    std::vector<Entry> entries;
};

} // namespace tavlo
