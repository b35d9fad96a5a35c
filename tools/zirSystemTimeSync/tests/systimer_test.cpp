#include "tools/zirSystemTimeSync/libptp_systimer.h"
#include "tools/zirSystemTimeSync/ptp_systimer_servo.h"

#include "platform/clock/clock.h"
#include "tools/zirSystemTimeSync/systimer_env.h"
#include "tools/zirSystemTimeSync/testing/sim_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// The timer runs against a simulated clock and a reference card in
// simulated time: the clock starts 3 ms ahead and runs 50 ppm fast, the
// card's PTP time is the true time. The machine's clock is never set (the
// clock guard of this program checks that around the run).

namespace {

using platform::clock::SimulatedClock;
using ptp_systimer::testing::kSecondNs;
using ptp_systimer::testing::ReferenceCard;
using ptp_systimer::testing::SimLoop;

constexpr std::int64_t kStart = std::int64_t{1700000000} * kSecondNs;
constexpr std::int64_t kPpm = 65536;
constexpr std::uint32_t kSdkInternal = 0xC1000D00u;

struct Event {
    std::uint64_t type;
    std::int32_t value;
    std::uint64_t coef;
    std::int64_t atNs;       // virtual time of the callback
    std::int64_t trueOffset; // clock - true time then, ns
};

class SystimerTest;
SystimerTest* gTest = nullptr;

class SystimerTest : public ::testing::Test {
protected:
    SystimerTest()
        : loop_(kStart), clock_({loop_.timeBase(), 3000000, 50 * kPpm}),
          card_({loop_.timeBase(), &clock_, 5, 37, true})
    {
        gTest = this;
    }

    void SetUp() override { ASSERT_TRUE(ptp_systimer::setEnvironment({&card_, &clock_, &loop_})); }

    void TearDown() override
    {
        libptp_systimer_close();
        gTest = nullptr;
    }

    static int callback(std::uint64_t type, const _ptp_systimer_cb_arg_t* arg)
    {
        SystimerTest* t = gTest;
        t->events_.push_back({type, arg->value, arg->coef, t->loop_.now(), t->clock_.offsetNs()});
        if (t->onEvent_) {
            // A copy: the observer may call the library, which may report
            // (and record) more events before it returns.
            const Event event = t->events_.back();
            t->onEvent_(event);
        }
        return 0;
    }

    void openWith(int profile, int8_t logInterval)
    {
        ASSERT_EQ(libptp_systimer_open(), 0u);
        ASSERT_EQ(libptp_systimer_set_callback_fnc(&SystimerTest::callback), 0u);
        ASSERT_EQ(libptp_systimer_set_logInterval(logInterval), 0u);
        ASSERT_EQ(libptp_systimer_set_servo_param(profile), 0u);
    }

    // Starts and runs the loop for `seconds` of simulated time.
    std::uint32_t runFor(double seconds)
    {
        loop_.stopAt(loop_.now() + static_cast<std::int64_t>(seconds * 1e9));
        return libptp_systimer_start();
    }

    std::vector<Event> eventsOf(std::uint64_t type) const
    {
        std::vector<Event> out;
        for (const Event& e : events_) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }

    bool logged(std::uint32_t level, const std::string& text) const
    {
        for (const auto& [l, t] : card_.logs()) {
            if (l == level && t == text) {
                return true;
            }
        }
        return false;
    }

