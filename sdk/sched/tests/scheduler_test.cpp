/*
 * Exercises the scheduler and the thread pool with real threads and real time. Tasks report to a
 * RunLog, and the tests block in waitFor() until enough runs are logged, then check counts, times
 * or order. The logs are declared ahead of the pool and scheduler that use them, so they are
 * destroyed last.
 */
#include "sdk/sched/Scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/sched/PeriodicThreadPool.h"

namespace {

using namespace std::chrono_literals;
using zir::device::thread::PeriodicThreadPool;
using zir::device::thread::Scheduler;
using Clock = std::chrono::steady_clock;

// Bounds a hang only: a loaded machine may take long to run a task.
constexpr std::chrono::milliseconds kWait = 30s;

// Counts runs of a task and lets the test wait for a number of them.
class RunLog {
public:
    void hit()
    {
        {
            std::lock_guard lock(mutex_);
            // The time is read under the lock, so times_ stays in ascending order even when
            // several workers report at once.
            times_.push_back(Clock::now());
        }
        changed_.notify_all();
    }

    // True once `n` runs happened, false after `timeout`.
    bool waitFor(size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before blocking, so runs logged before the call count too and no
        // notify can be missed.
        return changed_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
    }

    size_t count()
    {
        std::lock_guard lock(mutex_);
        return times_.size();
    }

