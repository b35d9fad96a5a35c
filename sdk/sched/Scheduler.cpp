/*
 * Keeps a table of periodic tasks and runs one thread that passes over it, collecting due tasks
 * under mutex_ and posting them to their pools once the lock is released. runDue() makes one pass
 * and returns the time to the nearest deadline, which runLoop() sleeps out on wake_. Where both
 * locks are needed, lifecycleMutex_ is taken before mutex_.
 */
#include "sdk/sched/Scheduler.h"

#include <utility>
#include <vector>

namespace zir::device::thread {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Scheduler::~Scheduler()
{
    stop();
}

void Scheduler::start()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    if (thread_.joinable()) {
        return;
    }
    running_ = true;
    thread_ = std::thread([this] { runLoop(); });
}

uint64_t Scheduler::schedulePeriodic(std::function<void()> task, std::chrono::milliseconds period,
                                     std::shared_ptr<PeriodicThreadPool> pool)
{
    if (period < std::chrono::milliseconds(1)) {
        period = std::chrono::milliseconds(1);
    }
    std::lock_guard lock(mutex_);
    const uint64_t id = nextId_++;
    tasks_[id] = ScheduledTask{std::move(task), period, Clock::now() + period, id, std::move(pool)};
    return id;
}

void Scheduler::cancel(uint64_t id)
{
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

void Scheduler::stop()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(mutex_);
        // Cleared under mutex_ so that the loop cannot test its predicate, miss the notify and
        // then sleep out the full wait.
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // mutex_ is released before the join, because the loop needs it to finish a pass or to
        // leave its wait.
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

std::chrono::milliseconds Scheduler::runDue()
{
    struct Due {
        std::function<void()> task;
        std::shared_ptr<PeriodicThreadPool> pool;
    };
    std::vector<Due> due;
    const auto now = Clock::now();
    auto sleep = kMaxSleep;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : tasks_) {
            if (now >= entry.nextRun) {
                due.push_back({entry.task, entry.pool});
                // Follow the check time: a late pass is not made up for.
                entry.nextRun = now + entry.period;
            }
            // The cast truncates, so the computed wait never passes the deadline: 1.7 ms left
            // gives 1 ms, and 0.7 ms left gives 0, which sends runLoop() round again without
            // waiting.
            const auto untilDue =
                std::chrono::duration_cast<std::chrono::milliseconds>(entry.nextRun - now);
            if (untilDue < sleep) {
                sleep = untilDue;
            }
        }
    }
    for (Due& d : due) {
        if (d.pool) {
            d.pool->post(std::move(d.task));
        }
    }
    return sleep;
}

void Scheduler::runLoop()
{
    while (running_) {
        std::chrono::milliseconds sleep{0};
        try {
            sleep = runDue();
        } catch (...) {
            // Only an allocation failure gets here; try again on the next
            // pass rather than losing the thread.
            sleep = kMaxSleep;
        }
        if (sleep >= std::chrono::milliseconds(1)) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, sleep, [this] { return !running_; });
        }
    }
}

}  // namespace zir::device::thread
