// When a rebuilt state document goes to the tablets: at once when something changed, its
// statistics alone at most once per interval, and an unchanged document never again.
#include "core/state_publishing.h"

#include <QObject>

#include <utility>

namespace tavlo {

namespace {

const QString statsKey = QStringLiteral("stats");

} // namespace

bool sameBesidesStats(const QJsonObject &a, const QJsonObject &b)
{
    if (a.size() - int(a.contains(statsKey)) != b.size() - int(b.contains(statsKey)))
        return false;
    for (auto entry = a.constBegin(); entry != a.constEnd(); ++entry) {
        if (entry.key() == statsKey)
            continue;
        const auto other = b.constFind(entry.key());
        if (other == b.constEnd() || other.value() != entry.value())
            return false;
    }
    return true;
}

StatePublishing::StatePublishing(QObject *context, int statsIntervalMs,
                                 std::function<void()> publish)
    : statsIntervalMs(statsIntervalMs), publish(std::move(publish))
{
    statsDue.setSingleShot(true);
    statsDue.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    QObject::connect(&statsDue, &QTimer::timeout, context, [this] { this->publish(); });
}

void StatePublishing::sent(const QJsonObject &document)
{
    lastSent = document;
    sinceSent.start();
    statsDue.stop(); // what waited went out with this one
}

bool StatePublishing::shouldSend(const QJsonObject &document, const QJsonObject &replaced)
{
    // A document the tablets never had, or one that changed after the last send without being
    // sent (a newly connected tablet was given it), goes out at once.
    if (!sinceSent.isValid() || !sameBesidesStats(document, lastSent) ||
        !sameBesidesStats(replaced, lastSent))
        return true;
    if (document.value(statsKey) == lastSent.value(statsKey)) {
        statsDue.stop(); // the statistics are back where the tablets have them
        return false;
    }
    const qint64 elapsed = sinceSent.elapsed();
    if (elapsed >= statsIntervalMs)
        return true;
    // The newest document goes out when the interval ends, unless something else goes first.
    if (!statsDue.isActive())
        statsDue.start(int(statsIntervalMs - elapsed));
    return false;
}

bool StatePublishing::alreadySent(const QJsonObject &document) const
{
    return sinceSent.isValid() && sameBesidesStats(document, lastSent);
}

void StatePublishing::reset()
{
    statsDue.stop();
    lastSent = QJsonObject();
    sinceSent.invalidate();
}

} // namespace tavlo
