#include "tools/zirSystemTimeSync/libptp_systimer.h"

#include "streaming/core/ptp/ptp_calc.h"
#include "tools/zirSystemTimeSync/ptp_systimer_servo.h"
#include "tools/zirSystemTimeSync/systimer_env.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <array>
#include <mutex>
#include <vector>

namespace ptp_systimer {

namespace {

using namespace std::chrono_literals;

enum State : int { kClosed = 0, kOpened = 1, kRunning = 2 };

struct Callback {
    std::uint64_t type;
    _ptp_systimer_cb_arg_t arg;
};
using Callbacks = std::vector<Callback>;

// A reading's two system times bracket the card's latch, and the servo takes
// their middle as the latch's system time: wrong by up to half the bracket.
// A thread preempted between the reads widens the bracket by as long as it
// waited (milliseconds on a loaded machine), and the servo would steer the
// clock by that error. So a reading whose bracket is wider than twice the
// narrowest of the recent ones (and wider than a floor that any undisturbed
// reading stays under) is dropped. The recent ones include the dropped, so a
// lasting change of the width is followed within one window of ticks.
class BracketFilter {
public:
    static constexpr std::size_t kWindow = 16;
    static constexpr std::uint64_t kFloorNs = 20000;

    void reset()
    {
        count_ = 0;
        next_ = 0;
    }

    // Records `width` (ns) and says whether the reading is fit to use.
    bool accept(std::uint64_t width)
    {
        std::uint64_t narrowest = width;
        for (std::size_t i = 0; i < count_; ++i) {
            narrowest = std::min(narrowest, widths_[i]);
        }
        widths_[next_] = width;
        next_ = (next_ + 1) % kWindow;
        count_ = std::min(count_ + 1, kWindow);
        const std::uint64_t limit = narrowest > UINT64_MAX / 2 ? UINT64_MAX : 2 * narrowest;
        return width <= std::max(kFloorNs, limit);
    }

private:
    std::array<std::uint64_t, kWindow> widths_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

struct Library {
    std::mutex mutex;
    int state = kClosed;
    std::uint8_t cardId = 0;
    // False while no PTP-selected card is known: the start then waits for
    // one instead of disciplining the clock from whichever card is 0.
    bool cardKnown = false;
    ptp_systimer_callback_t callback = nullptr;
    std::uint64_t appliedCoef = LIBPTP_SYSTIMER_COEF_ONE;
    ptp_systimer_servo_t* servo = nullptr;

    Environment configured;
    CardTimeSource* card = nullptr;
    platform::clock::ClockControl* clock = nullptr;
    Loop* loop = nullptr;

    BracketFilter brackets;

