#pragma once
// Serial work queues, the main queue and repeating timers.
//
// A `SerialQueue` runs the work given to it one item at a time, in the order
// given, on a thread of its own (or, given with `asyncOrRunHere` while the
// queue is idle, on the giver's thread). Work given with `after` runs once
// its delay has passed; items due at the same time keep their order.
//
// A queue made with `SharedThreads` has no thread of its own: while it has
// work, one thread of a process-wide pool runs it (at most one at a time,
// so the queue stays serial); idle, it costs no thread. The pool grows
// while all its threads are busy (up to kSharedThreadLimit) and shrinks when
// they idle. For objects that come in thousands, each with its own order
// (a service's connections).
//
// Shutdown: `shutdown()` (also run by the destructor) refuses new work, lets
// the item that is running finish, runs the immediate items already queued,
// drops delayed items and timers, and joins the thread. It never waits for a
// delay to pass. Called from the queue's own thread it does not join (the
// thread ends once the current item returns).
//
// The main queue has no thread of its own: `dispatchMain()` runs it on the
// calling thread until `stopMain()` is called. A GUI replaces that loop by
// running the main queue from its own event loop (a later addition).
//
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

using Work = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

inline constexpr int kSharedThreadLimit = 64;

class SerialQueue {
public:
    struct SharedThreads {};

    explicit SerialQueue(std::string label);
    SerialQueue(std::string label, SharedThreads);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // Queues `work`. Returns false (and drops it) after shutdown.
    bool async(Work work);

    // Runs `work` at once on the calling thread, as this queue (isCurrent()
    // is true inside it, and nothing else of the queue runs meanwhile),
    // when the queue has a thread of its own or shared threads and is idle:
    // nothing running, nothing queued or due. Otherwise queues it as async() does. Either
    // way it runs after all work given before it and before all work given
    // after it. For a thread that hands the queue its work and holds no
    // lock that work may take (an I/O reader): it saves the hand-off to
    // the queue's thread. Returns false (and drops it) after shutdown.
    bool asyncOrRunHere(Work work);

    // Runs `work` on the queue and waits for it. Called on the queue itself
    // it runs `work` at once, in place. Returns false without running it
    // after shutdown. An exception of `work` is passed on to the caller.
    bool sync(const Work& work);

    // Queues `work` to run once `delay` has passed. Returns an id for
    // `cancel`, or 0 after shutdown.
    std::uint64_t after(Duration delay, Work work);

    // Cancels work queued with `after` that has not started. Returns true
    // when it was still pending.
    bool cancel(std::uint64_t id);

    // True on the queue's own thread (inside work it runs).
    bool isCurrent() const;

    void shutdown();

    // For the main queue: runs the queue on the calling thread until
    // `stop()`; false when the queue has a thread of its own.
    bool runOnCallingThread();
    void stop();

    struct Impl;

private:
    friend SerialQueue& mainQueue();
    struct ExternalThread {};
    SerialQueue(std::string label, ExternalThread);

    std::shared_ptr<Impl> impl_;
};

// The queue of the program's main thread.
SerialQueue& mainQueue();

// Runs the main queue on the calling thread until `stopMain()`.
void dispatchMain();
void stopMain();

// A repeating timer: its handler runs on `queue` every `interval`, the first
// time one interval after `start()`. After `cancel()` returns the handler
// does not start again, and when `cancel()` is called from another thread
// than the queue's, a run of the handler in progress has finished. The
// queue must outlive the timer.
class Timer {
public:
    Timer(SerialQueue& queue, Duration interval, Work handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start();
    void cancel();
    bool running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
