#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>

#include <functional>

class QObject;

namespace tavlo {

// Two documents that differ at most in their OBS statistics ("stats"), which change with every
// rebuild while the rest changes only when OBS does.
bool sameBesidesStats(const QJsonObject &a, const QJsonObject &b);

// Which of the service's own rebuilds (the periodic one, those after OBS's changes) send the
// state document to the tablets. A document that differs from the one the tablets last received
// goes out at once; one that differs only in its statistics goes out once the interval since the
// last one sent is over (the rest of the interval is waited for, and only the newest document
// goes out); one that differs in nothing is not sent again. A tablet's command always sends; a
// partial update (a component's new status section) sends unless the tablets already have it.
// On the UI thread.
class StatePublishing {
public:
    // `publish` sends the service's current document; it runs when statistics have waited.
    StatePublishing(QObject *context, int statsIntervalMs, std::function<void()> publish);

    // The tablets were sent this document, whoever sent it.
    void sent(const QJsonObject &document);
    // A rebuild's document, with the one it replaced (what a tablet that connected since the last
    // send was given): true when it must go out now.
    bool shouldSend(const QJsonObject &document, const QJsonObject &replaced);
    // A partial update's document that the tablets already have (its statistics aside: new ones
    // wait for the interval as after a rebuild).
    bool alreadySent(const QJsonObject &document) const;
    // The service stopped: every tablet is gone, nothing waits to be sent.
    void reset();

    bool statsWaiting() const { return statsDue.isActive(); }

private:
    int statsIntervalMs;
    std::function<void()> publish;
    QJsonObject lastSent;
    QElapsedTimer sinceSent; // invalid until something was sent
    QTimer statsDue;         // single-shot: the end of the interval a statistics change waits for
};

} // namespace tavlo
