/*
 * Drives the servo with made-up timestamps and compares gains, stages, integrator and coefficient
 * with values worked out by hand. A test opens a servo through makeServo, starts a run at a chosen
 * system time and then feeds samples, usually one second apart. No clock is read or set, so every
 * result follows from the numbers passed in. Several tests also read or write the servo's fields
 * directly to check state that the sample result does not carry.
 */
#include "tools/zirSystemTimeSync/ptp_systimer_servo.h"

#include "platform/clock/clock.h"
#include "tools/zirSystemTimeSync/libptp_systimer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

extern "C" int systimer_headers_compile_as_c(void);

namespace {

constexpr std::uint64_t kOne = LIBPTP_SYSTIMER_COEF_ONE;
constexpr std::int64_t kSecond = 1000000000;

// Widens a signed 64-bit value into the two-word form: the high word is the sign extension, so -1
// becomes all ones in both words and arithmetic across the words stays correct for negative times.
_ptp_calc_t ns(std::int64_t v)
{
    _ptp_calc_t r;
    r.low = static_cast<std::uint64_t>(v);
    r.high = v < 0 ? -1 : 0;
    return r;
}

// The low word alone gives the right value, sign included, as long as the full value fits in 64
// signed bits, which holds for the times and offsets used here.
std::int64_t toNs(const _ptp_calc_t& v)
{
    return static_cast<std::int64_t>(v.low);
}

// Closes the servo on every way out of a test, including the early return of a failed ASSERT.
struct ServoDeleter {
    void operator()(ptp_systimer_servo_t* s) const { ptp_systimer_servo_close(s); }
};
using Servo = std::unique_ptr<ptp_systimer_servo_t, ServoDeleter>;

// The interval is stored first, so that loading the profile scales its gains by that interval. The
// returned pointer owns the servo.
Servo makeServo(int profile, int8_t logInterval)
{
    ptp_systimer_servo_t* s = nullptr;
    EXPECT_EQ(ptp_systimer_servo_open(&s), 0u);
    EXPECT_EQ(ptp_systimer_servo_set_logInterval(s, logInterval), 0u);
    EXPECT_EQ(ptp_systimer_servo_set_parameter(s, profile), 0u);
    return Servo(s);
}

TEST(Servo, ProfilesScaleGainAndFilterWithTheLogInterval)
{
    struct Case {
        int profile;
        int8_t L;
        int stage;
        std::uint32_t C, B, alpha;
        std::int64_t T; // s
    };
    // B and alpha are written as base times 2^(L+7). For profile 1 at L = -4 the factor is 2^3 =
    // 8, giving B = 343 * 8 = 2744 and alpha = 6 * 8 = 48. The rows include both ends of the
    // interval range, -7 and 1.
    const Case cases[] = {
        {0, 0, 0, 1024000, 3536 * 128, 1024, 4}, // 20 * 128 capped at 1024
        {0, 0, 1, 1024000, 1812 * 128, 1024, 4}, {0, 0, 2, 1024000, 1812 * 128, 1024, 0},
        {0, -7, 0, 1024000, 3536, 20, 4},        {0, 1, 1, 1024000, 1812 * 256, 1024, 4},
        {1, -4, 0, 340992, 343 * 8, 48, 12},     {1, -4, 2, 340992, 170 * 8, 48, 0},
        {1, 0, 1, 340992, 272 * 128, 768, 12},   {2, 0, 0, 102400, 35 * 128, 256, 40},
        {2, -7, 1, 102400, 17, 2, 40},           {2, 1, 2, 102400, 17 * 256, 512, 0},
        {3, 0, 0, 102400, 0, 1024, 30},          {3, -7, 2, 102400, 0, 1024, 30},
        {3, 1, 3, 102400, 0, 1024, 0},
    };
    for (const Case& c : cases) {
        Servo s = makeServo(c.profile, c.L);
        const ptp_systimer_stage_t& st = s->stage[c.stage];
        SCOPED_TRACE(testing::Message()
                     << "profile " << c.profile << " L " << int(c.L) << " stage " << c.stage);
        EXPECT_EQ(st.prop_gain, c.C);
        EXPECT_EQ(st.int_gain, c.B);
        EXPECT_EQ(st.alpha, c.alpha);
        // The two weights must sum to 1024, or the filter would scale the offset as well as smooth
        // it.
        EXPECT_EQ(st.one_minus_alpha, 1024 - c.alpha);
        EXPECT_EQ(toNs(st.duration), c.T * kSecond);
        EXPECT_EQ(st.averaging, c.profile == 3 ? 1 : 0);
        EXPECT_EQ(st.rate, c.profile == 3 ? 0 : 1);
        EXPECT_EQ(st.max_change, 0u);
    }
}

TEST(Servo, RefusesProfilesAndIntervalsOutOfRange)
{
    Servo s = makeServo(1, 0);
    for (int profile : {4, -1, 100}) {
        EXPECT_EQ(ptp_systimer_servo_set_parameter(s.get(), profile), LIBPTP_SYSTIMER_ERR_PARAMETER);
    }
    // -8 and 2 lie just outside the accepted range on either side.
    for (int L : {-8, 2, 127}) {
        EXPECT_EQ(ptp_systimer_servo_set_logInterval(s.get(), static_cast<int8_t>(L)),
                  LIBPTP_SYSTIMER_ERR_PARAMETER);
    }
    // The refused calls must leave the earlier profile and interval in place.
    EXPECT_EQ(ptp_systimer_servo_get_parameter(s.get()), 1);
    EXPECT_EQ(ptp_systimer_servo_get_logInterval(s.get()), 0);
    EXPECT_EQ(ptp_systimer_servo_set_logInterval(s.get(), 1), 0u); // the servo itself accepts 1
    // At L = 1 the factor is 2^8 = 256, which shows that changing the interval rescales a profile
    // that is already loaded.
    EXPECT_EQ(s->stage[0].int_gain, 343u * 256);
}

TEST(Servo, FirstSampleOfProfileZeroGivesAboutPlus1Point31Ppm)
{
    Servo s = makeServo(0, 0);
    const _ptp_calc_t start = ns(1700000000 * kSecond);
    ptp_systimer_servo_start_sync(s.get(), &start);
    const _ptp_calc_t sys = ns(1700000000 * kSecond + kSecond);
    const _ptp_calc_t ptp = ns(1700000000 * kSecond + kSecond + 1000); // PTP ahead by 1 us
    ptp_systimer_sample_t r;
    ptp_systimer_servo_set_sample(s.get(), &sys, &ptp, &r);
    // Alpha is 1024 in this stage, so the filter passes the full 1000 ns. The integrator drops by
    // 1000 * 452608 = 452608000, and the proportional term then takes off another 1024000000
    // without being kept in the integrator.
    const std::uint64_t R = kOne - 1000ull * 3536 * 128;
    EXPECT_EQ(s->integrator, R);
    EXPECT_EQ(r.coef, R - 1000ull * 1024000);
    EXPECT_EQ(toNs(r.offset), 1000);
    const std::int64_t f = ptp_systimer_servo_coef_to_scaled_ppm(r.coef);
    // The coefficient is 1476608000 below 1.0. Shifted right by 14 that is 90125, and 90125 * 10^6
    // / 2^20 = 85949.9, truncated to 85949.
    EXPECT_EQ(f, 85949); // the clock speeds up: 1.3115 ppm
    EXPECT_NEAR(f / 65536.0, 1.31, 0.01);
}

TEST(Servo, CoefficientToFrequency)
{
    struct Case {
        std::uint64_t coef;
        std::int64_t scaledPpm;
    };
    // The shift rounds down while the division truncates toward zero, so the two limits are not
    // mirror images. The upper one shifts to 34359738 and gives -32767999; the lower one shifts to
    // -34359739 and gives 32768000. One shifted unit is worth less than one output unit, so the
    // cases next to 1.0 give 0.
    for (const Case& c :
         {Case{kOne, 0}, Case{kOne + (1ull << 14), 0}, Case{kOne - 1, -((-1 * 1000000) / (1 << 20))},
          Case{PTP_SYSTIMER_COEF_MAX, -32767999}, Case{PTP_SYSTIMER_COEF_MIN, 32768000}}) {
        EXPECT_EQ(ptp_systimer_servo_coef_to_scaled_ppm(c.coef), c.scaledPpm) << std::hex << c.coef;
    }
    // The limits are what the kernel accepts, and no more.
    EXPECT_LE(ptp_systimer_servo_coef_to_scaled_ppm(PTP_SYSTIMER_COEF_MIN),
              platform::clock::kMaxFrequencyScaledPpm);
    EXPECT_GE(ptp_systimer_servo_coef_to_scaled_ppm(PTP_SYSTIMER_COEF_MAX),
              -platform::clock::kMaxFrequencyScaledPpm);
}

TEST(Servo, StagesAdvanceByTimeAndStartOverWhenTheClockGoesBack)
{
    Servo s = makeServo(0, 0);
    std::int64_t t = 1000 * kSecond;
    const _ptp_calc_t start = ns(t);
    ptp_systimer_servo_start_sync(s.get(), &start);
    std::vector<std::uint32_t> stages;
    for (int i = 1; i <= 12; ++i) {
        const _ptp_calc_t sys = ns(t + i * kSecond);
        ptp_systimer_sample_t r;
        ptp_systimer_servo_set_sample(s.get(), &sys, &sys, &r);
        stages.push_back(r.stage_after);
    }
    // A stage ends once the elapsed time equals its duration: sample 4 enters stage 1, and sample
    // 8, 4 s after that, enters stage 2. Stage 2 has duration 0 and is kept.
    EXPECT_EQ(stages, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2}));

    // Profile 3 goes on to stage 3 and stays there.
    Servo s3 = makeServo(3, 0);
    ptp_systimer_servo_start_sync(s3.get(), &start);
    ptp_systimer_sample_t r{};
    for (int i = 1; i <= 200; ++i) {
        const _ptp_calc_t sys = ns(t + i * kSecond);
        ptp_systimer_servo_set_sample(s3.get(), &sys, &sys, &r);
        // Three stages of 30 s end at 90 s, so the sample at 89 s is the last one in stage 2.
        if (i == 89) {
            EXPECT_EQ(r.stage_after, 2u);
        }
    }
    EXPECT_EQ(r.stage_after, 3u);

    // A system time before the stage's reference restarts the stage's time.
    Servo s2 = makeServo(0, 0);
    ptp_systimer_servo_start_sync(s2.get(), &start);
    const _ptp_calc_t back = ns(t - 100 * kSecond);
    ptp_systimer_servo_set_sample(s2.get(), &back, &back, &r);
    EXPECT_EQ(toNs(s2->reference), t - 100 * kSecond);
    EXPECT_EQ(r.stage_after, 0u);
    // Only 3 s of the 4 s stage have passed since the moved reference.
    const _ptp_calc_t later = ns(t - 97 * kSecond);
    ptp_systimer_servo_set_sample(s2.get(), &later, &later, &r);
    EXPECT_EQ(r.stage_after, 0u) << "3 s since the reference moved back";
}

