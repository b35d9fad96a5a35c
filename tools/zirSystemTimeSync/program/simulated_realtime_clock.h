#pragma once
// The clock zirSystemTimeSync steers in tests instead of the machine's.
//
// Thread model: every member may be called from any thread; the realtime
// reading that `readingAtRealtime` asks about is pinned for the calling
// thread only.

#include "platform/clock/clock.h"

#include <cstdint>

namespace systimer_program {

// A simulated clock whose time base is the machine's realtime clock (read,
// never set): it starts `initialOffsetNs` ahead of real time and runs
// `frequencyErrorScaledPpm` fast plus whatever correction it is given.
class RealtimeSimulatedClock {
public:
    RealtimeSimulatedClock(std::int64_t initialOffsetNs, std::int64_t frequencyErrorScaledPpm);

    platform::clock::SimulatedClock& clock() { return clock_; }

    // What the simulated clock read at the instant the realtime clock read
    // `realtimeNs` (ns since the epoch). The driver stamps the card's PTP
    // time with realtime readings; this turns them into readings of the
    // clock being steered, as if the driver had read that clock.
    std::int64_t readingAtRealtime(std::int64_t realtimeNs);

    static std::int64_t realtimeNs();

private:
    platform::clock::SimulatedClock clock_;
};

} // namespace systimer_program
