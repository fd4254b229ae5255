// A tablet's T-bar session: begin, keep-alive, move, end and cancel, the watchdog that drops a
// session whose ground shifted and rolls back a silent one, and driving OBS's T-bar.
#include "transitions/transition_control.h"

#include "common/failure.h"

#include <QApplication>
#include <QJsonValue>
#include <QSlider>
#include <QUuid>

#include <obs-frontend-api.h>
#include <obs.hpp>
#include <util/util.hpp>

#include <cmath>

namespace tavlo {

namespace {

constexpr int maxOwnerLength = 100;
constexpr int completeFrom = 921; // 1023 - 102: OBS completes a released T-bar from here on
constexpr int cancelUpTo = 102;   // and cancels it up to here

const QChar fieldSeparator(0x1f);

QString takeFrontendString(char *text)
{
    BPtr<char> owned(text);
    return QString::fromUtf8(static_cast<const char *>(owned));
}

} // namespace

QString TransitionControl::transitionSignature() const
{
    OBSSourceAutoRelease current = obs_frontend_get_current_transition();
    return takeFrontendString(obs_frontend_get_current_profile()) + fieldSeparator +
           takeFrontendString(obs_frontend_get_current_scene_collection()) + fieldSeparator +
           (current ? QString::fromUtf8(obs_source_get_name(current)) : QString());
}

QJsonObject TransitionControl::begin(const QJsonObject &request)
{
    const QJsonValue requestOwner = request.value(QStringLiteral("owner"));
    if (!sessionId.isEmpty()) {
        const bool sameOwner = requestOwner == QJsonValue(owner);
        if (sameOwner && request.value(QStringLiteral("session")) == QJsonValue(sessionId)) {
            lastKeepAliveMs = now();
            return {{QStringLiteral("session"), sessionId},
                    {QStringLiteral("position"), lastPosition / double(tbarMaximum)}};
        }
        // The same tablet starting over (it lost its session id): its old session goes back.
        if (!sameOwner || request.contains(QStringLiteral("session")))
            fail(QStringLiteral("Another device is controlling this transition."));
        endSession(true);
    }
    if (busy())
        fail(QStringLiteral("Wait for the current OBS transition to finish."));
    if (QApplication::activeModalWidget())
        fail(QStringLiteral("Finish the open OBS dialog before using the T-bar."));
    const QString newOwner = requestOwner.toString();
    if (newOwner.isEmpty() || newOwner.toUcs4().size() > maxOwnerLength)
        fail(QStringLiteral("Reconnect the tablet before using the T-bar."));

    owner = newOwner;
    signature = transitionSignature();
    sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    lastKeepAliveMs = now();
    lastPosition = 0;
    moved = false;
    return {{QStringLiteral("session"), sessionId}, {QStringLiteral("position"), 0}};
}

QJsonObject TransitionControl::continueSession(const QString &phase, const QJsonObject &request,
                                               QSlider *tbar)
{
    if (sessionId.isEmpty() || request.value(QStringLiteral("session")) != QJsonValue(sessionId) ||
        request.value(QStringLiteral("owner")) != QJsonValue(owner))
        fail(QStringLiteral("This manual transition ended or changed. Move the T-bar again."));
    if (tbar->value() != lastPosition || transitionSignature() != signature) {
        endSession(false);
        fail(QStringLiteral("OBS’s transition was changed on the computer."));
    }
    lastKeepAliveMs = now();

    if (phase == QLatin1String("keepAlive"))
        return {{QStringLiteral("session"), sessionId},
                {QStringLiteral("position"), lastPosition / double(tbarMaximum)}};
    if (phase == QLatin1String("cancel")) {
        endSession(true);
        notifyChanged();
        return {{QStringLiteral("outcome"), QStringLiteral("cancel")},
                {QStringLiteral("position"), 0}};
    }
    if (phase != QLatin1String("move") && phase != QLatin1String("end"))
        fail(QStringLiteral("Choose a valid T-bar action."));

    const QJsonValue positionValue = request.value(QStringLiteral("position"));
    if (!positionValue.isDouble())
        fail(QStringLiteral("Choose a T-bar position."));
    const double position = positionValue.toDouble();
    if (!std::isfinite(position) || position < 0.0 || position > 1.0)
        fail(QStringLiteral("Choose a T-bar position between its two ends."));
    const int target = int(std::round(position * tbarMaximum)); // halves away from zero

    // A first move to 0 leaves OBS alone: nothing has started yet.
    if (target > 0 || moved)
        setTBarPosition(target);

    QString outcome = QStringLiteral("held");
    if (phase == QLatin1String("end")) {
        // OBS decides on release: near either end it completes or cancels and returns the
        // T-bar to 0; in between the transition stays where it is.
        if (moved)
            obs_frontend_release_tbar();
        if (target >= completeFrom) {
            outcome = QStringLiteral("complete");
            endSession(false);
        } else if (target <= cancelUpTo) {
            outcome = QStringLiteral("cancel");
            endSession(false);
        }
        notifyChanged();
    }
    const QSlider *after = findTBar();
    return {{QStringLiteral("session"), sessionId},
            {QStringLiteral("outcome"), outcome},
            {QStringLiteral("position"), after ? after->value() / double(tbarMaximum) : 0.0}};
}

void TransitionControl::setTBarPosition(int position)
{
    QSlider *tbar = findTBar();
    if (!tbar)
        fail(QStringLiteral(
            "OBS’s manual transition control is unavailable. Update Tavlo or enable Studio Mode."));
    driveTBar(tbar, position);
}

void TransitionControl::driveTBar(QSlider *tbar, int position)
{
    const QPointer<QSlider> slider(tbar);
    obs_frontend_set_tbar_position(position);
    // Some OBS versions move the transition but not the slider; the slider must show where the
    // transition stands, without telling OBS a second time.
    if (slider && slider->value() != position) {
        const bool wasBlocked = slider->blockSignals(true);
        slider->setValue(position);
        slider->blockSignals(wasBlocked);
    }
    lastPosition = position;
    moved = true;
}

void TransitionControl::endSession(bool rollBack)
{
    // Only a T-bar that still stands where this session left it, in the same OBS setup, is
    // taken back: anything else belongs to whoever changed it.
    if (rollBack && moved && transitionSignature() == signature) {
        QSlider *tbar = findTBar();
        if (tbar && tbar->value() == lastPosition) {
            driveTBar(tbar, 0);
            obs_frontend_release_tbar();
        }
    }
    sessionId.clear();
    owner.clear();
    signature.clear();
    moved = false;
    lastPosition = 0;
}

void TransitionControl::watchSession(const QSlider *tbar)
{
    // No T-bar also when Studio Mode is off.
    const bool intact = tbar && tbar->value() == lastPosition && transitionSignature() == signature;
    if (!intact)
        endSession(false);
    else if (now() - lastKeepAliveMs > silenceLimitMs)
        endSession(true);
}

} // namespace tavlo
