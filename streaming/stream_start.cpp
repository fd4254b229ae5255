// The stream-start watch: a tablet's stream start is confirmed once OBS streams (and, where OBS
// manages a YouTube broadcast, once the broadcast is live, pressing OBS's broadcast button when it
// is ready), or reported as failed when that takes too long or the setup changes meanwhile.
#include "streaming/streaming.h"

#include "common/failure.h"
#include "streaming/obs_setup.h"
#include "streaming/obs_windows.h"

#include <QDateTime>
#include <QDialog>
#include <QPushButton>

#include <obs-frontend-api.h>

namespace tavlo {

using namespace streaming;

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString broadcastStateOf(const QPushButton *button)
{
    return button->property("broadcastState").toString();
}

} // namespace

void Streaming::beforeStreamStart()
{
    refresh();
    if (starting)
        fail(QStringLiteral("OBS is already starting this stream. Wait for it to finish."));
    if (operation.value(QStringLiteral("status")).toString() == QLatin1String("running") ||
        broadcastDialog || findVisibleDialog(mainWindow, "OBSBasicSettings"))
        fail(QStringLiteral("Finish streaming setup before starting."));
    if (canManageBroadcast()) {
        const QPushButton *button = broadcastButton();
        if (!button ||
            !button->property("class").toString().contains(QLatin1String("state-active")))
            fail(QStringLiteral("Prepare a YouTube broadcast first. Hold the Streaming panel to "
                                "open setup."));
    }
    startError.clear();
}

void Streaming::afterStreamStart()
{
    ++streamGeneration;
    starting = true;
    startKey = setupKey();
    startDeadlineMs = nowMs() + startLimitMs;
}

void Streaming::afterStreamStop()
{
    starting = false;
    ++streamGeneration;
    startError.clear();
}

void Streaming::watchStreamStart()
{
    if (!starting)
        return;
    if (setupKey() != startKey || nowMs() > startDeadlineMs) {
        starting = false;
        startError =
            QStringLiteral("Streaming did not finish starting. Check OBS, then try again.");
        return;
    }
    if (!obs_frontend_streaming_active())
        return;
    if (!canManageBroadcast()) {
        starting = false;
        return;
    }
    QPushButton *button = broadcastButton();
    const QString state = broadcastStateOf(button);
    if (state == QLatin1String("active")) {
        starting = false;
    } else if (state == QLatin1String("ready") && button->isEnabled() && !messageBoxOpen()) {
        starting = false;
        // Pressed on a later turn: whatever changes until then is checked again.
        QTimer::singleShot(0, this,
                           [this, guarded = QPointer<QPushButton>(button),
                            generation = streamGeneration,
                            key = startKey] { pressBroadcastButton(guarded, generation, key); });
    }
}

void Streaming::pressBroadcastButton(QPointer<QPushButton> button, quint64 generation,
                                     const QString &key)
{
    if (!started || generation != streamGeneration || setupKey() != key ||
        !obs_frontend_streaming_active() || !button || !button->isEnabled() ||
        broadcastStateOf(button) != QLatin1String("ready"))
        return;
    button->click();
}

} // namespace tavlo