    SimLoop loop_;
    SimulatedClock clock_;
    ReferenceCard card_;
    std::vector<Event> events_;
    std::function<void(const Event&)> onEvent_;
};

TEST_F(SystimerTest, ResultCodesFollowTheLibraryState)
{
    EXPECT_EQ(libptp_systimer_get_version(), 0x01000001u);
    int profile = -1;
    int8_t L = 0;
    // Closed: every call but open is refused.
    EXPECT_EQ(libptp_systimer_close(), 0x91000100u);
    EXPECT_EQ(libptp_systimer_set_callback_fnc(nullptr), 0x91000100u);
    EXPECT_EQ(libptp_set_currentLocalOffset(), 0x91000100u);
    EXPECT_EQ(libptp_systimer_start(), 0x91000100u);
    EXPECT_EQ(libptp_systimer_stop(), 0x91000100u);
    EXPECT_EQ(libptp_systimer_set_servo_param(1), 0x91000100u);
    EXPECT_EQ(libptp_systimer_get_servo_param(&profile), 0x91000100u);
    EXPECT_EQ(libptp_systimer_set_logInterval(0), 0x91000100u);
    EXPECT_EQ(libptp_systimer_get_logInterval(&L), 0x91000100u);

    ASSERT_EQ(libptp_systimer_open(), 0u);
    EXPECT_EQ(libptp_systimer_open(), 0x91000200u);
    EXPECT_FALSE(ptp_systimer::setEnvironment({&card_, &clock_, &loop_})) << "seams are fixed while open";
    EXPECT_EQ(libptp_systimer_stop(), 0x91000300u);
    EXPECT_EQ(libptp_set_currentLocalOffset(), 0u);
    EXPECT_EQ(libptp_systimer_get_servo_param(&profile), 0u);
    EXPECT_EQ(profile, 0);
    EXPECT_EQ(libptp_systimer_get_logInterval(&L), 0u);
    EXPECT_EQ(L, -4);

    for (int bad : {4, -1}) {
        EXPECT_EQ(libptp_systimer_set_servo_param(bad), 0x91000500u) << bad;
    }
    for (int bad : {1, -8}) {
        EXPECT_EQ(libptp_systimer_set_logInterval(static_cast<int8_t>(bad)), 0x91000500u) << bad;
    }
    EXPECT_EQ(libptp_systimer_get_servo_param(nullptr), 0x91000500u);
    EXPECT_EQ(libptp_systimer_get_logInterval(nullptr), 0x91000500u);
    EXPECT_EQ(libptp_systimer_set_servo_param(3), 0u);
    EXPECT_EQ(libptp_systimer_set_logInterval(-7), 0u);
    EXPECT_EQ(libptp_systimer_get_servo_param(&profile), 0u);
    EXPECT_EQ(libptp_systimer_get_logInterval(&L), 0u);
    EXPECT_EQ(profile, 3);
    EXPECT_EQ(L, -7);
    EXPECT_EQ(clock_.stepCount(), 0) << "nothing but a start touches the clock";

    EXPECT_EQ(libptp_systimer_close(), 0u);
    EXPECT_EQ(libptp_systimer_close(), 0x91000100u);
    // Reopening starts from the defaults again.
    ASSERT_EQ(libptp_systimer_open(), 0u);
    EXPECT_EQ(libptp_systimer_get_servo_param(&profile), 0u);
    EXPECT_EQ(profile, 0);
}

TEST_F(SystimerTest, OpenWithoutACardSourceOrAClockIsRefused)
{
    ASSERT_TRUE(ptp_systimer::setEnvironment({nullptr, &clock_, &loop_}));
    EXPECT_EQ(libptp_systimer_open(), 0x92000100u + ENXIO);
    EXPECT_EQ(libptp_systimer_close(), 0x91000100u);
    // No clock is never taken to mean the machine's clock.
    ASSERT_TRUE(ptp_systimer::setEnvironment({&card_, nullptr, &loop_}));
    EXPECT_EQ(libptp_systimer_open(), 0x92000100u + ENXIO);
    EXPECT_EQ(libptp_systimer_close(), 0x91000100u);
}

// ---- closed loop, per profile and interval ---------------------------------

struct LoopCase {
    int profile;
    int8_t logInterval;
    std::vector<double> stageAt;    // s after the start at which stages 1, 2 (, 3) begin
    double settledFrom;             // s after the start
    double boundNs;                 // |clock - true time| from then on
    std::optional<double> settleTo; // the offset it settles at (profile 3: proportional only)
    // Readings as on a loaded machine: a few microseconds wide, the latch
    // anywhere in them, and now and then a thread delayed between its reads
    // for up to 5 ms with the latch at one end.
    bool loaded = false;
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << "profile " << c.profile << " L " << int(c.logInterval) << (c.loaded ? " loaded" : "");
}

// The readings of a loaded machine (see LoopCase::loaded), from a fixed seed.
std::function<ReferenceCard::Bracket()> loadedReadings(std::uint32_t seed, int* delayed)
{
    auto random = std::make_shared<std::mt19937>(seed);
    return [random, delayed]() {
        std::uniform_int_distribution<std::int64_t> usual(500, 4000);
        std::uniform_int_distribution<std::int64_t> delay(200000, 5000000);
        std::uniform_int_distribution<int> percent(0, 99);
        if (percent(*random) < 3) {
            ++*delayed;
            const std::int64_t d = delay(*random);
            return percent(*random) < 50 ? ReferenceCard::Bracket{0, d} : ReferenceCard::Bracket{d, 0};
        }
        return ReferenceCard::Bracket{usual(*random), usual(*random)};
    };
}

class SystimerClosedLoop : public SystimerTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(SystimerClosedLoop, SettlesWithinTheProfilesBoundAndStageTimes)
{
    const LoopCase& c = GetParam();
    int delayed = 0;
    if (c.loaded) {
        card_.setBracket(loadedReadings(7, &delayed));
    }
    openWith(c.profile, c.logInterval);
    const double period = std::ldexp(1.0, c.logInterval);
    const double runSeconds = 400;
    ASSERT_EQ(runFor(runSeconds), 0u) << "the start returns 0 once the loop is stopped";

