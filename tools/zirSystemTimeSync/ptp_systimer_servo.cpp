/*
 * Computes the clock-rate coefficient that steers the system clock towards PTP time. A profile
 * fills four stages with gains and durations, and the log interval scales them; start_sync then
 * resets the running state, and each set_sample call filters the offset, updates the integrator
 * and may move on to the next stage. The servo touches no clock itself: the caller takes the
 * coefficient from the result, can convert it to scaled ppm, and reports the applied one through
 * update_coef.
 */
#include "tools/zirSystemTimeSync/ptp_systimer_servo.h"

#include "tools/zirSystemTimeSync/libptp_systimer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The limits are held as signed values because a correction is subtracted before clamping and may
// take the coefficient below zero.
constexpr std::int64_t kCoefMin = static_cast<std::int64_t>(PTP_SYSTIMER_COEF_MIN);
constexpr std::int64_t kCoefMax = static_cast<std::int64_t>(PTP_SYSTIMER_COEF_MAX);
constexpr std::uint64_t kCoefOne = LIBPTP_SYSTIMER_COEF_ONE;

struct StageRow {
    // 0 means the stage has no time limit. Profiles 0 to 2 therefore stay in their third stage,
    // and only profile 3 reaches the fourth.
    std::uint32_t seconds;
    std::uint32_t propGain;
    std::uint16_t intGainBase;
    std::uint16_t alphaBase;
};

struct ProfileRow {
    bool averaging;
    StageRow stage[PTP_SYSTIMER_SERVO_STAGES];
};

// One row per profile. Profile 3's gains and weight are used unscaled
// (B 0, no filtering); the others scale B0 and a0 by the log interval.
constexpr ProfileRow kProfiles[PTP_SYSTIMER_SERVO_PROFILES] = {
    {false, {{4, 1024000, 3536, 20}, {4, 1024000, 1812, 20}, {0, 1024000, 1812, 20}, {0, 0, 0, 0}}},
    {false, {{12, 340992, 343, 6}, {12, 340992, 272, 6}, {0, 340992, 170, 6}, {0, 0, 0, 0}}},
    {false, {{40, 102400, 35, 2}, {40, 102400, 17, 2}, {0, 102400, 17, 2}, {0, 0, 0, 0}}},
    {true, {{30, 102400, 0, 0}, {30, 102400, 0, 0}, {30, 102400, 0, 0}, {0, 102400, 0, 0}}},
};

_ptp_calc_t seconds(std::uint32_t s)
{
    // The product is formed in _ptp_calc_t because 12 s is already 12000000000 ns, more than 32
    // bits hold.
    _ptp_calc_t billion;
    ptp_calc_conv_from_uint32(&billion, 1000000000u, 0, 0);
    _ptp_calc_t r;
    ptp_calc_mul_by_uint32(&r, &billion, s);
    return r;
}

void scale(ptp_systimer_servo_t* servo)
{
    if (servo->profile == 3) {
        return;
    }
    // Profile 1 at log interval 0 has shift 7: its first stage gets int_gain 343 << 7 = 43904,
    // alpha 6 << 7 = 768 and one_minus_alpha 256. At interval 1 alpha would be 1536 and is capped
    // at 1024, which turns the filter off. The results are derived from the base values, so
    // repeated calls do not add up.
    const unsigned shift = static_cast<unsigned>(servo->log_interval + 7); // 0..8
    for (ptp_systimer_stage_t& st : servo->stage) {
        st.int_gain = static_cast<std::uint32_t>(st.int_gain_base) << shift;
        st.alpha = std::min<std::uint32_t>(static_cast<std::uint32_t>(st.alpha_base) << shift, 1024);
        st.one_minus_alpha = 1024 - st.alpha;
    }
}

std::int64_t clampCoef(std::int64_t c)
{
    return std::clamp(c, kCoefMin, kCoefMax);
}

} // namespace

