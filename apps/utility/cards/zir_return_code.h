#pragma once
// The card SDK's result codes as the utility sees them, and their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utility {

enum class ZIRReturnCode : std::uint32_t {
    success = 0x00000000,
    notOpen = 0xC1000100,
    alreadyOpen = 0xC1000200,
    invalidID = 0xC1000300,
    invalidOperation = 0xC1000700,
    invalidParameter = 0xC1000800,
    null = 0xC1000900,
    networkErr = 0xC1000A00,
    internalErr = 0xC1000D00,
    notSupported = 0xC1000F00,
    disabled = 0xC1001000,
    memory = 0xC1001100,
    noResource = 0xC1001200,
    systemErr = 0xC1001500,
    alreadyUsed = 0xC1001700,
    invalidAddr = 0xC1001900,
    timeout = 0xC1001B00,
};

// The case whose code equals `raw` exactly; nothing for any other code.
std::optional<ZIRReturnCode> zirReturnCode(std::uint32_t raw);
std::string_view text(ZIRReturnCode code);

// One SDK result as the card manager handles it: 0 is success, every other
// code a failure, whether or not it has a case. An unlisted code reads
// "Unknown error 0x%08X".
struct ZirResult {
    std::uint32_t raw = 0;

    bool ok() const { return raw == 0; }
    std::string text() const;
};

}  // namespace utility
