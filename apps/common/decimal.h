#pragma once
// Whole numbers read from text the applications are given (ports in
// configuration strings, header values).

#include <cstdint>
#include <optional>
#include <string_view>

namespace apps::common {

// Strict signed decimal: an optional sign and one or more ASCII digits,
// within the 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

}  // namespace apps::common
