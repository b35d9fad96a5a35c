/*
 * Connects the timer's card source interface and the program's log lines to the card SDK's C API.
 * Result codes of the SDK pass through unchanged, and system-time readings go through the optional
 * map so that they refer to the clock being steered. Log lines from the card source and from the
 * program share one free function and one echo flag.
 */
#include "tools/zirSystemTimeSync/program/zir_card_source.h"

#include "platform/log/caller_copies_to_stderr.h"
#include "sdk/api/zir_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace systimer_program {

namespace {

// Relaxed order is enough, since the flag guards no other data.
std::atomic<bool> gEcho{false};

} // namespace

void setLogEcho(bool echo)
{
    gEcho.store(echo, std::memory_order_relaxed);
}

// With the echo on, the echo is the one copy on standard error: the system
// log's own fallback to standard error (no system log running) leaves these
// lines to it.
void logPrint(std::uint32_t level, const char* text)
{
    if (!gEcho.load(std::memory_order_relaxed)) {
        zir_log_print(level, text);
        return;
    }
    {
        const platform::log::CallerCopiesToStderr echoedHere;
        zir_log_print(level, text);
    }
    const std::size_t n = std::strlen(text);
    // The length check keeps an empty text from being read before its start.
    const bool ends = n > 0 && text[n - 1] == '\n';
    std::fprintf(stderr, "zirSystemTimeSync[%u]: %s%s", level, text, ends ? "" : "\n");
    std::fflush(stderr);
}

// ---- ZirCardTimeSource ------------------------------------------------------------

std::uint32_t ZirCardTimeSource::selectedPtpCard(std::uint8_t* card)
{
    return zir_get_id_selected_ptp_card(card);
}

std::uint32_t ZirCardTimeSource::ptpStatus(std::uint8_t card, ptp_systimer::CardPtpStatus* status)
{
    zir_ptp_status_t s{};
    const zir_status_t rc = zir_get_ptp_status(card, &s);
    if (rc != ZIR_OK) {
        // On failure *status is left untouched.
        return rc;
    }
    status->state = s.state;
    status->ptpTime = s.ptp_time;
    status->utcOffsetValid = s.utc_offset_valid;
    status->utcOffset = static_cast<std::uint32_t>(s.utc_offset);
    return ZIR_OK;
}

std::uint32_t ZirCardTimeSource::epochAndTwoPoint(std::uint8_t card, std::uint64_t* systemBefore,
                                                  std::uint64_t* systemAfter, std::uint64_t* ptp)
{
    const zir_status_t rc = zir_get_epoch_and_2point(card, systemBefore, systemAfter, ptp);
    // Readings are mapped only after a successful call. The PTP time is not mapped, as it does not
    // come from the system clock.
    if (rc != ZIR_OK || !map_) {
        return rc;
    }
    *systemBefore = map_(*systemBefore);
    *systemAfter = map_(*systemAfter);
    return ZIR_OK;
}

void ZirCardTimeSource::logPrint(std::uint32_t level, const char* text)
{
    // The qualified name is needed: a plain logPrint would call this member again without end.
    systimer_program::logPrint(level, text);
}

} // namespace systimer_program
