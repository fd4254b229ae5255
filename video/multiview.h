#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <memory>
#include <thread>

namespace tavlo {

// Compressed video monitoring for tablets in server routing: what a tablet watches is one
// monitor, either the multiview (preview and program on top, one tile per video source below) or
// a single source at a chosen quality. The main monitor instance shows the multiview; a tablet
// that asks for another quality gets a sub-monitor of its own. Each instance knows its picture
// size, tile rectangles and quality caps, and publishes them as its capability object. UI thread.
class Multiview : public QObject {
public:
    struct Impl;

    static constexpr int maintenanceIntervalMs = 1000;

    explicit Multiview(QObject *parent);
    ~Multiview() override;

    // From every state rebuild, after its reads: the routing choice, the video sources in the
    // state document's order (objects with their "id") and whether Studio Mode is on. A change of
    // routing or of the source list ends every session.
    void update(bool serverRouting, const QJsonArray &sources, bool studioMode);
    // The main instance's capability object, the state document's "video".
    QJsonObject capabilities() const;
    // One "video…" command from a tablet; the reply, or a failure with the message.
    QJsonObject command(const QJsonObject &request);
    // Ends every session and sub-monitor (service stop, scene-collection switch) and waits for the
    // video worker to finish tearing them down.
    void stop();
    // The once-a-second maintenance pass (the timer's): silent sessions end, and sub-monitors
    // nobody watches go.
    void maintain();

    Impl &mainInstance() { return *impl; }

private:
    Impl &subMonitorFor(const QJsonObject &request);

    std::unique_ptr<Impl> impl;
    QTimer maintenanceTimer;
    std::thread warmUpThread; // started in server routing, joined at destruction
};

} // namespace tavlo
