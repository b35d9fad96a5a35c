/*
 * Converts a port claim to and from the text of a lock file; the parser takes the values in the
 * order the writer puts them out.
 */
#include "streaming/zir/device/zir_port_claim.h"

#include <cmath>
#include <cstdio>
#include <sstream>

std::string zir_port_claim_text(const zir_port_claim& claim)
{
    char bandwidth[64] = {};
    std::snprintf(bandwidth, sizeof bandwidth, "%.6f", claim.bandwidth);
    std::string text = bandwidth;
    text += "\n" + std::to_string(claim.vlan) + "\n" + std::to_string(claim.dst_addr) + "\n" +
            std::to_string(claim.dst_port) + "\n" + std::to_string(claim.src_addr) + "\n" +
            std::to_string(claim.src_port) + "\n";
    return text;
}

bool zir_parse_port_claim(const std::string& text, zir_port_claim& claim)
{
    if (text.size() > kZirMaxPortClaimBytes) {
        return false;
    }
    // Read into wider signed types so that the range checks see the real number: a port of 70000
    // narrowed first would pass as 4464. Not-a-number needs its own test, because it passes both
    // bandwidth comparisons. The claim is written only after all checks, so a refused text leaves
    // it unchanged.
    std::istringstream in(text);
    double bandwidth = 0;
    long long vlan = 0, dst = 0, dport = 0, src = 0, sport = 0;
    if (!(in >> bandwidth >> vlan >> dst >> dport >> src >> sport)) {
        return false;
    }
    if (!std::isfinite(bandwidth) || bandwidth < 0 || bandwidth > kZirMaxClaimBandwidth || vlan < -1 || vlan > 4095 || dst < 0 || dst > 0xFFFFFFFFll ||
        dport < 0 || dport > 0xFFFF || src < 0 || src > 0xFFFFFFFFll || sport < 0 || sport > 0xFFFF) {
        return false;
    }
    claim.bandwidth = bandwidth;
    claim.vlan = static_cast<std::int16_t>(vlan);
    claim.dst_addr = static_cast<std::uint32_t>(dst);
    claim.dst_port = static_cast<std::uint16_t>(dport);
    claim.src_addr = static_cast<std::uint32_t>(src);
    claim.src_port = static_cast<std::uint16_t>(sport);
    return true;
}

