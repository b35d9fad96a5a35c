/*
 * Gives the packet-queue base its access to one card's slot memory, either word by word at BAR
 * offsets (`ReadMem`, `WriteMem`) or through bare pointers into the mapping (`GetRaw`,
 * `status_word`). Opening the memory resolves the tunnel address, takes the mapping from the card
 * access and computes the region bases that the pointer paths rely on. Slot objects call back into
 * the device, which changes the slot's status first and then rings the peer's bell if a wake block
 * is published. Waits for a status change end up in `idle`, and `interrupt_idle` cuts them short
 * at a stop.
 */
#include "passthrough/tun/packet_queue_device_class.h"

#include "passthrough/tun/dev_msg.h"
#include "platform/tun/tun.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace PassThrough {

// Splits off an optional prefix, checks it and discards it, then leaves the rest to the strict
// parser: the octets 10, 0, 0 and 1 followed by "/30" give 0x0A000001. `value` is written only on
// success.
bool parse_tunnel_address(const std::string& text, std::uint32_t& value)
{
    std::string address = text;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        // The length test stands before `std::stoi`, which throws on an empty text and on a number
        // too large for int. "/", "/33" and "/030" are all refused here.
        if (prefix.empty() || prefix.size() > 2 || prefix.find_first_not_of("0123456789") != std::string::npos
            || std::stoi(prefix) > 32) {
            return false;
        }
        address = text.substr(0, slash);
    }
    in_addr parsed{};
    if (!platform::tun::parseIPv4(address, parsed)) {
        return false;
    }
    value = ntohl(parsed.s_addr);
    return true;
}

// ---- CSlot ----

CSlot::CSlot(CPacketQueueDevice* device, long long slot_index, unsigned long size)
    : CSlotBase(device, slot_index, size)
{
}

CSlot::~CSlot()
{
    // Waits here rather than in a base destructor: once this body ends the object is no longer a
    // CSlot, and virtual calls would miss the overrides of `Release` and `Deactivate`.
    wait_for_deactivated();
}

unsigned long long* CSlot::GetRaw()
{
    auto* device = static_cast<CPacketQueueDevice*>(p_packet_queue);
    const long long slot_index = get_index();
    if (slot_index < 0 || !device->HasSlotMemory()) {
        refuse_for(this, "slot " + std::to_string(slot_index) + " has no slot memory", "GetRaw", __LINE__,
                   BRIMLOW_FILE);
    }
    const std::uint64_t p = static_cast<std::uint64_t>(slot_index) * kSlotSize;
    const bool in_region = p < device->InSlotsMemSize;
    const unsigned long base = in_region ? device->in_base : device->out_base;
    const std::uint64_t last = device->in_slots_info.last > device->out_slots_info.last
        ? device->in_slots_info.last
        : device->out_slots_info.last;
    if (base == 0 || static_cast<std::uint64_t>(slot_index) > last) {
        refuse_for(this, "slot " + std::to_string(slot_index) + " lies outside the mapped memory", "GetRaw",
                   __LINE__, BRIMLOW_FILE);
    }
    const std::uint64_t place = in_region ? p : p - device->InSlotsMemSize;  // inside its region
    // A slot is an 8-byte status word, an 8-byte length word and 1504 data bytes, 1520 in all; the
    // 8 added here steps over the status word.
    return reinterpret_cast<unsigned long long*>(base + device->mem_offset + place + 8);
}

unsigned long CSlot::FinishReading()
{
    return get_packet_size();
}

// Passes no data: the length word and the packet bytes must already be in the slot, because the
// peer may read them as soon as the status says Filled.
void CSlot::FinishWriting(unsigned long size)
{
    auto* device = static_cast<CPacketQueueDevice*>(p_packet_queue);
    device->WriteSlot(static_cast<unsigned long>(get_index()), 0, 0, nullptr, true);
    set_packet_size(size);
    // Must follow `WriteSlot`, which still needs the real index. With -1 the object no longer
    // stands for the slot, so its end cannot free a slot the peer now owns.
    set_index(-1);
}

void CSlot::Release(long long slot_index)
{
    static_cast<CPacketQueueDevice*>(p_packet_queue)->ReleaseSlot(static_cast<unsigned long>(slot_index));
}

bool CSlot::Equal(CSlotBase& other)
{
    return CSlotBase::Equal(other);
}

