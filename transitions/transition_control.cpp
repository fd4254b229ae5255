// The transition list and selection, the status tablets see, the busy test and the poll that
// publishes changes. The T-bar session itself is in tbar_session.cpp.
#include "transitions/transition_control.h"

#include "common/failure.h"
#include "transitions/tbar_slider.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSlider>

#include <obs-frontend-api.h>
#include <obs.hpp>

namespace tavlo {

namespace {

// OBS's transitions in the order of its list; every reference goes with the list.
class TransitionList {
public:
    TransitionList() { obs_frontend_get_transitions(&list); }
    ~TransitionList() { obs_frontend_source_list_free(&list); }
    TransitionList(const TransitionList &) = delete;
    TransitionList &operator=(const TransitionList &) = delete;

    size_t size() const { return list.sources.num; }
    obs_source_t *at(size_t index) const { return list.sources.array[index]; }

private:
    obs_frontend_source_list list = {};
};

// How far the transition on OBS's program output is; 1.0 (done) when there is none.
float programTransitionTime()
{
    OBSSourceAutoRelease program = obs_get_output_source(0);
    return program ? obs_transition_get_time(program) : 1.0f;
}

} // namespace

TransitionControl::TransitionControl(QObject *parent)
    : QObject(parent), mainWindow(static_cast<QWidget *>(obs_frontend_get_main_window())),
      now([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, [this] { poll(); });
}

TransitionControl::~TransitionControl() = default;

void TransitionControl::setClock(std::function<qint64()> clock)
{
    now = std::move(clock);
}

void TransitionControl::start()
{
    // The service's start sends the whole state document, this status included: the first poll
    // reports only what changed since.
    if (lastStatus.isEmpty())
        lastStatus = status();
    started = true;
    pollTimer.start();
}

void TransitionControl::stop()
{
    pollTimer.stop();
    if (started)
        endSession(true);
    started = false;
}

void TransitionControl::stopAtExit()
{
    pollTimer.stop();
    if (started)
        endSession(false);
    started = false;
}

QSlider *TransitionControl::findTBar() const
{
    // OBS builds its T-bar only while Studio Mode is on; a leftover must not be driven.
    if (!mainWindow || !obs_frontend_preview_program_mode_active())
        return nullptr;
    return findTBarSlider(mainWindow);
}

bool TransitionControl::busy() const
{
    return busyWith(findTBar());
}

bool TransitionControl::busyWith(const QSlider *tbar) const
{
    if (!sessionId.isEmpty() || (tbar && tbar->value() > 0))
        return true;
    const float time = programTransitionTime();
    return time > 0.0f && time < 1.0f;
}

QJsonObject TransitionControl::status() const
{
    return statusWith(findTBar());
}

QJsonArray TransitionControl::transitionItems() const
{
    // OBS's list is read afresh every time; only turning it into JSON, the costly part of a poll,
    // is skipped while the list reads the same as last time.
    QByteArray listed;
    const TransitionList transitions;
    for (size_t i = 0; i < transitions.size(); ++i) {
        obs_source_t *transition = transitions.at(i);
        listed.append(obs_source_get_name(transition)).append('\0');
        listed.append(obs_source_get_id(transition)).append('\0');
        listed.append(obs_transition_fixed(transition) ? '1' : '0');
    }
    if (listed == listedItems)
        return items;

    QJsonArray fresh;
    for (size_t i = 0; i < transitions.size(); ++i) {
        obs_source_t *transition = transitions.at(i);
        fresh.append(QJsonObject{
            {QStringLiteral("name"), QString::fromUtf8(obs_source_get_name(transition))},
            {QStringLiteral("kind"), QString::fromUtf8(obs_source_get_id(transition))},
            {QStringLiteral("fixed"), obs_transition_fixed(transition)},
        });
    }
    listedItems = listed;
    items = fresh;
    return fresh;
}

QJsonObject TransitionControl::statusWith(const QSlider *tbar) const
{
    OBSSourceAutoRelease current = obs_frontend_get_current_transition();
    return {
        {QStringLiteral("items"), transitionItems()},
        {QStringLiteral("name"),
         current ? QString::fromUtf8(obs_source_get_name(current)) : QString()},
        {QStringLiteral("duration"), obs_frontend_get_transition_duration()},
        {QStringLiteral("position"), tbar ? tbar->value() / double(tbarMaximum) : 0.0},
        {QStringLiteral("manualActive"), !sessionId.isEmpty() || (tbar && tbar->value() > 0)},
        {QStringLiteral("busy"), busyWith(tbar)},
        {QStringLiteral("available"), current && tbar},
    };
}

QJsonObject TransitionControl::command(const QJsonObject &request)
{
    if (!started)
        fail(QStringLiteral("OBS is not ready for transitions."));
    const QString phase = request.value(QStringLiteral("phase")).toString();
    if (phase == QLatin1String("select"))
        return select(request);

    QSlider *tbar = findTBar();
    if (!tbar)
        fail(QStringLiteral("Enable Studio Mode and update the Tavlo plugin to use the T-bar."));
    if (phase == QLatin1String("begin"))
        return begin(request);
    return continueSession(phase, request, tbar);
}

QJsonObject TransitionControl::select(const QJsonObject &request)
{
    if (busy())
        fail(QStringLiteral("Finish the current transition before changing its type."));
    const QString name = request.value(QStringLiteral("name")).toString();
    bool found = false;
    {
        const TransitionList transitions;
        for (size_t i = 0; i < transitions.size() && !found; ++i) {
            // Exactly the name: same length, same characters, same letter case.
            if (QString::fromUtf8(obs_source_get_name(transitions.at(i))) == name) {
                obs_frontend_set_current_transition(transitions.at(i));
                found = true;
            }
        }
    }
    if (!found)
        fail(QStringLiteral("That transition is no longer available in OBS."));
    notifyChanged();
    return status();
}

void TransitionControl::poll()
{
    // One look for the T-bar serves the watchdog and the status.
    const QPointer<QSlider> tbar = findTBar();
    if (!sessionId.isEmpty())
        watchSession(tbar);
    const QJsonObject current = statusWith(tbar);
    if (current == lastStatus)
        return;
    lastStatus = current;
    notifyChanged();
}

void TransitionControl::notifyChanged()
{
    if (onChanged)
        onChanged();
}

} // namespace tavlo
