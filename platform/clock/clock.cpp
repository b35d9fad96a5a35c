/*
 * Implements the clock seam twice: on the kernel's realtime clock and as arithmetic on a time
 * base. The system version checks the time capability before a setting call and passes kernel
 * errors back as errno values. The simulated version keeps an anchor, a pair of base time and
 * clock reading, and derives each reading from the time elapsed since then and the sum of error
 * and correction. A rate change first moves the anchor to the present; a step replaces it.
 */
#include "platform/clock/clock.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace platform::clock {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t clampFrequency(std::int64_t scaledPpm)
{
    return std::clamp(scaledPpm, -kMaxFrequencyScaledPpm, kMaxFrequencyScaledPpm);
}

std::int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

} // namespace

// ---- SystemClock ----------------------------------------------------------

bool SystemClock::hasTimeCapability()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Version 3 spreads the capability bits over two 32-bit words. CAP_SYS_TIME is number 25, so
    // it is bit 25 of word 0.
    const unsigned word = CAP_TO_INDEX(CAP_SYS_TIME);
    return (data[word].effective & CAP_TO_MASK(CAP_SYS_TIME)) != 0;
}

std::int64_t SystemClock::nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int SystemClock::frequency(std::int64_t* scaledPpm)
{
    // modes 0 only reads; it needs no privilege and changes nothing.
    timex tx{};
    tx.modes = 0;
    // Success returns the clock state, which can be positive (TIME_ERROR for an unsynchronised
    // clock), so only a negative result is a failure.
    if (::clock_adjtime(CLOCK_REALTIME, &tx) < 0) {
        return errno;
    }
    *scaledPpm = tx.freq;
    return 0;
}

int SystemClock::setFrequency(std::int64_t scaledPpm)
{
    // Refuse before the system call: without the capability the kernel
    // would refuse as well, but the answer must not depend on reaching it.
    if (!hasTimeCapability()) {
        return EPERM;
    }
    timex tx{};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = static_cast<long>(clampFrequency(scaledPpm));
    if (::clock_adjtime(CLOCK_REALTIME, &tx) < 0) {
        return errno;
    }
    return 0;
}

int SystemClock::step(std::int64_t timeNs)
{
    // Tested before the capability, so a negative time gives EINVAL whatever the caller's rights.
    // It also keeps the remainder below from being negative.
    if (timeNs < 0) {
        return EINVAL;
    }
    if (!hasTimeCapability()) {
        return EPERM;
    }
    timespec ts{};
    // 1500000000 ns becomes 1 s and 500000000 ns.
    ts.tv_sec = static_cast<time_t>(timeNs / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(timeNs % kNsPerSecond);
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
        return errno;
    }
    return 0;
}

// ---- SimulatedClock -------------------------------------------------------

SimulatedClock::SimulatedClock(Options options)
    : timeBase_(options.timeBase ? std::move(options.timeBase) : TimeBase(monotonicNs)),
      errorScaledPpm_(options.frequencyErrorScaledPpm)
{
    anchorBase_ = timeBase_();
    anchorReading_ = anchorBase_ + options.initialOffsetNs;
}

std::int64_t SimulatedClock::readingAt(std::int64_t base) const
{
    // reading = anchor + elapsed * (1 + rate), rate in 2^-16 ppm; the
    // product needs more than 64 bits over long runs.
    const std::int64_t elapsed = base - anchorBase_;
    const __int128 rate = errorScaledPpm_ + correctionScaledPpm_;
    // At 50 ppm (3276800) over 10 s, 10^10 * 3276800 / (65536 * 10^6) gives 500000 ns. At that
    // rate the product alone would overflow 64 bits after about 47 minutes.
    const __int128 drift = static_cast<__int128>(elapsed) * rate / (__int128{65536} * 1000000);
    return anchorReading_ + elapsed + static_cast<std::int64_t>(drift);
}

void SimulatedClock::reanchor(std::int64_t base)
{
    // Needs mutex_ held. The reading must be computed before anchorBase_ moves, since it depends
    // on the old anchor.
    anchorReading_ = readingAt(base);
    anchorBase_ = base;
}

std::int64_t SimulatedClock::nowNs()
{
    // The time base may be a caller's function; it is called before locking here and in the other
    // methods, so it never runs under mutex_.
    const std::int64_t base = timeBase_();
    std::lock_guard lock(mutex_);
    return readingAt(base);
}

int SimulatedClock::frequency(std::int64_t* scaledPpm)
{
    std::lock_guard lock(mutex_);
    *scaledPpm = correctionScaledPpm_;
    return 0;
}

int SimulatedClock::setFrequency(std::int64_t scaledPpm)
{
    const std::int64_t base = timeBase_();
    std::lock_guard lock(mutex_);
    // Recorded before the injected failure and the clamp, so refused and oversized requests show
    // up too.
    lastRequested_ = scaledPpm;
    largestRequested_ = std::max(largestRequested_, scaledPpm < 0 ? -scaledPpm : scaledPpm);
    if (failWith_ != 0) {
        return failWith_;
    }
    // Must come before the new rate is stored, or that rate would also apply to the time already
    // elapsed. Going from +50 ppm to 0 after 100 s would otherwise pull the reading back by 5 ms.
    reanchor(base);
    correctionScaledPpm_ = clampFrequency(scaledPpm);
    return 0;
}

int SimulatedClock::step(std::int64_t timeNs)
{
    if (timeNs < 0) {
        return EINVAL;
    }
    const std::int64_t base = timeBase_();
    std::lock_guard lock(mutex_);
    if (failWith_ != 0) {
        return failWith_;
    }
    // The rates are left alone, so drift continues from the new time. Refused steps return above
    // and are not counted.
    anchorBase_ = base;
    anchorReading_ = timeNs;
    ++steps_;
    lastStep_ = timeNs;
    return 0;
}

std::int64_t SimulatedClock::baseNs() const
{
    return timeBase_();
}

std::int64_t SimulatedClock::offsetNs()
{
    const std::int64_t base = timeBase_();
    std::lock_guard lock(mutex_);
    // Both terms use the same base value, so no time passes between them.
    return readingAt(base) - base;
}

void SimulatedClock::setFrequencyError(std::int64_t scaledPpm)
{
    const std::int64_t base = timeBase_();
    std::lock_guard lock(mutex_);
    // As in setFrequency(), the drift so far is fixed at the old error first.
    reanchor(base);
    errorScaledPpm_ = scaledPpm;
}

std::int64_t SimulatedClock::lastRequestedFrequency() const
{
    std::lock_guard lock(mutex_);
    return lastRequested_;
}

std::int64_t SimulatedClock::largestRequestedMagnitude() const
{
    std::lock_guard lock(mutex_);
    return largestRequested_;
}

int SimulatedClock::stepCount() const
{
    std::lock_guard lock(mutex_);
    return steps_;
}

std::int64_t SimulatedClock::lastStepNs() const
{
    std::lock_guard lock(mutex_);
    return lastStep_;
}

void SimulatedClock::failSettingWith(int error)
{
    std::lock_guard lock(mutex_);
    failWith_ = error;
}

} // namespace platform::clock