    bool timerActive = false;
    std::uint64_t timerId = 0;
    // Ticks of a timer from before a restart or stop find another
    // generation and do nothing, even if one was already on its way.
    std::uint64_t generation = 0;
};

Library& lib()
{
    static Library library;
    return library;
}

void logText(Library& l, std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void logText(Library& l, std::uint32_t level, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    l.card->logPrint(level, text);
}

_ptp_calc_t fromU64(std::uint64_t v)
{
    _ptp_calc_t r;
    ptp_calc_conv_from_uint32(&r, static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32), 0);
    return r;
}

struct Reading {
    CardPtpStatus status;
    std::uint64_t rawPtp = 0;
    _ptp_calc_t ptpUtc{}; // ns
    _ptp_calc_t system{}; // ns, middle of the two system readings
    _ptp_calc_t offset{}; // ptpUtc - system
    std::uint64_t bracket = 0; // ns from the first system reading to the second
};

// Reads the PTP status and the time triple. Returns the SDK's code.
std::uint32_t readTimes(Library& l, Reading* r)
{
    std::uint32_t rc = l.card->ptpStatus(l.cardId, &r->status);
    if (rc != 0) {
        return rc;
    }
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    rc = l.card->epochAndTwoPoint(l.cardId, &before, &after, &r->rawPtp);
    if (rc != 0) {
        return rc;
    }
    r->bracket = after >= before ? after - before : UINT64_MAX;
    r->ptpUtc = fromU64(r->rawPtp);
    if (r->status.utcOffsetValid != 0) {
        _ptp_calc_t offsetNs;
        ptp_calc_conv_from_uint32(&offsetNs, r->status.utcOffset, 0, 0);
        ptp_calc_mul_by_uint32(&offsetNs, &offsetNs, 1000000000u);
        ptp_calc_sub(&r->ptpUtc, &r->ptpUtc, &offsetNs);
    }
    // The sum of two 64-bit times needs 65 bits.
    const _ptp_calc_t b = fromU64(before);
    const _ptp_calc_t a = fromU64(after);
    ptp_calc_add(&r->system, &b, &a);
    ptp_calc_logical_shift_right(&r->system, &r->system, 1);
    ptp_calc_sub(&r->offset, &r->ptpUtc, &r->system);
    return 0;
}

// Whether the card vouches for its time enough to set the clock to it: in
// sync, its clock running (a card whose PTP clock does not run reads 0) and
// the UTC time a positive time the clock can be set to.
bool vouchesForStep(const Reading& r)
{
    if (r.status.state != kPtpStateSync || r.rawPtp == 0) {
        return false;
    }
    const _ptp_calc_t zero{0, 0};
    const _ptp_calc_t maxClock = fromU64(static_cast<std::uint64_t>(INT64_MAX));
    return ptp_calc_cmp(&r.ptpUtc, &zero) > 0 && ptp_calc_cmp(&r.ptpUtc, &maxClock) <= 0;
}

void cancelTimer(Library& l)
{
    ++l.generation;
    if (l.timerActive) {
        l.loop->cancelTimer(l.timerId);
        l.timerActive = false;
    }
}

void deliver(ptp_systimer_callback_t callback, const Callbacks& callbacks)
{
    if (callback == nullptr) {
        return;
    }
    for (const Callback& c : callbacks) {
        callback(c.type, &c.arg);
    }
}

void tick(std::uint64_t generation);

// Steps 1 to 8 of a start: wait for sync, step the clock, start the servo
// and the sampling timer. Library mutex held. On success the state is
// running and `out` holds the callbacks to make once the mutex is released.
std::uint32_t startLocked(Library& l, Callbacks& out)
{
    const std::chrono::nanoseconds period{std::int64_t{7812500} << (l.servo->log_interval + 7)};
    bool reportedNoCard = false;
    bool reportedInvalidTime = false;
    for (;;) {
        if (!l.cardKnown) {
            std::uint8_t id = 0;
            if (l.card->selectedPtpCard(&id) == 0) {
                l.cardId = id;
                l.cardKnown = true;
            } else {
                if (!reportedNoCard) {
                    logText(l, 1, "No PTP-selected card. Waiting for one.");
                    reportedNoCard = true;
                }
                l.loop->sleepFor(1s);
                continue;
            }
        }
        CardPtpStatus status;
        std::uint32_t rc = l.card->ptpStatus(l.cardId, &status);
        if (rc != 0) {
            return rc;
        }
        if (status.state != kPtpStateSync) {
            l.loop->sleepFor(1s);
            continue;
        }
        logText(l, 2, "PTP Sync(Device==%u). currentUtcOffsetValid=%d,currentUtcOffset=%u", l.cardId,
                static_cast<int>(status.utcOffsetValid), status.utcOffset);

        ptp_systimer_servo_update_coef(l.servo, LIBPTP_SYSTIMER_COEF_ONE);
        const int err = l.clock->setFrequency(0);
        if (err != 0) {
            return LIBPTP_SYSTIMER_ERR_SYSTEM + static_cast<std::uint32_t>(err);
        }
        l.appliedCoef = LIBPTP_SYSTIMER_COEF_ONE;

        Reading r;
        rc = readTimes(l, &r);
        if (rc != 0) {
            return rc;
        }
        if (!vouchesForStep(r)) {
            // Stepping to such a time would throw the clock back to 1970
            // (or to nonsense); wait until the card has a time again.
            if (!reportedInvalidTime) {
                logText(l, 1,
                        "PTP time of device %u is not valid (state=%u, ptp_time=%" PRIu64
                        "). Not setting the clock.",
                        l.cardId, r.status.state, r.rawPtp);
                reportedInvalidTime = true;
            }
            l.loop->sleepFor(1s);
            continue;
        }

        std::uint32_t lo = 0;
        std::uint32_t mid = 0;
        ptp_calc_conv_to_uint32(&lo, &mid, nullptr, &r.ptpUtc);
        const std::int64_t target = static_cast<std::int64_t>((static_cast<std::uint64_t>(mid) << 32) | lo);
        const int stepErr = l.clock->step(target);
        if (stepErr != 0) {
            return LIBPTP_SYSTIMER_ERR_SYSTEM + static_cast<std::uint32_t>(stepErr);
        }

        ptp_systimer_servo_start_sync(l.servo, &r.system);
        l.brackets.reset();
        l.brackets.accept(r.bracket);

        cancelTimer(l);
        const std::uint64_t generation = l.generation;
        l.timerId = l.loop->startTimer(1ms, period, [generation] { tick(generation); });
        l.timerActive = true;
        l.state = kRunning;

        out.push_back({LIBPTP_SYSTIMER_CB_SAMPLE,
                       {ptp_calc_conv_to_int32_limited(&r.offset), LIBPTP_SYSTIMER_COEF_ONE}});
        out.push_back({LIBPTP_SYSTIMER_CB_STAGE, {0, 0}});
        return LIBPTP_SYSTIMER_OK;
    }
}

// One sample, on the loop.
void tick(std::uint64_t generation)
{
    Library& l = lib();
    Callbacks out;
    ptp_systimer_callback_t callback = nullptr;
    {
        std::lock_guard lock(l.mutex);
        if (l.state != kRunning || generation != l.generation) {
            return;
        }
        Reading r;
        if (readTimes(l, &r) != 0) {
            return;
        }
        if (r.rawPtp == 0) {
            // The card's clock stopped: its time says nothing about ours.
            return;
        }
        if (!l.brackets.accept(r.bracket)) {
            // The clock keeps its correction until a reading can be trusted.
            return;
        }
        ptp_systimer_sample_t s;
        ptp_systimer_servo_set_sample(l.servo, &r.system, &r.ptpUtc, &s);
        ptp_systimer_servo_update_coef(l.servo, s.coef);
        if (l.clock->setFrequency(ptp_systimer_servo_coef_to_scaled_ppm(s.coef)) != 0) {
            return;
        }
        l.appliedCoef = s.coef;
        out.push_back({LIBPTP_SYSTIMER_CB_SAMPLE, {ptp_calc_conv_to_int32_limited(&s.offset), s.coef}});
        if (s.stage_after != s.stage_before) {
            out.push_back({LIBPTP_SYSTIMER_CB_STAGE, {static_cast<std::int32_t>(s.stage_after), 0}});
        }
        callback = l.callback;
    }
    deliver(callback, out);
}

// A profile or interval change while running: back to opened and through
// the start again, in the caller's hold of the mutex (the first start is
// still inside the loop and never returns to redo it).
std::uint32_t restartIfRunning(Library& l, Callbacks& out)
{
    if (l.state != kRunning) {
        return LIBPTP_SYSTIMER_OK;
    }
    l.state = kOpened;
    cancelTimer(l);
    return startLocked(l, out);
}

// The same for a caller that holds `lock` on the library's mutex: releases
// it and then tells the caller's callback what the restart did.
std::uint32_t restartIfRunning(Library& l, std::unique_lock<std::mutex>& lock)
{
    Callbacks out;
    const std::uint32_t restart = restartIfRunning(l, out);
    const ptp_systimer_callback_t callback = l.callback;
    lock.unlock();
    deliver(callback, out);
    return restart;
}

} // namespace

bool setEnvironment(const Environment& environment)
{
    Library& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state != kClosed) {
        return false;
    }
    l.configured = environment;
    return true;
}

} // namespace ptp_systimer

