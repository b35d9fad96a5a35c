#include "driver-client/ThreadManager.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// Counts its wake-ups; waits in long periods, so only a wake ends a wait
// early.
class Ticker : public ThreadManager {
public:
    ~Ticker() override { join_thread(); }

    std::atomic<int> wakeups{0};
    std::atomic<int> joinFromWorker{0};
    std::promise<void> started;

protected:
    void run_thread() override
    {
        started.set_value();
        joinFromWorker = join_thread();
        std::unique_lock lock(mutex_);
        while (wait_period(lock, 3600s)) {
            ++wakeups;
        }
    }
};

TEST(ThreadManager, JoinRightAfterStartEndsTheBaseThreadAtOnce)
{
    // The base thread waits for the running flag to fall; a join that comes
    // before the thread has even run must not be lost.
    for (int i = 0; i < 200; ++i) {
        ThreadManager manager;
        ASSERT_EQ(manager.start_thread(), 0);
        EXPECT_TRUE(manager.is_running());
        EXPECT_EQ(manager.join_thread(), 0);
        EXPECT_FALSE(manager.is_running());
    }
}

TEST(ThreadManager, StartWhileHeldIsRefusedAndRestartAfterJoinWorks)
{
    ThreadManager manager;
    ASSERT_EQ(manager.start_thread(), 0);
    EXPECT_EQ(manager.start_thread(), -1);
    EXPECT_EQ(manager.join_thread(), 0);
    EXPECT_EQ(manager.start_thread(), 0);
    EXPECT_EQ(manager.join_thread(), 0);
    // Joining with no thread held is harmless.
    EXPECT_EQ(manager.join_thread(), 0);
}

TEST(ThreadManager, NotifyWakesAWaitAndJoinEndsIt)
{
    Ticker ticker;
    ASSERT_EQ(ticker.start_thread(), 0);
    ticker.started.get_future().wait();
    EXPECT_TRUE(test::eventually(
        [&] {
            ticker.notify_all();
            return ticker.wakeups.load() >= 1;
        },
        test::kDefaultDeadline, 1ms));
    // The worker cannot join itself: refused, nothing stopped.
    EXPECT_EQ(ticker.joinFromWorker.load(), -1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ticker.join_thread(), 0);
    // Far below the hour the wait would otherwise last.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "join waited for the period";
}

}  // namespace
