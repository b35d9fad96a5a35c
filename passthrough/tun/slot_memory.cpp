#include "passthrough/tun/slot_memory.h"

#include <endian.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

namespace PassThrough {

bool SlotWakePublished(const unsigned char* block)
{
    if (block == nullptr) {
        return false;
    }
    auto* wake = reinterpret_cast<SlotWakeBlock*>(const_cast<unsigned char*>(block));
    return std::atomic_ref<std::uint64_t>(wake->magic).load(std::memory_order_acquire) == kSlotWakeMagic;
}

void RingSlotBell(SlotBell& bell)
{
    // Orders the status word written before against the sleeper's flag
    // read below (the sleeper fences the other way).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (std::atomic_ref<std::uint32_t>(bell.waiting).load(std::memory_order_relaxed) == 0) {
        return;
    }
    WakeSlotBell(bell);
}

void WakeSlotBell(SlotBell& bell)
{
    std::atomic_ref<std::uint32_t>(bell.count).fetch_add(1, std::memory_order_seq_cst);
    // Not a private futex: the sleeper may be another process mapping the
    // same memory. A failure only means the sleeper wakes at its time limit.
    ::syscall(SYS_futex, &bell.count, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

namespace detail {

void FutexWait(std::uint32_t* word, std::uint32_t expected, long long timeout_us)
{
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    timeout.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

}  // namespace detail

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
