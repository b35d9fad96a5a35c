#pragma once
// Pass-through slot memory: the format shared with the card's HPS, and the
// seam through which the pass-through reaches it.
//
// Two regions of 1520-byte slots lie in BAR 1 of the card's PCI function,
// named from the host's point of view: the in region (HPS to host) at
// 0x1000000 + mem_offset and the out region (host to HPS) at 0x1004000 +
// mem_offset. A slot's 64-bit status word hands it from its producer to its
// consumer and back (Blank -> Writing -> Filled -> Reading -> Blank).
//
// `CSlotMemory` is one card's BAR 1 as this process reaches it: 64-bit word
// accesses that report a status, and direct access to mapped bytes. In the
// program it is the driver client's BAR 1 mapping; tests and the simulated
// card use plain memory (`CPlainSlotMemory`). `CCardAccess` finds the card
// whose HPS has a given tunnel address and opens its slot memory.
//
// Thread model: a CSlotMemory is used by several threads at once (each on its
// own slots); its word accesses are atomic with acquire (read) and release
// (write) ordering, which is what orders a slot's bytes before its status.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace PassThrough {

namespace Slot {
enum EStatus : std::int32_t {
    Blank = 0,    // free; its producer may claim it
    Writing = 1,  // claimed by its producer, packet being written
    Filled = 2,   // packet complete, waiting for its consumer
    Reading = 3,  // taken by its consumer, packet being read
};
}  // namespace Slot

// One slot. Both words are little-endian.
struct PacketSlot {
    std::uint64_t status;    // a Slot::EStatus value widened to 64 bits
    std::uint64_t length;    // valid bytes in data, family header included
    unsigned char data[1504];  // 4-byte family (network order), then the IP packet
};
static_assert(sizeof(PacketSlot) == 1520);
static_assert(offsetof(PacketSlot, status) == 0);
static_assert(offsetof(PacketSlot, length) == 8);
static_assert(offsetof(PacketSlot, data) == 16);

constexpr unsigned long kSlotSize = sizeof(PacketSlot);            // bytes
constexpr unsigned long kSlotDataSize = sizeof(PacketSlot::data);  // bytes
constexpr unsigned long kFamilyHeaderSize = 4;                     // bytes
constexpr unsigned long kMaxPacketSize = kSlotDataSize - kFamilyHeaderSize;  // 1500 bytes
constexpr std::uint64_t kInRegionOffset = 0x1000000;   // BAR 1 offset of the in region
constexpr std::uint64_t kOutRegionOffset = 0x1004000;  // BAR 1 offset of the out region

// The optional wake block of a slot memory, past every slot of the default
// layout. Both sides poll their slots. A peer that sleeps between polls (the
// simulated card's HPS end does) may publish this block: then each side
// rings a bell whenever it hands a slot over, and the side waiting for that
// slot sleeps on the bell instead of polling. Without the magic value the
// block is not there and each side only runs the slot protocol; the slot
// format is the same either way.
//
// A bell has one sleeper. The sleeper sets `waiting`, reads `count`, looks
// at its slot once more and only then sleeps on `count` (a futex word shared
// between processes) until it changes or a time limit passes. The ringer
// writes the status word, then (after a full fence) increments `count` and
// wakes when `waiting` is set. Either the sleeper sees the new status or the
// ringer sees `waiting`, so no hand-over is missed.
struct SlotBell {
    std::uint32_t count;    // incremented by each ring that found a sleeper
    std::uint32_t waiting;  // non-zero while the sleeper sleeps (or is about to)
};
struct SlotWakeBlock {
    std::uint64_t magic;  // kSlotWakeMagic while the block is published
    SlotBell out_filled;  // the host filled an out slot; the card's consumer sleeps
    SlotBell out_freed;   // the card freed an out slot; the host's producer sleeps
    SlotBell in_filled;   // the card filled an in slot; the host's consumer sleeps
    SlotBell in_freed;    // the host freed an in slot; the card's producer sleeps
};
static_assert(sizeof(SlotWakeBlock) == 40);
constexpr std::uint64_t kSlotWakeOffset = 0x100FFC0;             // BAR 1 offset, cache-line aligned
constexpr std::uint64_t kSlotWakeMagic = 0x314C4C454252495Aull;  // "ZIRBELL1" read little-endian

// True when the wake block at `block` (may be null) is published.
bool SlotWakePublished(const unsigned char* block);
// Rings `bell` after a status word was written; a system call only when
// its sleeper waits. Thread-safe.
void RingSlotBell(SlotBell& bell);
// Sleeps on `bell` until it is rung or `timeout_us` microseconds pass,
// unless `ready()` already holds once `waiting` is set. Returns early,
// too, on a signal or a spurious wake-up: the caller looks at its slot
// again either way.
template <class Ready>
void SleepOnSlotBell(SlotBell& bell, long long timeout_us, Ready ready);
// Wakes the sleeper of `bell` whether or not a slot was handed over (a
// stop): its sleep ends and it looks at its slot again.
void WakeSlotBell(SlotBell& bell);