TEST(Servo, OffsetsBeyond32BitsAreClampedBeforeFiltering)
{
    for (const std::int64_t offset : {std::int64_t{5} * kSecond, std::int64_t{-5} * kSecond}) {
        Servo s = makeServo(2, 0); // alpha 256: the filter holds a quarter
        const _ptp_calc_t start = ns(0);
        ptp_systimer_servo_start_sync(s.get(), &start);
        const _ptp_calc_t sys = ns(kSecond);
        const _ptp_calc_t ptp = ns(kSecond + offset);
        ptp_systimer_sample_t r;
        ptp_systimer_servo_set_sample(s.get(), &sys, &ptp, &r);
        // 5 s is 5000000000 ns, beyond the 32-bit maximum of 2147483647, so the filter sees the
        // limit of the matching sign. The accumulator starts at zero, which leaves just the new
        // sample's share, 256 * x.
        const std::int64_t x = offset > 0 ? INT32_MAX : INT32_MIN;
        EXPECT_EQ(s->filtered, 256 * x);
        EXPECT_EQ(toNs(r.offset), offset) << "the reported offset is not clamped";
    }
}

// The integrator and the coefficient stop at +-500 ppm: a long one-sided
// offset no longer winds the integrator up to +-10 %, from where it would
// take thousands of samples to come back.
TEST(Servo, CoefficientAndIntegratorStayWithinTheKernelRange)
{
    // An offset of 1 ms moves the integrator by 452608000000 per sample in stage 0, so the second
    // sample already reaches the limit of 562949953421 and the remaining samples push against it.
    for (const std::int64_t offset : {std::int64_t{1000000}, std::int64_t{-1000000}}) {
        Servo s = makeServo(0, 0);
        const _ptp_calc_t start = ns(0);
        ptp_systimer_servo_start_sync(s.get(), &start);
        ptp_systimer_sample_t r{};
        for (int i = 1; i <= 1000; ++i) {
            const _ptp_calc_t sys = ns(i * kSecond);
            const _ptp_calc_t ptp = ns(i * kSecond + offset);
            ptp_systimer_servo_set_sample(s.get(), &sys, &ptp, &r);
            ptp_systimer_servo_update_coef(s.get(), r.coef);
            ASSERT_GE(s->integrator, PTP_SYSTIMER_COEF_MIN);
            ASSERT_LE(s->integrator, PTP_SYSTIMER_COEF_MAX);
            ASSERT_GE(r.coef, PTP_SYSTIMER_COEF_MIN);
            ASSERT_LE(r.coef, PTP_SYSTIMER_COEF_MAX);
        }
        // PTP ahead means the clock has to run faster, which is a smaller coefficient, so a
        // positive offset ends at the minimum.
        const std::uint64_t limit = offset > 0 ? PTP_SYSTIMER_COEF_MIN : PTP_SYSTIMER_COEF_MAX;
        EXPECT_EQ(s->integrator, limit);
        EXPECT_EQ(r.coef, limit);

        // Once the offset turns, the coefficient leaves the limit at once:
        // the proportional term acts on an integrator that sits at the
        // limit rather than far beyond it.
        const _ptp_calc_t sys = ns(1001 * kSecond);
        // The offset now has the opposite sign and a thousandth of the size, 1000 ns. With alpha
        // at 1024 the filter keeps nothing of the earlier samples, so even this small value shows
        // at once.
        const _ptp_calc_t ptp = ns(1001 * kSecond - offset / 1000);
        ptp_systimer_servo_set_sample(s.get(), &sys, &ptp, &r);
        EXPECT_NE(r.coef, limit);
    }
}

TEST(Servo, MaximumChangeLimitsTheStepTowardTheNewCoefficient)
{
    Servo s = makeServo(0, 0);
    // Set after makeServo, since loading a profile resets the stages and leaves this limit at 0,
    // meaning none.
    s->stage[0].max_change = 1000;
    const _ptp_calc_t start = ns(0);
    ptp_systimer_servo_start_sync(s.get(), &start);
    const _ptp_calc_t sys = ns(kSecond);
    const _ptp_calc_t ptp = ns(kSecond + 500);
    ptp_systimer_sample_t r;
    ptp_systimer_servo_set_sample(s.get(), &sys, &ptp, &r);
    // Without the limit, 500 ns would lower the coefficient by 500 * (452608 + 1024000) =
    // 738304000; the step from the starting value of 1.0 is cut to 1000.
    EXPECT_EQ(r.coef, kOne - 1000);
}

TEST(Servo, HeadersCompileAsC)
{
    EXPECT_EQ(systimer_headers_compile_as_c(), 1);
}

} // namespace