extern "C" {

// The caller owns the servo and releases it with ptp_systimer_servo_close. The memory is zeroed,
// so a profile must be set and start_sync called before the first sample; otherwise the gains are
// 0 and the integrator does not start at kCoefOne. On failure *servo is not written.
uint32_t ptp_systimer_servo_open(ptp_systimer_servo_t** servo)
{
    auto* s = static_cast<ptp_systimer_servo_t*>(std::calloc(1, sizeof(ptp_systimer_servo_t)));
    if (s == nullptr) {
        return LIBPTP_SYSTIMER_ERR_SYSTEM + static_cast<std::uint32_t>(errno != 0 ? errno : ENOMEM);
    }
    *servo = s;
    return LIBPTP_SYSTIMER_OK;
}

void ptp_systimer_servo_close(ptp_systimer_servo_t* servo)
{
    std::free(servo);
}

// Replaces the stage settings but keeps the log interval and the running state. Both setters end
// in scale, so they may be called in either order. A refused profile changes nothing.
uint32_t ptp_systimer_servo_set_parameter(ptp_systimer_servo_t* servo, int profile)
{
    if (profile < 0 || profile >= PTP_SYSTIMER_SERVO_PROFILES) {
        return LIBPTP_SYSTIMER_ERR_PARAMETER;
    }
    const ProfileRow& row = kProfiles[profile];
    servo->profile = profile;
    for (int i = 0; i < PTP_SYSTIMER_SERVO_STAGES; ++i) {
        ptp_systimer_stage_t& st = servo->stage[i];
        st = ptp_systimer_stage_t{};
        st.averaging = row.averaging ? 1 : 0;
        st.rate = row.averaging ? 0 : 1;
        st.duration = seconds(row.stage[i].seconds);
        st.prop_gain = row.stage[i].propGain;
        st.int_gain_base = row.stage[i].intGainBase;
        st.alpha_base = row.stage[i].alphaBase;
        if (row.averaging) {
            st.int_gain = 0;
            st.alpha = 1024;
            st.one_minus_alpha = 0;
        }
    }
    scale(servo);
    return LIBPTP_SYSTIMER_OK;
}

uint32_t ptp_systimer_servo_set_logInterval(ptp_systimer_servo_t* servo, int8_t log_interval)
{
    if (log_interval < -7 || log_interval > 1) {
        return LIBPTP_SYSTIMER_ERR_PARAMETER;
    }
    servo->log_interval = log_interval;
    scale(servo);
    return LIBPTP_SYSTIMER_OK;
}

int ptp_systimer_servo_get_parameter(const ptp_systimer_servo_t* servo)
{
    return servo->profile;
}

int8_t ptp_systimer_servo_get_logInterval(const ptp_systimer_servo_t* servo)
{
    return servo->log_interval;
}

// Starts from the nominal rate with an empty filter in stage 0. Profile and log interval are kept.
void ptp_systimer_servo_start_sync(ptp_systimer_servo_t* servo, const _ptp_calc_t* system_time)
{
    servo->current_stage = 0;
    servo->integrator = kCoefOne;
    servo->applied = kCoefOne;
    servo->filtered = 0;
    servo->reference = *system_time;
    servo->ring_pos = 0;
    servo->ring_full = 0;
    servo->prev_system = _ptp_calc_t{0, 0};
    servo->prev_ptp = _ptp_calc_t{0, 0};
}

void ptp_systimer_servo_set_sample(ptp_systimer_servo_t* servo, const _ptp_calc_t* system_time,
                                   const _ptp_calc_t* ptp_time, ptp_systimer_sample_t* result)
{
    // The reference stays on the stage in force at entry, so a stage change further down affects
    // the gains only from the next sample on.
    const ptp_systimer_stage_t& st = servo->stage[servo->current_stage];
    result->stage_before = servo->current_stage;

    _ptp_calc_t diff;
    ptp_calc_sub(&diff, ptp_time, system_time);
    const std::int64_t x = ptp_calc_conv_to_int32_limited(&diff);

    // First-order low-pass in fixed point (accumulator in ns * 1024).
    servo->filtered = static_cast<std::int64_t>(st.alpha) * x +
                      ((servo->filtered * static_cast<std::int64_t>(st.one_minus_alpha)) >> 10);
    // With alpha 768 and an empty filter, an offset of 1000 ns gives 768000, so e is 750; a second
    // such sample gives 768000 + 192000 = 960000 and e is 937. The 32-bit range of e keeps its
    // products with the gains inside 64 bits.
    const std::int64_t e = static_cast<std::int32_t>(servo->filtered >> 10);

    std::int64_t r = static_cast<std::int64_t>(servo->integrator);
    // A positive e means the system clock is behind, and a smaller coefficient makes it run
    // faster. Clamping the stored integrator keeps it from winding up past the limits during a
    // long offset.
    if (st.averaging == 0 && st.rate != 0 && st.int_gain != 0) {
        r = clampCoef(r - e * static_cast<std::int64_t>(st.int_gain));
    } else if (st.averaging != 0) {
        const unsigned count = servo->ring_full != 0 ? PTP_SYSTIMER_SERVO_RING : servo->ring_pos;
        if (count > 0) {
            std::uint64_t sum = 0;
            for (unsigned i = 0; i < count; ++i) {
                sum += servo->ring[i];
            }
            r = clampCoef(static_cast<std::int64_t>((sum / count) << 20));
        }
    }
    servo->integrator = static_cast<std::uint64_t>(r);

    // The proportional part goes into c only and is not accumulated. For e = 750 in profile 1's
    // first stage at interval 0, the integral takes off 32928000 and this line another 255744000.
    std::int64_t c = clampCoef(r - e * static_cast<std::int64_t>(st.prop_gain));
    if (st.max_change != 0) {
        const std::int64_t applied = static_cast<std::int64_t>(servo->applied);
        const std::int64_t m = static_cast<std::int64_t>(st.max_change);
        if (c > applied + m) {
            c = applied + m;
        } else if (c < applied - m) {
            c = applied - m;
        }
    }

    if (!ptp_calc_is_zero(&st.duration)) {
        if (ptp_calc_cmp(&servo->reference, system_time) <= 0) {
            _ptp_calc_t elapsed;
            ptp_calc_sub(&elapsed, system_time, &servo->reference);
            // At most one stage is passed per sample, however long the gap. The bound of 2 keeps
            // the index within the four stages.
            if (ptp_calc_cmp(&elapsed, &st.duration) >= 0 && servo->current_stage <= 2) {
                ++servo->current_stage;
                servo->reference = *system_time;
            }
        } else {
            // The clock went back (a step): the stage starts over from now.
            servo->reference = *system_time;
        }
    }

    servo->prev_system = *system_time;
    servo->prev_ptp = *ptp_time;

    result->coef = static_cast<std::uint64_t>(c);
    // The raw difference is reported, not the filtered e that the coefficient was computed from.
    result->offset = diff;
    result->stage_after = servo->current_stage;
}

void ptp_systimer_servo_update_coef(ptp_systimer_servo_t* servo, uint64_t coef)
{
    servo->applied = coef;
}

int64_t ptp_systimer_servo_coef_to_scaled_ppm(uint64_t coef)
{
    const std::int64_t delta = static_cast<std::int64_t>(coef) - static_cast<std::int64_t>(kCoefOne);
    // The sign flips because a coefficient above kCoefOne stands for a slower clock. A delta of
    // 2^34 becomes 2^20 after the shift and yields -1000000, about -15.26 ppm. Shifting before the
    // multiplication keeps the product small.
    return -((delta >> 14) * 1000000 / (std::int64_t{1} << 20));
}

} // extern "C"
