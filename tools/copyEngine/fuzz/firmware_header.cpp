// The firmware file (hps.hfw) header: the parser either refuses with an
// exception or returns an ITB that lies inside the file after a header of
// 2^n bytes, no larger than the card takes.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>

#include "tests/support/fuzz_scratch.h"
#include "tools/copyEngine/copyEngine.h"

namespace {

const std::string& scratchFile()
{
    static const std::string path = [] {
        // The parser reports what it read on standard output.
        std::freopen("/dev/null", "w", stdout);
        return (test::fuzzScratchFolder() / "hps.hfw").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = scratchFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    copyEngine engine;
    if (engine.open_file(path) != 0) {
        std::abort();
    }
    std::uint64_t itb = 0;
    try {
        itb = engine.parse_firmware_file_header();
    } catch (const std::exception&) {
        return 0;
    }
    const std::uint64_t offset = engine.itb_offset();
    if (itb == 0 || offset + itb != size || itb > copyEngine::kMaxItbSize || engine.itb_size() != itb) {
        std::abort();
    }
    if (offset != 0 && (offset & (offset - 1)) != 0) {
        std::abort();  // a header is 2^n bytes
    }
    return 0;
}
