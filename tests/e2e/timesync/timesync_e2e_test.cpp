// zirSystemTimeSync end to end: the real program, through the card SDK and
// the driver host, against simulated cards whose PTP time is the real time
// (TAI = realtime + 37 s, UTC offset 37 valid). The program steers a
// simulated clock (--simulated-clock) and runs without CAP_SYS_TIME; the
// machine's clock is checked around the whole run by the clock guard.

#include "tests/e2e/timesync/card_stack.h"

#include "tests/support/descriptor_audit.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zir_e2e::CardStack;
using zir_e2e::Program;

constexpr double kPpm = 65536.0;
constexpr std::uint64_t kCoefOne = std::uint64_t{1} << 50;

struct Sample {
    double t;              // s since the program started
    std::int64_t offsetNs; // the servo's measured offset, PTP minus clock
    std::uint64_t coef;
    std::int64_t clockError; // simulated clock minus the card's UTC time, ns
    std::int64_t frequency;  // the correction in effect, 2^-16 ppm
    int steps;
};

struct Stage {
    double t;
    int stage;
};

struct Trace {
    std::optional<std::string> header;
    std::vector<Sample> samples;
    std::vector<Stage> stages;
};

Trace parseTrace(const std::vector<std::string>& lines)
{
    static const std::regex sample(R"(^sample t_ms=(\d+) offset_ns=(-?\d+) coef=(\d+) clock_minus_realtime_ns=(-?\d+) )"
                                   R"(frequency_scaled_ppm=(-?\d+) steps=(\d+)$)");
    static const std::regex stage(R"(^stage t_ms=(\d+) stage=(\d+)$)");
    Trace trace;
    std::smatch m;
    for (const std::string& line : lines) {
        if (line.rfind("simulated-clock ", 0) == 0) {
            trace.header = line;
        } else if (std::regex_match(line, m, sample)) {
            trace.samples.push_back({std::stod(m[1]) / 1e3, std::stoll(m[2]), std::stoull(m[3]), std::stoll(m[4]),
                                     std::stoll(m[5]), std::stoi(m[6])});
        } else if (std::regex_match(line, m, stage)) {
            trace.stages.push_back({std::stod(m[1]) / 1e3, std::stoi(m[2])});
        }
    }
    return trace;
}

// The clock was stepped to the card's time as measured just before: it is
// then behind by the time from the card's latch to the step (well under a
// millisecond on an idle machine, more under load), no longer 3 ms ahead,
// and certainly not in 1970.
void expectSteppedToTheCardsTime(const Sample& first)
{
    EXPECT_EQ(first.steps, 1);
    EXPECT_LE(first.clockError, 100000) << "still ahead: not stepped";
    EXPECT_GE(first.clockError, -20000000) << "stepped to a time far from the card's";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class TimeSyncE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stack_.start(2, &error)) << error;
    }

    void select(int card)
    {
        std::string error;
        ASSERT_TRUE(stack_.selectPtpCard(card, &error)) << error;
    }

    // Every program is started without CAP_SYS_TIME; check that it really
    // runs without it (and cannot get it back).
    static void expectNoTimeCapability(Program& program)
    {
        const auto caps = zir_e2e::capabilitiesOf(program.pid());
        ASSERT_TRUE(caps.has_value());
        const std::uint64_t bit = std::uint64_t{1} << CAP_SYS_TIME;
        EXPECT_EQ(caps->effective & bit, 0u);
        EXPECT_EQ(caps->permitted & bit, 0u);
        EXPECT_EQ(caps->bounding & bit, 0u);
    }

    test::TempRoot root_;
    CardStack stack_;
};

// ---- the closed loop, per profile -----------------------------------------------

struct LoopCase {
    int profile;
    int logInterval;
    std::vector<double> stageAt; // s after the start at which stages 1, 2 (, 3) begin
    double settledFrom;          // s after the start
    double boundNs;              // |clock error - settleTo| from then on
    double settleTo;             // ns; profile 3 has no integrator and settles off zero
    double runSeconds;
};

void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << "profile " << c.profile << " L " << c.logInterval;
}

