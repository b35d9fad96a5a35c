#pragma once
// Control of the system clock: read it, set its frequency correction, step
// it. The time-sync program disciplines the realtime clock through this
// seam; tests and benchmarks give it a `SimulatedClock` instead, so that
// nothing in them can step or slew the machine's clock.
//
// Units: times are nanoseconds since the Unix epoch (int64, enough until
// 2262); frequency corrections are in the kernel's unit, 2^-16 parts per
// million ("scaled ppm"), positive making the clock run faster.
//
// Thread model: `SystemClock` holds no state and may be used from any
// thread. `SimulatedClock` guards its state with a mutex; every member may
// be called from any thread.

#include <cstdint>
#include <functional>
#include <mutex>

namespace platform::clock {

// 500 ppm: the largest frequency correction the kernel applies; it clamps
// larger requests silently.
inline constexpr std::int64_t kMaxFrequencyScaledPpm = std::int64_t{500} << 16;

// Scaled ppm from parts per billion (1 ppb = 65536 / 1000 scaled ppm).
constexpr std::int64_t scaledPpmFromPpb(std::int64_t ppb)
{
    return ppb * 65536 / 1000;
}

class ClockControl {
public:
    virtual ~ClockControl() = default;

    // The clock's current time in nanoseconds since the epoch.
    virtual std::int64_t nowNs() = 0;

    // Reads the current frequency correction (scaled ppm) into `*scaledPpm`.
    // Returns 0, or an errno value.
    virtual int frequency(std::int64_t* scaledPpm) = 0;

    // Sets the frequency correction (scaled ppm), clamped to
    // +-kMaxFrequencyScaledPpm. Returns 0, or an errno value (EPERM without
    // the right to set the clock).
    virtual int setFrequency(std::int64_t scaledPpm) = 0;

    // Sets the clock to `timeNs` (nanoseconds since the epoch, not negative).
    // Returns 0, or an errno value (EPERM without the right, EINVAL for a
    // negative time).
    virtual int step(std::int64_t timeNs) = 0;
};

// The machine's realtime clock. Setting calls check CAP_SYS_TIME first and
// return EPERM without touching the clock when the process lacks it.
class SystemClock final : public ClockControl {
public:
    std::int64_t nowNs() override;
    int frequency(std::int64_t* scaledPpm) override;
    int setFrequency(std::int64_t scaledPpm) override;
    int step(std::int64_t timeNs) override;

    // True when the calling thread's effective capabilities hold
    // CAP_SYS_TIME.
    static bool hasTimeCapability();
};

// A clock for tests: it runs on a time base (nanoseconds, by default the
// monotonic clock; tests pass a simulated time so that hours pass in
// milliseconds), starts `initialOffsetNs` ahead of that base and runs fast
// by `frequencyErrorScaledPpm` plus the correction set through the seam.
// Like the kernel, it clamps corrections to +-500 ppm.
class SimulatedClock final : public ClockControl {
public:
    using TimeBase = std::function<std::int64_t()>;

    struct Options {
        TimeBase timeBase;                        // empty: CLOCK_MONOTONIC
        std::int64_t initialOffsetNs = 0;         // clock - base at creation
        std::int64_t frequencyErrorScaledPpm = 0; // the oscillator's own error
    };

    explicit SimulatedClock(Options options);

    std::int64_t nowNs() override;
    int frequency(std::int64_t* scaledPpm) override;
    int setFrequency(std::int64_t scaledPpm) override;
    int step(std::int64_t timeNs) override;

    // The time base's current value.
    std::int64_t baseNs() const;
    // Clock minus time base now, in nanoseconds.
    std::int64_t offsetNs();
    void setFrequencyError(std::int64_t scaledPpm);

    // For tests: what the clock was asked to do.
    std::int64_t lastRequestedFrequency() const; // before clamping
    std::int64_t largestRequestedMagnitude() const;
    int stepCount() const;
    std::int64_t lastStepNs() const;

    // Refuse further setting calls with `error` (0 accepts again), to test
    // how callers handle a clock that will not be set.
    void failSettingWith(int error);

private:
    // Reading at base time `base`, with the lock held.
    std::int64_t readingAt(std::int64_t base) const;
    void reanchor(std::int64_t base);

    TimeBase timeBase_;
    mutable std::mutex mutex_;
    std::int64_t anchorBase_;    // base time of the anchor
    std::int64_t anchorReading_; // clock reading at the anchor
    std::int64_t errorScaledPpm_;
    std::int64_t correctionScaledPpm_ = 0;
    std::int64_t lastRequested_ = 0;
    std::int64_t largestRequested_ = 0;
    int steps_ = 0;
    std::int64_t lastStep_ = 0;
    int failWith_ = 0;
};

} // namespace platform::clock
