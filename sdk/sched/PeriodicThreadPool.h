#pragma once
// A fixed set of worker threads over one first-in first-out task queue.
//
// Thread model: post() and shutdown() are thread-safe. Tasks run on the
// workers, outside the queue's lock, so as many tasks run at once as there
// are workers. An exception that leaves a task is caught on the worker and
// dropped; the worker carries on with the next task. After shutdown() a
// worker that was already past its wait may still run one queued task;
// anything left in the queue when the workers have ended is dropped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zir::device::thread {

class PeriodicThreadPool {
public:
    using Task = std::function<void()>;

    // Starts `workerCount` workers at once.
    explicit PeriodicThreadPool(size_t workerCount);

    // shutdown(), then the queue is dropped.
    ~PeriodicThreadPool();

    PeriodicThreadPool(const PeriodicThreadPool&) = delete;
    PeriodicThreadPool& operator=(const PeriodicThreadPool&) = delete;

    // Appends `task` to the queue and wakes one worker. Thread-safe. Does not
    // look at whether the pool is still running.
    void post(Task task);

    // Stops the workers and joins them. Safe to call more than once and from
    // several threads; a call from one of the pool's own tasks does not wait
    // for that task's worker (it cannot join itself); a later call from
    // another thread joins it. The pool must not be destroyed from one of
    // its own tasks.
    void shutdown();

private:
    void workerLoop();

    std::vector<std::thread> workers_;
    std::deque<Task> queue_;        // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> running_{true};
    std::mutex shutdownMutex_;      // serializes the joins of shutdown()
};

}  // namespace zir::device::thread
