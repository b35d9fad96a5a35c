#pragma once
// One worker thread with the flags and condition variables through which its
// owner and the worker talk.
//
// The thread starts at construction; its body first waits in
// `WaitForActivated()`, then loops until `quit` is set, and may end with
// `Exit()`, a handshake that holds the worker until its owner calls `Quit`.
//
// Thread model:
// - `Activate`, `WakeUp`, `Quit` and the destructor may be called from any
//   thread except that `Quit` (and the destructor) must not run on the
//   worker itself.
// - The worker waits on `worker_cv`, every other thread on `client_cv`.
// - `WaitFor` waits with a mutex of the caller's own. A quit request is
//   delivered by notifying both condition variables; since the requester
//   does not hold the caller's mutex, `WaitFor` also re-tests `quit` at
//   least every `kQuitPollInterval`, so a stop is never lost.

#include "passthrough/std/errors.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace BrimlowStd {

class CThreadRsc {
public:
    // Bound on how long a wait in WaitFor can miss a quit request whose
    // notification raced with the start of the wait.
    static constexpr std::chrono::milliseconds kQuitPollInterval{20};

    template <class F, class... Args>
    explicit CThreadRsc(F&& body, Args&&... args)
    {
        // The worker is born with every signal blocked, so that signals go
        // to the program's own threads. The log's worker starts before
        // main: were it open to SIGTERM, a program that blocks the signal
        // and waits for it would be killed by it whenever it came before
        // the wait.
        const AllSignalsBlocked blocked;
        // The worker records its own id before the body runs, so that its
        // first "am I the worker" test never races the constructor.
        thread = std::thread(
            [this](auto&& f, auto&&... a) {
                thread_id.store(std::this_thread::get_id());
                std::invoke(std::forward<decltype(f)>(f), std::forward<decltype(a)>(a)...);
            },
            std::forward<F>(body), std::forward<Args>(args)...);
        thread_id.store(thread.get_id());
    }
    CThreadRsc(const CThreadRsc&) = delete;
    CThreadRsc& operator=(const CThreadRsc&) = delete;
    virtual ~CThreadRsc();

private:
    // Blocks every signal in the calling thread for its life (a thread
    // started meanwhile inherits the mask), then restores the old mask.
    class AllSignalsBlocked {
    public:
        AllSignalsBlocked()
        {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous_);
        }
        ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
        AllSignalsBlocked(const AllSignalsBlocked&) = delete;
        AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

    private:
        sigset_t previous_;
    };

public:

    // Lets a waiting body start; once only; nothing after the body exited.
    void Activate();
    // The body's first call: returns once activated (or at once if exited).
    void WaitForActivated();
    // From the worker: wakes every client waiting on client_cv. From another
    // thread: wakes the worker unless it exited or a quit is under way.
    void WakeUp();

    // With `lock` locked: waits until `pred` holds or `quit` is set.
    template <class Lock, class Pred>
    void WaitFor(Lock& lock, Pred pred)
    {
        std::condition_variable& cv = is_worker() ? worker_cv : client_cv;
        while (!pred()) {
            if (quit.load(std::memory_order_acquire)) {
                return;
            }
            cv.wait_for(lock, kQuitPollInterval);
        }
    }

    // With `lock` locked: waits until `pred` holds; quit is not looked at.
    template <class Lock, class Pred>
    void WaitUntil(Lock& lock, Pred pred)
    {
        std::condition_variable& cv = is_worker() ? worker_cv : client_cv;
        while (!pred()) {
            cv.wait(lock);
        }
    }

    // Stops (unless keep_running) and joins the worker; only the first call
    // does anything. Never throws.
    void Quit(bool keep_running);
    // The body's last call: sets quit, waits until Quit has been asked for,
    // then marks the thread exited and wakes every client. Never throws.
    void Exit();

    bool is_worker() const { return std::this_thread::get_id() == thread_id.load(); }

    bool activated = false;  // guarded by activate_mutex
    std::mutex activate_mutex;
    std::atomic<bool> quit{false};
    std::mutex quit_mutex;
    std::condition_variable worker_cv;
    std::condition_variable client_cv;
    bool quit_requested = false;  // guarded by state_mutex
    std::mutex state_mutex;
    std::atomic<bool> exited{false};
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
};

}  // namespace BrimlowStd
