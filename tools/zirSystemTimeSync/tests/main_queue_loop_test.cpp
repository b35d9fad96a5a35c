#include "platform/dispatch/dispatch.h"
#include "tools/zirSystemTimeSync/systimer_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

// The loop the program runs on: the main dispatch queue, in real time
// (tens of milliseconds).

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(MainQueueLoop, FiresOnItsScheduleUntilCancelledFromItsOwnHandler)
{
    ptp_systimer::Loop& loop = ptp_systimer::mainQueueLoop();
    std::vector<SteadyClock::time_point> fires;
    int otherFires = 0;
    const SteadyClock::time_point start = SteadyClock::now();
    std::uint64_t id = 0;
    const std::uint64_t other = loop.startTimer(5ms, 5ms, [&] { ++otherFires; });
    loop.cancelTimer(other); // cancelled before it ever fired
    id = loop.startTimer(1ms, 20ms, [&] {
        fires.push_back(SteadyClock::now());
        if (fires.size() == 5) {
            // The library cancels with its mutex held, from any thread and
            // from the timer's own handler: this must not wait or deadlock.
            loop.cancelTimer(id);
            platform::dispatch::mainQueue().after(60ms, [] { platform::dispatch::stopMain(); });
        }
    });
    loop.run();
    ASSERT_EQ(fires.size(), 5u) << "no tick after the cancel";
    EXPECT_EQ(otherFires, 0);
    for (std::size_t i = 0; i < fires.size(); ++i) {
        // Due at start + 1 ms + i * 20 ms, never before: the schedule is
        // absolute, so a late tick does not push the later ones back.
        EXPECT_GE(fires[i] - start, 1ms + i * 20ms) << i;
    }
}

} // namespace
