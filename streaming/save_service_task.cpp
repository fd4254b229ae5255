// "saveService" once its request passed: a new provider gets its own copy of the profile, then
// OBS's settings window is opened and its stream page filled and applied as a user would, so that
// OBS validates and stores the service itself. The key travels only into OBS's key field. A save
// that fails once it made the new profile leaves OBS as it was: window closed unsaved, the old
// profile current, the new one removed.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/obs_setup.h"
#include "streaming/obs_windows.h"
#include "streaming/profile_catalog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

#include <obs-frontend-api.h>

#include <exception>

namespace tavlo {

using namespace streaming;

namespace {

// With the 10000 ms window limit this gives about 200 looks for the settings window before the
// save gives up.
constexpr int tickIntervalMs = 50;
const char *const settingsClass = "OBSBasicSettings";

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// OBS's "Show All..." entry of the service list: user-role data that reads as the integer 1.
int showAllIndex(const QComboBox *combo)
{
    for (int index = 0; index < combo->count(); ++index) {
        bool isInt = false;
        if (combo->itemData(index).toInt(&isInt) == 1 && isInt)
            return index;
    }
    return -1;
}

// "Custom" is taken by position, as the first entry, and other providers by their exact text, so
// "twitch" does not find "Twitch". A provider that is still missing after the full list was
// requested fails the operation before any field is filled.
void selectProvider(QComboBox *services, const QString &provider)
{
    if (provider == QLatin1String("Custom")) {
        services->setCurrentIndex(0);
        return;
    }
    const Qt::MatchFlags exact = Qt::MatchExactly | Qt::MatchCaseSensitive;
    int index = services->findText(provider, exact);
    if (index < 0) {
        // Less common services are listed only once OBS was asked to show them all.
        const int showAll = showAllIndex(services);
        if (showAll >= 0) {
            // Selecting this entry makes OBS refill the list, so the search has to be repeated
            // afterwards and earlier indexes no longer hold.
            services->setCurrentIndex(showAll);
            services->hidePopup();
            index = services->findText(provider, exact);
        }
    }
    if (index < 0)
        fail(
            QStringLiteral("OBS changed its provider selector. Use OBS Settings to finish setup."));
    services->setCurrentIndex(index);
}

const QString settingsHandlerChanged =
    QStringLiteral("OBS changed its settings handler. Update Tavlo.");
const QString unlistedServer =
    QStringLiteral("Choose a server from the provider's available OBS servers.");

bool offersServer(const QJsonArray &servers, const QString &server)
{
    for (const QJsonValue &entry : servers) {
        if (entry.toObject().value(QStringLiteral("id")).toString() == server)
            return true;
    }
    return false;
}

bool hasProfile(const QString &name)
{
    for (const QJsonValue &entry : profileList()) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == name)
            return true;
    }
    return false;
}

// A failure's sentence once OBS is back on its old profile: its window, which a sentence may point
// to, is gone.
QString keptSetupMessage(QString message)
{
    const QString kept = QStringLiteral("Your previous setup was kept.");
    for (const QLatin1String pointer :
         {QLatin1String(" Check its dialog."), QLatin1String(" Check its settings window.")}) {
        if (message.endsWith(pointer))
            message.chop(pointer.size());
    }
    if (message.endsWith(kept))
        return message;
    return message + QLatin1Char(' ') + kept;
}

} // namespace

// The id and the status are both compared, so a timer left from an earlier save stops acting once
// its operation has ended or a newer one has replaced the record.
bool Streaming::operationRunning(const QString &id) const
{
    return operation.value(QStringLiteral("id")).toString() == id &&
           operation.value(QStringLiteral("status")).toString() == QLatin1String("running");
}

