#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavlo {

// The thread that does the slow parts of tablet video away from OBS's UI thread: building and
// tearing down the monitors' encoder pipelines, and making and closing peer connections. Jobs run
// one at a time in the order posted, so a teardown never overtakes the start it undoes. The thread
// starts with the first job and ends with `finish`.
class VideoWorker {
public:
    using Job = std::function<void()>;

    VideoWorker() = default;
    ~VideoWorker();
    VideoWorker(const VideoWorker &) = delete;
    VideoWorker &operator=(const VideoWorker &) = delete;

    // Queues the job; it runs on the worker thread, which this starts when none runs. A job that
    // throws loses only itself. OBS's UI thread only (the posting thread owns the thread).
    void post(Job job);
    // Returns once every job posted before the call has run.
    void waitIdle();
    // Waits for what is queued and for the thread's end.
    void finish();

private:
    void run();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs; // under `lock`
    bool busy = false;    // a job is running; under `lock`
    bool alive = false;   // a thread runs the queue, or is starting to; under `lock`
    std::thread thread;   // the posting thread's
};

} // namespace tavlo