    // The start steps the clock once, to the card's time in UTC.
    EXPECT_EQ(clock_.stepCount(), 1);
    EXPECT_EQ(clock_.lastStepNs(), kStart);
    const auto samples = eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE);
    const auto ticks = static_cast<std::size_t>(runSeconds / period);
    if (c.loaded) {
        // A delayed reading is dropped, and reports nothing.
        ASSERT_GT(delayed, 10);
        EXPECT_LE(samples.size(), ticks + 1 - static_cast<std::size_t>(delayed));
        EXPECT_GT(samples.size(), ticks * 9 / 10);
    } else {
        ASSERT_GT(samples.size(), ticks - 2);
    }
    EXPECT_NEAR(samples.front().value, -3000000, c.loaded ? 3000 : 0)
        << "the first report is the offset found before the step";
    EXPECT_EQ(samples.front().coef, LIBPTP_SYSTIMER_COEF_ONE);

    // Stage reports: 0 at the start, then each stage after its duration (a
    // sample period late at most, as samples fall on the boundary).
    const auto stages = eventsOf(LIBPTP_SYSTIMER_CB_STAGE);
    ASSERT_EQ(stages.size(), c.stageAt.size() + 1);
    EXPECT_EQ(stages[0].value, 0);
    EXPECT_EQ(stages[0].atNs, kStart);
    for (std::size_t i = 0; i < c.stageAt.size(); ++i) {
        const double at = static_cast<double>(stages[i + 1].atNs - kStart) / 1e9;
        EXPECT_EQ(stages[i + 1].value, static_cast<std::int32_t>(i + 1));
        EXPECT_GE(at, c.stageAt[i]) << "stage " << i + 1;
        EXPECT_LE(at, c.stageAt[i] + (i + 1) * period + 0.002) << "stage " << i + 1;
    }

