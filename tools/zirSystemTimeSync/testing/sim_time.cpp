/*
 * Fires timers in virtual time and answers card queries from a true-time function supplied in the
 * options. The loop picks the earliest due timer, moves the time forward to it, reschedules it and
 * calls its handler. Card calls check their injected failure first, then build a whole answer from
 * one reading of the true time.
 */
#include "tools/zirSystemTimeSync/testing/sim_time.h"

namespace ptp_systimer::testing {

std::uint64_t SimLoop::startTimer(Nanoseconds first, Nanoseconds period, std::function<void()> handler)
{
    const std::uint64_t id = nextId_++;
    timers_[id] = Timer{now_ + first.count(), period.count(), std::move(handler)};
    return id;
}

void SimLoop::cancelTimer(std::uint64_t id)
{
    timers_.erase(id);
}

void SimLoop::run()
{
    stopRequested_ = false;
    while (!stopRequested_ && !timers_.empty()) {
        // Earliest due; equal due times in the order the timers were made.
        auto next = timers_.begin();
        // The map is ordered by id and ids only grow, so the strict comparison lets the older
        // timer win a tie.
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due < next->second.due) {
                next = it;
            }
        }
        // A timer due exactly at the stop time still fires.
        if (next->second.due > stopAt_) {
            now_ = stopAt_;
            return;
        }
        // A handler that sleeps can carry the time past another timer's due time; that timer then
        // fires late, at the current time.
        if (next->second.due > now_) {
            now_ = next->second.due;
        }
        // Rescheduling must precede the call, because a handler that cancels its own timer erases
        // this entry. Adding to the old due time keeps a late tick from shifting later ones.
        next->second.due += next->second.period;
        // The handler may cancel or start timers: call a copy.
        const std::function<void()> handler = next->second.handler;
        if (observer_) {
            observer_(now_);
        }
        handler();
    }
}

std::uint32_t ReferenceCard::selectedPtpCard(std::uint8_t* card)
{
    if (options_.trueUtcNs() < unselectedUntilNs_) {
        return 0xC1000D00u; // the SDK's "internal": no PTP-selected card
    }
    *card = options_.cardId;
    return 0;
}

std::uint32_t ReferenceCard::ptpStatus(std::uint8_t card, CardPtpStatus* status)
{
    ++statusCalls_;
    lastCard_ = card;
    if (statusFailure_ != 0) {
        return statusFailure_;
    }
    const std::int64_t now = options_.trueUtcNs();
    status->state = now < stateChangeNs_ ? stateBefore_ : stateAfter_;
    status->utcOffsetValid = options_.utcOffsetValid ? 1 : 0;
    status->utcOffset = options_.utcOffset;
    // With an offset of 37 s the card reads 37000000000 ns ahead of true UTC.
    status->ptpTime = now < ptpZeroUntilNs_
                          ? 0
                          : static_cast<std::uint64_t>(now + std::int64_t{options_.utcOffset} * kSecondNs);
    return 0;
}

std::uint32_t ReferenceCard::epochAndTwoPoint(std::uint8_t card, std::uint64_t* systemBefore,
                                              std::uint64_t* systemAfter, std::uint64_t* ptp)
{
    lastCard_ = card;
    if (timesFailure_ != 0) {
        return timesFailure_;
    }
    const std::int64_t now = options_.trueUtcNs();
    const Bracket bracket = bracket_ ? bracket_() : Bracket{};
    const std::int64_t system = options_.systemClock->nowNs();
    *systemBefore = static_cast<std::uint64_t>(system - bracket.before);
    if (now < ptpZeroUntilNs_) {
        *ptp = 0;
    } else {
        const std::int64_t n = noise_ ? noise_() : 0;
        *ptp = static_cast<std::uint64_t>(now + std::int64_t{options_.utcOffset} * kSecondNs + n);
    }
    *systemAfter = static_cast<std::uint64_t>(system + bracket.after);
    return 0;
}

} // namespace ptp_systimer::testing
