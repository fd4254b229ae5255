// The tablet video's worker thread: one queue, one job at a time.
#include "monitoring/video_worker.h"

#include <util/threading.h>

namespace tavlo {

VideoWorker::~VideoWorker()
{
    finish();
}

void VideoWorker::post(Job job)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
    }
    changed.notify_all();
    if (!thread.joinable())
        thread = std::thread([this] { run(); });
}

void VideoWorker::waitIdle()
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return jobs.empty() && !busy; });
}

void VideoWorker::finish()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = true;
    }
    changed.notify_all();
    thread.join();
    std::lock_guard<std::mutex> guard(lock);
    ending = false;
}

void VideoWorker::run()
{
    os_set_thread_name("tavlo: video");
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return !jobs.empty() || ending; });
        if (jobs.empty())
            return; // ending, with nothing left to do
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
}

} // namespace tavlo
