/*
 * Turns SIGINT into an event-loop call through a pipe: onInterrupt writes a byte, the notifier
 * sees it and runObsHandler calls the saved handler. The pipe, saved action and notifier are
 * file-wide state, and a non-null wakeNotifier marks the deferral as installed.
 */
#include "plugin/deferred_interrupt.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tavlo {

namespace {

int wakePipe[2] = {-1, -1};
struct sigaction obsAction {};
QSocketNotifier *wakeNotifier = nullptr;

// Async-signal-safe: one byte into a non-blocking pipe (a full pipe already wakes the loop).
void onInterrupt(int)
{
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

void runObsHandler()
{
    // Emptying the pipe first merges queued signals: three bytes waiting give one handler call,
    // and none is left to fire the notifier again.
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
    obsAction.sa_handler(SIGINT);
}

void closeWakePipe()
{
    for (int &end : wakePipe) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

} // namespace

bool deferInterruptToEventLoop()
{
    if (wakeNotifier)
        return true;
    struct sigaction current {};
    // An SA_SIGINFO handler takes three arguments, but runObsHandler passes only the signal
    // number.
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return false;
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;

    // Everything onInterrupt leads to must exist before sigaction installs it.
    obsAction = current;
    wakeNotifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read);
    QObject::connect(wakeNotifier, &QSocketNotifier::activated, wakeNotifier, runObsHandler);

    struct sigaction deferred {};
    deferred.sa_handler = onInterrupt;
    sigemptyset(&deferred.sa_mask);
    deferred.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &deferred, nullptr) != 0) {
        delete wakeNotifier;
        wakeNotifier = nullptr;
        closeWakePipe();
        return false;
    }
    return true;
}

void restoreInterruptHandler()
{
    if (!wakeNotifier)
        return;
    // Restored before the pipe closes, so onInterrupt isn't left writing to a closed descriptor.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == onInterrupt)
        sigaction(SIGINT, &obsAction, nullptr);
    delete wakeNotifier;
    wakeNotifier = nullptr;
    closeWakePipe();
}

} // namespace tavlo
