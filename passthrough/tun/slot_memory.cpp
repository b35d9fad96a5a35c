#include "passthrough/tun/slot_memory.h"

#include <endian.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace PassThrough {

CPlainSlotMemory::CPlainSlotMemory(std::uint64_t window_offset, std::uint64_t window_size)
    : window_offset_(window_offset & ~std::uint64_t{7}),
      window_size_((window_size + 7) & ~std::uint64_t{7}),
      words_(new std::uint64_t[window_size_ / 8]())
{
}

CPlainSlotMemory::~CPlainSlotMemory()
{
    delete[] words_;
}

std::uint64_t* CPlainSlotMemory::word(std::uint64_t bar_offset)
{
    if (bar_offset % 8 != 0 || bar_offset < window_offset_
        || bar_offset - window_offset_ + 8 > window_size_) {
        return nullptr;
    }
    return words_ + (bar_offset - window_offset_) / 8;
}

int CPlainSlotMemory::Read64(std::uint64_t bar_offset, std::uint64_t* value)
{
    std::uint64_t* w = word(bar_offset);
    if (w == nullptr || value == nullptr) {
        return -EFAULT;
    }
    *value = le64toh(std::atomic_ref<std::uint64_t>(*w).load(std::memory_order_acquire));
    return 0;
}

int CPlainSlotMemory::Write64(std::uint64_t bar_offset, std::uint64_t value)
{
    std::uint64_t* w = word(bar_offset);
    if (w == nullptr) {
        return -EFAULT;
    }
    std::atomic_ref<std::uint64_t>(*w).store(htole64(value), std::memory_order_release);
    return 0;
}

unsigned char* CPlainSlotMemory::At(std::uint64_t bar_offset, std::uint64_t bytes)
{
    if (bar_offset < window_offset_ || bytes > window_size_
        || bar_offset - window_offset_ > window_size_ - bytes) {
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(words_) + (bar_offset - window_offset_);
}

std::shared_ptr<CPlainSlotMemory> MakePlainSlotWindow(std::uint64_t mem_offset_room)
{
    // In region, the 16 KiB gap to the out region, and an out region of at
    // most 16 KiB, plus room for a memory offset.
    return std::make_shared<CPlainSlotMemory>(kInRegionOffset,
                                              (kOutRegionOffset - kInRegionOffset) + 0x4000 + mem_offset_room);
}

}  // namespace PassThrough
