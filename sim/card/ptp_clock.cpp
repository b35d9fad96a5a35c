/*
 * Reads the host clock and converts it to card time; an all-zero PtpTime stands both for a stopped
 * clock and for a result at or before zero.
 */
#include "sim/card/ptp_clock.h"

#include <time.h>

namespace sim {

PtpTime PtpClock::fromRealtime(std::int64_t realtimeNs) const
{
    const std::int64_t tai = realtimeNs + kTaiMinusUtcSeconds * 1000000000LL + offsetNs_.load();
    // The unsigned casts below need a positive sum, which a large negative offset can prevent.
    if (tai <= 0) {
        return {};
    }
    return PtpTime{static_cast<std::uint64_t>(tai / 1000000000LL),
                   static_cast<std::uint32_t>(tai % 1000000000LL)};
}

PtpTime PtpClock::now() const
{
    if (!running_.load()) {
        return {};
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return fromRealtime(static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

}  // namespace sim
