// OBS's broadcast management as tablets see it: whether OBS manages broadcasts, which broadcast
// dialog is open (tracked on every refresh, so that a tablet's stale view is caught), and what
// that dialog shows. The operations that work the dialog are in broadcast_tasks.cpp.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/broadcast_dialog.h"
#include "streaming/obs_setup.h"
#include "streaming/obs_windows.h"

#include <QDialog>
#include <QMetaObject>
#include <QPushButton>
#include <QTabWidget>

#include <iterator>

namespace tavlo {

using namespace streaming;

QPushButton *Streaming::broadcastButton() const
{
    return mainWindow ? mainWindow->findChild<QPushButton *>(QStringLiteral("broadcastButton"))
                      : nullptr;
}

bool Streaming::canManageBroadcast() const
{
    if (!mainWindow || mainWindow->metaObject()->indexOfMethod("SetupBroadcast()") < 0)
        return false;
    const QPushButton *button = broadcastButton();
    return button && !button->isHidden() &&
           currentServiceName().startsWith(QLatin1String("YouTube"));
}

void Streaming::trackBroadcastDialog()
{
    QDialog *dialog = findVisibleDialog(mainWindow, broadcastDialogClass);
    if (dialog != broadcastDialog.data()) {
        // Another dialog (or none): what tablets knew of the old one is void.
        dialogOwned = opening && dialog;
        broadcastDialog = dialog;
        broadcastRows.clear();
        broadcastSession = newId();
    }
    // The dialog an "openBroadcast" waits for is there: that operation succeeded.
    if (opening && broadcastDialog &&
        operation.value(QStringLiteral("status")).toString() == QLatin1String("running")) {
        opening = false;
        operation.insert(QStringLiteral("status"), QStringLiteral("complete"));
    }
}

QJsonObject Streaming::broadcastInfo()
{
    refresh();
    QJsonObject info{
        {QStringLiteral("session"), broadcastSession},
        {QStringLiteral("open"), !broadcastDialog.isNull()},
        {QStringLiteral("opening"), opening},
    };
    const QWidget *dialog = broadcastDialog;
    if (!dialog)
        return info;

    const BroadcastWidgets widgets(dialog);
    // Rows OBS has replaced are gone for good; their ids fail like unknown ones.
    for (auto row = broadcastRows.begin(); row != broadcastRows.end();)
        row = row.value() ? std::next(row) : broadcastRows.erase(row);
    QJsonArray events;
    bool loading = false;
    for (QLabel *label : broadcastListLabels(widgets.list)) {
        // OBS lists plain labels while it still fetches the account's broadcasts.
        if (!isBroadcastRow(label)) {
            loading = true;
            continue;
        }
        QString id;
        for (auto row = broadcastRows.cbegin(); row != broadcastRows.cend() && id.isEmpty();
             ++row) {
            if (row.value() == label)
                id = row.key();
        }
        if (id.isEmpty()) {
            id = newId();
            broadcastRows.insert(id, label);
        }
        events.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("text"), htmlToPlainText(label->text())},
            {QStringLiteral("selected"),
             label->property("class").toString() == QLatin1String("row-selected")},
        });
    }

    info.insert(QStringLiteral("fields"), widgets.fields());
    info.insert(QStringLiteral("privacyBox"), comboOptions(widgets.privacy));
    info.insert(QStringLiteral("categoryBox"), comboOptions(widgets.category));
    info.insert(QStringLiteral("latencyBox"), comboOptions(widgets.latency));
    info.insert(QStringLiteral("events"), events);
    info.insert(QStringLiteral("loading"), loading);
    info.insert(QStringLiteral("tab"), widgets.tabs->currentIndex() == 0
                                           ? QStringLiteral("create")
                                           : QStringLiteral("existing"));
    info.insert(QStringLiteral("canPrepare"), widgets.save->isEnabled());
    info.insert(QStringLiteral("blocked"), messageBoxOpen(dialog));
    return info;
}

} // namespace tavlo