    // Settled: within the bound from the settle time to the end.
    double worst = 0;
    double frequencySum = 0; // 2^-16 ppm
    std::size_t settled = 0;
    for (const Event& e : samples) {
        if (static_cast<double>(e.atNs - kStart) / 1e9 >= c.settledFrom) {
            const double off = static_cast<double>(e.trueOffset) - c.settleTo.value_or(0.0);
            worst = std::max(worst, std::abs(off));
            frequencySum += static_cast<double>(ptp_systimer_servo_coef_to_scaled_ppm(e.coef));
            ++settled;
        }
    }
    ASSERT_GT(settled, 3u);
    EXPECT_LE(worst, c.boundNs);
    // Settled, the correction cancels the oscillator's 50 ppm on average
    // (each sample also answers that sample's measurement noise).
    EXPECT_NEAR(frequencySum / static_cast<double>(settled) / kPpm, -50.0, 0.2);

    std::int64_t f = 0;
    clock_.frequency(&f);
    if (!c.settleTo && !c.loaded) {
        EXPECT_NEAR(static_cast<double>(f) / kPpm, -50.0, 0.2) << "the integrator found the 50 ppm error";
    }
    EXPECT_LE(clock_.largestRequestedMagnitude(), platform::clock::kMaxFrequencyScaledPpm);
}

// Profile 3 has no integral action (its averaging stages get no rate
// ratios), so it settles where the proportional term alone cancels 50 ppm:
// 50e-6 * 2^50 / 102400 ns ahead.
constexpr double kProportionalOnly = 50e-6 * 1125899906842624.0 / 102400.0;

INSTANTIATE_TEST_SUITE_P(
    Profiles, SystimerClosedLoop,
    ::testing::Values(LoopCase{0, 0, {4, 8}, 15, 1000, {}}, LoopCase{1, 0, {12, 24}, 45, 1000, {}},
                      LoopCase{2, 0, {40, 80}, 200, 1000, {}},
                      LoopCase{3, 0, {30, 60, 90}, 150, 0.01 * kProportionalOnly, kProportionalOnly},
                      LoopCase{0, -4, {4, 8}, 15, 1000, {}}, LoopCase{1, -4, {12, 24}, 45, 1000, {}},
                      LoopCase{2, -4, {40, 80}, 200, 1000, {}}, LoopCase{0, -7, {4, 8}, 15, 1000, {}},
                      // The program's closed loops on a loaded machine, held to
                      // the bound of its end-to-end run (10 us).
                      LoopCase{0, -4, {4, 8}, 15, 10000, {}, true}, LoopCase{1, -4, {12, 24}, 45, 10000, {}, true},
                      LoopCase{2, -4, {40, 80}, 160, 10000, {}, true},
                      LoopCase{3, 0, {30, 60, 90}, 100, 0.05 * kProportionalOnly, kProportionalOnly, true}),
    [](const ::testing::TestParamInfo<LoopCase>& info) {
        return "Profile" + std::to_string(info.param.profile) + "_L" +
               (info.param.logInterval < 0 ? "m" + std::to_string(-info.param.logInterval)
                                           : std::to_string(info.param.logInterval)) +
               (info.param.loaded ? "_Loaded" : "");
    });

// ---- readings whose system times lie far apart -------------------------------

// One delayed reading with the latch at its start would put the clock 2.5 ms
// off the card's time for a sample; it is dropped, and the clock stays put.
TEST_F(SystimerTest, AReadingDelayedBetweenItsSystemTimesIsDropped)
{
    int reading = 0;
    card_.setBracket([&]() {
        ++reading;
        return reading % 50 == 0 ? ReferenceCard::Bracket{0, 5000000} : ReferenceCard::Bracket{1000, 1000};
    });
    openWith(0, 0);
    ASSERT_EQ(runFor(200), 0u);
    const auto samples = eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE);
    EXPECT_EQ(samples.size(), 200u - 200u / 50u + 1u) << "one sample a second, the delayed ones left out";
    for (const Event& e : samples) {
        if (e.atNs - kStart >= 15 * kSecondNs) {
            EXPECT_LT(std::abs(e.value), 2000) << "a delayed reading reached the servo at " << (e.atNs - kStart) / 1e9;
            EXPECT_LT(std::abs(e.trueOffset), 1000) << (e.atNs - kStart) / 1e9;
        }
    }
}

