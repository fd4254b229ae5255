#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct calldata;
typedef struct calldata calldata_t;

namespace tavlo {

// libobs signals that tell the service OBS changed where neither obs-websocket nor the frontend
// says so: sources created, removed and renamed, an input's mute and volume, a scene's items
// added, removed, shown and hidden. Signals arrive on OBS's threads; each only posts `onChange`
// to the context object's thread (OBS's UI thread), and nothing else is touched there.
//
// Every connection is a registration that disconnects itself when dropped, and dropping waits
// for a callback already running, so no callback outlives its registration or the watcher.
class ChangeSignals {
public:
    // `onChange` runs on the context's thread; it is dropped with the context.
    ChangeSignals(QObject *context, std::function<void()> onChange);
    ~ChangeSignals();
    ChangeSignals(const ChangeSignals &) = delete;
    ChangeSignals &operator=(const ChangeSignals &) = delete;

    // The source list: creation, removal and renaming of any public source.
    void watchSourceList();
    // Follows exactly these inputs and scenes (or groups), by name: new names are connected,
    // names that went away or now belong to another source are dropped.
    void follow(const QStringList &inputs, const QStringList &scenes);
    // Drops every per-source registration (the collection is about to go).
    void forgetSources();
    // Drops everything, the source list included.
    void stop();

    // Connected signal handlers, for tests: one per signal per source, plus the source list's.
    int connectionCount() const;
    int followedSourceCount() const { return int(inputWatches.size() + sceneWatches.size()); }

    class Watch;
    struct Link;

private:
    void notify(); // any thread
    static void onSourceSignal(void *data, calldata_t *);
    static void onSourceListSignal(void *data, calldata_t *params);
    using Watches = QHash<QString, std::shared_ptr<Watch>>;
    void followNames(Watches &watches, const QStringList &names,
                     const std::initializer_list<const char *> &signalNames);

    QObject *context;
    std::function<void()> onChange;
    Watches inputWatches;
    Watches sceneWatches;
    bool watchingSourceList = false;
};

} // namespace tavlo
