/*
 * Checks the main-thread queue and its timers against a real Qt event loop, with the test's own
 * thread as the main thread. Nothing posted or timed can run until a test pumps the loop, so a
 * test can set up work, look at the state before it runs, then pump until a condition holds.
 * Worker threads only post; the results are gathered by tasks on the main thread, which is why
 * most of them need no lock.
 */
#include "apps/common/qt/qt_main_thread.h"

#include "tests/support/eventually.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using apps::common::qt::postTo;
using apps::common::qt::QtMainThread;
using namespace std::chrono_literals;

namespace {

class QtMainThreadTest : public ::testing::Test {
protected:
    // Runs the Qt event loop until `pred` holds.
    bool pumpUntil(const std::function<bool()>& pred) {
        // Each round handles events for at most about 10 ms before the condition is looked at
        // again; after 30 seconds the wait gives up and returns false.
        return test::eventually([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return pred();
        }, std::chrono::seconds(30));
    }

    // Declared before `app_` because QCoreApplication keeps referring to the count and the array
    // for its whole life; members are built in this order and destroyed in reverse.
    int argc_ = 1;
    char arg0_[8] = "test";
    char* argv_[2] = {arg0_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

TEST_F(QtMainThreadTest, PostedWorkRunsLaterInOrderOnTheMainThread) {
    QtMainThread thread;
    std::vector<int> order;
    bool onMain = true;
    for (int i = 0; i < 3; ++i) {
        // `i` is copied since the task runs after the loop has ended; the rest is captured by
        // reference and outlives the pump below.
        ASSERT_TRUE(thread.post([&, i] {
            order.push_back(i);
            onMain = onMain && thread.isCurrent();
        }));
    }
    EXPECT_TRUE(order.empty()) << "post must not run the work inside the caller";
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onMain);
}

TEST_F(QtMainThreadTest, PostFromAnotherThreadHopsToTheMainThread) {
    QtMainThread thread;
    std::atomic<bool> ran{false};
    bool workerIsCurrent = true;
    bool ranOnMain = false;
    std::thread worker([&] {
        workerIsCurrent = thread.isCurrent();
        thread.post([&] {
            ranOnMain = thread.isCurrent();
            ran = true;
        });
    });
    // Joining before pumping shows that `post` does not wait for its task, as the main thread is
    // not handling events here.
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return ran.load(); }));
    EXPECT_FALSE(workerIsCurrent);
    EXPECT_TRUE(ranOnMain);
}

// Work posted from another thread while the main thread is busy with its
// event loop, through a QtMainThread and straight to an object of the main
// thread: each task runs once, in order, and finds what it carries as the
// poster left it. (The main thread often takes such work without being
// woken for it; the thread checker must see that hand-off too.)
TEST_F(QtMainThreadTest, WorkPostedFromAnotherThreadWhileTheLoopRunsArrivesWhole) {
    QtMainThread thread;
    QObject receiver;
    const std::pair<const char*, std::function<bool(std::function<void()>)>> ways[] = {
        {"QtMainThread::post", [&](std::function<void()> task) { return thread.post(std::move(task)); }},
        {"postTo", [&](std::function<void()> call) { return postTo(&receiver, std::move(call)); }},
    };
    for (const auto& [name, post] : ways) {
        SCOPED_TRACE(name);
        constexpr int kTasks = 2000;
        std::vector<int> seen;
        seen.reserve(kTasks);
        bool whole = true;
        std::thread worker([&] {
            for (int i = 0; i < kTasks; ++i) {
                // Sixteen copies of the task's own number: for task 5 the size must be 16 and both
                // ends 5 when it runs, or the hand-off lost or mixed something.
                auto carried = std::make_shared<std::vector<int>>(16, i);
                post([&, i, carried] {
                    whole = whole && carried->size() == 16 && carried->front() == i && carried->back() == i;
                    seen.push_back(i);
                });
            }
        });
        // The result is kept and asserted only after the join: a failed ASSERT returns from the
        // test, and destroying a thread that is still joinable ends the program.
        const bool all = pumpUntil([&] { return seen.size() == kTasks; });
        worker.join();
        ASSERT_TRUE(all);
        EXPECT_TRUE(whole);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST_F(QtMainThreadTest, TimersRunOnceInDueOrderAndCancelStopsThem) {
    QtMainThread thread;
    std::vector<int> order;
    // Started in the opposite order to their due times, so the expected 1, 2 can only come from
    // the delays.
    thread.after(40ms, [&] { order.push_back(2); });
    thread.after(0ms, [&] { order.push_back(1); });
    // Due between the other two: if the cancel failed, 99 would turn up before the 2.
    const auto cancelled = thread.after(10ms, [&] { order.push_back(99); });
    EXPECT_NE(cancelled, 0u);
    EXPECT_TRUE(thread.cancel(cancelled));
    EXPECT_FALSE(thread.cancel(cancelled));
    ASSERT_TRUE(pumpUntil([&] { return order.size() >= 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A timer that fires removes its own entry before its task runs, and a cancelled one is
    // removed at once.
    EXPECT_EQ(thread.pendingTimers(), 0u);
}

TEST_F(QtMainThreadTest, RepeatingTimerRunsUntilCancelledFromItsHandler) {
    QtMainThread thread;
    int runs = 0;
    // The handler refers to the timer being built in this same statement, which works because it
    // first runs from the event loop, after `start`.
    apps::common::RepeatingTimer timer(thread, 5ms, [&] {
        if (++runs == 3) {
            timer.cancel();
        }
    });
    timer.start();
    ASSERT_TRUE(pumpUntil([&] { return !timer.running(); }));
    EXPECT_EQ(runs, 3);
}

TEST_F(QtMainThreadTest, WorkQueuedBeforeDestructionNeverRuns) {
    bool ran = false;
    {
        QtMainThread thread;
        thread.post([&] { ran = true; });
        thread.after(0ms, [&] { ran = true; });
        // Declared after `thread`, so it is destroyed first; its queued call has to vanish with
        // it.
        QObject receiver;
        EXPECT_TRUE(postTo(&receiver, [&] { ran = true; }));
    }
    bool marker = false;
    QtMainThread other;
    // Posted after the earlier calls, so any of those still in the queue would have run by the
    // time the marker is set.
    other.post([&] { marker = true; });
    ASSERT_TRUE(pumpUntil([&] { return marker; }));
    EXPECT_FALSE(ran);
}

TEST_F(QtMainThreadTest, ExceptionInATaskDoesNotReachTheEventLoop) {
    QtMainThread thread;
    bool after = false;
    thread.post([] { throw std::runtime_error("boom"); });
    // Runs only if the loop survived the throw before it.
    thread.post([&] { after = true; });
    ASSERT_TRUE(pumpUntil([&] { return after; }));
}

}  // namespace
