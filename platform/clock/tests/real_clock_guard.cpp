/*
 * Googletest calls SetUp before the first test and TearDown after the last one, and the reading
 * kept in before_ is what the second compares against.
 */
#include "platform/clock/tests/real_clock_guard.h"

namespace test {

namespace {

// Registered for every test program that links the guard.
const ::testing::Environment* const kGuard = ::testing::AddGlobalTestEnvironment(new RealClockGuard);

} // namespace

void RealClockGuard::SetUp()
{
    before_ = readRealClockState();
    ASSERT_TRUE(before_.ok) << "cannot read the machine clock's frequency";
}

void RealClockGuard::TearDown()
{
    const RealClockState after = readRealClockState();
    ASSERT_TRUE(after.ok);
    // EXPECT, unlike ASSERT, carries on after a mismatch, so the distance is still compared.
    EXPECT_EQ(after.frequencyScaledPpm, before_.frequencyScaledPpm)
        << "the machine clock's frequency correction changed during the tests";
    const std::int64_t moved = after.realtimeMinusMonotonicNs - before_.realtimeMinusMonotonicNs;
    EXPECT_LT(moved < 0 ? -moved : moved, kStepToleranceNs)
        << "the machine clock was stepped during the tests";
}

} // namespace test
