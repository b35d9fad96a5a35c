#pragma once
// What the simulated HPS boot loader checks before it boots: the boot image
// (an ITB: a flattened device tree holding the kernel image under
// /images/<name> with a "data" property and a "hash-1" node, algo "crc32",
// whose "value" is the CRC-32 of the data) and the boot-argument block
// (framed by "ZIRTAL_BOOTARG_ENV_MAGIC_BG" and "ZIRTAL_BOOTARG_ENV_MAGIC_ED",
// each followed by the block end L as 32-bit little-endian at +28; the text
// at 32 ends in a NUL).
//
// Plain functions without state; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim::boot {

struct ImageInfo {
    std::uint32_t totalSize = 0;  // bytes of the device tree
    std::string description;      // root "description"
    std::uint32_t dataSize = 0;   // bytes of the kernel data
};

// Checks the image at `data` (`size` bytes available). Nothing, with
// `error` set, when it is not a well-formed ITB or a hash does not match.
std::optional<ImageInfo> checkBootImage(const std::uint8_t* data, std::size_t size, std::string* error);

// The boot-argument text of the block at `data` (`size` bytes available),
// without its final NUL. Nothing, with `error` set, when the frame is wrong.
std::optional<std::string> parseBootArgBlock(const std::uint8_t* data, std::size_t size, std::string* error);

// CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace sim::boot
