#pragma once
// The periodic-task scheduler: one thread that keeps a table of periodic
// tasks and hands each one that is due to its PeriodicThreadPool.
//
// Thread model: schedulePeriodic(), cancel() and stop() are thread-safe. The
// scheduler thread copies due tasks out under its mutex and posts them after
// releasing it, so neither a long task nor a busy pool holds up scheduling,
// and a task may itself call schedulePeriodic() or cancel(). The thread wakes
// at least every 500 ms. A task is never run on the scheduler thread; two
// runs of one task can overlap on the pool when a run lasts longer than the
// period.
//
// Lifecycle: created stopped; start() once; stop() (also from the
// destructor) ends the thread and empties the table. Not restarted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sdk/sched/PeriodicThreadPool.h"

namespace zir::device::thread {

struct ScheduledTask {
    std::function<void()> task;
    std::chrono::milliseconds period{0};
    std::chrono::steady_clock::time_point nextRun;  // monotonic, nanosecond resolution
    uint64_t id = 0;
    std::shared_ptr<PeriodicThreadPool> pool;  // may be null: the task is then skipped
};

class Scheduler {
public:
    Scheduler() = default;

    // stop(), then the table is dropped.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the scheduler thread. A second call while it runs does nothing.
    void start();

    // Adds `task`, to be posted to `pool` every `period`, first one period
    // from now. Returns its id (from 1, never reused). A period below 1 ms
    // is taken as 1 ms so that a bad value cannot make the thread spin.
    uint64_t schedulePeriodic(std::function<void()> task, std::chrono::milliseconds period,
                              std::shared_ptr<PeriodicThreadPool> pool);

    // Removes the task `id`; an unknown id changes nothing. A run already
    // handed to the pool still happens.
    void cancel(uint64_t id);

    // Ends the scheduler thread (within one wait of at most 500 ms, usually
    // at once) and empties the table. Returns at once when the thread never
    // started; safe to call twice.
    void stop();

    // The longest the thread waits between two passes over the table.
    static constexpr std::chrono::milliseconds kMaxSleep{500};

private:
    void runLoop();
    // One pass: posts what is due and returns how long to wait.
    std::chrono::milliseconds runDue();

    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // lets stop() cut a wait short
    std::unordered_map<uint64_t, ScheduledTask> tasks_;  // guarded by mutex_
    uint64_t nextId_ = 1;                                // guarded by mutex_
    std::mutex lifecycleMutex_;  // serializes start() and stop()
};

}  // namespace zir::device::thread
