#pragma once
// The seams of the PTP system timer: where it reads the card's PTP time,
// which clock it steers, and the loop its timer runs on. The program wires
// the card SDK, the machine's clock and the main dispatch queue; tests and
// benchmarks wire a reference card, a simulated clock and a loop that runs
// in simulated time.
//
// Thread model: the library calls the card source and the clock with its
// mutex held, from the thread of the API call or of the timer tick; the
// loop's timer handlers run on the loop's thread (`run` caller).

#include "platform/clock/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace ptp_systimer {

// The card's PTP status as the card SDK reports it.
struct CardPtpStatus {
    std::uint32_t state = 0;   // 0, 1, or 3 = sync
    std::uint64_t ptpTime = 0; // ns, PTP (TAI) time
    std::uint8_t utcOffsetValid = 0;
    std::uint32_t utcOffset = 0; // s, TAI - UTC
};

inline constexpr std::uint32_t kPtpStateSync = 3;

// Card SDK calls the timer makes; results are the SDK's 32-bit codes (0 ok).
class CardTimeSource {
public:
    virtual ~CardTimeSource() = default;
    // The PTP-selected card's id.
    virtual std::uint32_t selectedPtpCard(std::uint8_t* card) = 0;
    virtual std::uint32_t ptpStatus(std::uint8_t card, CardPtpStatus* status) = 0;
    // System time before, card PTP time, system time after; all ns, read
    // together.
    virtual std::uint32_t epochAndTwoPoint(std::uint8_t card, std::uint64_t* systemBefore,
                                           std::uint64_t* systemAfter, std::uint64_t* ptp) = 0;
    // The SDK's log (level 0 error .. 3 debug); `text` is logged unchanged.
    virtual void logPrint(std::uint32_t level, const char* text) = 0;
};

// The main loop: one thread that runs timer handlers.
class Loop {
public:
    using Nanoseconds = std::chrono::nanoseconds;
    virtual ~Loop() = default;
    // Waits `duration` on the calling thread (the start's once-a-second
    // wait for sync).
    virtual void sleepFor(Nanoseconds duration) = 0;
    // Runs `handler` on the loop `first` from now and then every `period`,
    // without leeway. Returns an id for `cancelTimer`. Any thread.
    virtual std::uint64_t startTimer(Nanoseconds first, Nanoseconds period,
                                     std::function<void()> handler) = 0;
    // Stops a timer; does not wait for a handler that is running (callers
    // hold the library mutex, which the handler takes). Any thread.
    virtual void cancelTimer(std::uint64_t id) = 0;
    // Runs the loop on the calling thread until it is stopped from outside.
    virtual void run() = 0;
};

struct Environment {
    CardTimeSource* card = nullptr; // required
    // Required, and never defaulted to the machine's clock: a program that
    // means to set the machine's clock says so by passing a SystemClock.
    platform::clock::ClockControl* clock = nullptr;
    Loop* loop = nullptr; // null: the main dispatch queue
};

// Sets the seams for the next `libptp_systimer_open` (they are taken at
// open). The objects are borrowed: they must outlive the open library.
// Returns false (and changes nothing) while the library is open.
bool setEnvironment(const Environment& environment);

// The loop on the main dispatch queue (`platform::dispatch::mainQueue()`):
// `run` is `dispatchMain`, which returns after `stopMain`.
Loop& mainQueueLoop();

} // namespace ptp_systimer
