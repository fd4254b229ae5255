// The tablet video's worker thread: one queue, one job at a time. The thread lives while there is
// work: it ends when the queue runs empty, and the next job starts a new one.
#include "video/video_worker.h"

#include <util/threading.h>

namespace tavlo {

VideoWorker::~VideoWorker()
{
    finish();
}

void VideoWorker::post(Job job)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
        start = !alive;
        alive = true;
    }
    changed.notify_all();
    if (!start)
        return;
    // The thread before this one has left its loop, or is about to; joining it takes no time.
    if (thread.joinable())
        thread.join();
    thread = std::thread([this] { run(); });
}

void VideoWorker::waitIdle()
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return jobs.empty() && !busy; });
}

void VideoWorker::finish()
{
    waitIdle();
    if (thread.joinable())
        thread.join();
}

void VideoWorker::run()
{
    os_set_thread_name("tavlo: video");
    std::unique_lock<std::mutex> guard(lock);
    while (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        guard.unlock();
        try {
            job();
        } catch (...) {
            // Each job reports its own failures; nothing may end the thread.
        }
        job = nullptr; // what the job held goes here, on this thread
        guard.lock();
        busy = false;
        changed.notify_all();
    }
    alive = false;
}

} // namespace tavlo
