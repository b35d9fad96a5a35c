#pragma once
// The main thread of a desktop application, as the model layer sees it: a
// place to post work to, a clock and one-shot timers. The models never
// name a GUI toolkit; the application injects an implementation that runs
// on its event loop, tests inject `VirtualMainThread` and move time by hand.
//
// Thread model: `post` and `isCurrent` may be called from any thread (a
// daemon connection's reply arrives on its own queue and hops back with
// `post`). `after`, `cancel` and `now` are for the main thread; the work
// given to `post` and `after` runs on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace apps::common {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using TimerId = std::uint64_t;

class MainThread {
public:
    virtual ~MainThread() = default;

    // Queues `task` to run on the main thread after the work already
    // queued. Thread-safe. Returns false (task dropped) once the main
    // thread has stopped taking work.
    virtual bool post(Task task) = 0;

    // True on the main thread.
    virtual bool isCurrent() const = 0;

    // The main thread's clock (virtual in tests).
    virtual TimePoint now() const = 0;

    // Runs `task` once on the main thread when `delay` has passed on
    // `now()`'s clock. Timers due at the same time run in the order they
    // were set. Returns an id for `cancel` (never 0).
    virtual TimerId after(Duration delay, Task task) = 0;

    // Cancels a timer that has not run yet; true when it was pending.
    virtual bool cancel(TimerId id) = 0;
};

// A repeating timer on a `MainThread`: `handler` runs every `interval`, the
// first time one interval after `start()`. Main thread only. Destroying or
// cancelling it stops further runs; it may be cancelled from its handler.
class RepeatingTimer {
public:
    RepeatingTimer(MainThread& thread, Duration interval, Task handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void cancel();
    bool running() const { return pending_ != 0; }

private:
    void arm();

    MainThread& thread_;
    Duration interval_;
    std::shared_ptr<Task> handler_;
    TimerId pending_ = 0;
    // Lets a run of the handler notice that the timer was destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace apps::common
