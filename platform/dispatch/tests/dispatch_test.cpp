/*
 * Exercises serial queues, with a thread of their own and on shared threads, together with the
 * main queue and repeating timers. Work closures run on queue threads and leave their traces in
 * locals of the test: a Recorder, atomics or promises. The test thread first waits, through an
 * empty sync(), a future or polling with test::eventually, and then compares what was recorded.
 * Because the closures hold references to those locals, that wait also keeps the locals alive
 * until the work is done with them. The main-queue tests instead lend the test thread to the queue
 * with dispatchMain(), which returns once work calls stopMain().
 */
#include "platform/dispatch/dispatch.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::SerialQueue;
using platform::dispatch::Timer;

// Collects integers from any thread.
struct Recorder {
    std::mutex mutex;
    std::vector<int> values;
    void add(int v)
    {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    // Returns a copy made under the lock, so a test can compare or poll the values while queue
    // threads may still be appending.
    std::vector<int> get()
    {
        std::lock_guard lock(mutex);
        return values;
    }
};

TEST(SerialQueue, RunsWorkOneAtATimeInOrderFromManyThreads)
{
    SerialQueue queue("order");
    Recorder recorder;
    // Number of items executing right now. fetch_add returns the count before the increment, so
    // anything but 0 means another item had not finished yet.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.async([&, t, i] {
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    // The value carries both the producer and its position: t = 2, i = 7 gives 2 *
                    // 500 + 7 = 1007, and 1007 / 500 gives back producer 2 below.
                    recorder.add(t * kPerThread + i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // The producers must be joined before the sync below; otherwise an async() call could still
    // come after it and its item would be missing from the count.
    for (auto& p : producers) {
        p.join();
    }
    // The empty item queues behind the 2000 items already given, so its return means they have
    // run.
    queue.sync([] {});
    const auto values = recorder.get();
    ASSERT_EQ(values.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_FALSE(overlapped);
    // Each producer's items keep their relative order.
    std::vector<int> last(kThreads, -1);
    // Only values of the same producer are compared, because the interleaving between producers is
    // up to the scheduler. Starting at -1 lets producer 0's first value, 0, pass the strict
    // comparison.
    for (int v : values) {
        const int t = v / kPerThread;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
}

TEST(SerialQueue, SyncWaitsRunsInPlaceOnItselfAndPassesExceptionsOn)
{
    SerialQueue queue("sync");
    bool ran = false;
    EXPECT_TRUE(queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        // A nested sync on the same queue runs in place instead of deadlocking.
        queue.sync([&] { ran = true; });
    }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(queue.isCurrent());
    // An exception from sync() reaches the caller, who is waiting for the item; one from async()
    // has no caller to go to and is logged instead, as a later test checks.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue survives a throwing item.
    EXPECT_TRUE(queue.sync([] {}));
}

TEST(SerialQueue, IsCurrentTellsQueuesApart)
{
    SerialQueue a("a");
    SerialQueue b("b");
    // Both flags start at the opposite of what is expected, so a sync() that skipped its work
    // would fail the checks instead of passing by accident.
    bool aOnB = true;
    bool bOnB = false;
    b.sync([&] {
        aOnB = a.isCurrent();
        bOnB = b.isCurrent();
    });
    EXPECT_FALSE(aOnB);
    EXPECT_TRUE(bOnB);
}

TEST(SerialQueue, AfterRunsByDueTimeAndCancelledWorkNeverRuns)
{
    SerialQueue queue("after");
    Recorder recorder;
    std::promise<void> done;
    // Delayed items are given out of due order, 60, 30, 20, 40 ms, and each records its expected
    // rank. Running them in the order given would yield 3, 1, 2 rather than 1, 2, 3, and a cancel
    // without effect would show up as 99.
    queue.after(60ms, [&] { recorder.add(3); });
    const auto cancelled = queue.after(30ms, [&] { recorder.add(99); });
    queue.after(20ms, [&] { recorder.add(1); });
    queue.after(40ms, [&] { recorder.add(2); });
    // Due last, so when this promise is set the earlier items have had their turn and the recorder
    // can be read.
    queue.after(80ms, [&] { done.set_value(); });
    queue.async([&] { recorder.add(0); });
    EXPECT_TRUE(queue.cancel(cancelled));
    // cancel() reports whether it removed pending work: the same id fails the second time, and so
    // does an id that was not given out here.
    EXPECT_FALSE(queue.cancel(cancelled));
    EXPECT_FALSE(queue.cancel(123456));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(recorder.get(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueue, AfterIsNotEarly)
{
    SerialQueue queue("early");
    std::promise<std::chrono::steady_clock::time_point> ranAt;
    // Taken before after() is called, so the measured span contains the whole delay. Taken
    // afterwards, a pause of this thread in between could make a correct run look early.
    const auto start = std::chrono::steady_clock::now();
    queue.after(50ms, [&] { ranAt.set_value(std::chrono::steady_clock::now()); });
    auto future = ranAt.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 50ms);
}

TEST(SerialQueue, ShutdownDrainsImmediateWorkDropsDelayedAndRefusesNew)
{
    Recorder recorder;
    auto queue = std::make_unique<SerialQueue>("shutdown");
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Keeps the queue's thread occupied so that the ten items below pile up behind it and
    // shutdown() has queued work to drain. The shared_future is captured by value, so the item
    // holds its own handle.
    queue->async([gate] { gate.wait(); });
    for (int i = 0; i < 10; ++i) {
        queue->async([&, i] { recorder.add(i); });
    }
    queue->after(1h, [&] { recorder.add(-1); });  // must not hold up shutdown
    // The gate has to be opened from another thread, because this one blocks in shutdown() until
    // the queue has drained, and the drain waits for the gate.
    std::thread releaser([&] { release.set_value(); });
    const auto start = std::chrono::steady_clock::now();
    queue->shutdown();
    releaser.join();
    // Far below the one-hour delay, so waiting for the delayed item would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(recorder.get().size(), 10u);
    EXPECT_FALSE(queue->async([] {}));
    EXPECT_FALSE(queue->sync([] {}));
    // 0 is the refusal value of after(), so it cannot be the id of accepted work.
    EXPECT_EQ(queue->after(1ms, [] {}), 0u);
    queue.reset();  // a second shutdown through the destructor is harmless
}

TEST(SerialQueue, DestroyedFromItsOwnWork)
{
    auto queue = std::make_shared<SerialQueue>("self");
    std::promise<void> done;
    // Taken before the move below: the closure becomes the sole owner and `queue` is left null, so
    // the call has to go through the raw pointer.
    SerialQueue* raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
        q.reset();  // the last owner goes away on the queue's own thread
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// The caller of async()/after() must not touch the queue object once the
// work is handed over: the work may already have destroyed it. Repeated so
// that a thread sanitizer build sees the destruction overlap the call.
TEST(SerialQueue, DestroyedByWorkWhileItIsStillBeingQueued)
{
    for (int round = 0; round < 200; ++round) {
        // Covers both ways of handing work over; a delay of 0 ms is due at once, so the delayed
        // path can also destroy the queue during the call.
        for (const bool delayed : {false, true}) {
            auto queue = std::make_shared<SerialQueue>("self-" + std::to_string(round));
            std::promise<void> done;
            SerialQueue* raw = queue.get();
            auto work = [q = std::move(queue), &done]() mutable {
                q.reset();
                done.set_value();
            };
            if (delayed) {
                // Only the returned id is looked at. Once the call is back, `raw` may point to a
                // destroyed queue and must not be used again.
                ASSERT_NE(raw->after(0ms, std::move(work)), 0u);
            } else {
                ASSERT_TRUE(raw->async(std::move(work)));
            }
            ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
        }
    }
}

TEST(SerialQueue, AsyncOrRunHereRunsAnIdleQueuesWorkOnTheCallingThread)
{
    SerialQueue queue("here");
    // A default-constructed id matches no running thread, so the equality below also proves that
    // the work ran, and that it did so before asyncOrRunHere() returned, since nothing here waits
    // for it.
    std::thread::id ranOn;
    bool current = false;
    ASSERT_TRUE(queue.asyncOrRunHere([&] {
        ranOn = std::this_thread::get_id();
        current = queue.isCurrent();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
}

// Work given while the queue is busy or has work waiting is queued behind
// it; work given during a run here waits for that run; order is kept.
TEST(SerialQueue, AsyncOrRunHereKeepsTheQueuesOrderAndOneAtATime)
{
    SerialQueue queue("here-order");
    Recorder recorder;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inFirst{false};
    queue.async([&] {
        inFirst = true;
        released.wait();
        recorder.add(1);
    });
    // Waits until the first item is really executing, so the next call meets a busy queue and not
    // merely one with an item waiting.
    ASSERT_TRUE(test::eventually([&] { return inFirst.load(); }));
    std::thread::id ranOn;
    queue.asyncOrRunHere([&] {
        ranOn = std::this_thread::get_id();
        recorder.add(2);
    });  // the queue is busy: queued
    release.set_value();
    std::promise<void> drained;
    // Queued behind item 2, so once the promise is set, `ranOn` has been written and can be read
    // here without a lock.
    queue.async([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_NE(ranOn, std::this_thread::get_id());

    // While work runs here, the queue's thread starts nothing, also not
    // work that falls due meanwhile; afterwards it runs what came.
    std::atomic<int> overlap{0};
    // Shared by the run below and by the items it queues, so an overlap between this thread and
    // the queue's thread is counted on whichever side enters second.
    std::atomic<int> running{0};
    auto mark = [&](int v) {
        if (running.fetch_add(1) != 0) {
            ++overlap;
        }
        recorder.add(v);
        running.fetch_sub(1);
    };
    // The checks after this look at order and overlap, not at the thread this work ran on.
    queue.asyncOrRunHere([&] {
        if (running.fetch_add(1) != 0) {
            ++overlap;
        }
        queue.async([&] { mark(4); });
        queue.after(1ms, [&] { mark(5); });
        std::this_thread::sleep_for(50ms);  // time for the queue's thread to try
        // Recorded after the sleep, by which time 4 is queued and 5 is overdue. If the queue's
        // thread had started either, it would stand before 3 in the list as well as raise
        // `overlap`.
        recorder.add(3);
        running.fetch_sub(1);
    });
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 5; }));
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(overlap.load(), 0);
}

TEST(SerialQueue, AsyncOrRunHereNeverRunsTheMainQueueElsewhere)
{
    auto& main = platform::dispatch::mainQueue();
    bool ran = false;
    // The main queue is idle, yet the work is only queued, because this thread is not inside
    // dispatchMain(). `ran` is therefore still false until the loop below runs it.
    ASSERT_TRUE(main.asyncOrRunHere([&] {
        ran = true;
        // Without this call from the work itself, dispatchMain() below would not return.
        platform::dispatch::stopMain();
    }));
    EXPECT_FALSE(ran);
    platform::dispatch::dispatchMain();
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, ShutDownFromWorkRunHere)
{
    auto queue = std::make_shared<SerialQueue>("here-shutdown");
    Recorder recorder;
    queue->async([&] { recorder.add(1); });
    ASSERT_TRUE(test::eventually([&] { return recorder.get().size() == 1; }));
    queue->asyncOrRunHere([&] {
        // `queue` is captured by reference, so this clears the test's own pointer and destroys the
        // queue while its asyncOrRunHere() call is still on the stack. The add that follows shows
        // that the work can carry on to its end.
        queue.reset();  // the last owner goes away inside the run here
        recorder.add(2);
    });
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 2}));
}

TEST(MainQueue, RunsOnTheCallingThreadUntilStopped)
{
    auto& main = platform::dispatch::mainQueue();
    Recorder recorder;
    std::thread::id ranOn;
    main.async([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(main.isCurrent());
        recorder.add(1);
    });
    main.after(10ms, [&] {
        recorder.add(2);
        platform::dispatch::stopMain();
    });
    // Given last but without a delay, so 3 is expected ahead of the 10 ms item. The join makes
    // sure it is queued before the loop starts and can be stopped.
    std::thread other([&] { main.async([&] { recorder.add(3); }); });
    other.join();
    platform::dispatch::dispatchMain();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 3, 2}));
    EXPECT_FALSE(main.isCurrent());
}

TEST(Timer, RepeatsAtItsIntervalUntilCancelled)
{
    SerialQueue queue("timer");
    // Declared before the timer, and so destroyed after it, because the handler increments it
    // through a reference.
    std::atomic<int> ticks{0};
    Timer timer(queue, 10ms, [&] { ++ticks; });
    EXPECT_FALSE(timer.running());
    timer.start();
    EXPECT_TRUE(timer.running());
    ASSERT_TRUE(test::eventually([&] { return ticks >= 5; }));
    timer.cancel();
    EXPECT_FALSE(timer.running());
    // cancel() was called off the queue, so no handler is running or will start; the count read
    // here must be final.
    const int atCancel = ticks;
    // Several intervals later, and with the queue drained, nothing more ran.
    std::this_thread::sleep_for(40ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, atCancel);
}

TEST(Timer, CancelWaitsForARunningHandler)
{
    SerialQueue queue("timer-wait");
    std::atomic<bool> inHandler{false};
    std::atomic<bool> finished{false};
    Timer timer(queue, 1ms, [&] {
        inHandler = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    timer.start();
    // The handler is now inside its 50 ms sleep, which makes the cancel below overlap a run.
    // `finished` is set only at the end of the handler, so a cancel that did not wait would find
    // it false.
    ASSERT_TRUE(test::eventually([&] { return inHandler.load(); }));
    timer.cancel();
    EXPECT_TRUE(finished);
}

TEST(Timer, CancelFromItsOwnHandlerDoesNotDeadlock)
{
    SerialQueue queue("timer-self");
    std::atomic<int> ticks{0};
    // The handler captures this variable, not the timer it will point to. That works because
    // start() is called only after the assignment, so no tick can find it null.
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(queue, 1ms, [&] {
        if (++ticks == 3) {
            timer->cancel();
        }
    });
    timer->start();
    ASSERT_TRUE(test::eventually([&] { return ticks >= 3; }));
    // The poll can see the third tick before the handler has reached cancel(). The sync waits for
    // that handler to finish, so running() is read after the cancel.
    queue.sync([] {});
    EXPECT_FALSE(timer->running());
    // Had the cancel not held, a 1 ms timer would tick again meanwhile.
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_EQ(ticks, 3);
}

TEST(Timer, QueueShutdownStopsTimers)
{
    auto queue = std::make_unique<SerialQueue>("timer-shutdown");
    std::atomic<int> ticks{0};
    Timer timer(*queue, 1ms, [&] { ++ticks; });
    timer.start();
    ASSERT_TRUE(test::eventually([&] { return ticks >= 2; }));
    queue->shutdown();
    const int atShutdown = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, atShutdown);
    // Cancelling after the queue has shut down must still return; the queue object itself is alive
    // until the end of the test.
    timer.cancel();
}

TEST(SerialQueue, AsyncWorkThatThrowsIsLoggedUnderTheDispatchCategory)
{
    // Has to exist before the work throws, so that the entries are logged while it is capturing.
    platform::log::Capture capture;
    SerialQueue queue("throwing");
    ASSERT_TRUE(queue.async([] { throw std::runtime_error("boom"); }));
    // Not derived from std::exception, so there is no what() text to log; this leads to the
    // "unknown exception" message checked below.
    ASSERT_TRUE(queue.async([] { throw 7; }));
    ASSERT_TRUE(queue.sync([] {}));  // both have run once this returns
    const std::vector<platform::log::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const platform::log::Entry& entry : entries) {
        EXPECT_EQ(entry.subsystem, "zir.dispatch");
        EXPECT_EQ(entry.type, platform::log::Type::Error);
    }
    EXPECT_EQ(entries[0].message, "dispatch: work on queue throwing ended with an exception: boom");
    EXPECT_EQ(entries[1].message, "dispatch: work on queue throwing ended with an unknown exception");
}

// Queues on shared threads: each keeps its order and runs one item at a
// time, while hundreds of them are served by at most the pool's threads.
TEST(SharedThreadQueue, ManyQueuesKeepTheirOrderOnAFewThreads)
{
    constexpr int kQueues = 300;
    constexpr int kItems = 20;
    struct Lane {
        std::unique_ptr<SerialQueue> queue;
        std::vector<int> seen;  // touched only by the queue's work
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
    };
    // Sized once and not grown afterwards: a Lane holds atomics and cannot be moved, and the
    // queued work keeps references to its lane.
    std::vector<Lane> lanes(kQueues);
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    for (int q = 0; q < kQueues; ++q) {
        lanes[q].queue = std::make_unique<SerialQueue>("lane", SerialQueue::SharedThreads{});
    }
    // Items form the outer loop, so every lane gets item 0 before any gets item 1. This keeps
    // hundreds of queues competing for the pool instead of filling them one after another.
    for (int i = 0; i < kItems; ++i) {
        for (auto& lane : lanes) {
            lane.queue->async([&lane, &ids, &idsMutex, &done, i] {
                if (lane.inside.fetch_add(1) != 0 || !lane.queue->isCurrent()) {
                    lane.overlapped = true;
                }
                // Left without a lock on purpose: successive items of a lane may run on different
                // pool threads, and it is the queue's one-at-a-time rule that keeps this vector
                // consistent.
                lane.seen.push_back(i);
                {
                    // Unlike `seen`, the set is shared by lanes that run in parallel, so it needs
                    // a lock.
                    std::lock_guard lock(idsMutex);
                    ids.insert(std::this_thread::get_id());
                }
                lane.inside.fetch_sub(1);
                // Counted as the last step, so a total of 300 * 20 = 6000 means that every item
                // has recorded its value.
                ++done;
            });
        }
    }
    ASSERT_TRUE(test::eventually([&] { return done.load() == kQueues * kItems; }));
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) {
        expected[i] = i;
    }
    for (auto& lane : lanes) {
        lane.queue->sync([] {});
        EXPECT_FALSE(lane.overlapped.load());
        EXPECT_EQ(lane.seen, expected);
    }
    std::lock_guard lock(idsMutex);
    // Only an upper bound, since the pool may serve the lanes with fewer threads.
    EXPECT_LE(ids.size(), static_cast<std::size_t>(platform::dispatch::kSharedThreadLimit));
}

// Delays, cancellation, sync, running here when idle and shutdown behave as
// on a queue with a thread of its own.
TEST(SharedThreadQueue, DelaysSyncRunHereAndShutdown)
{
    auto queue = std::make_unique<SerialQueue>("shared", SerialQueue::SharedThreads{});
    Recorder recorder;
    queue->async([&] { recorder.add(1); });
    // Given in the order they fall due, whatever the delays between the
    // calls.
    queue->after(5ms, [&] { recorder.add(2); });
    const std::uint64_t cancelled = queue->after(1h, [&] { recorder.add(99); });
    std::promise<void> late;
    // The last of the delayed items to fall due, so its promise marks the point where 1, 2 and 3
    // must be in place and 99 must be absent.
    queue->after(30ms, [&] {
        recorder.add(3);
        late.set_value();
    });
    EXPECT_TRUE(queue->cancel(cancelled));
    ASSERT_EQ(late.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 2, 3}));

    bool onQueue = false;
    ASSERT_TRUE(queue->sync([&] { onQueue = queue->isCurrent(); }));
    EXPECT_TRUE(onQueue);
    // A queue that never had work is idle for sure: its work runs here.
    SerialQueue fresh("fresh", SerialQueue::SharedThreads{});
    std::thread::id ranOn;
    bool freshCurrent = false;
    ASSERT_TRUE(fresh.asyncOrRunHere([&] {
        ranOn = std::this_thread::get_id();
        freshCurrent = fresh.isCurrent();
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(freshCurrent);

    // Shutdown lets queued work run, drops delayed work and refuses more.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue->async([released] { released.wait(); });
    // Stuck behind the blocked item until the releaser thread opens the gate. Since shutdown()
    // returns only after draining, 4 must be recorded by then, while 98, an hour away, must not
    // be.
    queue->async([&] { recorder.add(4); });
    queue->after(1h, [&] { recorder.add(98); });
    std::thread releaser([&] { release.set_value(); });
    queue->shutdown();
    releaser.join();
    EXPECT_EQ(recorder.get(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(queue->async([&] { recorder.add(97); }));
}

}  // namespace
