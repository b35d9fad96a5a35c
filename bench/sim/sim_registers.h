#pragma once
// Register access of the simulated-card benches, as the host driver makes
// it on the media window (BAR 1), and dotted IPv4 text as a number.

#include <cstdint>

#include "sim/card/card.h"
#include "sim/card/media_network.h"

namespace simbench {

inline void w32(sim::Card& c, std::uint64_t offset, std::uint32_t value) { c.st2110().write32(1, offset, value); }
inline void w64(sim::Card& c, std::uint64_t offset, std::uint64_t value) { c.st2110().write64(1, offset, value); }
inline std::uint32_t r32(sim::Card& c, std::uint64_t offset)
{
    std::uint32_t v = 0;
    c.st2110().read32(1, offset, v);
    return v;
}
inline std::uint32_t ip(const char* text)
{
    std::uint32_t v = 0;
    sim::parseIp(text, v);
    return v;
}

}  // namespace simbench
