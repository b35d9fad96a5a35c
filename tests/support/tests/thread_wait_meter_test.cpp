// The meter of how long another process's threads waited for a core, run
// on threads of this process: three that spin on one core wait there (two
// thirds of the time each, more on a loaded machine), a thread asleep
// waits for nothing, and threads of other names are not looked at.

#include "tests/support/eventually.h"
#include "tests/support/thread_wait_meter.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first core this process may run on.
int firstCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 0;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            return cpu;
        }
    }
    return 0;
}

// Threads named `name` that spin on one core until stop().
class Spinners {
public:
    Spinners(int count, const char* name)
    {
        const int core = firstCore();
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, core, name] {
                pthread_setname_np(pthread_self(), name);
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
                ++started_;
                while (!stop_) {
                }
            });
        }
        while (started_.load() < count) {
            std::this_thread::yield();
        }
    }
    ~Spinners() { stop(); }
    void stop()
    {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

TEST(ThreadWaitMeter, ThreadsSharingACoreWaitOnceAndOthersAreNotLookedAt)
{
    test::ThreadWaitMeter spinners(::getpid(), {"meter-spin"});
    test::ThreadWaitMeter nobody(::getpid(), {"meter-none"});
    Spinners spin(3, "meter-spin");
    const auto from = Clock::now();
    std::this_thread::sleep_for(600ms);
    const auto to = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return spinners.lookedUntil() >= to && nobody.lookedUntil() >= to; }));
    spin.stop();
    const auto waited = spinners.waitedWithin(from, to);
    // Each of three on one core waits two thirds of the time at least:
    // counted once, that is most of the span, and never more than it.
    EXPECT_GE(waited, (to - from) / 2) << std::chrono::duration<double, std::milli>(waited).count() << " ms";
    EXPECT_LE(waited, to - from) << std::chrono::duration<double, std::milli>(waited).count() << " ms";
    EXPECT_EQ(nobody.waitedWithin(from, to), Clock::duration::zero());
}

TEST(ThreadWaitMeter, AThreadAsleepWaitsForNoCore)
{
    test::ThreadWaitMeter meter(::getpid(), {"meter-sleep"});
    std::mutex mutex;
    std::condition_variable wake;
    bool go = false;
    std::atomic<bool> asleep{false};
    std::thread sleeper([&] {
        pthread_setname_np(pthread_self(), "meter-sleep");
        std::unique_lock lock(mutex);
        asleep = true;
        wake.wait(lock, [&] { return go; });
    });
    while (!asleep) {
        std::this_thread::yield();
    }
    // Beside it, threads of another name that wait for a core.
    Spinners spin(3, "meter-spin");
    {
        // Taken: the sleeper gave it up in its wait.
        std::lock_guard lock(mutex);
    }
    // What it waited before it slept falls in looks that end before `from`.
    const auto slept = Clock::now();
    EXPECT_TRUE(test::eventually([&] { return meter.lookedUntil() >= slept; }));
    const auto from = Clock::now();
    std::this_thread::sleep_for(300ms);
    const auto to = Clock::now();
    EXPECT_TRUE(test::eventually([&] { return meter.lookedUntil() >= to; }));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    wake.notify_all();
    sleeper.join();
    spin.stop();
    // Asleep throughout; a quarter allows for a look that caught it between
    // giving the lock up and sleeping.
    EXPECT_LT(meter.waitedWithin(from, to), (to - from) / 4);
}

}  // namespace
