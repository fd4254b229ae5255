// SIGINT while the module is loaded: OBS's own handler runs from the UI thread's event loop, never
// inside the signal, and is back in place after unload.
#include "plugin/deferred_interrupt.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <thread>

using namespace tavlo;

namespace {

std::atomic<int> obsHandlerCalls{0};
std::atomic<QThread *> obsHandlerThread{nullptr};

void obsHandler(int)
{
    ++obsHandlerCalls;
    obsHandlerThread = QThread::currentThread();
}

void otherHandler(int) {}
void infoHandler(int, siginfo_t *, void *) {}

void install(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

struct sigaction currentAction()
{
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    return action;
}

} // namespace

class DeferredInterruptTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { obsHandlerCalls = 0; }
    void cleanup()
    {
        restoreInterruptHandler();
        install(SIG_DFL);
    }

    void obsHandlerRunsLaterOnTheUiThread()
    {
        install(obsHandler);
        raise(SIGINT);
        QCOMPARE(obsHandlerCalls.load(), 1); // as OBS has it: inside the signal

        QVERIFY(deferInterruptToEventLoop());
        QVERIFY(currentAction().sa_handler != obsHandler);
        raise(SIGINT);
        raise(SIGINT);
        QCOMPARE(obsHandlerCalls.load(), 1); // nothing of OBS's ran inside the signal
        QTRY_VERIFY(obsHandlerCalls.load() >= 2);
        QCOMPARE(obsHandlerThread.load(), QThread::currentThread());

        // From another thread, as a signal to the process may arrive.
        const int before = obsHandlerCalls;
        std::thread([] { kill(getpid(), SIGINT); }).join();
        QTRY_VERIFY(obsHandlerCalls.load() > before);
        QCOMPARE(obsHandlerThread.load(), QThread::currentThread());

        restoreInterruptHandler();
        QVERIFY(currentAction().sa_handler == obsHandler);
        const int restored = obsHandlerCalls;
        raise(SIGINT);
        QCOMPARE(obsHandlerCalls.load(), restored + 1);
    }

    // Without a plain handler of OBS's there is nothing to defer: SIGINT keeps what it had.
    void otherDispositionsAreLeftAlone_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("default") << 0;
        QTest::newRow("ignored") << 1;
        QTest::newRow("handler with siginfo") << 2;
    }
    void otherDispositionsAreLeftAlone()
    {
        QFETCH(int, kind);
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        if (kind == 2) {
            action.sa_sigaction = infoHandler;
            action.sa_flags = SA_SIGINFO;
        } else {
            action.sa_handler = kind == 0 ? SIG_DFL : SIG_IGN;
        }
        sigaction(SIGINT, &action, nullptr);

        QVERIFY(!deferInterruptToEventLoop());
        const struct sigaction after = currentAction();
        QCOMPARE(after.sa_flags & SA_SIGINFO, action.sa_flags & SA_SIGINFO);
        if (kind == 2)
            QVERIFY(after.sa_sigaction == infoHandler);
        else
            QVERIFY(after.sa_handler == action.sa_handler);
    }

    // A handler someone installed after the module's stays at unload.
    void unloadKeepsAHandlerInstalledSince()
    {
        install(obsHandler);
        deferInterruptToEventLoop();
        install(otherHandler);
        restoreInterruptHandler();
        QVERIFY(currentAction().sa_handler == otherHandler);
    }
};

QTEST_GUILESS_MAIN(DeferredInterruptTest)
#include "test_deferred_interrupt.moc"
