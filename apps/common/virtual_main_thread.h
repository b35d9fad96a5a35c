#pragma once
// A `MainThread` for tests: time stands still until the test moves it, and
// posted work runs only when the test pumps it, always on the thread that
// pumps. The thread that made the object counts as the main thread.
//
// Thread model: `post` is thread-safe (a real daemon connection posts from
// its own queue); everything else belongs to the main thread.

#include "apps/common/main_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace apps::common {

class VirtualMainThread : public MainThread {
public:
    VirtualMainThread();

    bool post(Task task) override;
    bool isCurrent() const override;
    TimePoint now() const override;
    TimerId after(Duration delay, Task task) override;
    bool cancel(TimerId id) override;

    // Runs every posted task, including those posted while running, until
    // the queue is empty. Returns how many ran.
    std::size_t runPending();

    // Moves virtual time forward by `step`, running posted work and every
    // timer that falls due on the way, each at its own due time and in
    // order.
    void advance(Duration step);

    // Pumps posted work (waiting in real time for work posted from other
    // threads) until `predicate()` holds or `realDeadline` has passed in
    // real time. Virtual time does not move. Returns the predicate's value.
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds realDeadline = std::chrono::milliseconds(30000));

    // Like `runUntil`, but also lets virtual time run: whenever no posted
    // work is waiting, time jumps to the next timer. For waiting on a
    // protocol with timers in it (a retry a second later) without waiting
    // that second for real.
    bool runUntilWithTimers(const std::function<bool()>& predicate,
                            std::chrono::milliseconds realDeadline = std::chrono::milliseconds(30000));

    std::size_t pendingTimers() const { return timers_.size(); }

    // Stops taking posted work (post returns false from then on).
    void close();

private:
    bool runOnePosted();

    std::thread::id owner_;
    TimePoint now_;
    TimerId nextId_ = 1;
    // Ordered by due time, then by id, so equal due times keep their order.
    std::map<std::pair<TimePoint, TimerId>, Task> timers_;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> queue_;
    bool closed_ = false;
};

}  // namespace apps::common
