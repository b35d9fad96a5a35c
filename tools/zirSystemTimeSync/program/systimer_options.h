#pragma once
// The command line of zirSystemTimeSync.
//
//   -s PROFILE   servo profile, decimal (default 1)
//   -i L         log2 of the sampling period in seconds, decimal, stored as
//                8-bit signed (default 0)
//   --simulated-clock=OFFSET_NS,PPM
//                steer a simulated clock instead of the machine's: it starts
//                OFFSET_NS nanoseconds ahead of the real time and runs PPM
//                parts per million fast (both may be negative; PPM may have a
//                fraction). For tests: the machine's clock is left alone.
//   --verbose    copy every log line to standard error
//   --help       usage on standard output
// Any other option, "-h" included, ends the program with 2 and no output.
//
// Thread model: `parseOptions` uses getopt's global state; call it from one
// thread at a time.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace systimer_program {

struct SimulatedClockSettings {
    std::int64_t initialOffsetNs = 0;         // clock minus real time at start, ns
    std::int64_t frequencyErrorScaledPpm = 0; // 2^-16 ppm, positive runs fast
};

struct ProgramOptions {
    int profile = 1;
    std::int8_t logInterval = 0;
    bool verbose = false;
    std::optional<SimulatedClockSettings> simulatedClock; // none: the machine's clock
};

enum class ParseOutcome {
    Run,     // options are in `*options`
    Help,    // print the usage, exit 0
    Refused, // exit 2; `*error` says why, or is empty for no output at all
};

ParseOutcome parseOptions(int argc, char** argv, ProgramOptions* options, std::string* error);

// "OFFSET_NS,PPM" of --simulated-clock; nothing when it does not read.
std::optional<SimulatedClockSettings> parseSimulatedClock(const std::string& text);

void printUsage(std::FILE* out);

} // namespace systimer_program
