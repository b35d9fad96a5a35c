// isAddressValid: one definition for both builds of the driver client.
#include <cstdint>

#include "platform/iokit/iokit.h"

extern "C" bool isAddressValid(std::uint64_t address)
{
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    if (!platform::iokit::vmRegion(address, &start, &size)) {
        return false;
    }
    // The region query answers with the next region when the address itself
    // is not mapped; only an address inside the region is valid.
    return address >= start && address - start < size;
}
