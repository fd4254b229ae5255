#pragma once

#include "ndi/ndi_runtime.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace tavlo {

// The NDI senders tablets may pull in direct routing: the runtime's discovery, repeated every 2 s
// while started, and the resolution of a configured NDI name to a sender. UI thread.
class NdiDiscovery : public QObject {
public:
    static constexpr int scanIntervalMs = 2000;

    explicit NdiDiscovery(QObject *parent);

    // Called when the discovered senders changed.
    std::function<void()> onChanged;

    // Discovers once at once, then every 2 s.
    void start();
    void stop();
    // One discovery now.
    void scan();
    // Takes a discovery's senders ({"name", "url"} each); an unchanged list causes nothing.
    void update(const QJsonArray &discovered);
    const QJsonArray &discovered() const { return senders; }
    // The sender a configured name means: the one of that name, or else the only one whose name
    // ends in " (name)"; a sender that dropped out of discovery keeps its last known address; else
    // {"name": the configured name}. Empty for an empty name.
    QJsonObject resolve(const QString &configuredName);
    // The senders' last known addresses are forgotten (the scene collection goes).
    void forgetResolved() { resolved.clear(); }
    // One line for the user: whether discovery works, or what to install.
    QString statusText() const { return runtime.statusText(); }

private:
    NdiRuntime runtime;
    QTimer timer;
    QJsonArray senders;
    QHash<QString, QJsonObject> resolved; // by configured name
};

} // namespace tavlo
