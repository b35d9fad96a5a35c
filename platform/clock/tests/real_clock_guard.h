#pragma once
// A test-program environment that reads the machine's clock state when the
// program starts and fails the program when it changed by its end: the
// frequency correction (read with clock_adjtime modes 0, which sets nothing)
// and the realtime-minus-monotonic distance (a step would move it).
//
// real_clock_guard.cpp registers it by itself: list that file among a test
// program's sources (not in a static library, where the linker would drop
// the unreferenced registration).

#include "platform/clock/tests/real_clock_state.h"

#include <gtest/gtest.h>

namespace test {

class RealClockGuard : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    RealClockState before_;
};

} // namespace test
