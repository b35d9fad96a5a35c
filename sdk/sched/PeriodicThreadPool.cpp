#include "sdk/sched/PeriodicThreadPool.h"

namespace zir::device::thread {

PeriodicThreadPool::PeriodicThreadPool(size_t workerCount)
{
    workers_.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i) {
        workers_.emplace_back([this] { workerLoop(); });
    }
}

PeriodicThreadPool::~PeriodicThreadPool()
{
    shutdown();
}

void PeriodicThreadPool::post(Task task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void PeriodicThreadPool::shutdown()
{
    std::lock_guard serial(shutdownMutex_);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    const auto self = std::this_thread::get_id();
    for (std::thread& worker : workers_) {
        if (!worker.joinable()) {
            continue;
        }
        // Shut down from one of our own tasks: that worker ends by itself once
        // its task returns, since the flag is now clear; a later shutdown()
        // from another thread (the destructor) joins it.
        if (worker.get_id() != self) {
            worker.join();
        }
    }
}

void PeriodicThreadPool::workerLoop()
{
    while (running_) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || !running_; });
            if (!running_ && queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (task) {
                task();
            }
        } catch (...) {
            // A failing poll must not take the worker down with it; the
            // task is responsible for reporting its own failure.
        }
    }
}

}  // namespace zir::device::thread
