/*
 * Tests the simulated clock's arithmetic on a hand-moved time base, and the system clock by
 * reading it and by having setting calls refused. With ManualTime the simulated results are exact,
 * so most are compared for equality; comparisons with real clocks allow a tolerance. The refusal
 * test forks, drops the capability in the child and reports through the exit status. A second
 * reading of the capability from /proc cross-checks the one made by SystemClock.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// No test here sets the machine's clock. The real clock is read (time and
// frequency with clock_adjtime modes 0); its refusal is tested only in a
// child process that has dropped CAP_SYS_TIME first.

namespace {

using platform::clock::kMaxFrequencyScaledPpm;
using platform::clock::scaledPpmFromPpb;
using platform::clock::SimulatedClock;
using platform::clock::SystemClock;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kPpm = 65536; // scaled ppm per ppm

// Time that moves only when a test changes `now`. The function from base() captures this object's
// address, so the object must outlive the clock and is declared before it.
struct ManualTime {
    std::int64_t now = 1700000000 * kSecond;
    SimulatedClock::TimeBase base()
    {
        return [this] { return now; };
    }
};

TEST(SimulatedClock, StartsAtItsOffsetAndDriftsByItsFrequencyError)
{
    ManualTime t;
    SimulatedClock clock({t.base(), 3000000, 50 * kPpm});
    EXPECT_EQ(clock.nowNs(), t.now + 3000000);
    t.now += 10 * kSecond;
    // 50 ppm over 10 s: 500 us ahead of where it started.
    EXPECT_EQ(clock.offsetNs(), 3000000 + 500000);
    std::int64_t f = -1;
    ASSERT_EQ(clock.frequency(&f), 0);
    EXPECT_EQ(f, 0) << "the oscillator's own error is not a correction";
}

TEST(SimulatedClock, FrequencyCorrectionSteersWithoutJumps)
{
    ManualTime t;
    SimulatedClock clock({t.base(), 0, 50 * kPpm});
    t.now += kSecond;
    const std::int64_t before = clock.nowNs();
    ASSERT_EQ(clock.setFrequency(-50 * kPpm), 0);
    EXPECT_EQ(clock.nowNs(), before) << "changing the rate must not move the reading";
    t.now += 100 * kSecond;
    EXPECT_EQ(clock.nowNs() - before, 100 * kSecond) << "a correction equal and opposite to the error";
    // -1000 ppb is -65536 scaled ppm, or -1 ppm. It replaces the earlier -50 ppm rather than
    // adding to it, and 49 ppm over 1 s is 49000 ns.
    ASSERT_EQ(clock.setFrequency(scaledPpmFromPpb(-1000)), 0); // net +49 ppm
    const std::int64_t o = clock.offsetNs();
    t.now += kSecond;
    EXPECT_EQ(clock.offsetNs() - o, 49000);
}

TEST(SimulatedClock, ClampsCorrectionsToTheKernelRangeAndRecordsRequests)
{
    struct Case {
        std::int64_t requested;
        std::int64_t applied;
    };
    for (const Case c : {Case{600 * kPpm, kMaxFrequencyScaledPpm},
                         Case{-100000 * kPpm, -kMaxFrequencyScaledPpm}, Case{499 * kPpm, 499 * kPpm}}) {
        // A new clock for each case, because the largest request is kept for the clock's lifetime.
        ManualTime t;
        SimulatedClock clock({t.base(), 0, 0});
        ASSERT_EQ(clock.setFrequency(c.requested), 0);
        std::int64_t f = 0;
        clock.frequency(&f);
        EXPECT_EQ(f, c.applied);
        EXPECT_EQ(clock.lastRequestedFrequency(), c.requested);
        EXPECT_EQ(clock.largestRequestedMagnitude(), c.requested < 0 ? -c.requested : c.requested);
        t.now += kSecond;
        // 1 ppm over 1 s is 1000 ns, so the clamped 600 ppm request gains 500000 ns and the 499
        // ppm one 499000 ns. This shows that the clamped rate drives the reading, not just the
        // value reported.
        EXPECT_EQ(clock.offsetNs(), c.applied * 1000 / kPpm);
    }
}

TEST(SimulatedClock, StepSetsTheReadingAndRefusesNegativeTimes)
{
    ManualTime t;
    SimulatedClock clock({t.base(), -5 * kSecond, 10 * kPpm});
    ASSERT_EQ(clock.step(t.now + 7), 0);
    EXPECT_EQ(clock.nowNs(), t.now + 7);
    EXPECT_EQ(clock.stepCount(), 1);
    EXPECT_EQ(clock.lastStepNs(), t.now + 7);
    t.now += kSecond;
    // 10 ppm over 1 s adds 10000 ns to the 7 ns left by the step.
    EXPECT_EQ(clock.offsetNs(), 7 + 10000) << "the rate error still applies after a step";
    EXPECT_EQ(clock.step(-1), EINVAL);
    EXPECT_EQ(clock.stepCount(), 1);
}

TEST(SimulatedClock, InjectedRefusalLeavesTheClockAlone)
{
    ManualTime t;
    SimulatedClock clock({t.base(), 0, 0});
    clock.failSettingWith(EPERM);
    EXPECT_EQ(clock.setFrequency(10 * kPpm), EPERM);
    // The time must not be negative here, or EINVAL would come before the injected error.
    EXPECT_EQ(clock.step(5), EPERM);
    std::int64_t f = -1;
    clock.frequency(&f);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(clock.nowNs(), t.now);
    clock.failSettingWith(0);
    EXPECT_EQ(clock.setFrequency(10 * kPpm), 0);
}

TEST(SimulatedClock, DefaultTimeBaseIsMonotonic)
{
    SimulatedClock clock({{}, 1000, 0});
    const std::int64_t a = clock.nowNs();
    const std::int64_t b = clock.nowNs();
    EXPECT_LE(a, b);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t mono = ts.tv_sec * kSecond + ts.tv_nsec;
    // Real time passes between the two readings, hence the tolerance of 0.1 s around the 1000 ns
    // offset.
    EXPECT_NEAR(static_cast<double>(clock.nowNs() - mono), 1000.0, 1e8);
}

// ---- the machine's clock: reading only ------------------------------------

bool capabilityInProcStatus(int cap)
{
    // The calling thread's own entry, to match hasTimeCapability(), which also asks about the
    // thread.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // The mask is hexadecimal and follows the seven characters of "CapEff:"; stoull skips
            // the white space between them.
            std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> cap) & 1;
        }
    }
    return false;
}

TEST(SystemClock, ReadsTimeAndFrequency)
{
    SystemClock clock;
    std::int64_t f = INT64_MIN;
    ASSERT_EQ(clock.frequency(&f), 0);
    EXPECT_LE(f < 0 ? -f : f, kMaxFrequencyScaledPpm);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Near 1.7e18 a double has steps of 256 ns, which does not matter against a tolerance of 1 s.
    EXPECT_NEAR(static_cast<double>(clock.nowNs()), static_cast<double>(ts.tv_sec * kSecond + ts.tv_nsec),
                1e9);
    EXPECT_EQ(SystemClock::hasTimeCapability(), capabilityInProcStatus(CAP_SYS_TIME));
}

// Drops CAP_SYS_TIME from the calling (single-threaded, forked) process:
// effective, permitted and inheritable sets, and the bounding set when
// allowed. Returns true when the capability is gone.
bool dropTimeCapability()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned word = CAP_TO_INDEX(CAP_SYS_TIME);
    const std::uint32_t mask = CAP_TO_MASK(CAP_SYS_TIME);
    // Only this bit is cleared; the rest of the sets goes back as read. The permitted set must
    // lose it too, or the process could make it effective again.
    data[word].effective &= ~mask;
    data[word].permitted &= ~mask;
    data[word].inheritable &= ~mask;
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    // This needs CAP_SETPCAP, which the process may lack. The result is ignored because the check
    // below looks at the effective set.
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0); // best effort
    return !SystemClock::hasTimeCapability() && !capabilityInProcStatus(CAP_SYS_TIME);
}

TEST(SystemClock, RefusesToSetWithoutTheCapability)
{
    // A dropped capability cannot be regained by the process, so the drop happens in a child and
    // the test process keeps its rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // From here on the kernel itself refuses to set the clock, so even
        // a fault in the refusal path below could not change it.
        if (!dropTimeCapability()) {
            // The child leaves with _exit() throughout, so it never returns into the test runner
            // or flushes output buffers copied from the parent. The parent turns 77 into a skip.
            _exit(77);
        }
        SystemClock clock;
        std::int64_t current = 0;
        if (clock.frequency(&current) != 0) {
            _exit(3);
        }
        // Ask for what is already there: no change even if it went through.
        if (clock.setFrequency(current) != EPERM) {
            _exit(4);
        }
        if (clock.step(clock.nowNs()) != EPERM) {
            _exit(5);
        }
        // EINVAL although the capability is gone, because step() looks at the sign first.
        if (clock.step(-1) != EINVAL) {
            _exit(6);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this must hold before the codes
    // are compared.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot drop CAP_SYS_TIME in a child process";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: frequency unreadable, 4: frequency not refused, "
                                         "5: step not refused, 6: negative step not refused";
}

} // namespace
