#pragma once
// The pass-through slot memory of a simulated card: a plain-memory range of
// BAR 1 of the ST 2110 function, shared by the host (which maps it through
// the driver) and the card's HPS end (which uses it here).
//
// The range is a memfd, mapped once in this process; the driver runtime
// hands the same memfd to clients that map BAR 1, so every side sees the same
// bytes. Word accesses are 64-bit atomics (acquire on read, release on
// write), the ordering that hands a slot's bytes over with its status word.
//
// Thread-safe: the mapping is fixed for the object's life; accesses to
// different words may come from any thread, as may accesses to one word.
// Owned through std::shared_ptr, so that a user (the HPS end) keeps it
// alive past its function.

#include <cstdint>
#include <memory>

#include "platform/base/unique_fd.h"

namespace sim {

class SlotMemoryRegion {
public:
    // BAR 1 offset of the region: the in region starts here, the out region
    // 16 KiB later; the rest is room for a memory offset and larger sizes.
    static constexpr std::uint64_t kBarOffset = 0x1000000;
    static constexpr std::uint64_t kSize = 0x10000;  // bytes, page-aligned

    // Throws std::system_error when the memfd cannot be made or mapped.
    SlotMemoryRegion();
    ~SlotMemoryRegion();
    SlotMemoryRegion(const SlotMemoryRegion&) = delete;
    SlotMemoryRegion& operator=(const SlotMemoryRegion&) = delete;

    // True when [barOffset, barOffset + width) lies inside the region.
    static bool contains(std::uint64_t barOffset, std::uint64_t width);

    int fd() const { return fd_.get(); }
    // Start of the region in this process.
    unsigned char* base() const { return base_; }

    // Accesses at a BAR 1 offset inside the region; `width` 1, 2, 4 or 8 at
    // an offset that is a multiple of it. False outside the region.
    bool read(std::uint64_t barOffset, unsigned width, std::uint64_t& value) const;
    bool write(std::uint64_t barOffset, unsigned width, std::uint64_t value);

    // Every byte back to zero (a function-level reset).
    void clear();

private:
    platform::base::UniqueFd fd_;
    unsigned char* base_ = nullptr;
};

}  // namespace sim
