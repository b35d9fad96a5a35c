#pragma once
// What a started card media device writes into its port lock file, so that
// other devices of the same card port (in any process) can compare their
// settings and bandwidth with it.
//
// Plain functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

// Port-lock file contents of one started device on one port.
struct zir_port_claim {
    double bandwidth = 0;     // bits per second
    std::int16_t vlan = -1;
    std::uint32_t dst_addr = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t src_addr = 0;
    std::uint16_t src_port = 0;
};
// Six lines, each ended by a newline; bandwidth in fixed notation with six
// decimals.
std::string zir_port_claim_text(const zir_port_claim& claim);
// Largest bandwidth a claim may state (bits per second): far above any
// card port, small enough to be written back in full.
inline constexpr double kZirMaxClaimBandwidth = 1e15;
// Longest port lock file read back.
inline constexpr std::size_t kZirMaxPortClaimBytes = 512;
// False when the text does not hold six values of the right ranges, or is
// longer than kZirMaxPortClaimBytes.
bool zir_parse_port_claim(const std::string& text, zir_port_claim& claim);
