#pragma once
// The card's PTP clock: TAI, derived from this machine's realtime clock
// (UTC) plus the 37 s that TAI was ahead of UTC when this was written, plus
// an offset that tests set to stand for a card that is off the host's time.
// The machine's clock is only read, never changed.
//
// Thread-safe.

#include <atomic>
#include <cstdint>

namespace sim {

inline constexpr std::int64_t kTaiMinusUtcSeconds = 37;

struct PtpTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    std::uint64_t totalNanoseconds() const { return seconds * 1000000000ULL + nanoseconds; }
    // Seconds in bits 32-63, nanoseconds in bits 0-31, as the frame-pulse
    // values and the one-access TAI register carry it.
    std::uint64_t packed() const { return seconds << 32 | nanoseconds; }
};

class PtpClock {
public:
    PtpClock(std::int64_t offsetNs, bool running) : offsetNs_(offsetNs), running_(running) {}

    void setOffset(std::int64_t offsetNs) { offsetNs_.store(offsetNs); }
    std::int64_t offset() const { return offsetNs_.load(); }
    void setRunning(bool running) { running_.store(running); }
    bool running() const { return running_.load(); }

    // TAI now; zero while the clock is not running.
    PtpTime now() const;

    // TAI of a realtime clock reading (ns since 1970), for tests.
    PtpTime fromRealtime(std::int64_t realtimeNs) const;

private:
    std::atomic<std::int64_t> offsetNs_;
    std::atomic<bool> running_;
};

}  // namespace sim
