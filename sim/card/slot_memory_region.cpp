/*
 * Creates a memory file, maps it shared, and serves word accesses to it by BAR offset. Both read
 * and write check range and alignment first, then turn the offset into an address from the
 * mapping's base and pick the atomic access by width.
 */
#include "sim/card/slot_memory_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base/memory_file.h"

namespace sim {

namespace {

// atomic_ref needs a non-const object here, hence the const_cast; `at` must be aligned for T,
// which the callers' offset check ensures.
template <class T>
T load(const unsigned char* at)
{
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<unsigned char*>(at))).load(std::memory_order_acquire);
}

template <class T>
void store(unsigned char* at, T value)
{
    std::atomic_ref<T>(*reinterpret_cast<T*>(at)).store(value, std::memory_order_release);
}

}  // namespace

SlotMemoryRegion::SlotMemoryRegion()
{
    fd_ = platform::base::createSizedMemoryFile("zir-sim-slot-memory", kSize);
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "memory file");
    }
    // MAP_SHARED makes stores here visible to other mappings of the same file; a private mapping
    // would keep them local.
    void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (mapped == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "mmap");
    }
    base_ = static_cast<unsigned char*>(mapped);
}

SlotMemoryRegion::~SlotMemoryRegion()
{
    ::munmap(base_, kSize);
}

bool SlotMemoryRegion::contains(std::uint64_t barOffset, std::uint64_t width)
{
    // Subtracting instead of adding avoids overflow near the top of the 64-bit range. For width 8,
    // offset 0x100FFF8 gives 0xFFF8 <= 0xFFF8 and fits; 0x100FFFC gives 0xFFFC and does not.
    return barOffset >= kBarOffset && width <= kSize && barOffset - kBarOffset <= kSize - width;
}

bool SlotMemoryRegion::read(std::uint64_t barOffset, unsigned width, std::uint64_t& value) const
{
    // contains() accepts width 0, so it is refused before the modulo would divide by it.
    if (!contains(barOffset, width) || width == 0 || barOffset % width != 0) {
        return false;
    }
    const unsigned char* at = base_ + (barOffset - kBarOffset);
    switch (width) {
    case 1:
        value = load<std::uint8_t>(at);
        return true;
    case 2:
        value = load<std::uint16_t>(at);
        return true;
    case 4:
        value = load<std::uint32_t>(at);
        return true;
    case 8:
        value = load<std::uint64_t>(at);
        return true;
    // Width 3 at 0x1000002 passes the checks above and is refused only here, with `value` left
    // untouched.
    default:
        return false;
    }
}

bool SlotMemoryRegion::write(std::uint64_t barOffset, unsigned width, std::uint64_t value)
{
    if (!contains(barOffset, width) || width == 0 || barOffset % width != 0) {
        return false;
    }
    unsigned char* at = base_ + (barOffset - kBarOffset);
    switch (width) {
    case 1:
        // Narrowing keeps the low bits: 0x1234 at width 1 stores 0x34.
        store(at, static_cast<std::uint8_t>(value));
        return true;
    case 2:
        store(at, static_cast<std::uint16_t>(value));
        return true;
    case 4:
        store(at, static_cast<std::uint32_t>(value));
        return true;
    case 8:
        store(at, value);
        return true;
    default:
        return false;
    }
}

void SlotMemoryRegion::clear()
{
    // Zeroes the bytes in place, so the file and its existing mappings stay valid.
    std::memset(base_, 0, kSize);
}

}  // namespace sim