    Clock::time_point at(size_t i)
    {
        std::lock_guard lock(mutex_);
        // Throws std::out_of_range when run `i` has not happened yet, so wait for i + 1 runs
        // first.
        return times_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

TEST(SchedulerTest, FirstRunComesOnePeriodAfterSchedulingAndRepeats)
{
    RunLog slow;
    RunLog fast;
    auto pool = std::make_shared<PeriodicThreadPool>(4);
    Scheduler scheduler;
    scheduler.start();
    // Read before the tasks are added, so the measured spans can only come out longer than the
    // real ones and the lower bounds hold on a slow machine.
    const auto scheduled = Clock::now();
    scheduler.schedulePeriodic([&] { slow.hit(); }, 1000ms, pool);
    scheduler.schedulePeriodic([&] { fast.hit(); }, 100ms, pool);

    ASSERT_TRUE(fast.waitFor(3, kWait));
    EXPECT_GE(fast.at(0) - scheduled, 100ms);
    // Each deadline is counted from the previous pass, so the third run cannot come before 3 x 100
    // ms.
    EXPECT_GE(fast.at(2) - scheduled, 300ms);

    ASSERT_TRUE(slow.waitFor(1, kWait));
    EXPECT_GE(slow.at(0) - scheduled, 1000ms);
    scheduler.stop();
    pool->shutdown();
}

TEST(SchedulerTest, IdsAreFreshAndCancelIsIdempotent)
{
    RunLog kept;
    RunLog cancelled;
    auto pool = std::make_shared<PeriodicThreadPool>(2);
    Scheduler scheduler;
    const uint64_t first = scheduler.schedulePeriodic([&] { cancelled.hit(); }, 50ms, pool);
    const uint64_t second = scheduler.schedulePeriodic([&] { kept.hit(); }, 50ms, pool);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    // The scheduler has not started, so no run can slip in before the cancel and the count of 0
    // below is exact.
    scheduler.cancel(first);
    scheduler.cancel(first);    // twice
    scheduler.cancel(12345);    // never issued
    EXPECT_EQ(scheduler.schedulePeriodic([] {}, 50ms, pool), 3u);  // not reused

    scheduler.start();
    ASSERT_TRUE(kept.waitFor(3, kWait));  // unknown ids did not disturb the rest
    EXPECT_EQ(cancelled.count(), 0u);
    scheduler.stop();
}

TEST(SchedulerTest, TaskMayCancelItselfFromThePool)
{
    RunLog runs;
    RunLog other;
    uint64_t id = 0;
    std::mutex idMutex;
    auto pool = std::make_shared<PeriodicThreadPool>(1);
    Scheduler scheduler;
    {
        std::lock_guard lock(idMutex);
        id = scheduler.schedulePeriodic(
            [&] {
                runs.hit();
                std::lock_guard lock(idMutex);
                // cancel() locks the scheduler's mutex_ from the worker; this works because
                // runDue() posts only after releasing it.
                scheduler.cancel(id);
            },
            20ms, pool);
    }
    scheduler.schedulePeriodic([&] { other.hit(); }, 20ms, pool);
    scheduler.start();
    // Five runs of the neighbour span several 20 ms periods in which a task still in the table
    // would have run again.
    ASSERT_TRUE(other.waitFor(5, kWait));
    EXPECT_EQ(runs.count(), 1u);
    scheduler.stop();
}

TEST(SchedulerTest, StopWithoutStartReturnsAtOnceAndTwiceIsSafe)
{
    const auto before = Clock::now();
    {
        Scheduler scheduler;
        scheduler.schedulePeriodic([] {}, 1000ms, nullptr);
        scheduler.stop();
        scheduler.stop();
    }  // destructor stops a third time
    // The limit is 500 / 2 = 250 ms, so sitting through even one full wait of the loop would fail.
    EXPECT_LT(Clock::now() - before, Scheduler::kMaxSleep / 2);
}

TEST(SchedulerTest, StopEndsALongWaitAndEmptiesTheTable)
{
    RunLog runs;
    auto pool = std::make_shared<PeriodicThreadPool>(2);
    Scheduler scheduler;
    scheduler.schedulePeriodic([&] { runs.hit(); }, 60000ms, pool);
    scheduler.schedulePeriodic([&] { runs.hit(); }, 30ms, pool);
    scheduler.start();
    ASSERT_TRUE(runs.waitFor(2, kWait));

    scheduler.stop();
    // The 200 ms pause covers six periods of the 30 ms task, so a table still being served would
    // go well past the one extra run allowed.
    const size_t afterStop = runs.count();
    std::this_thread::sleep_for(200ms);
    // At most a run that was already handed to the pool.
    EXPECT_LE(runs.count(), afterStop + 1);
    scheduler.stop();
}

TEST(SchedulerTest, LongPeriodDoesNotDelayATaskAddedLater)
{
    RunLog runs;
    // With only a 60-second task the thread still looks at the table at
    // least every 500 ms, so a task added while it waits starts in time.
    auto pool = std::make_shared<PeriodicThreadPool>(1);
    Scheduler scheduler;
    scheduler.schedulePeriodic([] {}, 60000ms, pool);
    scheduler.start();
    std::this_thread::sleep_for(50ms);  // the thread is now in its wait
    scheduler.schedulePeriodic([&] { runs.hit(); }, 100ms, pool);
    // Far sooner than the 60 s the thread would otherwise sleep.
    EXPECT_TRUE(runs.waitFor(1, kWait));
    scheduler.stop();
}

TEST(SchedulerTest, TaskWithoutPoolIsSkippedAndSlowTasksDoNotHoldUpOthers)
{
    RunLog fast;
    RunLog blocked;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> firstSlowRun{true};
    std::atomic<bool> slowReturned{false};
    auto pool = std::make_shared<PeriodicThreadPool>(2);
    Scheduler scheduler;

    scheduler.schedulePeriodic([] { ADD_FAILURE() << "ran without a pool"; }, 10ms, nullptr);
    // Its first run holds a worker until the test lets it go.
    scheduler.schedulePeriodic(
        [&] {
            // exchange() returns true to the first run only; later runs leave at once and keep the
            // second worker free for the fast task.
            if (!firstSlowRun.exchange(false)) {
                return;
            }
            blocked.hit();
            std::unique_lock lock(gateMutex);
            // Twice kWait, so the gate cannot time out during the 30 s wait for the fast runs and
            // set slowReturned by itself.
            gate.wait_for(lock, 2 * kWait, [&] { return open; });
            slowReturned = true;
        },
        20ms, pool);
    scheduler.schedulePeriodic([&] { fast.hit(); }, 30ms, pool);
    scheduler.start();

    // EXPECT rather than ASSERT from here on: an early return would skip opening the gate and
    // leave a worker held for up to 60 s.
    EXPECT_TRUE(blocked.waitFor(1, kWait));
    // Counted once the slow run holds its worker, so the three further runs must happen beside it.
    const size_t before = fast.count();
    EXPECT_TRUE(fast.waitFor(before + 3, kWait));
    EXPECT_FALSE(slowReturned.load()) << "the fast runs came only after the slow one";
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    scheduler.stop();
    pool->shutdown();
}

TEST(PeriodicThreadPoolTest, ThrowingTaskDoesNotEndItsWorker)
{
    RunLog runs;
    PeriodicThreadPool pool(1);
    pool.post([] { throw std::runtime_error("poll failed"); });
    // An int is not a std::exception, so this needs a catch-all. With a single worker, the next
    // task runs only if that worker outlived both throws.
    pool.post([] { throw 42; });
    pool.post([&] { runs.hit(); });
    EXPECT_TRUE(runs.waitFor(1, kWait));
}

TEST(PeriodicThreadPoolTest, OneWorkerRunsInPostOrder)
{
    RunLog done;
    std::mutex mutex;
    std::vector<int> order;
    PeriodicThreadPool pool(1);
    for (int i = 0; i < 50; ++i) {
        pool.post([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            // Reported after the push, so 50 hits mean that all 50 values are in `order`; the
            // ASSERT below keeps the loop from indexing a shorter vector.
            done.hit();
        });
    }
    ASSERT_TRUE(done.waitFor(50, kWait));
    std::lock_guard lock(mutex);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(PeriodicThreadPoolTest, WorkersRunTasksAtTheSameTime)
{
    RunLog met;
    // Each task waits until all four have started: only four workers running
    // side by side get there.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    PeriodicThreadPool pool(4);
    for (int i = 0; i < 4; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            // Waiting releases the mutex so that the others can count themselves. With three
            // workers the fourth task could start only after one of the first three had timed out,
            // so `met` would stay below 4.
            if (cv.wait_for(lock, 2000ms, [&] { return started == 4; })) {
                met.hit();
            }
        });
    }
    EXPECT_TRUE(met.waitFor(4, kWait));
}

TEST(PeriodicThreadPoolTest, ShutdownWaitsForRunningTaskAndIsRepeatable)
{
    RunLog started;
    RunLog late;
    std::atomic<bool> finished{false};
    auto pool = std::make_unique<PeriodicThreadPool>(2);
    pool->post([&] {
        started.hit();
        std::this_thread::sleep_for(150ms);
        finished = true;
    });
    // Makes sure the task is running and not merely queued when shutdown() is called.
    ASSERT_TRUE(started.waitFor(1, kWait));
    pool->shutdown();
    EXPECT_TRUE(finished);
    pool->shutdown();

    // Posting after shutdown is accepted and simply never runs.
    pool->post([&] { late.hit(); });
    EXPECT_FALSE(late.waitFor(1, 100ms));
    pool.reset();
}

TEST(PeriodicThreadPoolTest, ShutdownFromOwnTaskDoesNotDeadlock)
{
    RunLog done;
    PeriodicThreadPool pool(2);
    pool.post([&] {
        // Called on a worker of the same pool, where waiting for all workers to end would mean
        // waiting for itself. The hit that follows shows that the call returned.
        pool.shutdown();
        done.hit();
    });
    EXPECT_TRUE(done.waitFor(1, kWait));
    pool.shutdown();
}

}  // namespace
