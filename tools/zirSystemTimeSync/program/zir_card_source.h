#pragma once
// The card side of zirSystemTimeSync: the PTP system timer's card time
// source over the card SDK's C API, and the program's log.
//
// Thread model: the timer calls the card source with its mutex held, from
// the thread of an API call or of a tick; the SDK's per-card calls may run
// from any thread. `logPrint` may be called from any thread.

#include "tools/zirSystemTimeSync/systimer_env.h"

#include <cstdint>
#include <functional>

namespace systimer_program {

// Writes `text` to the SDK's log at `level` (0 error .. 3 debug) and, when
// echoing is on, a copy to standard error as "zirSystemTimeSync[<level>]:
// <text>" on one line.
void logPrint(std::uint32_t level, const char* text);
void setLogEcho(bool echo);

// The card SDK as the timer's card source. `mapSystemTime` turns the
// driver's system-time readings (realtime, ns) into readings of the clock
// being steered; empty: they are that clock's readings already.
class ZirCardTimeSource final : public ptp_systimer::CardTimeSource {
public:
    using SystemTimeMap = std::function<std::uint64_t(std::uint64_t realtimeNs)>;

    explicit ZirCardTimeSource(SystemTimeMap mapSystemTime = {}) : map_(std::move(mapSystemTime)) {}

    std::uint32_t selectedPtpCard(std::uint8_t* card) override;
    std::uint32_t ptpStatus(std::uint8_t card, ptp_systimer::CardPtpStatus* status) override;
    std::uint32_t epochAndTwoPoint(std::uint8_t card, std::uint64_t* systemBefore, std::uint64_t* systemAfter,
                                   std::uint64_t* ptp) override;
    void logPrint(std::uint32_t level, const char* text) override;

private:
    SystemTimeMap map_;
};

} // namespace systimer_program