namespace detail {
void FutexWait(std::uint32_t* word, std::uint32_t expected, long long timeout_us);
}  // namespace detail

template <class Ready>
void SleepOnSlotBell(SlotBell& bell, long long timeout_us, Ready ready)
{
    // The count is read before the flag is raised: a ring that sees the
    // flag then moves the count past `seen`, and the wait below returns at
    // once. Read after, a ring in between would be taken for the count to
    // wait on, and a wake with no slot behind it (a stop) would be lost.
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(bell.count).load(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t> waiting(bell.waiting);
    waiting.store(1, std::memory_order_seq_cst);
    // Pairs with the ringer's fence: the slot is seen ready here or the
    // ringer sees `waiting`.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!ready()) {
        detail::FutexWait(&bell.count, seen, timeout_us);
    }
    waiting.store(0, std::memory_order_relaxed);
}

// One card's BAR 1 as this process reaches it.
class CSlotMemory {
public:
    virtual ~CSlotMemory() = default;
    // The 64-bit word at byte `bar_offset` (a multiple of 8). Returns 0 on
    // success, otherwise the failing status (then *value is not to be used).
    virtual int Read64(std::uint64_t bar_offset, std::uint64_t* value) = 0;
    // Writes the 64-bit word at byte `bar_offset`. Returns 0 or a status.
    virtual int Write64(std::uint64_t bar_offset, std::uint64_t value) = 0;
    // Address in this process of the `bytes` bytes at `bar_offset`, or null
    // when that range is not mapped.
    virtual unsigned char* At(std::uint64_t bar_offset, std::uint64_t bytes) = 0;
};

// Why a card's slot memory could not be opened.
enum class ECardAccessError {
    None,
    NoDevices,     // no driver service found
    NoMatch,       // no card function has the tunnel address
    NotOpen,       // the card function's client did not open
    NotMapped,     // BAR 1 did not map
    NotAvailable,  // this build has no way to reach cards
};

struct CCardAccessResult {
    std::unique_ptr<CSlotMemory> memory;  // set exactly when error is None
    ECardAccessError error = ECardAccessError::None;
    std::string detail;  // extra text for the report, may be empty
};

// Finds cards by the HPS tunnel address of their device configuration.
// Thread model: called from the controlling thread only.
class CCardAccess {
public:
    virtual ~CCardAccess() = default;
    // `tunnel_address`: IPv4, first octet in the most significant byte.
    virtual CCardAccessResult Open(std::uint32_t tunnel_address) = 0;
};

// The card access of the program: the driver client's, once it exists.
std::unique_ptr<CCardAccess> MakeDriverCardAccess();

// Plain process memory standing for a window of BAR 1: the bytes from
// `window_offset` to `window_offset + window_size`. Zeroed at creation.
class CPlainSlotMemory : public CSlotMemory {
public:
    CPlainSlotMemory(std::uint64_t window_offset, std::uint64_t window_size);
    ~CPlainSlotMemory() override;
    CPlainSlotMemory(const CPlainSlotMemory&) = delete;
    CPlainSlotMemory& operator=(const CPlainSlotMemory&) = delete;

    int Read64(std::uint64_t bar_offset, std::uint64_t* value) override;
    int Write64(std::uint64_t bar_offset, std::uint64_t value) override;
    unsigned char* At(std::uint64_t bar_offset, std::uint64_t bytes) override;

    std::uint64_t window_offset() const { return window_offset_; }
    std::uint64_t window_size() const { return window_size_; }

private:
    std::uint64_t* word(std::uint64_t bar_offset);

    std::uint64_t window_offset_;
    std::uint64_t window_size_;
    std::uint64_t* words_;  // window_size / 8 words, 8-byte aligned
};

// A window of the default layout: both regions at mem_offset 0 with room
// for `mem_offset_room` more bytes.
std::shared_ptr<CPlainSlotMemory> MakePlainSlotWindow(std::uint64_t mem_offset_room = 0x1000);

// A CSlotMemory that forwards to a shared one (several devices on one
// memory, as the host and the HPS share the card's BAR 1).
class CSharedSlotMemory : public CSlotMemory {
public:
    explicit CSharedSlotMemory(std::shared_ptr<CSlotMemory> target) : target_(std::move(target)) {}
    int Read64(std::uint64_t o, std::uint64_t* v) override { return target_->Read64(o, v); }
    int Write64(std::uint64_t o, std::uint64_t v) override { return target_->Write64(o, v); }
    unsigned char* At(std::uint64_t o, std::uint64_t n) override { return target_->At(o, n); }

private:
    std::shared_ptr<CSlotMemory> target_;
};

}  // namespace PassThrough
