// Records the machine clock's state before a test run and checks it after:
//   real_clock_check record FILE    (ctest fixture setup)
//   real_clock_check check FILE     (ctest fixture cleanup)
// It only reads the clock.

#include "platform/clock/tests/real_clock_state.h"

#include <cstdio>
#include <cstring>
#include <fstream>

// Both modes take a fresh reading first, so an unreadable frequency ends either one before FILE is
// opened. Record writes two integers, the frequency correction and then the
// realtime-minus-monotonic distance, and check parses them in that same order. The exit code is 0
// on success, 1 for a failed read, write or comparison, and 2 for wrong usage.
int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "record") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr, "usage: real_clock_check record|check FILE\n");
        return 2;
    }
    const test::RealClockState now = test::readRealClockState();
    if (!now.ok) {
        std::fprintf(stderr, "cannot read the clock's frequency\n");
        return 1;
    }
    if (std::strcmp(argv[1], "record") == 0) {
        std::ofstream out(argv[2], std::ios::trunc);
        out << now.frequencyScaledPpm << ' ' << now.realtimeMinusMonotonicNs << '\n';
        return out.good() ? 0 : 1;
    }
    std::ifstream in(argv[2]);
    long long frequency = 0;
    long long distance = 0;
    if (!(in >> frequency >> distance)) {
        std::fprintf(stderr, "no recorded state in %s\n", argv[2]);
        return 1;
    }
    // Both comparisons run before returning, so one check can report a changed frequency and a
    // step together.
    int result = 0;
    if (frequency != now.frequencyScaledPpm) {
        std::fprintf(stderr, "frequency correction changed: %lld -> %lld (2^-16 ppm)\n", frequency,
                     static_cast<long long>(now.frequencyScaledPpm));
        result = 1;
    }
    const long long moved = now.realtimeMinusMonotonicNs - distance;
    // A move in either direction counts, and the limit itself fails: 199999999 ns passes,
    // 200000000 does not.
    if ((moved < 0 ? -moved : moved) >= test::kStepToleranceNs) {
        std::fprintf(stderr, "realtime clock moved by %lld ns against the monotonic clock\n", moved);
        result = 1;
    }
    if (result == 0) {
        std::printf("machine clock untouched (frequency %lld)\n", frequency);
    }
    return result;
}
