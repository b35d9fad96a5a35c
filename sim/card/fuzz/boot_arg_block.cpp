// The simulated HPS boot loader's check of the boot-argument block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/card/boot/boot_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto text = sim::boot::parseBootArgBlock(data, size, &error);
    if (text ? text->size() + 32 > size || text->find('\0') != std::string::npos : error.empty()) {
        __builtin_trap();
    }
    return 0;
}
