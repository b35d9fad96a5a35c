#pragma once
// Small helpers shared by the card tools: PCI address text, dotted IPv4
// conversions, decimal arguments and the report frame of the status
// programs.
//
// Thread model: plain functions without state; any thread.

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tools {

// "%02x:%02x.%x" of bus, device and function.
inline std::string pciAddressString(unsigned bus, unsigned device, unsigned function)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02x:%02x.%x", bus & 0xFF, device & 0xFF, function & 0xF);
    return text;
}

// Dotted text to a host-order address (first octet most significant); 0
// when the text is not a dotted IPv4 address.
inline std::uint32_t ipv4FromText(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return 0;
    }
    return ntohl(address.s_addr);
}

// A host-order address as dotted text.
inline std::string ipv4ToText(std::uint32_t address)
{
    in_addr value{};
    value.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &value, text, sizeof(text));
    return text;
}

// A decimal integer that is the whole text; nothing otherwise (empty text,
// trailing characters, out of range).
inline std::optional<long> decimal(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) {
        return std::nullopt;
    }
    return value;
}

// An empty line, then `title` between two lines of 31 '='.
inline void printTitle(const std::string& title)
{
    static const char* kRule = "===============================";
    std::printf("\n%s\n%s\n%s\n", kRule, title.c_str(), kRule);
}

}  // namespace tools
