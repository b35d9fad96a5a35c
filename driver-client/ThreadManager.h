#pragma once
// ThreadManager: the worker-thread base of the driver client's interrupt
// thread (and of other single-thread workers): a running flag, a mutex that
// guards the flags, a condition variable, a wake flag and one thread.
//
// Thread model: `start_thread`, `join_thread`, `notify_all` and `is_running`
// may be called from any thread except the worker itself (`join_thread` from
// the worker refuses, as a thread cannot join itself). `run_thread` runs on
// the worker. The running flag is raised by `start_thread` before the thread
// exists, so that a stop that comes right after the start is never lost, and
// it is only ever cleared while the thread runs; a subclass whose thread
// blocks somewhere other than on `cv_` wakes it in `wake_locked`, which
// `join_thread` calls with the mutex held. Derived classes stop their thread
// in their own destructor (before their members go); the base destructor
// joins a thread that is still held as a last resort.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ThreadManager {
public:
    ThreadManager() = default;
    virtual ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Raises the running flag and starts `run_thread` on a new thread.
    // Returns 0; -1 when a thread is still held (start once, join before
    // starting again) or the thread cannot be created.
    int start_thread();

    // Clears the running flag, wakes the thread (`notify_all`, then
    // `wake_locked`) and joins it when one is held. Returns 0; -1 when
    // called on the worker thread itself (nothing is done then).
    int join_thread();

    // Sets the wake flag under the mutex and wakes every waiter.
    void notify_all();

    bool is_running();

    // True when the calling thread is this object's worker.
    bool is_worker_thread() const;

protected:
    // The worker's body. Base: waits on the condition variable until the
    // running flag is cleared.
    virtual void run_thread();

    // Called by `join_thread` with `mutex_` held, after the running flag was
    // cleared: wake the thread wherever it blocks. Must not block.
    virtual void wake_locked() {}

    // Waits until `period` has passed (steady clock), the wake flag is set or
    // the running flag is cleared; clears the wake flag. `lock` holds
    // `mutex_`. Returns the running flag.
    bool wait_period(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period);

    std::mutex mutex_;               // guards running_, wake_ and what subclasses say
    std::condition_variable cv_;
    bool running_ = false;           // cleared to ask the thread to end
    bool wake_ = false;              // set by notify_all

private:
    void thread_main();

    std::mutex threadMutex_;         // guards thread_ (start and join from different threads)
    std::thread thread_;
    std::atomic<std::thread::id> workerId_{};  // id of the running worker, none otherwise
};
