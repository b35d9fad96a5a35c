// Fuzz target: the digest files the stream programs write and the tests
// and the benchmark read back (unit and stat lines).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/e2e/streaming/stream_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto file = stream_harness::parseDigestText(text, &error);
    if (file) {
        // What parses formats back to lines that parse to the same values.
        std::string again;
        for (const auto& d : file->units) {
            again += stream_harness::formatDigest(d);
        }
        const auto back = stream_harness::parseDigestText(again, &error);
        if (!back || back->units.size() != file->units.size()) {
            __builtin_trap();
        }
        for (std::size_t i = 0; i < file->units.size(); ++i) {
            const auto& a = file->units[i];
            const auto& b = back->units[i];
            if (a.number != b.number || a.rtp != b.rtp || a.status != b.status || a.missing != b.missing ||
                a.hash != b.hash || a.expect != b.expect || a.tai != b.tai || a.preroll != b.preroll) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
