#pragma once
// How long this process stood still: a thread that asks to wake every tick
// and records each wake that came later than asked. On a loaded machine
// every thread of the process waits alike for a core, so a time measured
// in the test less what the meter lost in it is the part the code under
// test had to run in (a heartbeat's interval, a registry's silence).
// Only a wake later than kSlack counts, and only by what it was later
// than that: a loaded machine makes every wake a few milliseconds late,
// which holds up a heartbeat once or twice on its way, not at every tick;
// a process that stood still is late by far more at once.
//
// Thread model: its own thread ticks; lostWithin may be called from any
// thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace test {

class StallMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTick{5};
    static constexpr std::chrono::milliseconds kSlack{10};

    StallMeter()
        : thread_([this] { run(); })
    {
    }
    ~StallMeter()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    // How much of [from, to] the process stood still, up to now: a stall
    // the meter's thread has not yet woken from counts as far as it went.
    // A thread that runs first as the process comes back (a registry's
    // garbage collection) would otherwise count all of it as time that
    // passed.
    Clock::duration lostWithin(Clock::time_point from, Clock::time_point to) const
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        Clock::duration lost{};
        // Stalls are recorded in order and never overlap.
        auto it = std::lower_bound(stalls_.begin(), stalls_.end(), from,
                                   [](const auto& stall, Clock::time_point t) { return stall.second <= t; });
        for (; it != stalls_.end() && it->first < to; ++it) {
            lost += std::min(it->second, to) - std::max(it->first, from);
        }
        // The one still going on begins where a recorded one would.
        const auto ongoing = std::max(from, asked_ + kSlack);
        if (!stopping_ && ongoing < std::min(to, now)) {
            lost += std::min(to, now) - ongoing;
        }
        return lost;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            asked_ = Clock::now() + kTick;
            const auto asked = asked_;
            wake_.wait_until(lock, asked, [&] { return stopping_; });
            const auto woke = Clock::now();
            if (woke > asked + kSlack) {
                stalls_.emplace_back(asked + kSlack, woke);
            }
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // When the meter's thread asked to wake next: past it by kSlack, the
    // process stands still now.
    Clock::time_point asked_ = Clock::now() + kTick;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls_; // [from, to) each
    std::thread thread_; // last: it runs on the members above
};

}  // namespace test
