#pragma once
// Byte strings of the driver's end-to-end tests as the scripted peer speaks
// them: lower-case hex, two digits a byte, "-" for none. Shared by the tests
// and the peer program so that both ends read each other.
//
// Thread-safe (no state).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace driver_e2e {

inline std::string toHex(const void* data, std::size_t size)
{
    if (size == 0) {
        return "-";
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Throws std::invalid_argument on a pair that is not hex; an odd last digit
// is ignored.
inline std::vector<std::uint8_t> fromHex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    if (text == "-") {
        return out;
    }
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace driver_e2e