void Streaming::saveServiceTask(const QJsonObject &request)
{
    requireDestinationChange();
    checkRevision(request);
    if (obsDialogOpen())
        fail(QStringLiteral("Finish the open OBS dialog before changing providers."));
    const QString provider = request.value(QStringLiteral("provider")).toString();
    const QJsonObject details = providerDetails(provider);

    // What can fail without OBS's window is found out before the profile changes.
    if (!mainWindow ||
        mainWindow->metaObject()->indexOfMethod("on_action_Settings_triggered()") < 0)
        fail(settingsHandlerChanged);
    const QJsonArray servers = details.value(QStringLiteral("servers")).toArray();
    if (!servers.isEmpty() &&
        !offersServer(servers, request.value(QStringLiteral("server")).toString().trimmed()))
        fail(unlistedServer);

    SaveAttempt attempt;
    if (!details.value(QStringLiteral("selected")).toBool()) {
        // The old provider's setup stays intact in its own profile.
        const QString previous = currentProfileName();
        obs_frontend_save_streaming_service();
        const QString name = providerProfileName(provider, profileList());
        obs_frontend_duplicate_profile(name.toUtf8().constData());
        if (currentProfileName() != name) {
            // A copy OBS made but did not switch to is of no use to anyone.
            if (currentProfileName() == previous && hasProfile(name))
                obs_frontend_delete_profile(name.toUtf8().constData());
            fail(QStringLiteral("OBS could not create a separate provider profile. Your previous "
                                "setup was kept."));
        }
        operation.insert(QStringLiteral("previousProfile"), previous);
        attempt.previousProfile = previous;
        attempt.createdProfile = name;
    }

    attempt.request = request;
    attempt.operationId = operation.value(QStringLiteral("id")).toString();
    attempt.setupKey = setupKey();
    refresh();
    attempt.revision = revision;
    attempt.deadlineMs = nowMs() + settingsWindowLimitMs;

    // OBS may run its settings window modally: the ticks keep running inside that loop.
    auto *timer = new QTimer(this);
    timer->setInterval(tickIntervalMs);
    connect(timer, &QTimer::timeout, this,
            [this, timer, attempt] { applyServiceTick(timer, attempt); });
    timer->start();
    QTimer::singleShot(0, this, [this, attempt] { openSettingsWindow(attempt); });
}

void Streaming::openSettingsWindow(const SaveAttempt &attempt)
{
    if (!started || !operationRunning(attempt.operationId))
        return;
    QWidget *window = mainWindow;
    if (!window ||
        !QMetaObject::invokeMethod(window, "on_action_Settings_triggered", Qt::DirectConnection)) {
        if (operationRunning(attempt.operationId))
            failSave(nullptr, attempt, settingsHandlerChanged);
    }
}

void Streaming::applyServiceTick(QTimer *timer, const SaveAttempt &attempt)
{
    if (!operationRunning(attempt.operationId)) {
        timer->stop();
        timer->deleteLater();
        return;
    }
    QDialog *settings = findVisibleDialog(mainWindow, settingsClass);
    if (!settings && nowMs() <= attempt.deadlineMs)
        return;
    // One attempt only, from here on.
    timer->stop();
    timer->deleteLater();
    try {
        applyService(settings, attempt);
    } catch (const std::exception &error) {
        failSave(settings, attempt, failureMessage(error));
    }
}

void Streaming::failSave(QDialog *settings, const SaveAttempt &attempt, const QString &message)
{
    // Without a profile of its own, what was filled in stays for the user to finish or cancel.
    // A message box of OBS's over its window is the user's to answer first; and a profile the
    // user moved on from meanwhile is left alone.
    if (attempt.createdProfile.isEmpty() || currentProfileName() != attempt.createdProfile ||
        (settings && messageBoxOpen(settings))) {
        finishOperation(message);
        return;
    }
    // Cancel closes OBS's window without saving what was filled in.
    const QPointer<QDialog> window = settings;
    if (settings) {
        auto *buttons = settings->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QAbstractButton *cancel = buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
        if (cancel)
            cancel->click();
        else
            settings->reject();
    }
    QTimer::singleShot(0, this,
                       [this, window, attempt, message] { rollBack(window, attempt, message, 0); });
}

