// The stall meter the media tests judge OBS's UI thread by: a thread that runs no event for a
// while is seen whenever that time overlaps the window asked about, and only then.
#include "tests/support/event_loop_gaps.h"
#include "tests/support/test_client.h"

#include <QTest>
#include <QThread>

using tavlo::test::EventLoopGaps;
using tavlo::test::monotonicSeconds;

namespace {

constexpr int blockMs = 150;
// Far above the meter's own 5 ms ticks, far below the block.
constexpr double quietMs = 100;

enum class Window { AroundTheBlock, AfterTheBlock, FromTheBlocksMiddle, EndingInTheBlock };

} // namespace

Q_DECLARE_METATYPE(Window)

class EventLoopGapsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gapsOverlappingTheWindowCount_data()
    {
        QTest::addColumn<Window>("window");
        QTest::addColumn<bool>("seen");
        QTest::newRow("a block inside the window") << Window::AroundTheBlock << true;
        QTest::newRow("a block before the window") << Window::AfterTheBlock << false;
        QTest::newRow("a block the window starts in") << Window::FromTheBlocksMiddle << true;
        QTest::newRow("a block still going on") << Window::EndingInTheBlock << true;
    }
    void gapsOverlappingTheWindowCount()
    {
        QFETCH(Window, window);
        QFETCH(bool, seen);
        const EventLoopGaps gaps;
        tavlo::test::spin(50);
        const double before = monotonicSeconds();
        tavlo::test::spin(20);
        const double blockStart = monotonicSeconds();
        QThread::msleep(blockMs / 2);
        const double blockMiddle = monotonicSeconds();
        QThread::msleep(blockMs / 2);
        if (window == Window::EndingInTheBlock) {
            // Asked while the thread is still held: the gap so far counts.
            const EventLoopGaps::Gap gap = gaps.longestWithin(before, blockMiddle);
            QVERIFY2(gap.milliseconds >= blockMs, qPrintable(QString::number(gap.milliseconds)));
            return;
        }
        tavlo::test::spin(50);
        const double after = monotonicSeconds();
        tavlo::test::spin(50);
        const double end = monotonicSeconds();

        const double from = window == Window::AfterTheBlock         ? after
                            : window == Window::FromTheBlocksMiddle ? blockMiddle
                                                                    : before;
        const EventLoopGaps::Gap gap = gaps.longestWithin(from, end);
        const QString figures = QStringLiteral("%1 ms from %2 ms after the block started")
                                    .arg(gap.milliseconds)
                                    .arg((gap.startSeconds - blockStart) * 1000);
        if (seen) {
            QVERIFY2(gap.milliseconds >= blockMs, qPrintable(figures));
            // The gap is the block's: it began with the last tick before it.
            QVERIFY2(gap.startSeconds <= blockStart && blockStart - gap.startSeconds < 0.05,
                     qPrintable(figures));
        } else {
            QVERIFY2(gap.milliseconds < quietMs, qPrintable(figures));
        }
    }
};

QTEST_GUILESS_MAIN(EventLoopGapsTest)
#include "test_event_loop_gaps.moc"
