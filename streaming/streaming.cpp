// The streaming-setup component: its state section, command dispatch, the operation record with
// its guards, and the switch to another OBS profile. The catalogs are in profile_catalog.cpp and
// provider_catalog.cpp.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/obs_setup.h"
#include "streaming/obs_windows.h"
#include "streaming/profile_catalog.h"
#include "streaming/provider_catalog.h"
#include "streaming/server_address.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <obs-frontend-api.h>
#include <util/config-file.h>

#include <exception>

namespace tavlo {

using namespace streaming;

namespace {

// A record starts with this status and leaves it for "complete" or "failed"; the busy flag and the
// operation guards compare against it.
const QString runningStatus = QStringLiteral("running");

} // namespace

// Only wires the timer; nothing is polled before start(). mainWindow is a QPointer, so it reads
// null once OBS's window is destroyed, which command() checks.
Streaming::Streaming(QObject *parent)
    : QObject(parent), mainWindow(static_cast<QWidget *>(obs_frontend_get_main_window()))
{
    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, [this] { poll(); });
}

Streaming::~Streaming() = default;

void Streaming::start()
{
    // Set before state() is read, because refresh() returns early while this is false and the
    // section would be built from old values.
    started = true;
    // The service's start sends the whole state document, this section included: the first poll
    // reports only what changed since.
    lastState = state();
    pollTimer.start();
}

void Streaming::stop()
{
    // Cleared first: from here on refresh() does nothing, and queued steps that test it return
    // without acting.
    started = false;
    // No stream start is watched any more.
    afterStreamStop();
    pollTimer.stop();
    opening = false;
    // Leaving the running status also makes a queued beginOperation() task give up, even if
    // start() is called again before its turn.
    if (operation.value(QStringLiteral("status")).toString() == runningStatus) {
        operation.insert(QStringLiteral("status"), QStringLiteral("failed"));
        operation.insert(QStringLiteral("error"),
                         QStringLiteral("OBS closed before setup finished."));
    }
    // Timers that unfinished operations left behind die with them.
    const QList<QTimer *> timers = findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    // pollTimer is a member without a parent, so it is not in this list and deleteLater() does not
    // reach it.
    for (QTimer *timer : timers) {
        timer->stop();
        timer->deleteLater();
    }
}

// Reading the section is not passive: refresh() runs first and may issue a new revision or end a
// stream-start watch, so the values below describe the setup as it is now.
QJsonObject Streaming::state()
{
    refresh();
    const bool manage = canManageBroadcast();
    const QPushButton *button = manage ? broadcastButton() : nullptr;
    return {
        {QStringLiteral("available"), true},
        {QStringLiteral("provider"), currentServiceName()},
        {QStringLiteral("profile"), currentProfileName()},
        {QStringLiteral("revision"), revision},
        {QStringLiteral("broadcastManagement"), manage},
        {QStringLiteral("broadcastState"),
         button ? button->property("broadcastState").toString() : QStringLiteral("none")},
        {QStringLiteral("starting"), starting},
        {QStringLiteral("error"), startError},
        {QStringLiteral("busy"),
         operation.value(QStringLiteral("status")).toString() == runningStatus},
        {QStringLiteral("canChangeDestination"), canChangeDestination()},
        {QStringLiteral("broadcastTitle"), broadcastTitle},
    };
}

void Streaming::refresh()
{
    if (!started)
        return;
    // The namespace must be written out, since the member of the same name hides the function.
    const QByteArray fingerprint = streaming::setupFingerprint();
    // A new revision makes requests built on the old setup fail in checkRevision(). The broadcast
    // title goes too, as it belonged to that setup.
    if (fingerprint != setupFingerprint) {
        setupFingerprint = fingerprint;
        revision = newId();
        broadcastTitle.clear();
    }
    trackBroadcastDialog();
    watchStreamStart();
}

void Streaming::poll()
{
    const QJsonObject current = state();
    if (current == lastState)
        return;
    // beginOperation() and finishOperation() notify without touching lastState, so the next poll
    // may report the same change again.
    lastState = current;
    notifyChanged();
}

