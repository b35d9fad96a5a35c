// API: ready
#pragma once
// The register accessor of a mapped BAR (or any client memory mapping).
//
// Registers have side effects (latches, select registers, FIFO pushes,
// write-1-to-clear) that plain shared memory cannot show, so every register
// access goes through this accessor, never through a raw pointer: accesses
// that fall in a plain-memory range of the mapping (e.g. pass-through slot
// memory) are done directly in the shared mapping; every other access is
// forwarded to the driver host as one request on the mapping's connection,
// which performs it on the device. On real hardware the same accessor would
// be a volatile MMIO access.
//
// A DMA-buffer element mapping is plain memory throughout.
//
// Thread model: thread-safe; several threads may use one accessor. Forwarded
// accesses are serialised with the connection's other calls. After the
// mapping is removed (connectUnmapMemory, serviceClose) every access fails
// with kIOReturnNotOpen (reads give all ones); no access touches freed memory.

#include <cstdint>
#include <memory>

#include "platform/iokit/io_return.h"

namespace platform::iokit {

namespace detail {
struct Mapping;
}

class MappedBar {
public:
    // An accessor bound to nothing (valid() false).
    MappedBar() = default;

    // Binds to the mapping made by connectMapMemory that starts at
    // `address`. valid() is false when this process has no such mapping.
    explicit MappedBar(std::uint64_t address);

    bool valid() const;
    std::uint64_t address() const;  // start of the mapping in this process
    std::uint64_t size() const;     // bytes

    // True when [offset, offset + width) lies in one plain-memory range.
    bool isPlain(std::uint64_t offset, std::uint8_t width) const;

    // Accesses of 4 or 8 bytes at `offset` (bytes from the mapping's start;
    // a multiple of the width, inside the mapping; otherwise
    // kIOReturnBadArgument). The driver's status of a forwarded access is
    // returned unchanged.
    IOReturn tryRead32(std::uint64_t offset, std::uint32_t* value) const;
    IOReturn tryRead64(std::uint64_t offset, std::uint64_t* value) const;
    IOReturn tryWrite32(std::uint64_t offset, std::uint32_t value) const;
    IOReturn tryWrite64(std::uint64_t offset, std::uint64_t value) const;

    // MMIO-style forms: a failed read gives all ones (as a PCI read that no
    // device answers); a failed write is dropped.
    std::uint32_t read32(std::uint64_t offset) const;
    std::uint64_t read64(std::uint64_t offset) const;
    void write32(std::uint64_t offset, std::uint32_t value) const;
    void write64(std::uint64_t offset, std::uint64_t value) const;

private:
    std::shared_ptr<detail::Mapping> mapping_;
};

}  // namespace platform::iokit