using ptp_systimer::lib;

extern "C" {

uint32_t libptp_systimer_get_version(void)
{
    return LIBPTP_SYSTIMER_VERSION;
}

uint32_t libptp_systimer_open(void)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state != ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_ALREADY_OPEN;
    }
    if (l.configured.card == nullptr || l.configured.clock == nullptr) {
        return LIBPTP_SYSTIMER_ERR_SYSTEM + ENXIO;
    }
    l.card = l.configured.card;
    l.clock = l.configured.clock;
    l.loop = l.configured.loop != nullptr ? l.configured.loop : &ptp_systimer::mainQueueLoop();

    ptp_systimer_servo_t* servo = nullptr;
    const std::uint32_t rc = ptp_systimer_servo_open(&servo);
    if (rc != 0) {
        return rc;
    }
    ptp_systimer_servo_set_parameter(servo, 0);
    ptp_systimer_servo_set_logInterval(servo, -4);
    l.servo = servo;
    std::uint8_t id = 0;
    if (l.card->selectedPtpCard(&id) == 0) {
        l.cardId = id;
        l.cardKnown = true;
    } else {
        l.cardKnown = false;
    }
    l.state = ptp_systimer::kOpened;
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_close(void)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    ptp_systimer::cancelTimer(l);
    ptp_systimer_servo_close(l.servo);
    l.servo = nullptr;
    l.state = ptp_systimer::kClosed;
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_set_callback_fnc(ptp_systimer_callback_t callback)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    l.callback = callback;
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_set_currentLocalOffset(void)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    if (l.state == ptp_systimer::kRunning) {
        return LIBPTP_SYSTIMER_ERR_RUNNING;
    }
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_start(void)
{
    auto& l = lib();
    std::unique_lock lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    if (l.state == ptp_systimer::kRunning) {
        return LIBPTP_SYSTIMER_ERR_RUNNING;
    }
    ptp_systimer::Callbacks out;
    const std::uint32_t rc = ptp_systimer::startLocked(l, out);
    if (rc != 0) {
        return rc;
    }
    const ptp_systimer_callback_t callback = l.callback;
    ptp_systimer::Loop* loop = l.loop;
    lock.unlock();
    ptp_systimer::deliver(callback, out);
    loop->run();
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_stop(void)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    if (l.state == ptp_systimer::kOpened) {
        return LIBPTP_SYSTIMER_ERR_NOT_RUNNING;
    }
    l.state = ptp_systimer::kOpened;
    ptp_systimer::cancelTimer(l);
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_set_servo_param(int profile)
{
    auto& l = lib();
    std::unique_lock lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    const std::uint32_t rc = ptp_systimer_servo_set_parameter(l.servo, profile);
    if (rc != 0) {
        return rc;
    }
    return ptp_systimer::restartIfRunning(l, lock);
}

uint32_t libptp_systimer_get_servo_param(int* profile)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    if (profile == nullptr) {
        return LIBPTP_SYSTIMER_ERR_PARAMETER;
    }
    *profile = ptp_systimer_servo_get_parameter(l.servo);
    return LIBPTP_SYSTIMER_OK;
}

uint32_t libptp_systimer_set_logInterval(int8_t log_interval)
{
    auto& l = lib();
    std::unique_lock lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    // The servo accepts up to 1; sampling more rarely than once a second is
    // refused here.
    if (log_interval < -7 || log_interval > 0) {
        return LIBPTP_SYSTIMER_ERR_PARAMETER;
    }
    ptp_systimer_servo_set_logInterval(l.servo, log_interval);
    return ptp_systimer::restartIfRunning(l, lock);
}

uint32_t libptp_systimer_get_logInterval(int8_t* log_interval)
{
    auto& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.state == ptp_systimer::kClosed) {
        return LIBPTP_SYSTIMER_ERR_NOT_OPEN;
    }
    if (log_interval == nullptr) {
        return LIBPTP_SYSTIMER_ERR_PARAMETER;
    }
    *log_interval = ptp_systimer_servo_get_logInterval(l.servo);
    return LIBPTP_SYSTIMER_OK;
}

} // extern "C"