// Refreshes before dispatching, so the action works with the current revision. The catalog,
// details and status requests are answered at once, while useProfile queues a task and replies
// with its record. fail() leaves by an exception, which is why nothing is returned after the last
// one.
QJsonObject Streaming::command(const QJsonObject &request)
{
    if (!started || !mainWindow)
        fail(QStringLiteral("OBS is not ready for streaming setup."));
    refresh();

    const QString name = request.value(QStringLiteral("operation")).toString();
    if (name == QLatin1String("catalog"))
        return catalog();
    if (name == QLatin1String("details"))
        return providerDetails(request.value(QStringLiteral("provider")).toString());
    if (name == QLatin1String("status"))
        return broadcastStatus();
    if (name == QLatin1String("saveService"))
        return saveService(request);
    if (name == QLatin1String("useProfile"))
        return useProfile(request);
    if (name == QLatin1String("openBroadcast"))
        return openBroadcast(request);
    if (name == QLatin1String("prepareBroadcast"))
        return prepareBroadcast(request);
    if (name == QLatin1String("closeBroadcast"))
        return closeBroadcast(request);
    fail(QStringLiteral("Unknown streaming setup action."));
}

QJsonObject Streaming::catalog()
{
    // The elements are evaluated in the order written, so state() has refreshed before the
    // operation record is copied.
    return {
        {QStringLiteral("providers"), providerList()},
        {QStringLiteral("profiles"), profileList()},
        {QStringLiteral("summary"), state()},
        {QStringLiteral("job"), operation},
    };
}

QJsonObject Streaming::broadcastStatus()
{
    // broadcastInfo() comes after state(), whose refresh has just tracked the dialog.
    return {
        {QStringLiteral("summary"), state()},
        {QStringLiteral("job"), operation},
        {QStringLiteral("broadcast"), broadcastInfo()},
    };
}

QJsonObject Streaming::providerDetails(const QString &provider)
{
    if (!offersProvider(providerList(), provider))
        fail(QStringLiteral("This provider is not available in the installed OBS version."));
    const QString current = currentServiceName();
    const bool selected = provider == current;
    const ServiceReading service = readService(provider, selected);

    const bool manage = canManageBroadcast();
    const auto isYouTube = [](const QString &name) {
        return name.startsWith(QLatin1String("YouTube"));
    };
    // The profile's stored account matters only for the current service or between two YouTube
    // variants: with "YouTube - RTMPS" in use, "YouTube - HLS" counts and "Twitch" does not.
    const bool accountRelevant = selected || (isYouTube(provider) && isYouTube(current));
    bool accountConfigured = false;
    if (accountRelevant) {
        config_t *profile = obs_frontend_get_profile_config(); // the frontend's own
        const QString authType =
            profile ? QString::fromUtf8(config_get_string(profile, "Auth", "Type")) : QString();
        // The emptiness check is needed because contains() is true for an empty string. An auth
        // type such as "Twitch" must occur in the provider's name; two names that both begin with
        // "YouTube" match whatever follows.
        accountConfigured =
            manage || (!authType.isEmpty() && (provider.contains(authType) ||
                                               (isYouTube(authType) && isYouTube(provider))));
    }

    return {
        {QStringLiteral("provider"), provider},
        {QStringLiteral("selected"), selected},
        {QStringLiteral("servers"), service.servers},
        {QStringLiteral("dashboard"), service.dashboard},
        // Addresses the user typed may hold passphrases, tokens or a login of their own.
        {QStringLiteral("server"),
         provider == QLatin1String("Custom") || provider == QLatin1String("WHIP")
             ? maskedAddress(service.server)
             : service.server},
        {QStringLiteral("hasKey"), service.hasKey},
        {QStringLiteral("useAuth"), service.useAuth},
        {QStringLiteral("username"), service.username},
        {QStringLiteral("hasPassword"), service.hasPassword},
        {QStringLiteral("keyLabel"), keyLabel(provider)},
        {QStringLiteral("accountConfigured"), accountConfigured},
        {QStringLiteral("broadcastManagement"), accountRelevant && manage},
        {QStringLiteral("revision"), revision},
    };
}

