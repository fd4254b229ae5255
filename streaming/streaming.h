#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QDialog;
class QPushButton;

namespace tavlo {

// The streaming-setup assistant: tells tablets which providers and profiles OBS offers, keeps the
// "streamingSetup" section of the state document, and runs every change of OBS's streaming setup
// as an asynchronous operation with a record tablets can follow. Changes are made through OBS's
// own frontend and windows, never by writing OBS's files. Stream keys, passwords and bearer tokens
// stay inside OBS: no reply, state or message carries them. Everything runs on OBS's UI thread.
class Streaming : public QObject {
public:
    static constexpr int pollIntervalMs = 500;

    explicit Streaming(QObject *parent);
    ~Streaming() override;

    // Called whenever the published section may have changed; may be empty.
    std::function<void()> onChanged;

    void start();
    // Fails a running operation and drops every deferred step.
    void stop();
    bool isStarted() const { return started; }

    // The "streamingSetup" section of the state document.
    QJsonObject state();
    // A "streamingSetup" request; the reply, or a failure with the message for the tablet.
    QJsonObject command(const QJsonObject &request);
    // One poll step (the timer's): reports the section when it changed.
    void poll();
    // Recomputes the setup fingerprint (a new revision when it changed) and tracks OBS's
    // broadcast dialog.
    void refresh();

    // The stream-start watch: the dispatcher brackets its stream start and stop with these.
    // beforeStreamStart() fails when the stream must not start now.
    void beforeStreamStart();
    void afterStreamStart();
    void afterStreamStop();
    // How long a stream start may take to be confirmed.
    static constexpr qint64 startLimitMs = 90000;
    // How long a save waits for OBS's settings window to appear.
    static constexpr qint64 settingsWindowLimitMs = 10000;
    // How long a failed save waits for OBS to be done with its settings window before it goes
    // back to the old profile.
    static constexpr int rollBackLimitMs = 2000;

    const QJsonObject &operationRecord() const { return operation; }
    const QString &currentRevision() const { return revision; }

private:
    // Command operations.
    QJsonObject catalog();
    QJsonObject details(const QJsonObject &request);
    QJsonObject saveService(const QJsonObject &request);
    QJsonObject useProfile(const QJsonObject &request);
    QJsonObject broadcastStatus();

    // One provider's details for the tablet, secrets only as "hasKey" and "hasPassword".
    QJsonObject providerDetails(const QString &provider);
    // OBS's broadcast management is there: the main window can set up broadcasts, its broadcast
    // button shows, and the stream goes to YouTube.
    bool canManageBroadcast() const;
    QPushButton *broadcastButton() const;
    // What OBS's broadcast dialog shows, for the "status" reply.
    QJsonObject broadcastInfo();
    // Notices when the broadcast dialog appears, changes or goes (a new session), and completes
    // an "openBroadcast" waiting for it.
    void trackBroadcastDialog();
    // Working OBS's broadcast dialog for a tablet: open it, fill it in or pick a broadcast and
    // confirm, close it.
    QJsonObject openBroadcast(const QJsonObject &request);
    QJsonObject prepareBroadcast(const QJsonObject &request);
    QJsonObject closeBroadcast(const QJsonObject &request);
    void openBroadcastTask(const QString &operationId);
    void prepareBroadcastTask(const QJsonObject &request);
    // The two ways to prepare: both return the title of the broadcast the stream will go to.
    QString fillNewBroadcast(QWidget *dialog, const QJsonObject &fields);
    QString pickExistingBroadcast(QWidget *dialog, const QString &row);
    // A live or starting stream belongs to the broadcast already prepared.
    void requireNoStream() const;
    // Saving a stream service: duplicate the profile for a new provider, then open OBS's
    // settings window and fill its stream page as a user would.
    struct SaveAttempt {
        QJsonObject request;
        QString previousProfile; // with createdProfile: the profile this save made and left
        QString createdProfile;
        QString operationId;
        QString setupKey;
        QString revision;
        qint64 deadlineMs = 0;
    };
    void saveServiceTask(const QJsonObject &request);
    void openSettingsWindow(const SaveAttempt &attempt);
    void applyServiceTick(QTimer *timer, const SaveAttempt &attempt);
    void applyService(QDialog *settings, const SaveAttempt &attempt);
    // A save that failed after it made a provider profile goes back to the old profile and
    // removes the new one, OBS's window closed unsaved; otherwise it only fails.
    void failSave(QDialog *settings, const SaveAttempt &attempt, const QString &message);
    void rollBack(const QPointer<QDialog> &window, const SaveAttempt &attempt,
                  const QString &message, int waits);
    bool operationRunning(const QString &id) const;

    // Confirms or expires a watched stream start; part of refresh().
    void watchStreamStart();
    void pressBroadcastButton(QPointer<QPushButton> button, quint64 generation, const QString &key);

    // Guards shared by the operations.
    void checkRevision(const QJsonObject &request);
    bool canChangeDestination() const;
    void requireDestinationChange() const;
    // OBS shows a dialog that a profile or provider change must not run into.
    bool obsDialogOpen() const;

    // Operations: at most one runs; its task runs on a later turn of the event loop.
    QJsonObject beginOperation(std::function<void()> task);
    void finishOperation(const QString &message);
    void useProfileTask(const QString &name);

    void notifyChanged();

    QPointer<QWidget> mainWindow;
    QPointer<QWidget> broadcastDialog;
    QMap<QString, QPointer<QLabel>> broadcastRows;
    QTimer pollTimer;
    QJsonObject operation;
    QJsonObject lastState;
    QByteArray setupFingerprint;
    QString revision;
    QString broadcastSession;
    QString broadcastTitle;
    bool started = false;
    bool dialogOwned = false;
    bool opening = false;
    bool starting = false; // a stream start is being watched; set by the stream-start hooks
    QString startError;
    QString startKey;
    qint64 startDeadlineMs = 0;
    quint64 streamGeneration = 0;
};

} // namespace tavlo
