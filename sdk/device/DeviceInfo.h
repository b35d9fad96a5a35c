#pragma once
// What enumeration knows of one card. Plain data.

#include <cstdint>
#include <string>
#include <vector>

namespace zir::device {

// One PCI function of a card.
struct PciFunctionAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;  // 0 the ST 2110 function, 1 the copy-engine function

    bool operator==(const PciFunctionAddress&) const = default;
};

struct DeviceInfo {
    std::string platform;   // name of the factory that serves the card ("macOS")
    std::uint8_t id = 0;    // card id: the card index of the functions' device configuration
    std::vector<PciFunctionAddress> functions;  // in enumeration order
    // "a.b.c.d:port": HPS tunnel address and REST port of function 0's
    // device configuration; empty when function 0 was not found.
    std::string hpsAddress;
};

}  // namespace zir::device
