/*
 * Runs one worker thread through start, wake and join. threadMutex_ covers the thread handle and
 * is taken before mutex_, which covers the flags; the worker itself takes only mutex_, so
 * join_thread can wait for it while holding threadMutex_.
 */
#include "driver-client/ThreadManager.h"

#include <system_error>

ThreadManager::~ThreadManager()
{
    join_thread();
}

int ThreadManager::start_thread()
{
    std::lock_guard threadLock(threadMutex_);
    if (thread_.joinable()) {
        return -1;
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        wake_ = false;
    }
    try {
        thread_ = std::thread(&ThreadManager::thread_main, this);
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return -1;
    }
    return 0;
}

int ThreadManager::join_thread()
{
    // This comes before any lock or flag change, so a refused call leaves the worker running.
    if (is_worker_thread()) {
        return -1;
    }
    std::lock_guard threadLock(threadMutex_);
    {
        // Changing the flags under the mutex means a worker that has just tested them cannot miss
        // the wake-up.
        std::lock_guard lock(mutex_);
        running_ = false;
        wake_ = true;
        wake_locked();
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    return 0;
}

void ThreadManager::notify_all()
{
    {
        std::lock_guard lock(mutex_);
        wake_ = true;
    }
    cv_.notify_all();
}

bool ThreadManager::is_running()
{
    std::lock_guard lock(mutex_);
    return running_;
}

bool ThreadManager::is_worker_thread() const
{
    return workerId_.load() == std::this_thread::get_id();
}

void ThreadManager::run_thread()
{
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !running_; });
}

bool ThreadManager::wait_period(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period)
{
    // One fixed deadline keeps spurious wake-ups from lengthening the wait.
    const auto deadline = std::chrono::steady_clock::now() + period;
    cv_.wait_until(lock, deadline, [this] { return wake_ || !running_; });
    wake_ = false;
    return running_;
}

void ThreadManager::thread_main()
{
    workerId_.store(std::this_thread::get_id());
    // Nothing may leave a thread's top: an escaping exception would end the
    // process.
    try {
        run_thread();
    } catch (...) {
    }
    workerId_.store(std::thread::id{});
}
