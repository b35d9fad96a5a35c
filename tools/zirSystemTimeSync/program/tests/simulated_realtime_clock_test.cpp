#include "tools/zirSystemTimeSync/program/simulated_realtime_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

using systimer_program::RealtimeSimulatedClock;

constexpr std::int64_t kPpm = 65536;

TEST(TimesyncSimulatedRealtimeClock, ReadsAtAGivenRealtimeInstantAsTheClockDidThen)
{
    RealtimeSimulatedClock sim(3000000, 50 * kPpm);
    const std::int64_t t0 = RealtimeSimulatedClock::realtimeNs();
    // 3 ms ahead of real time, drifting by 50 ppm from there.
    EXPECT_NEAR(static_cast<double>(sim.readingAtRealtime(t0) - t0), 3e6, 1e3);
    const std::int64_t second = 1000000000;
    // (Drift truncates toward zero: 1 ns either way.)
    EXPECT_NEAR(static_cast<double>(sim.readingAtRealtime(t0 + second) - sim.readingAtRealtime(t0)),
                static_cast<double>(second + 50000), 1.0);
    // Any realtime instant, past or future, maps on the same line.
    EXPECT_NEAR(static_cast<double>(sim.readingAtRealtime(t0 - second) - sim.readingAtRealtime(t0)),
                static_cast<double>(-second - 50000), 1.0);

    // A correction that cancels the error makes it run at real speed; a step
    // sets it to the real time.
    ASSERT_EQ(sim.clock().setFrequency(-50 * kPpm), 0);
    const std::int64_t t1 = RealtimeSimulatedClock::realtimeNs();
    EXPECT_NEAR(static_cast<double>(sim.readingAtRealtime(t1 + 10 * second) - sim.readingAtRealtime(t1)),
                static_cast<double>(10 * second), 1.0);
    ASSERT_EQ(sim.clock().step(RealtimeSimulatedClock::realtimeNs()), 0);
    EXPECT_NEAR(static_cast<double>(sim.clock().offsetNs()), 0.0, 5e6);
    EXPECT_EQ(sim.clock().stepCount(), 1);
}

TEST(TimesyncSimulatedRealtimeClock, PinningIsPerCallAndPerThread)
{
    RealtimeSimulatedClock sim(-7000, 0);
    const std::int64_t past = RealtimeSimulatedClock::realtimeNs() - 3600 * std::int64_t{1000000000};
    EXPECT_EQ(sim.readingAtRealtime(past), past - 7000);
    // Afterwards, and on another thread meanwhile, the clock reads the
    // present again.
    const std::int64_t now = RealtimeSimulatedClock::realtimeNs();
    EXPECT_GE(sim.clock().nowNs(), now - 7000);
    std::int64_t other = 0;
    std::thread t([&] { other = sim.clock().nowNs(); });
    t.join();
    EXPECT_GE(other, now - 7000);
}

} // namespace
