// The tablet video's worker thread: jobs run one at a time, in order, on a thread of their own;
// a job that throws loses only itself; waiting and finishing cover a job that is still running.
#include "video/video_worker.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tavlo;

class VideoWorkerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jobsRunInOrderOnOneOtherThread()
    {
        VideoWorker worker;
        std::mutex lock;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        for (int i = 0; i < 50; ++i) {
            worker.post([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                {
                    std::lock_guard<std::mutex> guard(lock);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                }
                running.fetch_sub(1);
            });
        }
        worker.waitIdle();
        std::vector<int> expected(50);
        for (int i = 0; i < 50; ++i)
            expected[size_t(i)] = i;
        QCOMPARE(order, expected);
        QVERIFY(!overlapped);
        for (const std::thread::id &thread : threads) {
            QVERIFY(thread == threads.front());
            QVERIFY(thread != std::this_thread::get_id());
        }
    }

    void aThrowingJobLosesOnlyItself()
    {
        VideoWorker worker;
        std::atomic<int> ran{0};
        worker.post([] { throw std::runtime_error("The job failed"); });
        worker.post([&] { ++ran; });
        worker.post([] { throw 42; });
        worker.post([&] { ++ran; });
        worker.waitIdle();
        QCOMPARE(ran.load(), 2);
    }

    // waitIdle and finish both wait for a job that is running, and finish runs what is queued.
    void waitingCoversTheRunningJob_data()
    {
        QTest::addColumn<bool>("finishing");
        QTest::newRow("waitIdle") << false;
        QTest::newRow("finish") << true;
    }
    void waitingCoversTheRunningJob()
    {
        QFETCH(bool, finishing);
        VideoWorker worker;
        std::promise<void> started;
        std::atomic<bool> slowDone{false};
        std::atomic<bool> queuedDone{false};
        worker.post([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            slowDone = true;
        });
        worker.post([&] { queuedDone = true; });
        started.get_future().wait();
        if (finishing)
            worker.finish();
        else
            worker.waitIdle();
        QVERIFY(slowDone);
        QVERIFY(queuedDone);
    }

    // After finish the thread is gone; the next job starts a new one. Finishing twice, or with
    // no thread, is harmless.
    void aJobAfterFinishStartsAgain()
    {
        VideoWorker worker;
        worker.finish();
        std::thread::id first;
        worker.post([&] { first = std::this_thread::get_id(); });
        worker.finish();
        worker.finish();
        std::atomic<bool> ran{false};
        worker.post([&] { ran = true; });
        worker.waitIdle();
        QVERIFY(ran);
        QVERIFY(first != std::thread::id());
    }

    // What a job captured is released on the worker, before waitIdle returns.
    void capturesGoWithTheirJob()
    {
        VideoWorker worker;
        auto held = std::make_shared<int>(7);
        std::weak_ptr<int> watch = held;
        worker.post([held = std::move(held)] { (void)held; });
        worker.waitIdle();
        QVERIFY(watch.expired());
    }
};

QTEST_GUILESS_MAIN(VideoWorkerTest)
#include "test_video_worker.moc"