// Readings that get wider for good (a slower path to the card) are used
// again once the narrow ones are out of the recent window: the clock is not
// left without samples.
TEST_F(SystimerTest, ALastingWiderReadingIsFollowed)
{
    bool wide = false;
    card_.setBracket([&]() {
        return wide ? ReferenceCard::Bracket{100000, 100000} : ReferenceCard::Bracket{2000, 2000};
    });
    loop_.onTick([&](std::int64_t now) { wide = now >= kStart + 60 * kSecondNs; });
    openWith(0, 0);
    ASSERT_EQ(runFor(120), 0u);
    std::size_t afterChange = 0;
    std::int64_t firstAfter = 0;
    for (const Event& e : eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE)) {
        if (e.atNs > kStart + 60 * kSecondNs) {
            firstAfter = firstAfter == 0 ? e.atNs - kStart : firstAfter;
            ++afterChange;
            EXPECT_LT(std::abs(e.trueOffset), 1000);
        }
    }
    EXPECT_GT(firstAfter, 60 * kSecondNs + 10 * kSecondNs) << "the first wide readings were dropped";
    EXPECT_LE(firstAfter, 60 * kSecondNs + 17 * kSecondNs) << "within one window of ticks";
    EXPECT_GE(afterChange, 60u - 17u);
}

// ---- the start sequence -------------------------------------------------------

TEST_F(SystimerTest, StartWaitsForSyncThenLogsAndSteps)
{
    card_.setStateUntil(1, kStart + 10 * kSecondNs, 3);
    openWith(1, 0);
    ASSERT_EQ(runFor(30), 0u);
    EXPECT_GE(card_.statusCalls(), 10);
    EXPECT_EQ(card_.lastCardAsked(), 5);
    EXPECT_TRUE(logged(2, "PTP Sync(Device==5). currentUtcOffsetValid=1,currentUtcOffset=37"));
    ASSERT_EQ(clock_.stepCount(), 1);
    // The step happened once the card was in sync, to the true time then.
    EXPECT_EQ(clock_.lastStepNs(), kStart + 10 * kSecondNs);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front().atNs, kStart + 10 * kSecondNs);
}

TEST_F(SystimerTest, UtcOffsetIsAppliedOnlyWhenValid)
{
    ReferenceCard taiOnly({loop_.timeBase(), &clock_, 0, 37, false});
    ASSERT_TRUE(ptp_systimer::setEnvironment({&taiOnly, &clock_, &loop_}));
    openWith(0, 0);
    ASSERT_EQ(runFor(2), 0u);
    ASSERT_EQ(clock_.stepCount(), 1);
    EXPECT_EQ(clock_.lastStepNs(), kStart + 37 * kSecondNs)
        << "without a valid offset the PTP time is used as it is";
}

TEST_F(SystimerTest, RefusesToStepToATimeTheCardDoesNotVouchFor)
{
    // The card says sync but its PTP clock does not run yet (reads 0):
    // stepping would throw the clock back to 1970.
    card_.stopPtpClockUntil(kStart + 5 * kSecondNs);
    openWith(0, 0);
    ASSERT_EQ(runFor(20), 0u);
    ASSERT_EQ(clock_.stepCount(), 1);
    EXPECT_EQ(clock_.lastStepNs(), kStart + 5 * kSecondNs);
    EXPECT_TRUE(logged(1, "PTP time of device 5 is not valid (state=3, ptp_time=0). Not setting the clock."));
    int refusals = 0;
    for (const auto& [level, text] : card_.logs()) {
        refusals += text.find("not valid") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1) << "reported once, not every second";
}