class TimeSyncClosedLoop : public TimeSyncE2e, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(TimeSyncClosedLoop, SettlesWithinTheProfilesBoundAndStageTimes)
{
    const LoopCase& c = GetParam();
    // Card 1, so that the program has to find the selected card.
    select(1);
    Program program;
    ASSERT_TRUE(program.start("zirSystemTimeSync", {"--simulated-clock=3000000,50", "-s", std::to_string(c.profile),
                                                    "-i", std::to_string(c.logInterval), "--verbose"}));
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) { return contains(out, "sample "); },
                                20s))
        << program.out() << program.err() << stack_.hostLog();
    expectNoTimeCapability(program);
    std::this_thread::sleep_for(std::chrono::duration<double>(c.runSeconds));
    ASSERT_TRUE(program.running()) << program.out() << program.err();
    program.stop(SIGTERM);

    const Trace trace = parseTrace(program.outLines());
    ASSERT_TRUE(trace.header.has_value()) << program.out();
    EXPECT_EQ(*trace.header, "simulated-clock offset_ns=3000000 frequency_error_scaled_ppm=3276800 cap_sys_time=0");
    ASSERT_FALSE(trace.samples.empty());
    const Sample& first = trace.samples.front();
    const double period = std::ldexp(1.0, c.logInterval);

    // The start measures the 3 ms the clock is ahead, then steps it once to
    // the card's time in UTC; it is never stepped again.
    EXPECT_NEAR(static_cast<double>(first.offsetNs), -3e6, 50e3);
    EXPECT_EQ(first.coef, kCoefOne);
    expectSteppedToTheCardsTime(first);
    for (const Sample& s : trace.samples) {
        ASSERT_EQ(s.steps, 1) << "at " << s.t;
    }
    // A reading whose system times lie far apart (the program was kept
    // waiting between them) is dropped and reports nothing; most are used.
    EXPECT_GE(trace.samples.size(), static_cast<std::size_t>(c.runSeconds / period * 0.8));

    // Stages: 0 at the start, then each after its duration. A stage begins
    // at the first sample past its time and the next one counts from there,
    // so stage i may be i sample periods late, plus the scheduling slack of a
    // real process.
    ASSERT_EQ(trace.stages.size(), c.stageAt.size() + 1) << program.out();
    EXPECT_EQ(trace.stages[0].stage, 0);
    const double t0 = trace.stages[0].t;
    for (std::size_t i = 0; i < c.stageAt.size(); ++i) {
        EXPECT_EQ(trace.stages[i + 1].stage, static_cast<int>(i + 1));
        EXPECT_GE(trace.stages[i + 1].t - t0, c.stageAt[i] - 0.05) << "stage " << i + 1;
        EXPECT_LE(trace.stages[i + 1].t - t0, c.stageAt[i] + static_cast<double>(i + 1) * period + 0.5)
            << "stage " << i + 1;
    }

    // Settled: within the bound from the settle time to the end. Readings
    // the program was kept waiting in are dropped, but a real process on a
    // loaded machine (or in a sanitizer build) is also late to its ticks now
    // and then, and such a sample measures that delay rather than the servo:
    // 95 % of the settled samples hold the profile's bound and none strays
    // far from it. The library's own tests hold every sample to the bound, in
    // simulated time.
    std::vector<double> errors;
    double frequencySum = 0; // 2^-16 ppm
    for (const Sample& s : trace.samples) {
        if (s.t - t0 >= c.settledFrom) {
            errors.push_back(std::abs(static_cast<double>(s.clockError) - c.settleTo));
            frequencySum += static_cast<double>(s.frequency);
        }
    }
    const std::size_t settled = errors.size();
    ASSERT_GT(settled, 3u);
    std::sort(errors.begin(), errors.end());
    const double p95 = errors[(settled * 95 + 99) / 100 - 1];
    const double worst = errors.back();
    RecordProperty("settled_p95_ns", std::to_string(p95));
    RecordProperty("settled_worst_ns", std::to_string(worst));
    std::printf("profile %d: %zu samples, settled from %.0f s: 95 %% within %.0f ns, all within %.0f ns of %.0f ns\n",
                c.profile, trace.samples.size(), c.settledFrom, p95, worst, c.settleTo);
    EXPECT_LE(p95, c.boundNs);
    EXPECT_LE(worst, 5 * c.boundNs);
    // Settled, the correction cancels the oscillator's 50 ppm: found by the
    // integrator, or in profile 3 held by the proportional term at its
    // standing offset. Averaged over the settled samples, as each one also
    // carries the proportional answer to that sample's noise. The clock may
    // wander within its bound over the settled window, and its mean
    // correction then differs from -50 ppm by up to twice the bound over the
    // window (a window of seconds in real time, where the library's own
    // tests hold the mean to 0.2 ppm over minutes of simulated time).
    const double meanPpm = frequencySum / static_cast<double>(settled) / kPpm;
    const double windowSeconds = trace.samples.back().t - t0 - c.settledFrom;
    ASSERT_GT(windowSeconds, 1.0);
    EXPECT_NEAR(meanPpm, -50.0, 0.2 + 2 * c.boundNs / 1e3 / windowSeconds);

    // The program's own log: the sync line with the card and its UTC offset,
    // the time lag of the first sample.
    EXPECT_TRUE(contains(program.err(),
                         "zirSystemTimeSync[2]: PTP Sync(Device==1). currentUtcOffsetValid=1,currentUtcOffset=37\n"))
        << program.err();
    EXPECT_TRUE(contains(program.err(), "zirSystemTimeSync[2]: Time lag(PTP Epoch - System time)=" +
                                            std::to_string(first.offsetNs) + "ns\n"))
        << program.err();
    // One time-lag line per 64 samples: the 1st, 65th, 129th, ... (the run
    // may have been stopped between a sample's log line and its trace).
    std::size_t lagLines = 0;
    for (const std::string& line : program.errLines()) {
        lagLines += line.rfind("zirSystemTimeSync[2]: Time lag(PTP Epoch - System time)=", 0) == 0 ? 1 : 0;
    }
    const std::size_t n = trace.samples.size();
    EXPECT_TRUE(lagLines == (n + 63) / 64 || lagLines == (n + 64) / 64) << lagLines << " lines for " << n;
}

