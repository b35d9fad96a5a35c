/*
 * Turns the command line into a ProgramOptions value and one of three outcomes, and prints the
 * usage text. parseOptions walks the arguments with getopt_long, hands number texts to decimal and
 * the simulated clock's pair to parseSimulatedClock, and stops at the first bad value. Both
 * helpers answer a bad text with an empty optional; parseOptions words the reason. Numbers given
 * to -s and -i are checked only against the type that stores them, not against the servo's own
 * limits.
 */
#include "tools/zirSystemTimeSync/program/systimer_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace systimer_program {

namespace {

// Codes for options without a short letter lie above any char value, so they cannot equal 's',
// 'i', 'h' or the '?' that getopt_long returns for an error.
constexpr int kOptionSimulatedClock = 1000;
constexpr int kOptionVerbose = 1001;
constexpr int kOptionHelp = 1002;

// A whole decimal number of type long, or nothing.
std::optional<long> decimal(const char* text)
{
    // Empty text needs its own check: strtol would convert nothing, leave end at the terminator
    // and return 0, which looks like a valid zero.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // For "1x" end points at the 'x', for "abc" at the 'a' because nothing was converted; both are
    // refused.
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<SimulatedClockSettings> parseSimulatedClock(const std::string& text)
{
    const std::size_t comma = text.find(',');
    // Neither half may be empty, since the conversions below would read an empty half as 0.
    if (comma == std::string::npos || comma == 0 || comma + 1 == text.size()) {
        return std::nullopt;
    }
    const std::string offsetText = text.substr(0, comma);
    const std::string ppmText = text.substr(comma + 1);
    errno = 0;
    char* end = nullptr;
    const long long offset = std::strtoll(offsetText.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    errno = 0;
    // The split is at the first comma, so "1,50,2" leaves "50,2" here and is refused because end
    // is not at the terminator.
    const double ppm = std::strtod(ppmText.c_str(), &end);
    // A real oscillator is off by tens of ppm; beyond 1000 ppm the text is
    // a mistake (and the kernel could not correct it anyway).
    if (errno != 0 || *end != '\0' || !std::isfinite(ppm) || std::fabs(ppm) > 1000.0) {
        return std::nullopt;
    }
    SimulatedClockSettings settings;
    settings.initialOffsetNs = offset;
    // The unit is 2^-16 ppm: 50 becomes 3276800 and -12.5 becomes -819200.
    settings.frequencyErrorScaledPpm = std::llround(ppm * 65536.0);
    return settings;
}

// Values are stored as they are met, so a refusal can leave *options partly filled. If an option
// is repeated, the last value stands.
ParseOutcome parseOptions(int argc, char** argv, ProgramOptions* options, std::string* error)
{
    static const option kLong[] = {
        {"simulated-clock", required_argument, nullptr, kOptionSimulatedClock},
        {"verbose", no_argument, nullptr, kOptionVerbose},
        {"help", no_argument, nullptr, kOptionHelp},
        {nullptr, 0, nullptr, 0},
    };
    *options = ProgramOptions{};
    // The default case below returns Refused without writing *error, so the text must already be
    // empty for that refusal to stay silent.
    error->clear();
    // 0 makes getopt start afresh (and re-read its environment), so that the
    // parser can run more than once in one process.
    optind = 0;
    opterr = 0; // an unknown option ends the program without a word
    for (;;) {
        const int c = getopt_long(argc, argv, "s:i:h", kLong, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 's': {
            const auto value = decimal(optarg);
            // long can be wider than int, so the range is checked before the cast; 99999999999
            // would otherwise be stored as a different number.
            if (!value || *value < INT_MIN || *value > INT_MAX) {
                *error = std::string("-s wants a decimal profile number, not '") + optarg + "'";
                return ParseOutcome::Refused;
            }
            options->profile = static_cast<int>(*value);
            break;
        }
        case 'i': {
            const auto value = decimal(optarg);
            if (!value || *value < INT8_MIN || *value > INT8_MAX) {
                *error = std::string("-i wants a decimal log interval from -128 to 127, not '") + optarg + "'";
                return ParseOutcome::Refused;
            }
            options->logInterval = static_cast<std::int8_t>(*value);
            break;
        }
        case kOptionSimulatedClock: {
            auto settings = parseSimulatedClock(optarg);
            if (!settings) {
                *error = std::string("--simulated-clock wants OFFSET_NS,PPM (|PPM| <= 1000), not '") + optarg + "'";
                return ParseOutcome::Refused;
            }
            options->simulatedClock = settings;
            break;
        }
        case kOptionVerbose:
            options->verbose = true;
            break;
        case kOptionHelp:
            // Arguments after --help are not looked at, but a bad value before it has already
            // ended the parse.
            return ParseOutcome::Help;
        default: // "-h", an unknown option or a missing value
            return ParseOutcome::Refused;
        }
    }
    if (optind < argc) {
        // The program takes no operands; a word left over is most likely a
        // value whose option letter was lost, so say which.
        *error = std::string("unexpected operand '") + argv[optind] + "'";
        return ParseOutcome::Refused;
    }
    return ParseOutcome::Run;
}

void printUsage(std::FILE* out)
{
    // The text is itself the format string, so a percent sign added to it must be doubled.
    std::fprintf(out,
                 "Usage: zirSystemTimeSync [-s PROFILE] [-i LOG_INTERVAL] [--simulated-clock=OFFSET_NS,PPM]\n"
                 "                         [--verbose]\n"
                 "Keeps the system clock on the PTP time of the PTP-selected card: waits for\n"
                 "the card's PTP sync, steps the clock to the card's time in UTC, then slews\n"
                 "its frequency with a servo. Needs the right to set the clock (CAP_SYS_TIME).\n"
                 "  -s PROFILE     servo profile 0 to 3 (default 1)\n"
                 "  -i L           sample every 2^L seconds, L from -7 to 0 (default 0)\n"
                 "  --simulated-clock=OFFSET_NS,PPM\n"
                 "                 for tests: steer a simulated clock instead of the machine's.\n"
                 "                 It starts OFFSET_NS ns ahead of the real time and runs PPM\n"
                 "                 parts per million fast (e.g. 3000000,50). The machine's clock\n"
                 "                 is neither stepped nor slewed; each sample is traced on\n"
                 "                 standard output.\n"
                 "  --verbose      also copy each log line to standard error\n"
                 "  --help         this text\n"
                 "Any other option (-h included) ends the program with status 2 and no output;\n"
                 "an operand or a bad option value ends it with status 2, the reason and this text.\n"
                 "Exit status: 1 when the SDK, the library or the start fails (the line printed\n"
                 "names the call and its 32-bit result code); once running it does not end.\n");
}

} // namespace systimer_program
