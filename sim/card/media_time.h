#pragma once
// Time as the simulated card's media side counts it: nanoseconds of PTP
// time for what the pipes send, and of the steady clock for how long
// received units wait.

#include <chrono>
#include <cstdint>

namespace sim::media {

inline constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;

// RTP timestamp (or any 32-bit count that wraps) `a` is later than `b`.
inline bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Steady time (ns): the receive merge's skew window and the engines' waits.
inline std::uint64_t steadyNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace sim::media
