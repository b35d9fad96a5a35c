// The simulated HPS boot loader's check of a boot image (a flattened device
// tree with the kernel and its crc32).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/card/boot/boot_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto info = sim::boot::checkBootImage(data, size, &error);
    if (info ? info->totalSize > size : error.empty()) {
        __builtin_trap();
    }
    return 0;
}
