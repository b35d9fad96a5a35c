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

    // How much of [from, to] the process stood still.
    Clock::duration lostWithin(Clock::time_point from, Clock::time_point to) const
    {
        std::lock_guard lock(mutex_);
        Clock::duration lost{};
        // Stalls are recorded in order and never overlap.
        auto it = std::lower_bound(stalls_.begin(), stalls_.end(), from,
                                   [](const auto& stall, Clock::time_point t) { return stall.second <= t; });
        for (; it != stalls_.end() && it->first < to; ++it) {
            lost += std::min(it->second, to) - std::max(it->first, from);
        }
        return lost;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto asked = Clock::now() + kTick;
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
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls_; // [from, to) each
    std::thread thread_; // last: it runs on the members above
};

}  // namespace test
