// Fuzz target: the command line of the stream programs, one argument per
// input line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/streaming/stream_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == '\n') {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    std::string error;
    const auto options = stream_harness::parseOptions(args, &error);
    if (options) {
        // Accepted options stay inside the ranges the programs rely on.
        if (options->legs < 1 || options->legs > 2 || options->format > 4 || options->patterns == 0 ||
            stream_harness::unitBytes(*options) == 0) {
            __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
