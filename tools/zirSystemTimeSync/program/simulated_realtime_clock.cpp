#include "tools/zirSystemTimeSync/program/simulated_realtime_clock.h"

#include <ctime>
#include <optional>

namespace systimer_program {

namespace {

// The realtime reading `readingAtRealtime` asks the simulated clock about,
// for the calling thread only; otherwise the clock reads the realtime clock.
thread_local std::optional<std::int64_t> tPinnedRealtime;

} // namespace

std::int64_t RealtimeSimulatedClock::realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

RealtimeSimulatedClock::RealtimeSimulatedClock(std::int64_t initialOffsetNs, std::int64_t frequencyErrorScaledPpm)
    : clock_({[] { return tPinnedRealtime ? *tPinnedRealtime : realtimeNs(); }, initialOffsetNs,
              frequencyErrorScaledPpm})
{
}

std::int64_t RealtimeSimulatedClock::readingAtRealtime(std::int64_t realtime)
{
    tPinnedRealtime = realtime;
    const std::int64_t reading = clock_.nowNs();
    tPinnedRealtime.reset();
    return reading;
}

} // namespace systimer_program
