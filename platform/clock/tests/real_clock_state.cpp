/*
 * Takes the clock snapshot; ok reports the frequency call alone, and the distance is filled in
 * either way.
 */
#include "platform/clock/tests/real_clock_state.h"

#include "platform/clock/clock.h"

#include <ctime>

namespace test {

namespace {

std::int64_t readNs(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

RealClockState readRealClockState()
{
    RealClockState state;
    platform::clock::SystemClock clock;
    state.ok = clock.frequency(&state.frequencyScaledPpm) == 0;
    // Two separate reads, so the time between them enters the distance.
    state.realtimeMinusMonotonicNs = readNs(CLOCK_REALTIME) - readNs(CLOCK_MONOTONIC);
    return state;
}

} // namespace test
