// hps_boot.json through the SDK's reader: whatever the file holds, the
// reader gives a configuration or its own error type, nothing else; a
// configuration it read saves and reads back the same.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/config/CardConfig.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// One folder per process for the input and the saved copy.
const std::filesystem::path& folder()
{
    return test::fuzzScratchFolder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path input = folder() / "hps_boot.json";
    const std::filesystem::path saved = folder() / "saved.json";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    zir::config::CardConfig config;
    try {
        config = zir::config::CardConfig::load_from_file(input);
    } catch (const zir::config::ConfigError&) {
        return 0;  // the promised failure; anything else escapes and is reported
    }
    config.save_to_file(saved);
    const zir::config::CardConfig again = zir::config::CardConfig::load_from_file(saved);
    // Texts that are not valid UTF-8 are saved with replacement characters.
    const auto text = [](const zir::config::CardConfig& c) {
        return c.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    if (text(again) != text(config)) {
        std::abort();
    }
    return 0;
}
