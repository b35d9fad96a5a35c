/*
 * Checks the implementations of the main thread and the helpers built on them. Most tests drive a
 * VirtualMainThread, whose clock moves when the test advances it, so due times can be compared
 * exactly and an hour costs almost nothing. The ownership tests install such a thread as the
 * application's main thread and take it out again at the end. The last test uses a real serial
 * queue, so it has to poll for the outcome.
 */
#include "apps/common/main_thread.h"

#include "apps/common/main_thread_owned.h"
#include "apps/common/queue_main_thread.h"
#include "apps/common/virtual_main_thread.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using apps::common::RepeatingTimer;
using apps::common::VirtualMainThread;
using namespace std::chrono_literals;

TEST(VirtualMainThread, TimersRunAtTheirDueTimeInOrder)
{
    VirtualMainThread main;
    std::vector<std::string> ran;
    const auto start = main.now();
    std::vector<std::chrono::milliseconds> at;
    // The returned task keeps its own copy of `name`, a parameter that is gone once mark returns,
    // and refers to the test's locals for the rest.
    auto mark = [&](const char* name) {
        return [&, name] {
            ran.emplace_back(name);
            at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(main.now() - start));
        };
    };
    main.after(1s, mark("b1"));
    main.after(500ms, mark("a"));
    main.after(1s, mark("b2"));
    // Stops 1 ms short of the timers at 1 s. The next step ends exactly on them, and a timer due
    // at the end of a step still runs.
    main.advance(999ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    main.advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2"}));
    // Each task sees its own due time as now: "a" reads 500 ms although the step went on to 999
    // ms.
    EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1000ms}));
    EXPECT_EQ(main.now() - start, 1s);
}

TEST(VirtualMainThread, ATimerSetByATimerRunsInTheSameAdvanceWhenDue)
{
    VirtualMainThread main;
    int runs = 0;
    main.after(1s, [&] {
        ++runs;
        main.after(1s, [&] { ++runs; });
    });
    // The inner timer is set while the clock reads 1 s, so it falls due at 2 s, just inside this
    // step.
    main.advance(2s);
    EXPECT_EQ(runs, 2);
}

TEST(VirtualMainThread, CancelledTimersDoNotRun)
{
    VirtualMainThread main;
    bool ran = false;
    auto id = main.after(1s, [&] { ran = true; });
    EXPECT_TRUE(main.cancel(id));
    EXPECT_FALSE(main.cancel(id));
    main.advance(2s);
    EXPECT_FALSE(ran);
}

TEST(VirtualMainThread, WorkPostedFromAnotherThreadRunsOnThePumpingThread)
{
    VirtualMainThread main;
    std::atomic<bool> onMain{false};
    // A plain bool is enough, as the posted task and the predicate both run on the pumping thread.
    bool done = false;
    std::thread other([&] {
        main.post([&] {
            onMain = main.isCurrent();
            done = true;
        });
    });
    EXPECT_TRUE(main.runUntil([&] { return done; }));
    other.join();
    EXPECT_TRUE(onMain);
}

TEST(VirtualMainThread, RunUntilWithTimersJumpsToTheNextTimer)
{
    VirtualMainThread main;
    bool fired = false;
    const auto start = main.now();
    main.after(1h, [&] { fired = true; });
    // With nothing posted, the call waits a short real moment and then jumps the full hour to the
    // timer.
    EXPECT_TRUE(main.runUntilWithTimers([&] { return fired; }));
    EXPECT_EQ(main.now() - start, 1h);
}

TEST(VirtualMainThread, AClosedThreadRefusesWork)
{
    VirtualMainThread main;
    main.close();
    EXPECT_FALSE(main.post([] {}));
}

TEST(RepeatingTimer, RunsEveryIntervalUntilCancelledFromItsHandler)
{
    VirtualMainThread main;
    int runs = 0;
    // Filled in once the timer exists, so that the handler can cancel the timer that is running
    // it.
    RepeatingTimer* self = nullptr;
    RepeatingTimer timer(main, 1s, [&] {
        if (++runs == 3) {
            self->cancel();
        }
    });
    self = &timer;
    timer.start();
    main.advance(500ms);
    EXPECT_EQ(runs, 0);
    // The clock goes from 0.5 s to 10.5 s, with runs at 1, 2 and 3 s. A cancel from inside the
    // third run must also prevent the next one from being set.
    main.advance(10s);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST(RepeatingTimer, DestroyingItStopsIt)
{
    VirtualMainThread main;
    int runs = 0;
    {
        RepeatingTimer timer(main, 1s, [&] { ++runs; });
        timer.start();
        main.advance(2s);
    }
    main.advance(5s);
    EXPECT_EQ(runs, 2);
}

// Writes down the thread its destructor runs on. A default-constructed id stands for no thread, so
// it means that the object is still alive.
struct Tracked {
    explicit Tracked(std::atomic<std::thread::id>* where) : where_(where) {}
    ~Tracked() { *where_ = std::this_thread::get_id(); }
    std::atomic<std::thread::id>* where_;
};

TEST(MainThreadOwned, TheLastReleaseOnAnotherThreadDestroysOnTheMainThread)
{
    auto main = std::make_shared<VirtualMainThread>();
    apps::common::setApplicationMainThread(main);
    std::atomic<std::thread::id> where{};
    auto object = apps::common::makeMainThreadOwned<Tracked>(&where);
    // The reference is moved into the thread, so the reset there is the last release.
    std::thread other([o = std::move(object)]() mutable { o.reset(); });
    other.join();
    EXPECT_EQ(where.load(), std::thread::id{});  // not yet: waiting for the main thread
    EXPECT_TRUE(main->runUntil([&] { return where.load() != std::thread::id{}; }));
    EXPECT_EQ(where.load(), std::this_thread::get_id());
    apps::common::setApplicationMainThread(nullptr);
}

TEST(MainThreadOwned, AReleaseOnTheMainThreadDestroysAtOnce)
{
    auto main = std::make_shared<VirtualMainThread>();
    apps::common::setApplicationMainThread(main);
    std::atomic<std::thread::id> where{};
    apps::common::makeMainThreadOwned<Tracked>(&where).reset();
    EXPECT_EQ(where.load(), std::this_thread::get_id());
    apps::common::setApplicationMainThread(nullptr);
}

TEST(QueueMainThread, RunsPostedWorkAndTimersOnTheQueue)
{
    platform::dispatch::SerialQueue queue("test.main");
    apps::common::QueueMainThread main(queue);
    std::atomic<bool> onQueue{false};
    std::atomic<int> timers{0};
    main.post([&] { onQueue = main.isCurrent(); });
    main.after(10ms, [&] { ++timers; });
    // Adds 100 so that a run of this timer could not be mistaken for the single one expected.
    const auto cancelled = main.after(1h, [&] { timers += 100; });
    EXPECT_TRUE(main.cancel(cancelled));
    EXPECT_TRUE(test::eventually([&] { return onQueue.load() && timers.load() == 1; }));
    EXPECT_FALSE(main.isCurrent());
}

}  // namespace
