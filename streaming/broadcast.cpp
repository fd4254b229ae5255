// OBS's broadcast management as far as the state section and the guards need it: whether OBS
// manages broadcasts, and which broadcast dialog is open. Working the dialog from a tablet is not
// built yet.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/obs_setup.h"
#include "streaming/obs_windows.h"

#include <QDialog>
#include <QMetaObject>
#include <QPushButton>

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
    QDialog *dialog = findVisibleDialog(mainWindow, "OBSYoutubeActions");
    if (dialog == broadcastDialog.data())
        return;
    // Another dialog (or none): what tablets knew of the old one is void.
    dialogOwned = opening && dialog;
    broadcastDialog = dialog;
    broadcastRows.clear();
    broadcastSession = newId();
}

QJsonObject Streaming::broadcastInfo()
{
    refresh();
    if (broadcastDialog)
        broadcastSetupUnavailable();
    return {
        {QStringLiteral("session"), broadcastSession},
        {QStringLiteral("open"), false},
        {QStringLiteral("opening"), opening},
    };
}

void Streaming::broadcastSetupUnavailable()
{
    fail(QStringLiteral("Preparing a broadcast from the tablet is not available in this Tavlo "
                        "version. Use OBS to prepare it."));
}

} // namespace tavlo
