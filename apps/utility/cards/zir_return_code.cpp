/*
 * Turns raw 32-bit result codes into listed cases and readable texts. Both lookups scan one table,
 * so a raw code without a row there has no case, and its result reads as an unknown error with the
 * number.
 */
#include "apps/utility/cards/zir_return_code.h"

#include <array>
#include <cstdio>
#include <utility>

namespace utility {

namespace {

// The size is written by hand and must grow with the list: a row too many does not compile.
constexpr std::array<std::pair<ZIRReturnCode, std::string_view>, 17> kTexts{{
    {ZIRReturnCode::success, "Success"},
    {ZIRReturnCode::notOpen, "Not open"},
    {ZIRReturnCode::alreadyOpen, "Already open"},
    {ZIRReturnCode::invalidID, "Invalid ID"},
    {ZIRReturnCode::invalidOperation, "Invalid operation"},
    {ZIRReturnCode::invalidParameter, "Invalid parameter"},
    {ZIRReturnCode::null, "Null error"},
    {ZIRReturnCode::networkErr, "Network error"},
    {ZIRReturnCode::internalErr, "Internal error"},
    {ZIRReturnCode::notSupported, "Not supported"},
    {ZIRReturnCode::disabled, "Disabled"},
    {ZIRReturnCode::memory, "Memory error"},
    {ZIRReturnCode::noResource, "No resource"},
    {ZIRReturnCode::systemErr, "System error"},
    {ZIRReturnCode::alreadyUsed, "Already used"},
    {ZIRReturnCode::invalidAddr, "Invalid address"},
    {ZIRReturnCode::timeout, "Timeout"},
}};

}  // namespace

std::optional<ZIRReturnCode> zirReturnCode(std::uint32_t raw)
{
    for (const auto& [code, _] : kTexts) {
        if (static_cast<std::uint32_t>(code) == raw) {
            return code;
        }
    }
    return std::nullopt;
}

std::string_view text(ZIRReturnCode code)
{
    for (const auto& [c, t] : kTexts) {
        if (c == code) {
            return t;
        }
    }
    // ZirResult::text does not get here, since it passes on only codes found in the table.
    return "Success";
}

std::string ZirResult::text() const
{
    if (const auto code = zirReturnCode(raw)) {
        // Qualified, because the member text() hides the free function inside this method.
        return std::string(utility::text(*code));
    }
    // The text needs 24 characters and a null; a raw 5 gives "Unknown error 0x00000005".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%08X", raw);
    return buffer;
}

}  // namespace utility
