// hps_boot.json through the boot tools' reader, the boot-argument text and
// block of every record it makes, and the write-back of booted records into
// the same document. Everything the reader refuses must be an exception of
// the standard library's kinds or a -1; nothing may crash, hang or overrun.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fuzz_scratch.h"
#include "tools/copyEngine/copyEngine.h"

namespace {

const std::string& scratchFile()
{
    static const std::string path = [] {
        return (test::fuzzScratchFolder() / "hps_boot.json").string();
    }();
    return path;
}

void checkBlock(const device_config& record)
{
    const std::string& text = record.bootarg;
    if (text.empty() || text.back() != '\0') {
        std::abort();  // every record carries its text with the final NUL
    }
    const std::uint64_t size = copyEngine::bootArgBlockSize(text.size());
    std::vector<std::uint8_t> block(size + 64, 0xA5);
    copyEngine::write_bootarg_block(text, block.data());
    for (std::size_t k = size; k < block.size(); ++k) {
        if (block[k] != 0xA5) {
            std::abort();  // written past the block
        }
    }
    if (std::memcmp(block.data() + 32, text.data(), text.size()) != 0) {
        std::abort();
    }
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
    int result = -1;
    try {
        result = engine.open_config(path);
    } catch (const std::exception&) {
        return 0;
    }
    if (result != 0) {
        if (engine.last_error().empty()) {
            std::abort();  // a refusal always says why
        }
        return 0;
    }
    for (device_config& record : engine.configs()) {
        checkBlock(record);
        record.boot_done = true;
        record.chip_id = "0x1";
    }
    // The write-back reads the document again and keeps every other key.
    if (engine.update_config(path) == 0) {
        copyEngine again;
        try {
            again.open_config(path);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