// One profile in real time, through the card SDK and the driver host. The
// servo's behaviour in every profile over minutes, with readings as noisy as
// on a loaded machine, is the library's and runs in simulated time in its
// own tests (systimer_test, SystimerClosedLoop).
INSTANTIATE_TEST_SUITE_P(Profiles, TimeSyncClosedLoop, ::testing::Values(LoopCase{0, -4, {4, 8}, 15, 10000, 0, 25}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return "Profile" + std::to_string(info.param.profile);
                         });

// ---- start-up, refusals and waits ------------------------------------------------------

TEST_F(TimeSyncE2e, RefusedSettingsAndOptionsGiveTheirResult)
{
    select(0);
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        std::string out; // expected in standard output ("" : nothing at all)
    };
    const std::vector<Case> cases = {
        {{"-s", "4"}, 1, "libptp_systimer_set_servo_param() error: ret=0x91000500\n"},
        {{"-i", "1"}, 1, "libptp_systimer_set_logInterval() error: ret=0x91000500\n"},
        {{"-i", "-8", "-s", "9"}, 1, "libptp_systimer_set_logInterval() error: ret=0x91000500\n"},
        {{"-h"}, 2, ""},
        {{"-x"}, 2, ""},
        {{"--help"}, 0, "--simulated-clock=OFFSET_NS,PPM"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--simulated-clock=0,0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const zir_e2e::RunResult r = zir_e2e::runToEnd("zirSystemTimeSync", args);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[0] << "\n" << r.out << r.err;
        if (c.out.empty()) {
            EXPECT_EQ(r.out + r.err, "") << c.args[0];
        } else {
            EXPECT_TRUE(contains(r.out, c.out)) << c.args[0] << "\n" << r.out;
            EXPECT_TRUE(parseTrace(zir_e2e::splitLines(r.out)).samples.empty()) << "nothing was sampled";
        }
    }
    // A stray operand is named, with the usage.
    const auto stray = zir_e2e::runToEnd("zirSystemTimeSync", {"--simulated-clock=0,0", "-s", "1", "2"});
    EXPECT_EQ(stray.exitStatus, 2);
    EXPECT_TRUE(contains(stray.err, "zirSystemTimeSync: unexpected operand '2'\n")) << stray.err;
    EXPECT_TRUE(contains(stray.err, "Usage: zirSystemTimeSync ")) << stray.err;
    EXPECT_TRUE(parseTrace(zir_e2e::splitLines(stray.out)).samples.empty()) << "nothing was sampled";

    // Only the first refusal is reported.
    const auto r = zir_e2e::runToEnd("zirSystemTimeSync", {"--simulated-clock=0,0", "-i", "-8", "-s", "9"});
    EXPECT_FALSE(contains(r.out, "set_servo_param")) << r.out;

    // Without a boot configuration the SDK does not open.
    std::filesystem::remove(root_.fixed("/Library/Application Support/Brimlow/config/hps_boot.json"));
    const auto noConfig = zir_e2e::runToEnd("zirSystemTimeSync", {"--simulated-clock=0,0"});
    EXPECT_EQ(noConfig.exitStatus, 1);
    EXPECT_TRUE(contains(noConfig.out, "zir_open() error: ret=0xc1000d00\n")) << noConfig.out;
}

