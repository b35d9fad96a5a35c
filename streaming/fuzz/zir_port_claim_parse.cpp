// Port lock files are written by other processes (or left behind, or put
// there by anyone who can write the lock directory): the reader must take
// any bytes, and what it accepts must come back the same through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/zir/device/zir_port_claim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    zir_port_claim claim;
    if (!zir_parse_port_claim(text, claim)) {
        return 0;
    }
    zir_port_claim again;
    if (!zir_parse_port_claim(zir_port_claim_text(claim), again)) {
        std::abort();
    }
    if (again.vlan != claim.vlan || again.dst_addr != claim.dst_addr || again.dst_port != claim.dst_port ||
        again.src_addr != claim.src_addr || again.src_port != claim.src_port) {
        std::abort();
    }
    return 0;
}
