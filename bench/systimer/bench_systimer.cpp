// Servo quality in simulated time: for each profile (at log intervals 0 and
// -4) the system timer disciplines a simulated clock that starts 3 ms ahead
// and runs 50 ppm fast, with Gaussian noise on every PTP reading and a slow
// random walk of the oscillator's frequency (0.5 ppb per square-root second). The same clock, noise and
// start (one step to the card's time, then sampling every 2^L s) are run
// with a plain PI servo (kp 0.7, ki 0.3 per sample) as the reference.
//
// Reported per run: settling time (from the start until the clock stays
// within 1 us of true time to the end) and the steady-state offset (RMS
// over the second half of the run), and the servo-to-PI ratios.
//
// Usage: bench_systimer [seconds per run, default 1200] [noise sigma ns, default 100]
// Nothing here reads or sets the machine's clock.

#include "platform/clock/clock.h"
#include "tools/zirSystemTimeSync/libptp_systimer.h"
#include "tools/zirSystemTimeSync/systimer_env.h"
#include "tools/zirSystemTimeSync/testing/sim_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using platform::clock::SimulatedClock;
using ptp_systimer::testing::kSecondNs;
using ptp_systimer::testing::ReferenceCard;
using ptp_systimer::testing::SimLoop;

constexpr std::int64_t kStart = std::int64_t{1700000000} * kSecondNs;
constexpr std::int64_t kPpm = 65536;
constexpr double kSettleBoundNs = 1000;

struct Sample {
    std::int64_t atNs;
    double trueOffsetNs; // clock - true time
};

struct Result {
    double settleSeconds; // negative: never settled
    double rmsNs;
};

// The disturbances, identical for both servos: one draw of reading noise
// and one step of frequency wander per sample.
class Disturbance {
public:
    // `periodS`: the sampling period, so that the wander is the same per
    // second whatever the interval.
    Disturbance(unsigned seed, double sigmaNs, double periodS)
        : rng_(seed), noise_(0.0, sigmaNs), wander_(0.0, 0.5 * std::sqrt(periodS))
    {
    }

    std::int64_t readingNoise() { return static_cast<std::int64_t>(std::llround(noise_(rng_))); }
    // Oscillator error after one more sample, in scaled ppm (a random walk
    // of 0.5 ppb per square-root second around +50 ppm).
    std::int64_t nextFrequencyError()
    {
        wanderPpb_ += wander_(rng_);
        return 50 * kPpm +
               platform::clock::scaledPpmFromPpb(static_cast<std::int64_t>(std::llround(wanderPpb_)));
    }

private:
    std::mt19937_64 rng_;
    std::normal_distribution<double> noise_;
    std::normal_distribution<double> wander_;
    double wanderPpb_ = 0;
};

Result summarise(const std::vector<Sample>& samples, double seconds)
{
    Result r{-1, 0};
    std::int64_t lastOut = kStart;
    bool everOut = false;
    for (const Sample& s : samples) {
        if (std::abs(s.trueOffsetNs) > kSettleBoundNs) {
            lastOut = s.atNs;
            everOut = true;
        }
    }
    const bool outAtEnd = !samples.empty() && std::abs(samples.back().trueOffsetNs) > kSettleBoundNs;
    if (!outAtEnd) {
        r.settleSeconds = everOut ? static_cast<double>(lastOut - kStart) / 1e9 : 0.0;
    }
    double sum = 0;
    int n = 0;
    for (const Sample& s : samples) {
        if (static_cast<double>(s.atNs - kStart) / 1e9 >= seconds / 2) {
            sum += s.trueOffsetNs * s.trueOffsetNs;
            ++n;
        }
    }
    r.rmsNs = n > 0 ? std::sqrt(sum / n) : 0;
    return r;
}

// ---- the system timer ------------------------------------------------------

std::vector<Sample>* gSamples = nullptr;
SimLoop* gLoop = nullptr;
SimulatedClock* gClock = nullptr;

int recordSample(std::uint64_t type, const _ptp_systimer_cb_arg_t*)
{
    if (type == LIBPTP_SYSTIMER_CB_SAMPLE) {
        gSamples->push_back({gLoop->now(), static_cast<double>(gClock->offsetNs())});
    }
    return 0;
}

