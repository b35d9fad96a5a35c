#include "platform/dispatch/dispatch.h"
#include "tools/zirSystemTimeSync/systimer_env.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ptp_systimer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Timers on the main queue, each a chain of `after` items due at absolute
// times (first + n * period), so that the period does not drift with the
// handler's run time. Cancelling never waits for a handler: the library
// cancels with its mutex held, and the handler takes that mutex.
class MainQueueLoop final : public Loop {
public:
    void sleepFor(Nanoseconds duration) override { std::this_thread::sleep_for(duration); }

    std::uint64_t startTimer(Nanoseconds first, Nanoseconds period, std::function<void()> handler) override
    {
        auto timer = std::make_shared<Timer>();
        timer->period = period;
        timer->handler = std::move(handler);
        timer->due = SteadyClock::now() + first;
        std::lock_guard lock(mutex_);
        const std::uint64_t id = nextId_++;
        timers_[id] = timer;
        schedule(id, timer);
        return id;
    }

    void cancelTimer(std::uint64_t id) override
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return;
        }
        it->second->cancelled = true;
        platform::dispatch::mainQueue().cancel(it->second->pending);
        timers_.erase(it);
    }

    void run() override { platform::dispatch::dispatchMain(); }

private:
    struct Timer {
        Nanoseconds period{};
        std::function<void()> handler;
        SteadyClock::time_point due;
        std::uint64_t pending = 0; // id of the queued `after` item
        bool cancelled = false;    // guarded by the loop's mutex
    };

    // Mutex held.
    void schedule(std::uint64_t id, const std::shared_ptr<Timer>& timer)
    {
        const auto delay = std::max(timer->due - SteadyClock::now(), SteadyClock::duration::zero());
        timer->pending = platform::dispatch::mainQueue().after(delay, [this, id, timer] { fire(id, timer); });
    }

    void fire(std::uint64_t id, const std::shared_ptr<Timer>& timer)
    {
        {
            std::lock_guard lock(mutex_);
            if (timer->cancelled) {
                return;
            }
        }
        timer->handler();
        std::lock_guard lock(mutex_);
        if (timer->cancelled) {
            return;
        }
        timer->due += timer->period;
        schedule(id, timer);
    }

    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Timer>> timers_;
};

} // namespace

Loop& mainQueueLoop()
{
    static MainQueueLoop loop;
    return loop;
}

} // namespace ptp_systimer
