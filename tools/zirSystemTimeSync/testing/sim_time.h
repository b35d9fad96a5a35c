#pragma once
// Simulated time for the PTP system timer's tests and benchmarks: a loop
// whose timers fire in virtual time, and a card whose PTP clock is the true
// time of that virtual world. Hours of servo behaviour run in milliseconds,
// and nothing here reads or sets the machine's clock.
//
// Thread model: single-threaded; the loop runs handlers on the thread that
// calls `run`, and everything else is called from that same thread.

#include "platform/clock/clock.h"
#include "tools/zirSystemTimeSync/systimer_env.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ptp_systimer::testing {

inline constexpr std::int64_t kSecondNs = 1000000000;

// A loop in virtual time: `sleepFor` moves the time on; `run` fires the
// timers in due order, moving the time to each due time, until the time
// would pass the stop time or `stop()` is called.
class SimLoop final : public Loop {
public:
    explicit SimLoop(std::int64_t startNs) : now_(startNs) {}

    std::int64_t now() const { return now_; }
    // A time base for SimulatedClock and the reference card.
    std::function<std::int64_t()> timeBase()
    {
        return [this] { return now_; };
    }

    // `run` returns once the next due time is past `stopNs`, with the time
    // set to `stopNs`.
    void stopAt(std::int64_t stopNs) { stopAt_ = stopNs; }
    // Makes `run` return after the handler that calls it.
    void stop() { stopRequested_ = true; }

    // Called before every handler with the virtual time (for observers).
    void onTick(std::function<void(std::int64_t)> observer) { observer_ = std::move(observer); }

    void sleepFor(Nanoseconds duration) override { now_ += duration.count(); }
    std::uint64_t startTimer(Nanoseconds first, Nanoseconds period, std::function<void()> handler) override;
    void cancelTimer(std::uint64_t id) override;
    void run() override;

    std::size_t activeTimers() const { return timers_.size(); }

private:
    struct Timer {
        std::int64_t due;
        std::int64_t period;
        std::function<void()> handler;
    };

    std::int64_t now_;
    std::int64_t stopAt_ = INT64_MAX;
    bool stopRequested_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Timer> timers_;
    std::function<void(std::int64_t)> observer_;
};

// A card whose PTP time is the virtual world's true UTC plus the UTC offset
// (TAI), read against a system clock. Its state, its running clock and its
// failures are set by the test.
class ReferenceCard final : public CardTimeSource {
public:
    struct Options {
        std::function<std::int64_t()> trueUtcNs;              // the world's true UTC time
        platform::clock::ClockControl* systemClock = nullptr; // what "system time" reads
        std::uint8_t cardId = 0;
        std::uint32_t utcOffset = 37; // s
        bool utcOffsetValid = true;
    };

    explicit ReferenceCard(Options options) : options_(std::move(options)) {}

    // The PTP state reported (3 = sync) until the true time reaches `untilNs`,
    // then `after`.
    void setState(std::uint32_t state) { stateBefore_ = stateAfter_ = state; }
    void setStateUntil(std::uint32_t before, std::int64_t untilNs, std::uint32_t after)
    {
        stateBefore_ = before;
        stateChangeNs_ = untilNs;
        stateAfter_ = after;
    }
    // The card's PTP clock reads 0 (not running) until the true time reaches
    // `untilNs`.
    void stopPtpClockUntil(std::int64_t untilNs) { ptpZeroUntilNs_ = untilNs; }
    // No card is PTP-selected until the true time reaches `untilNs`.
    void unselectedUntil(std::int64_t untilNs) { unselectedUntilNs_ = untilNs; }
    void failStatusWith(std::uint32_t code) { statusFailure_ = code; }
    void failTimesWith(std::uint32_t code) { timesFailure_ = code; }
    // Added to every PTP reading (measurement noise), in ns.
    void setNoise(std::function<std::int64_t()> noise) { noise_ = std::move(noise); }
    // How far (ns) each reading's system times lie before and after the
    // latch of the PTP time: a thread delayed between its reads widens the
    // bracket, and the latch need not be in its middle. Default: both 0.
    struct Bracket {
        std::int64_t before = 0;
        std::int64_t after = 0;
    };
    void setBracket(std::function<Bracket()> bracket) { bracket_ = std::move(bracket); }

    std::uint32_t selectedPtpCard(std::uint8_t* card) override;
    std::uint32_t ptpStatus(std::uint8_t card, CardPtpStatus* status) override;
    std::uint32_t epochAndTwoPoint(std::uint8_t card, std::uint64_t* systemBefore, std::uint64_t* systemAfter,
                                   std::uint64_t* ptp) override;
    void logPrint(std::uint32_t level, const char* text) override { logs_.emplace_back(level, text); }

    const std::vector<std::pair<std::uint32_t, std::string>>& logs() const { return logs_; }
    int statusCalls() const { return statusCalls_; }
    // The card id of the last status or time call.
    int lastCardAsked() const { return lastCard_; }

private:
    Options options_;
    std::uint32_t stateBefore_ = kPtpStateSync;
    std::uint32_t stateAfter_ = kPtpStateSync;
    std::int64_t stateChangeNs_ = 0;
    std::int64_t ptpZeroUntilNs_ = INT64_MIN;
    std::int64_t unselectedUntilNs_ = INT64_MIN;
    std::uint32_t statusFailure_ = 0;
    std::uint32_t timesFailure_ = 0;
    std::function<std::int64_t()> noise_;
    std::function<Bracket()> bracket_;
    std::vector<std::pair<std::uint32_t, std::string>> logs_;
    int statusCalls_ = 0;
    int lastCard_ = -1;
};

} // namespace ptp_systimer::testing