void Streaming::rollBack(const QPointer<QDialog> &window, const SaveAttempt &attempt,
                         const QString &message, int waits)
{
    if (!started || !operationRunning(attempt.operationId))
        return;
    // The profile goes back once OBS is done with its window: OBS destroys the window it ran
    // modally when its modal loop has ended.
    if (window && waits * tickIntervalMs < rollBackLimitMs) {
        QTimer::singleShot(tickIntervalMs, this, [this, window, attempt, message, waits] {
            rollBack(window, attempt, message, waits + 1);
        });
        return;
    }
    if (window && window->isVisible()) {
        // OBS kept its window open: the user finishes there.
        finishOperation(message);
        return;
    }
    obs_frontend_set_current_profile(attempt.previousProfile.toUtf8().constData());
    if (currentProfileName() != attempt.previousProfile) {
        finishOperation(message);
        return;
    }
    obs_frontend_delete_profile(attempt.createdProfile.toUtf8().constData());
    operation.remove(QStringLiteral("previousProfile"));
    finishOperation(keptSetupMessage(message));
}

void Streaming::applyService(QDialog *settings, const SaveAttempt &attempt)
{
    requireDestinationChange();
    refresh();
    if (setupKey() != attempt.setupKey || revision != attempt.revision)
        fail(QStringLiteral("The OBS profile changed during setup. No stream settings were "
                            "applied."));
    if (!settings)
        fail(QStringLiteral("OBS could not open its stream settings."));

    const QJsonObject &request = attempt.request;
    const QString provider = request.value(QStringLiteral("provider")).toString();
    const bool custom = provider == QLatin1String("Custom");
    const bool whip = provider == QLatin1String("WHIP");
    const bool keyGiven = request.contains(QStringLiteral("key"));

    selectProvider(requireChild<QComboBox>(settings, "service"), provider);
    if (keyGiven && !requireChild<QPushButton>(settings, "disconnectAccount")->isHidden())
        fail(QStringLiteral("This OBS profile uses a connected account. Keep its account-managed "
                            "key, or use another OBS profile."));

    const QString server = request.value(QStringLiteral("server")).toString().trimmed();
    if (custom || whip) {
        fillLineEdit(requireChild<QLineEdit>(settings, "customServer"), server);
    } else {
        auto *servers = requireChild<QComboBox>(settings, "server");
        const int index =
            servers->findData(server, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0)
            fail(unlistedServer);
        servers->setCurrentIndex(index);
    }
    if (keyGiven)
        fillLineEdit(requireChild<QLineEdit>(settings, "key"),
                     request.value(QStringLiteral("key")).toString());
    if (custom) {
        requireChild<QCheckBox>(settings, "useAuth")
            ->setChecked(request.value(QStringLiteral("useAuth")).toBool());
        fillLineEdit(requireChild<QLineEdit>(settings, "authUsername"),
                     request.value(QStringLiteral("username")).toString());
        if (request.contains(QStringLiteral("password")))
            fillLineEdit(requireChild<QLineEdit>(settings, "authPw"),
                         request.value(QStringLiteral("password")).toString());
    }

    auto *buttons = requireChild<QDialogButtonBox>(settings, "buttonBox");
    QAbstractButton *apply = buttons->button(QDialogButtonBox::Apply);
    if (!apply || !apply->isEnabled())
        fail(QStringLiteral("OBS did not accept the stream settings. Check its dialog."));
    apply->click();
    if (currentServiceName() != provider)
        fail(QStringLiteral("OBS did not apply this provider. Check its settings window."));

    obs_frontend_save_streaming_service();
    finishOperation(QString());
    // A message box OBS raised over its window is for the user to read.
    QPointer<QDialog> window = settings;
    if (window && !messageBoxOpen(window)) {
        if (QAbstractButton *ok = buttons->button(QDialogButtonBox::Ok))
            ok->click();
    }
}

} // namespace tavlo
