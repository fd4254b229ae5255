#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QSlider;

namespace tavlo {

// OBS's scene transitions as tablets see them (the list, the current one, its duration, where the
// T-bar stands, whether a transition is under way) and the one T-bar session a tablet may hold to
// drive OBS's manual transition. A session is guarded: a tablet that falls silent has its
// transition rolled back, and a session whose ground shifted in OBS (the T-bar moved at the
// computer, another profile, collection or transition) is dropped without touching OBS again.
// Everything runs on OBS's UI thread, where OBS's widgets live.
class TransitionControl : public QObject {
public:
    static constexpr int tbarMaximum = 1023; // OBS's T-bar runs 0..1023
    static constexpr int pollIntervalMs = 100;
    static constexpr qint64 silenceLimitMs = 10000;

    explicit TransitionControl(QObject *parent);
    ~TransitionControl() override;

    // Called whenever the published status may have changed; may be empty.
    std::function<void()> onChanged;

    void start();
    // Ends any T-bar session, rolling it back.
    void stop();
    // At OBS's exit: OBS has cleared its scenes and takes its frontend down next, so the poll stops
    // and a session is forgotten without touching OBS.
    void stopAtExit();

    // The "transition" section of the state document.
    QJsonObject status() const;
    // A session exists, the T-bar is off zero, or OBS's program transition is running.
    bool busy() const;
    // A "tbar" request (or a selection, "phase" "select"); the reply, or a failure with the
    // message for the tablet.
    QJsonObject command(const QJsonObject &request);

    // One poll step (the timer's): the session watchdog, then the status when it changed.
    void poll();
    // The clock of the keep-alive watchdog, in milliseconds since the epoch (the wall clock by
    // default).
    void setClock(std::function<qint64()> now);

    bool isStarted() const { return started; }
    bool hasSession() const { return !sessionId.isEmpty(); }

private:
    // The T-bar slider of OBS's main window; null when there is none to drive.
    QSlider *findTBar() const;
    bool busyWith(const QSlider *tbar) const;
    QJsonObject statusWith(const QSlider *tbar) const;
    QJsonArray transitionItems() const;
    QJsonObject select(const QJsonObject &request);
    QJsonObject begin(const QJsonObject &request);
    QJsonObject continueSession(const QString &phase, const QJsonObject &request, QSlider *tbar);
    QString transitionSignature() const;
    void setTBarPosition(int position);
    void driveTBar(QSlider *tbar, int position);
    void endSession(bool rollBack);
    void watchSession(const QSlider *tbar);
    void notifyChanged();

    QPointer<QWidget> mainWindow;
    QTimer pollTimer;
    QJsonObject lastStatus;
    QString sessionId;
    QString owner;
    QString signature;
    int lastPosition = 0;
    bool moved = false;
    bool started = false;
    qint64 lastKeepAliveMs = 0;
    std::function<qint64()> now;
    // The "items" of the last status and what OBS's list read like then.
    mutable QByteArray listedItems;
    mutable QJsonArray items;
};

} // namespace tavlo
