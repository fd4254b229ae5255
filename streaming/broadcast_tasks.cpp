// The broadcast operations: "openBroadcast" presses OBS's broadcast button and waits for its
// dialog, "prepareBroadcast" fills in a new broadcast or picks an existing one and confirms, and
// "closeBroadcast" closes a dialog the tablet opened. OBS does the account calls itself; the
// plug-in only works the dialog's controls, as the user at the computer would.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/broadcast_dialog.h"
#include "streaming/obs_windows.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <obs-frontend-api.h>

namespace tavlo {

using namespace streaming;

namespace {

// How soon after the button press an opened dialog is looked for (OBS may still be inside it).
constexpr int openingCheckMs = 150;
constexpr int titleLimit = 100;
constexpr int descriptionLimit = 5000;

const QString staleDialog =
    QStringLiteral("Reload broadcast setup. Its OBS dialog changed or needs attention.");

} // namespace

void Streaming::requireNoStream() const
{
    if (obs_frontend_streaming_active() || starting)
        fail(QStringLiteral("Stop streaming before preparing a different broadcast."));
}

QJsonObject Streaming::openBroadcast(const QJsonObject &request)
{
    checkRevision(request);
    return beginOperation(
        [this] { openBroadcastTask(operation.value(QStringLiteral("id")).toString()); });
}

void Streaming::openBroadcastTask(const QString &operationId)
{
    requireNoStream();
    refresh();
    if (!canManageBroadcast())
        fail(QStringLiteral("Connect your YouTube account in this OBS profile first. Stream keys "
                            "can still be configured from the app."));
    if (broadcastDialog) {
        finishOperation(QString());
        return;
    }
    if (QApplication::activeModalWidget() || findVisibleDialog(mainWindow, "OBSBasicSettings") ||
        messageBoxOpen())
        fail(QStringLiteral("Finish the open OBS dialog before managing a broadcast."));
    opening = true;
    QPushButton *button = broadcastButton();
    if (!button || !button->isEnabled())
        fail(QStringLiteral("OBS broadcast setup is not ready."));

    // OBS may run its dialog modally inside the click: this step and the poll keep running in
    // that loop and complete the operation once the dialog shows.
    QTimer::singleShot(openingCheckMs, this, [this, operationId] {
        if (!started || !operationRunning(operationId))
            return;
        refresh();
        if (opening && broadcastDialog)
            finishOperation(QString());
        poll();
    });
    const QPointer<Streaming> alive(this);
    button->click();
    // OBS may have closed (and taken the service with it) while its dialog ran.
    if (!alive || !started)
        return;
    refresh();
    if (opening)
        finishOperation(QStringLiteral("OBS broadcast setup was closed or could not open. Check "
                                       "the account connection in OBS."));
}

QJsonObject Streaming::prepareBroadcast(const QJsonObject &request)
{
    checkRevision(request);
    return beginOperation([this, request] { prepareBroadcastTask(request); });
}

void Streaming::prepareBroadcastTask(const QJsonObject &request)
{
    requireNoStream();
    checkRevision(request);
    const QPointer<QWidget> dialog = broadcastDialog;
    if (!dialog || request.value(QStringLiteral("session")).toString() != broadcastSession ||
        messageBoxOpen(dialog))
        fail(staleDialog);
    requireChild<QTabWidget>(dialog, "tabWidget");
    const QString mode = request.value(QStringLiteral("mode")).toString();
    QString title;
    if (mode == QLatin1String("create"))
        title = fillNewBroadcast(dialog, request.value(QStringLiteral("fields")).toObject());
    else if (mode == QLatin1String("existing"))
        title = pickExistingBroadcast(dialog, request.value(QStringLiteral("row")).toString());
    else
        fail(QStringLiteral("Choose a new or existing broadcast."));

    auto *save = requireChild<QPushButton>(dialog, "saveButton");
    if (!save->isEnabled())
        fail(QStringLiteral("OBS needs more broadcast details before it can prepare this "
                            "stream."));
    // OBS creates or selects the broadcast inside the click and closes its dialog when it did.
    const QPointer<Streaming> alive(this);
    save->click();
    if (!alive || !started)
        return;
    refresh();
    if (broadcastDialog)
        fail(QStringLiteral("OBS could not prepare the broadcast. Check its message, then retry "
                            "deliberately."));
    broadcastTitle = title;
    finishOperation(QString());
}

QString Streaming::fillNewBroadcast(QWidget *dialog, const QJsonObject &fields)
{
    const QString title = fields.value(QStringLiteral("title")).toString().trimmed();
    const QString description = fields.value(QStringLiteral("description")).toString();
    if (title.isEmpty() || title.size() > titleLimit || description.size() > descriptionLimit)
        fail(QStringLiteral("Enter a title (up to 100 characters) and a description of up to "
                            "5,000 characters."));
    const QString forKids = fields.value(QStringLiteral("madeForKids")).toString();
    if (forKids != QLatin1String("yes") && forKids != QLatin1String("no"))
        fail(QStringLiteral("Choose whether the broadcast is made for kids."));

    // Set in the dialog's own order; a later failure leaves what was set for the user to see.
    requireChild<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(0);
    requireChild<QLineEdit>(dialog, "title")->setText(title);
    requireChild<QPlainTextEdit>(dialog, "description")->setPlainText(description);
    for (const char *name : {"privacyBox", "categoryBox", "latencyBox"})
        selectComboData(requireChild<QComboBox>(dialog, name),
                        fields.value(QString::fromLatin1(name)).toString());
    requireChild<QRadioButton>(dialog, forKids == QLatin1String("yes") ? "yesMakeForKids"
                                                                       : "notMakeForKids")
        ->setChecked(true);
    for (const char *name : broadcastCheckBoxes) {
        const QJsonValue value = fields.value(QString::fromLatin1(name));
        if (!value.isBool())
            fail(QStringLiteral("Reload the broadcast options before saving."));
        requireChild<QCheckBox>(dialog, name)->setChecked(value.toBool());
    }
    if (fields.value(QStringLiteral("checkScheduledLater")).toBool()) {
        const QDateTime when = QDateTime::fromString(
            fields.value(QStringLiteral("scheduledTime")).toString(), Qt::ISODate);
        if (!when.isValid() || when <= QDateTime::currentDateTime())
            fail(QStringLiteral("Choose a future broadcast date and time."));
        auto *edit = requireChild<QDateTimeEdit>(dialog, "scheduledTime");
        // The editor takes the date and time as they stand: hand them over in its own time spec.
        edit->setDateTime(edit->dateTime().timeSpec() == Qt::UTC ? when.toUTC()
                                                                 : when.toLocalTime());
    }
    return title;
}

QString Streaming::pickExistingBroadcast(QWidget *dialog, const QString &row)
{
    const QPointer<QLabel> label = broadcastRows.value(row);
    if (!label)
        fail(QStringLiteral("That broadcast is no longer available. Reload the list."));
    const QString title = htmlToPlainText(label->text()).section(QLatin1Char('\n'), 0, 0);
    requireChild<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
    // OBS's row labels select themselves when clicked.
    if (!QMetaObject::invokeMethod(label, "clicked", Qt::DirectConnection))
        fail(QStringLiteral("OBS changed its broadcast selection control."));
    return title;
}

QJsonObject Streaming::closeBroadcast(const QJsonObject &request)
{
    if (operation.value(QStringLiteral("status")).toString() == QLatin1String("running"))
        fail(QStringLiteral("Wait for OBS to finish preparing the broadcast."));
    // Only the tablet's own dialog, as the tablet last saw it, and never over OBS's message: a
    // dialog the user opened at the computer stays theirs.
    auto *dialog = qobject_cast<QDialog *>(broadcastDialog.data());
    if (dialogOwned && dialog &&
        request.value(QStringLiteral("session")).toString() == broadcastSession &&
        !messageBoxOpen(dialog))
        dialog->reject();
    return {{QStringLiteral("ok"), true}};
}

} // namespace tavlo