Result runSystimer(int profile, int8_t logInterval, double seconds, double sigmaNs)
{
    SimLoop loop(kStart);
    SimulatedClock clock({loop.timeBase(), 3000000, 50 * kPpm});
    ReferenceCard card({loop.timeBase(), &clock, 0, 37, true});
    Disturbance d(42, sigmaNs, std::ldexp(1.0, logInterval));
    card.setNoise([&d] { return d.readingNoise(); });
    loop.onTick([&](std::int64_t) { clock.setFrequencyError(d.nextFrequencyError()); });
    std::vector<Sample> samples;
    gSamples = &samples;
    gLoop = &loop;
    gClock = &clock;

    ptp_systimer::setEnvironment({&card, &clock, &loop});
    libptp_systimer_open();
    libptp_systimer_set_callback_fnc(recordSample);
    libptp_systimer_set_logInterval(logInterval);
    libptp_systimer_set_servo_param(profile);
    loop.stopAt(kStart + static_cast<std::int64_t>(seconds * 1e9));
    const std::uint32_t rc = libptp_systimer_start();
    libptp_systimer_close();
    if (rc != 0) {
        std::fprintf(stderr, "start failed: %#010x\n", rc);
        std::exit(1);
    }
    // The first report is the offset before the step; the clock's own
    // offset is what the comparison is about.
    return summarise(samples, seconds);
}

// ---- the reference: a plain PI servo ----------------------------------------

Result runPi(int8_t logInterval, double seconds, double sigmaNs)
{
    constexpr double kp = 0.7;
    constexpr double ki = 0.3;
    const double periodS = std::ldexp(1.0, logInterval);
    const std::int64_t periodNs = static_cast<std::int64_t>(periodS * 1e9);
    const double maxPpb = 500000;

    std::int64_t now = kStart;
    SimulatedClock clock({[&now] { return now; }, 3000000, 50 * kPpm});
    Disturbance d(42, sigmaNs, periodS);

    // The same start: frequency 0, one step to the card's reading.
    clock.setFrequency(0);
    clock.step(now + d.readingNoise());

    std::vector<Sample> samples;
    double integral = 0; // ppb
    now += 1000000;      // first sample 1 ms after the start
    const std::int64_t end = kStart + static_cast<std::int64_t>(seconds * 1e9);
    for (; now <= end; now += periodNs) {
        clock.setFrequencyError(d.nextFrequencyError());
        const double x = static_cast<double>(now + d.readingNoise() - clock.nowNs()); // PTP - system, ns
        const double rate = x / periodS;                                              // ns per s = ppb
        integral = std::clamp(integral + ki * rate, -maxPpb, maxPpb);
        const double ppb = std::clamp(kp * rate + integral, -maxPpb, maxPpb);
        clock.setFrequency(static_cast<std::int64_t>(std::llround(ppb * 65536.0 / 1000.0)));
        samples.push_back({now, static_cast<double>(clock.offsetNs())});
    }
    return summarise(samples, seconds);
}

void printRatio(double a, double b)
{
    if (a < 0 || b <= 0) {
        std::printf("  %8s", "n/a");
    } else {
        std::printf("  %8.2f", a / b);
    }
}

void printSettle(double s)
{
    if (s < 0) {
        std::printf("  %9s", "never");
    } else {
        std::printf("  %9.2f", s);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1200.0;
    const double sigma = argc > 2 ? std::atof(argv[2]) : 100.0;
    if (seconds < 10 || sigma < 0) {
        std::fprintf(stderr, "usage: bench_systimer [seconds >= 10] [noise sigma ns >= 0]\n");
        return 2;
    }
    std::printf("clock: +3 ms, +50 ppm with 0.5 ppb/sqrt(s) wander; PTP reading noise sigma %.0f ns; %.0f s "
                "per run\n",
                sigma, seconds);
    std::printf("settle: until within %.0f ns of true time to the end; rms: second half of the run\n",
                kSettleBoundNs);
    std::printf("ratio: system timer / plain PI (kp 0.7, ki 0.3); above 1 means slower or larger\n\n");
    std::printf("%-8s %3s  %9s  %9s  %8s  %10s  %10s  %8s\n", "servo", "L", "settle s", "PI s", "ratio",
                "rms ns", "PI rms ns", "ratio");
    for (const int8_t L : {int8_t{0}, int8_t{-4}}) {
        const Result pi = runPi(L, seconds, sigma);
        for (int profile = 0; profile <= 3; ++profile) {
            const Result r = runSystimer(profile, L, seconds, sigma);
            std::printf("profile%d %3d", profile, L);
            printSettle(r.settleSeconds);
            printSettle(pi.settleSeconds);
            printRatio(r.settleSeconds, pi.settleSeconds);
            std::printf("  %10.1f  %10.1f", r.rmsNs, pi.rmsNs);
            printRatio(r.rmsNs, pi.rmsNs);
            std::printf("\n");
        }
    }
    return 0;
}
