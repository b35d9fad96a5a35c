/*
 * Exercises two scope guards that collect steps and run them, newest first, when they leave scope.
 * Each test builds its guard in an inner block, so the steps have finished by the time the
 * recorded order is compared. The expectations cover the limit on steps, steps that are empty or
 * throw, and, for the mutex variant, which locks are held before and after the steps run.
 */
#include "streaming/core/util/qvn_finally.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(QvnFinally, StepsRunLastFirstAndANinthIsDropped)
{
    std::vector<int> order;
    {
        qvn_finally undo;
        for (int i = 1; i <= 9; ++i) {
            // add() reports whether it took the step: true for i = 1 to 8, false for i = 9, which
            // is why 9 is missing from the final order.
            EXPECT_EQ(undo.add([&order, i] { order.push_back(i); }), i <= 8) << i;
        }
        EXPECT_EQ(undo.count(), 8u);
    }
    EXPECT_EQ(order, (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(QvnFinally, EmptyAndThrowingStepsDoNotStopTheOthers)
{
    std::vector<int> order;
    {
        qvn_finally undo;
        undo += [&] { order.push_back(1); };
        undo += std::function<void()>();
        undo += [] { throw std::runtime_error("undo failed"); };
        undo += [&] { order.push_back(4); };
    }
    EXPECT_EQ(order, (std::vector<int>{4, 1}));
}

TEST(QvnFinallyMutex, FullObjectLocksNothing)
{
    std::mutex a, b, c;
    {
        qvn_finally_mutex undo;
        EXPECT_TRUE(undo.push(a, nullptr));
        EXPECT_TRUE(undo.push(b, nullptr));
        EXPECT_FALSE(undo.push(c, nullptr));
        // The refused push must leave c unlocked; this try_lock takes it, hence the unlock that
        // follows.
        EXPECT_TRUE(c.try_lock());
        c.unlock();
        EXPECT_FALSE(a.try_lock());
    }
    EXPECT_TRUE(a.try_lock());
    EXPECT_TRUE(b.try_lock());
    a.unlock();
    b.unlock();
}

TEST(QvnFinallyMutex, EachStepRunsAfterItsMutexIsReleased)
{
    std::mutex a, b;
    std::vector<std::string> seen;
    {
        qvn_finally_mutex undo;
        undo.push(a, [&] {
            const bool free = a.try_lock();
            seen.push_back(free ? "a free" : "a held");
            if (free) {
                a.unlock();
            }
        });
        undo.push(b, [&] {
            const bool free = b.try_lock();
            seen.push_back(free ? "b free" : "b held");
            if (free) {
                b.unlock();
            }
        });
    }
    // b was pushed last, so its step reports first.
    EXPECT_EQ(seen, (std::vector<std::string>{"b free", "a free"}));
}

}  // namespace
