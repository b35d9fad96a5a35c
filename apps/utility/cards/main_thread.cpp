/*
 * Queues posted work and holds timers against a virtual clock, and runs both on the thread that
 * calls `runPending` or `advance`. The mutex covers the queue, the timer list and the timers'
 * valid flags. It is released before a callback runs, so work and ticks may themselves post,
 * schedule or invalidate.
 */
#include "apps/utility/cards/main_thread.h"

#include <algorithm>

namespace utility {

struct VirtualMainThread::Timer : RepeatingTimer {
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds due{0};
    Work tick;
    bool valid = true;
    std::mutex* mutex = nullptr;

    void invalidate() override
    {
        std::lock_guard lock(*mutex);
        valid = false;
    }
};

void VirtualMainThread::post(Work work)
{
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
}

std::shared_ptr<RepeatingTimer> VirtualMainThread::scheduleRepeating(std::chrono::milliseconds interval, Work tick)
{
    auto timer = std::make_shared<Timer>();
    // A zero interval would leave `due` in place and keep `advance` looping for ever.
    timer->interval = std::max(interval, std::chrono::milliseconds(1));
    timer->tick = std::move(tick);
    timer->mutex = &mutex_;
    std::lock_guard lock(mutex_);
    timer->due = now_ + timer->interval;
    timers_.push_back(timer);
    return timer;
}

std::size_t VirtualMainThread::runPending()
{
    std::size_t ran = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) {
                return ran;
            }
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
        ++ran;
    }
}

void VirtualMainThread::advance(std::chrono::milliseconds by)
{
    runPending();
    const auto end = now_ + by;
    for (;;) {
        std::shared_ptr<Timer> next;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(timers_, [](const auto& t) { return !t->valid; });
            for (const auto& t : timers_) {
                // The strict comparison lets the timer scheduled first win a tie.
                if (t->due <= end && (!next || t->due < next->due)) {
                    next = t;
                }
            }
            if (!next) {
                now_ = end;
                break;
            }
            now_ = next->due;
            // Moved on before the tick and counted from the old due time: `advance(25)` on a new
            // 10 ms timer ticks at 10 and 20 and leaves 30 due.
            next->due += next->interval;
        }
        next->tick();
        runPending();
    }
    runPending();
}

std::size_t VirtualMainThread::activeTimers() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->valid; }));
}

}  // namespace utility