TEST_F(SystimerTest, TicksWhileTheCardClockIsStoppedAreSkipped)
{
    openWith(0, 0);
    bool stopped = false;
    onEvent_ = [&](const Event& e) {
        if (!stopped && e.atNs >= kStart + 30 * kSecondNs) {
            stopped = true;
            card_.stopPtpClockUntil(kStart + 40 * kSecondNs);
        }
    };
    ASSERT_EQ(runFor(60), 0u);
    for (const Event& e : eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE)) {
        EXPECT_FALSE(e.atNs > kStart + 31 * kSecondNs && e.atNs < kStart + 40 * kSecondNs)
            << "a sample from a stopped card clock at " << (e.atNs - kStart) / 1e9;
        // Its offset would have been -56 years; the clock stayed close.
        EXPECT_LT(std::abs(e.trueOffset), 1000000);
    }
    EXPECT_EQ(clock_.stepCount(), 1);
    EXPECT_LT(clock_.largestRequestedMagnitude(), 200 * kPpm)
        << "no sample of the stopped clock reached the servo";
}

TEST_F(SystimerTest, WaitsForAPtpSelectedCardInsteadOfUsingCardZero)
{
    card_.unselectedUntil(kStart + 3 * kSecondNs);
    openWith(0, 0);
    ASSERT_EQ(runFor(10), 0u);
    EXPECT_TRUE(logged(1, "No PTP-selected card. Waiting for one."));
    EXPECT_EQ(card_.lastCardAsked(), 5);
    ASSERT_EQ(clock_.stepCount(), 1);
    EXPECT_GE(clock_.lastStepNs(), kStart + 3 * kSecondNs);
}

TEST_F(SystimerTest, StartFailuresAreReturnedAndLeaveTheLibraryOpened)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"status read", [&] { card_.failStatusWith(kSdkInternal); }, [&] { card_.failStatusWith(0); },
         kSdkInternal},
        {"time read", [&] { card_.failTimesWith(0xE00002BCu); }, [&] { card_.failTimesWith(0); },
         0xE00002BCu},
        {"clock setting", [&] { clock_.failSettingWith(EPERM); }, [&] { clock_.failSettingWith(0); },
         0x92000100u + EPERM},
    };
    openWith(0, 0);
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(runFor(5), c.expected) << c.what;
        EXPECT_EQ(libptp_systimer_stop(), 0x91000300u) << c.what << ": still opened, not running";
        EXPECT_EQ(clock_.stepCount(), 0) << c.what;
        c.undo();
    }
    EXPECT_TRUE(events_.empty()) << "a failed start reports no samples";
    EXPECT_EQ(runFor(5), 0u) << "a later start works";
    EXPECT_EQ(clock_.stepCount(), 1);
}

TEST_F(SystimerTest, StopEndsSamplingAndTheLoop)
{
    openWith(0, 0);
    onEvent_ = [&](const Event& e) {
        if (e.type == LIBPTP_SYSTIMER_CB_SAMPLE && e.atNs >= kStart + 10 * kSecondNs) {
            EXPECT_EQ(libptp_systimer_stop(), 0u);
            EXPECT_EQ(libptp_systimer_stop(), 0x91000300u);
        }
    };
    ASSERT_EQ(runFor(100), 0u);
    const auto samples = eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE);
    EXPECT_LE(samples.back().atNs, kStart + 11 * kSecondNs);
    EXPECT_EQ(loop_.activeTimers(), 0u) << "the stopped timer was cancelled";
    EXPECT_LT(loop_.now(), kStart + 100 * kSecondNs) << "no timer left: the loop ended early";
}