// Checks everything now, so the tablet gets a refusal as the direct reply, and leaves the switch
// itself to a queued task.
QJsonObject Streaming::useProfile(const QJsonObject &request)
{
    checkRevision(request);
    requireDestinationChange();
    if (obsDialogOpen())
        fail(QStringLiteral("Finish the open OBS dialog before changing profiles."));

    const QString name = request.value(QStringLiteral("profile")).toString();
    // The provider is compared only when the request has the key. A profile "Home" set to Twitch
    // is found by its name alone, but not when the request also names "Custom".
    const bool byProvider = request.contains(QStringLiteral("provider"));
    const QString provider = request.value(QStringLiteral("provider")).toString();
    bool found = false;
    for (const QJsonValue &value : profileList()) {
        const QJsonObject entry = value.toObject();
        found = found ||
                (entry.value(QStringLiteral("name")).toString() == name &&
                 (!byProvider || entry.value(QStringLiteral("provider")).toString() == provider));
    }
    if (!found)
        fail(QStringLiteral("This OBS profile is no longer available for that provider."));

    // The task repeats the revision and output checks, because OBS may have changed since the
    // request. Name and request are captured by value, as the caller's are gone by then.
    return beginOperation([this, name, request] {
        checkRevision(request);
        requireDestinationChange();
        useProfileTask(name);
    });
}

void Streaming::useProfileTask(const QString &name)
{
    // What the tablet leaves behind stays in the old profile.
    obs_frontend_save_streaming_service();
    obs_frontend_set_current_profile(name.toUtf8().constData());
    // The frontend call returns no result, so success is read back from the active profile's name.
    if (currentProfileName() != name)
        fail(QStringLiteral("OBS could not switch profiles. Check its dialog."));
    finishOperation(QString());
}

// Refreshes before comparing, so a change made since the last poll is caught as well. A request
// without a revision compares as an empty string.
void Streaming::checkRevision(const QJsonObject &request)
{
    refresh();
    if (request.value(QStringLiteral("revision")).toString() != revision)
        fail(QStringLiteral("The OBS streaming setup changed. Reload it before saving."));
}

// The starting flag covers the time when a stream was requested but is not confirmed, in which OBS
// may not report it as active yet.
bool Streaming::canChangeDestination() const
{
    return !obs_frontend_streaming_active() && !obs_frontend_recording_active() &&
           !obs_frontend_replay_buffer_active() && !obs_frontend_virtualcam_active() && !starting;
}

void Streaming::requireDestinationChange() const
{
    if (!canChangeDestination())
        fail(QStringLiteral("Stop streaming, recording, replay buffer and virtual camera before "
                            "changing the streaming setup."));
}

// The broadcast dialog and the settings window are tested separately, since a window shown without
// blocking is not the active modal widget.
bool Streaming::obsDialogOpen() const
{
    return broadcastDialog || QApplication::activeModalWidget() ||
           findVisibleDialog(mainWindow, "OBSBasicSettings") || messageBoxOpen();
}

// The new record replaces the last one, its error included, before the task is queued, so both the
// notification and the reply already show it running. The tablet follows the operation by its id.
QJsonObject Streaming::beginOperation(std::function<void()> task)
{
    if (operation.value(QStringLiteral("status")).toString() == runningStatus)
        fail(QStringLiteral("A streaming setup operation is already in progress."));
    const QString id = newId();
    operation = {{QStringLiteral("id"), id}, {QStringLiteral("status"), runningStatus}};

    QTimer::singleShot(0, this, [this, id, task = std::move(task)] {
        // A stopped service, or a record that moved on, leaves the task undone.
        if (!started || operation.value(QStringLiteral("id")).toString() != id ||
            operation.value(QStringLiteral("status")).toString() != runningStatus)
            return;
        // An exception must not escape into Qt's event loop; its message becomes the operation's
        // error. A normal return does not complete the record: the task has to see to
        // finishOperation() itself, as useProfileTask() does, and may do so on a later turn.
        try {
            task();
        } catch (const std::exception &error) {
            finishOperation(failureMessage(error));
        }
    });
    notifyChanged();
    return {{QStringLiteral("operation"), operation}};
}

// An empty message means success. The record is edited in place, so its id stays and tablets can
// match the outcome to their request.
void Streaming::finishOperation(const QString &message)
{
    if (message.isEmpty()) {
        operation.insert(QStringLiteral("status"), QStringLiteral("complete"));
    } else {
        operation.insert(QStringLiteral("status"), QStringLiteral("failed"));
        operation.insert(QStringLiteral("error"), message);
    }
    opening = false;
    // After stop() only the record changes. Otherwise the refresh comes before the notification,
    // so a changed setup is announced with its new revision.
    if (started) {
        refresh();
        notifyChanged();
    }
}

void Streaming::notifyChanged()
{
    if (onChanged)
        onChanged();
}

} // namespace tavlo
