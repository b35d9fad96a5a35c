/*
 * Reads a signed whole number strictly, checking sign and digits by hand and leaving conversion
 * and range to std::from_chars.
 */
#include "apps/common/decimal.h"

#include <charconv>
#include <string>

namespace apps::common {

std::optional<std::int64_t> parseSignedDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (text.empty()) {
        return std::nullopt;
    }
    // Also refuses a second sign: "+-5" is "-5" by now, which std::from_chars would accept.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign attached so that the most negative value fits.
    std::string withSign = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
    if (ec != std::errc() || end != withSign.data() + withSign.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace apps::common