TEST_F(SystimerTest, ProfileOrIntervalChangeWhileRunningRestartsTheServo)
{
    openWith(0, 0);
    int changes = 0;
    onEvent_ = [&](const Event& e) {
        if (e.type != LIBPTP_SYSTIMER_CB_SAMPLE) {
            return;
        }
        if (changes == 0 && e.atNs >= kStart + 20 * kSecondNs) {
            ++changes;
            EXPECT_EQ(libptp_systimer_set_servo_param(2), 0u);
        } else if (changes == 1 && e.atNs >= kStart + 40 * kSecondNs) {
            ++changes;
            EXPECT_EQ(libptp_systimer_set_logInterval(-3), 0u);
        }
    };
    ASSERT_EQ(runFor(60), 0u);
    int profile = -1;
    int8_t L = 0;
    libptp_systimer_get_servo_param(&profile);
    libptp_systimer_get_logInterval(&L);
    EXPECT_EQ(profile, 2);
    EXPECT_EQ(L, -3);
    EXPECT_EQ(clock_.stepCount(), 3) << "each restart runs the start sequence, step included";
    EXPECT_EQ(loop_.activeTimers(), 1u) << "the old timers were cancelled";

    std::vector<std::int32_t> stageValues;
    for (const Event& e : eventsOf(LIBPTP_SYSTIMER_CB_STAGE)) {
        stageValues.push_back(e.value);
    }
    // Profile 0 went to 1 and 2, then each restart began at stage 0 again.
    EXPECT_EQ(stageValues, (std::vector<std::int32_t>{0, 1, 2, 0, 0}));

    // After the interval change the samples come every 125 ms.
    const auto samples = eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE);
    const Event& last = samples[samples.size() - 1];
    const Event& before = samples[samples.size() - 2];
    EXPECT_EQ(last.atNs - before.atNs, 125000000);
}

TEST_F(SystimerTest, FailedFrequencySettingSkipsTheTicksCallback)
{
    openWith(0, 0);
    onEvent_ = [&](const Event& e) {
        if (e.atNs >= kStart + 10 * kSecondNs && e.atNs < kStart + 11 * kSecondNs) {
            clock_.failSettingWith(EIO);
        }
    };
    loop_.onTick([&](std::int64_t now) {
        if (now >= kStart + 15 * kSecondNs) {
            clock_.failSettingWith(0);
        }
    });
    ASSERT_EQ(runFor(30), 0u);
    for (const Event& e : eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE)) {
        EXPECT_FALSE(e.atNs > kStart + 11 * kSecondNs && e.atNs < kStart + 15 * kSecondNs)
            << "a callback for a tick whose frequency setting failed";
    }
    EXPECT_GE(eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE).back().atNs, kStart + 29 * kSecondNs) << "sampling resumed";
}

// An oscillator error beyond what the kernel can correct: the requests stay
// within 500 ppm, and once the error is back in range the clock recovers
// quickly because the integrator did not wind up beyond the limit.
TEST_F(SystimerTest, WideFrequencyErrorSaturatesAtTheKernelLimitAndRecovers)
{
    clock_.setFrequencyError(800 * kPpm);
    openWith(0, 0);
    bool changed = false;
    loop_.onTick([&](std::int64_t now) {
        if (!changed && now >= kStart + 60 * kSecondNs) {
            changed = true;
            clock_.setFrequencyError(50 * kPpm);
        }
    });
    ASSERT_EQ(runFor(300), 0u);
    EXPECT_GE(clock_.largestRequestedMagnitude(), platform::clock::kMaxFrequencyScaledPpm - 1)
        << "the servo went to the limit";
    EXPECT_LE(clock_.largestRequestedMagnitude(), platform::clock::kMaxFrequencyScaledPpm)
        << "and never asked for more";
    double settledAt = 0;
    for (const Event& e : eventsOf(LIBPTP_SYSTIMER_CB_SAMPLE)) {
        if (std::abs(e.trueOffset) > 1000) {
            settledAt = static_cast<double>(e.atNs - kStart) / 1e9;
        }
    }
    // About 18 ms behind at 60 s; slewing at up to 450 ppm takes 41 s.
    EXPECT_LE(settledAt, 60 + 90.0);
}

} // namespace
