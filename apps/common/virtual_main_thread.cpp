/*
 * Keeps a queue of posted tasks and a map of timers, and runs both on the thread that calls the
 * pumping methods. The queue and the closed flag are shared with posting threads under the mutex;
 * the clock and the timers have no lock and belong to the main thread. advance moves the clock
 * through the timers, runUntil waits for posts in real time, and runUntilWithTimers combines the
 * two.
 */
#include "apps/common/virtual_main_thread.h"

namespace apps::common {

VirtualMainThread::VirtualMainThread() : owner_(std::this_thread::get_id()), now_(TimePoint{} + std::chrono::hours(1))
{
}

bool VirtualMainThread::post(Task task)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    posted_.notify_all();
    return true;
}

bool VirtualMainThread::isCurrent() const
{
    return std::this_thread::get_id() == owner_;
}

TimePoint VirtualMainThread::now() const
{
    return now_;
}

TimerId VirtualMainThread::after(Duration delay, Task task)
{
    // A negative delay counts as due now; otherwise it would sort ahead of timers that are already
    // due.
    if (delay < Duration::zero()) {
        delay = Duration::zero();
    }
    const TimerId id = nextId_++;
    // The id in the key keeps timers with equal due times apart and in the order they were set.
    timers_.emplace(std::make_pair(now_ + delay, id), std::move(task));
    return id;
}

bool VirtualMainThread::cancel(TimerId id)
{
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return true;
        }
    }
    return false;
}

bool VirtualMainThread::runOnePosted()
{
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return false;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    // Runs after the lock is released, because a task that posts more work takes the same mutex.
    task();
    return true;
}

std::size_t VirtualMainThread::runPending()
{
    std::size_t count = 0;
    while (runOnePosted()) {
        ++count;
    }
    return count;
}

void VirtualMainThread::advance(Duration step)
{
    const TimePoint end = now_ + step;
    runPending();
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        // Taken out of the map before it runs, so the task is free to set or cancel timers;
        // cancelling its own id returns false.
        auto node = timers_.extract(timers_.begin());
        if (node.key().first > now_) {
            now_ = node.key().first;
        }
        node.mapped()();
        // Work posted by the timer runs while the clock still shows that timer's due time.
        runPending();
    }
    now_ = end;
}

bool VirtualMainThread::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds realDeadline)
{
    const auto end = std::chrono::steady_clock::now() + realDeadline;
    for (;;) {
        runPending();
        if (predicate()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // The queue is checked under the lock, so a post made since runPending is not missed.
        // After a time-out the lock must go before runPending takes it again, and the predicate
        // gets a last look.
        if (!posted_.wait_until(lock, end, [this] { return !queue_.empty(); })) {
            lock.unlock();
            runPending();
            return predicate();
        }
    }
}

bool VirtualMainThread::runUntilWithTimers(const std::function<bool()>& predicate,
                                           std::chrono::milliseconds realDeadline)
{
    const auto end = std::chrono::steady_clock::now() + realDeadline;
    for (;;) {
        runPending();
        if (predicate()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // Give other threads a short real moment to post before time jumps,
        // so that a reply in flight is not overtaken by a time-out.
        const auto slice = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        const bool gotWork = posted_.wait_until(lock, slice, [this] { return !queue_.empty(); });
        lock.unlock();
        if (gotWork) {
            continue;
        }
        if (std::chrono::steady_clock::now() >= end) {
            runPending();
            return predicate();
        }
        if (!timers_.empty()) {
            // Steps exactly to the earliest timer, which also runs any others due at that same
            // instant.
            advance(timers_.begin()->first.first - now_);
        }
    }
}

void VirtualMainThread::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace apps::common
