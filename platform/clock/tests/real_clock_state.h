#pragma once
// What the tests watch of the machine's clock: its frequency correction and
// the realtime-minus-monotonic distance (a step moves it). Reading it sets
// nothing: the frequency comes from clock_adjtime with modes 0.

#include <cstdint>

namespace test {

struct RealClockState {
    bool ok = false;
    std::int64_t frequencyScaledPpm = 0; // 2^-16 ppm
    std::int64_t realtimeMinusMonotonicNs = 0;
};

RealClockState readRealClockState();

// Largest change of realtime - monotonic accepted as "not stepped": without
// a step the distance moves only by slewing while the tests run.
inline constexpr std::int64_t kStepToleranceNs = 200000000;

} // namespace test