TEST_F(TimeSyncE2e, WaitsForAPtpSelectedCardInsteadOfUsingCardZero)
{
    select(-1);
    Program program;
    ASSERT_TRUE(program.start("zirSystemTimeSync", {"--simulated-clock=3000000,50", "-i", "-4", "--verbose"}));
    ASSERT_TRUE(program.waitFor(
        [](const std::string&, const std::string& err) {
            return contains(err, "zirSystemTimeSync[1]: No PTP-selected card. Waiting for one.\n");
        },
        20s))
        << program.out() << program.err();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(program.running());
    EXPECT_TRUE(parseTrace(program.outLines()).samples.empty()) << "no card, no clock step: " << program.out();

    select(1);
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) { return contains(out, "sample "); },
                                10s))
        << program.out() << program.err();
    EXPECT_TRUE(contains(program.err(), "PTP Sync(Device==1)")) << program.err();
    EXPECT_EQ(parseTrace(program.outLines()).samples.front().steps, 1);
    // Sampling a card, it holds nothing a program it starts would inherit.
    EXPECT_EQ(test::inheritableDescriptorsHeld(program.pid()), "");
    program.stop(SIGTERM);
}

TEST_F(TimeSyncE2e, VerboseShowsEachLogLineOnceWithoutASystemLog)
{
    if (zir_e2e::systemLogListens()) {
        GTEST_SKIP() << "a system log listens on /dev/log: the log makes no copy on standard error to double";
    }
    select(-1);
    Program program;
    ASSERT_TRUE(program.start("zirSystemTimeSync", {"--simulated-clock=3000000,50", "-i", "-4", "--verbose"}));
    const std::string text = "No PTP-selected card. Waiting for one.";
    // The log's own copy would be written before the echo: both are there
    // once the echo is.
    ASSERT_TRUE(program.waitFor(
        [&](const std::string&, const std::string& err) { return contains(err, "zirSystemTimeSync[1]: " + text); },
        20s))
        << program.err();
    program.stop(SIGTERM);
    EXPECT_EQ(zir_e2e::linesContaining(program.err(), text), 1u) << program.err();
}

TEST_F(TimeSyncE2e, RefusesToStepToATimeTheCardDoesNotVouchFor)
{
    select(0);
    // In sync, but the card's PTP clock does not run: its time reads 0,
    // which would put the clock back to 1970.
    stack_.controlOk({{"cmd", "ptp"}, {"card", 0}, {"running", false}});
    Program program;
    ASSERT_TRUE(program.start("zirSystemTimeSync", {"--simulated-clock=3000000,50", "-i", "-4", "--verbose"}));
    ASSERT_TRUE(program.waitFor(
        [](const std::string&, const std::string& err) {
            return contains(err, "zirSystemTimeSync[1]: PTP time of device 0 is not valid (state=3, ptp_time=0). "
                                 "Not setting the clock.\n");
        },
        20s))
        << program.out() << program.err();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(program.running());
    EXPECT_TRUE(parseTrace(program.outLines()).samples.empty()) << program.out();

    stack_.controlOk({{"cmd", "ptp"}, {"card", 0}, {"running", true}});
    ASSERT_TRUE(program.waitFor([](const std::string& out, const std::string&) { return contains(out, "sample "); },
                                10s))
        << program.out() << program.err();
    const Sample first = parseTrace(program.outLines()).samples.front();
    EXPECT_EQ(first.steps, 1);
    expectSteppedToTheCardsTime(first);
    program.stop(SIGTERM);
}

TEST_F(TimeSyncE2e, AFailedStartEndsTheProgramWithItsCode)
{
    select(0);
    // Not in sync: the start waits, reading the PTP status once a second.
    stack_.controlOk({{"cmd", "ptp"}, {"card", 0}, {"state", 2}});
    Program program;
    ASSERT_TRUE(program.start("zirSystemTimeSync", {"--simulated-clock=0,0", "--verbose"}));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(program.running()) << program.out() << program.err();
    EXPECT_FALSE(contains(program.err(), "PTP Sync")) << program.err();

    // The status read fails once the card's HPS is gone: the start ends with
    // the SDK's network code, and so does the program.
    std::string error;
    ASSERT_TRUE(stack_.stopHps(0, &error)) << error;
    const auto status = program.wait(15s);
    ASSERT_TRUE(status.has_value()) << program.out() << program.err();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(contains(program.out(), "libptp_systimer_start() error: ret=0xc1000a00\n")) << program.out();
}

} // namespace