void CSlot::Deactivate()
{
    try {
        CSlotBase::Deactivate();
    } catch (...) {
        report_failure_for(this, std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

// ---- CPacketQueueDevice ----

CPacketQueueDevice::CPacketQueueDevice(const std::string& queue_path, unsigned long offset,
                                       unsigned long in_mem_size, unsigned long out_mem_size, bool hps,
                                       long long sleep, const std::string& address, CCardAccess& access)
    : CPacketQueueDeviceBase(offset, in_mem_size, out_mem_size, hps, sleep), path(queue_path)
{
    // The result is not tested: a failed open leaves `memory` null and the reason in
    // `open_error_`, and the owner checks `HasSlotMemory` before it starts relays.
    open_shared_memory(address, access);
    if (dev_life_cycle_messages_on()) {
        DEV_DBG_OR_MSG_INFO(this, "object (Packet Queue device for Linux)\n" + indent + "  Path: \"" + path + "\"\n");
    }
}

CPacketQueueDevice::~CPacketQueueDevice()
{
    wait_for_deactivated();
    // The mapping goes last, since `GetRaw` and `status_word` hand out bare pointers into it that
    // a running thread would still be using.
    close_shared_memory();
}

bool CPacketQueueDevice::open_shared_memory(const std::string& address, CCardAccess& access)
{
    const auto fail = [this](const std::string& message) {
        open_error_ = message;
        _DEV_INFO(Error, "open_shared_memory", __LINE__, BRIMLOW_FILE, this,
                  errstr(message, "open_shared_memory", __LINE__, BRIMLOW_FILE));
        return false;
    };
    std::uint32_t value = 0;
    // A text that is no address must not be looked up as address 0, which
    // matches a card function that has no tunnel address at all.
    if (!parse_tunnel_address(address, value) || value == 0) {
        return fail("Invalid tunnel address \"" + address + "\"");
    }
    CCardAccessResult result;
    try {
        result = access.Open(value);
    } catch (const std::exception& e) {
        return fail(expstr(e));
    }
    switch (result.error) {
    case ECardAccessError::None:
        break;
    case ECardAccessError::NoDevices:
        return fail("Not devices");
    case ECardAccessError::NoMatch:
        return fail("No card has the tunnel address " + address_str(value));
    case ECardAccessError::NotOpen:
        return fail("Not open dext");
    case ECardAccessError::NotMapped:
        return fail("Not map pci");
    case ECardAccessError::NotAvailable:
        return fail(result.detail.empty() ? std::string("no card access") : result.detail);
    }
    if (!result.memory) {
        return fail("Not map pci");
    }
    memory = std::move(result.memory);
    find_slot_bytes();
    open_error_.clear();
    return true;
}

void CPacketQueueDevice::find_slot_bytes()
{
    // Bytes of each region that slots occupy: the indices whose position
    // lies below InSlotsMemSize are in the in region, the rest in the out
    // region (the index-to-address rule, in both modes).
    const std::uint64_t total = (in_slots_info.last - in_slots_info.first + 1)
        + (out_slots_info.last - out_slots_info.first + 1);
    // Rounded up, because a slot belongs to the region where it starts. With InSlotsMemSize 4000
    // and 6 slots, indices 0 to 2 start at 0, 1520 and 3040, so in_count is 3 and in_bytes 4560.
    const std::uint64_t in_count = std::min<std::uint64_t>(total, (InSlotsMemSize + kSlotSize - 1) / kSlotSize);
    const std::uint64_t in_bytes = in_count * kSlotSize;
    // Distance from the out region's start to the end of the last slot. In the same example slot 5
    // starts at 7600, which is 3600 into the out region, and ends at 5120.
    const std::uint64_t out_bytes = total > in_count ? (total - 1) * kSlotSize - InSlotsMemSize + kSlotSize : 0;
    const auto base_of = [this](std::uint64_t region, std::uint64_t bytes) -> unsigned long {
        if (bytes == 0) {
            return 0;
        }
        // `At` is asked for the whole span, so a base is nonzero only if every slot of the region
        // can be reached. Subtracting `mem_offset` lets the users of a base add it back together
        // with the slot's position.
        unsigned char* first = memory->At(region + mem_offset, bytes);
        return first == nullptr ? 0 : reinterpret_cast<unsigned long>(first) - mem_offset;
    };
    in_base = base_of(region_offsets[0], in_bytes);
    out_base = base_of(region_offsets[1], out_bytes);
    bar_address = in_base != 0 ? in_base - region_offsets[0] : 0;

    // The wake block must not lie in a slot: the host would ring into its
    // own packets (and a peer laid out the same way publishes none).
    const auto overlaps = [](std::uint64_t begin, std::uint64_t bytes) {
        return bytes != 0 && kSlotWakeOffset < begin + bytes && begin < kSlotWakeOffset + sizeof(SlotWakeBlock);
    };
    wake_block_ = nullptr;
    if (!overlaps(region_offsets[0] + mem_offset, in_bytes) && !overlaps(region_offsets[1] + mem_offset, out_bytes)) {
        wake_block_ = memory->At(kSlotWakeOffset, sizeof(SlotWakeBlock));
    }
}

// Leaves the device as after a failed open: `HasSlotMemory` is false, the memory accesses refuse
// and `status_word` returns null. The pointers into the mapping are cleared before their owner
// lets it go.
void CPacketQueueDevice::close_shared_memory()
{
    wake_block_ = nullptr;
    in_base = 0;
    out_base = 0;
    bar_address = 0;
    memory.reset();
}

void CPacketQueueDevice::Deactivate()
{
    try {
        CPacketQueueDeviceBase::Deactivate();
    } catch (...) {
        report_failure(std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

std::shared_ptr<CSlotBase> CPacketQueueDevice::AllocSlot(long long index, unsigned long packet_size)
{
    return std::make_shared<CSlot>(this, index, packet_size);
}

std::uint64_t CPacketQueueDevice::bar_offset(unsigned long index, unsigned long offset) const
{
    const std::uint64_t p = static_cast<std::uint64_t>(index) * kSlotSize;
    if (p < InSlotsMemSize) {
        return region_offsets[0] + mem_offset + p + offset;
    }
    return region_offsets[1] + mem_offset + (p - InSlotsMemSize) + offset;
}

void CPacketQueueDevice::ReadMem(unsigned long address, unsigned long size, void* buffer)
{
    if (!memory) {
        refuse("no slot memory", "ReadMem", __LINE__, BRIMLOW_FILE);
    }
    if ((mem_offset + address) % 8 != 0) {
        std::printf("Bad Access=%016lX\n", address);
    }
    if (size % 8 != 0) {
        std::printf("Bad size=%zu\n", static_cast<size_t>(size));
    }
    // The region is chosen once, by the first address.
    const bool in_region = address < InSlotsMemSize;
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long done = 0; done < size; done += 8) {
        const unsigned long a = address + done;
        const std::uint64_t offset = in_region ? region_offsets[0] + mem_offset + a
                                               : region_offsets[1] + mem_offset + (a - InSlotsMemSize);
        std::uint64_t word = 0;
        const int status = memory->Read64(offset, &word);
        if (status != 0) {
            throw std::runtime_error(errstr("read_pci64() failed (" + std::to_string(status) + ") at 0x"
                                                + std::to_string(offset),
                                            "ReadMem", __LINE__, BRIMLOW_FILE));
        }
        // Only the requested bytes are stored: a size that is not a
        // multiple of 8 must not write past the caller's buffer.
        std::memcpy(out + done, &word, std::min<unsigned long>(8, size - done));
    }
}

void CPacketQueueDevice::WriteMem(unsigned long address, unsigned long size, const void* buffer)
{
    if (!memory) {
        refuse("no slot memory", "WriteMem", __LINE__, BRIMLOW_FILE);
    }
    if ((mem_offset + address) % 8 != 0) {
        std::printf("Bad Access=%016lX\n", address);
    }
    if (size % 8 != 0) {
        std::printf("Bad size=%zu\n", static_cast<size_t>(size));
    }
    const bool in_region = address < InSlotsMemSize;
    const auto* in = static_cast<const unsigned char*>(buffer);
    for (unsigned long done = 0; done < size; done += 8) {
        const unsigned long a = address + done;
        const std::uint64_t offset = in_region ? region_offsets[0] + mem_offset + a
                                               : region_offsets[1] + mem_offset + (a - InSlotsMemSize);
        std::uint64_t word = 0;
        const unsigned long n = std::min<unsigned long>(8, size - done);
        // For a size of 12 the second word is read, its first 4 bytes are replaced and all 8 are
        // written back, so nobody else may write the other 4 in between.
        if (n < 8) {
            // Keep the bytes of the last word beyond the caller's range.
            const int status = memory->Read64(offset, &word);
            if (status != 0) {
                throw std::runtime_error(errstr("read_pci64() failed (" + std::to_string(status) + ")",
                                                "WriteMem", __LINE__, BRIMLOW_FILE));
            }
        }
        std::memcpy(&word, in + done, n);
        const int status = memory->Write64(offset, word);
        if (status != 0) {
            throw std::runtime_error(errstr("write_pci64() failed (" + std::to_string(status) + ")", "WriteMem",
                                            __LINE__, BRIMLOW_FILE));
        }
    }
}

void CPacketQueueDevice::WriteSlot(unsigned long index, unsigned long offset, unsigned long size,
                                   const void* buffer, bool set_filled)
{
    write_slot(index, offset, size, buffer, set_filled);
    // The bell comes after the status is written; a sleeper rung earlier would find the slot not
    // yet Filled and go back to sleep.
    if (set_filled && SlotWakePublished(wake_block_)) {
        // Only out slots are filled here.
        RingSlotBell(wake()->out_filled);
    }
}

void CPacketQueueDevice::ReleaseSlot(unsigned long index)
{
    release_slot(index);
    if (index >= in_slots_info.first && index <= in_slots_info.last && SlotWakePublished(wake_block_)) {
        RingSlotBell(wake()->in_freed);
    }
}

// Same index-to-region rule as `GetRaw`, but at the slot's first word and with no upper range
// check: the index must lie in one of the two ranges.
std::uint64_t* CPacketQueueDevice::status_word(unsigned long index) const
{
    const std::uint64_t p = static_cast<std::uint64_t>(index) * kSlotSize;
    const bool in_region = p < InSlotsMemSize;
    const unsigned long base = in_region ? in_base : out_base;
    if (base == 0) {
        return nullptr;
    }
    return reinterpret_cast<std::uint64_t*>(base + mem_offset + (in_region ? p : p - InSlotsMemSize));
}

void CPacketQueueDevice::idle(unsigned long index, Slot::EStatus awaited)
{
    // How long a slot is polled without pause before sleeping: a stream of
    // packets then costs no wake-ups, an idle tunnel no processor.
    constexpr std::chrono::microseconds kBusyPoll{10};
    // A sleep's time limit; every hand-over rings, so the limit only bounds
    // what a lost wake-up (a card side that went away) could cost.
    constexpr long long kSleepLimitUs = 10000;
    std::uint64_t* word = status_word(index);
    if (word == nullptr || !SlotWakePublished(wake_block_)) {
        return;
    }
    // The atomic reference needs an 8-byte aligned word: 1520 is 190 x 8, and `mem_offset` must be
    // a multiple of 8 too.
    std::atomic_ref<std::uint64_t> status(*word);
    const auto ready = [&] {
        // Acquire makes what the peer wrote before the status visible once the new status is seen.
        // The word is stored little-endian, whatever the host's own order.
        return le64toh(status.load(std::memory_order_acquire)) == static_cast<std::uint64_t>(awaited) || stopping();
    };
    const auto until = std::chrono::steady_clock::now() + kBusyPoll;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) {
            return;
        }
    }
    // A slot awaited as Filled is an in slot of the receiving thread; otherwise the producing
    // relay waits for an out slot to be freed.
    SlotBell& bell = awaited == Slot::Filled ? wake()->in_filled : wake()->out_freed;
    // Returning does not prove that the slot is ready, since a stop or the time limit ends the
    // sleep as well; the caller has to read the status again.
    SleepOnSlotBell(bell, kSleepLimitUs, ready);
}

void CPacketQueueDevice::interrupt_idle()
{
    // Nothing is written into a card's memory that publishes no block.
    // stopping() holds already: a sleeper that has not set its flag yet sees
    // it before it sleeps, so only one that has is rung.
    if (SlotWakePublished(wake_block_)) {
        // Both bells, because the receiving thread sleeps on the first and the producing relay on
        // the second.
        RingSlotBell(wake()->in_filled);
        RingSlotBell(wake()->out_freed);
    }
}

}  // namespace PassThrough
