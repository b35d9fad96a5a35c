#pragma once
// The packet-queue device of one tunnel: finds the card whose HPS has the
// tunnel's address (through a CCardAccess), opens its slot memory and gives
// the packet-queue base its memory accesses. Its slot objects (`CSlot`)
// reach a slot's length word and packet bytes directly through the mapping.
//
// A device whose card could not be opened stays without slot memory
// (`HasSlotMemory()` false): every memory access then refuses, nothing of
// another card is touched, and the relays must not be started on it.
//
// Thread model: the receiving thread and both relays access the memory at
// once, each on its own slots; the memory and the bases are written only
// during construction and destruction.

#include "passthrough/tun/packet_queue_device_base_class.h"

#include <memory>
#include <string>

namespace PassThrough {

class CPacketQueueDevice;

class CSlot : public CSlotBase {
public:
    CSlot(CPacketQueueDevice* p_packet_queue, long long index, unsigned long packet_size);
    ~CSlot() override;

    // Address, in the mapping, of the slot's length word; data follows 8
    // bytes later (1504 bytes). Throws when the slot is not mapped.
    unsigned long long* GetRaw();
    // The packet size; the slot is freed when the object goes away.
    unsigned long FinishReading();
    // Marks the slot Filled; the object then no longer frees it.
    void FinishWriting(unsigned long packet_size);
    void Release(long long index) override;
    bool Equal(CSlotBase& other) override;
    void Deactivate() override;
};

class CPacketQueueDevice : public CPacketQueueDeviceBase {
public:
    // `address`: the tunnel address text (strict dotted IPv4, optionally
    // followed by "/prefix"). `access` is used during construction only.
    CPacketQueueDevice(const std::string& path, unsigned long mem_offset, unsigned long in_mem_size,
                       unsigned long out_mem_size, bool hps, long long sleep_us, const std::string& address,
                       CCardAccess& access);
    ~CPacketQueueDevice() override;

    void Deactivate() override;
    std::shared_ptr<CSlotBase> AllocSlot(long long index, unsigned long packet_size) override;
    void ReadMem(unsigned long address, unsigned long size, void* buffer) override;
    void WriteMem(unsigned long address, unsigned long size, const void* buffer) override;
    void WriteSlot(unsigned long index, unsigned long offset, unsigned long size, const void* buffer,
                   bool set_filled);
    void ReleaseSlot(unsigned long index);

    // Finds and opens the card; failures are reported, not thrown. Returns
    // whether the slot memory is open.
    bool open_shared_memory(const std::string& address, CCardAccess& access);
    void close_shared_memory();
    bool HasSlotMemory() const { return memory != nullptr; }
    // The report of the failed open ("Not devices", ...); empty when open.
    const std::string& open_error() const { return open_error_; }

    // BAR 1 offset of byte `offset` of slot `index` (index-to-address rule).
    std::uint64_t bar_offset(unsigned long index, unsigned long offset) const;

    std::string path;
    // The card's BAR 1; null without slot memory. It stands where a driver
    // client would: in the program it owns the client and its mapping
    // (unmapped and closed when it goes away), in tests it is plain memory.
    std::unique_ptr<CSlotMemory> memory;
    // Where BAR 1 and its two slot regions lie in this process; 0 while no
    // slot memory is open. The bases are set only when every slot of their
    // region lies in plain memory of the mapping, which is checked once at
    // the open, so that a slot's bytes are then reached without a look-up.
    unsigned long bar_address = 0;
    std::uint64_t region_offsets[2] = {kInRegionOffset, kOutRegionOffset};
    unsigned long in_base = 0;
    unsigned long out_base = 0;

protected:
    // Against a card that publishes a wake block (see SlotWakeBlock): polls
    // the slot without pause for a while, then sleeps until the card rings.
    // Against any other card: returns at once, the slot is polled.
    void idle(unsigned long index, Slot::EStatus awaited) override;
    void interrupt_idle() override;

private:
    // Sets the bases and finds the memory's wake block.
    void find_slot_bytes();
    // The status word of slot `index` in this process, null when unmapped.
    std::uint64_t* status_word(unsigned long index) const;
    SlotWakeBlock* wake() const { return reinterpret_cast<SlotWakeBlock*>(wake_block_); }

    std::string open_error_;
    // Where the memory's wake block would lie; null when it cannot be
    // reached or a slot lies there. Whether it is published is read at
    // each use: the card's side may come and go while the host runs.
    unsigned char* wake_block_ = nullptr;
};

// Reads a tunnel address: "a.b.c.d" with decimal octets 0..255, optionally
// followed by "/n" (n 0..32, which the /30 tunnel ignores). Returns false
// for anything else. `value` gets the address with its first octet in the
// most significant byte.
bool parse_tunnel_address(const std::string& text, std::uint32_t& value);

}  // namespace PassThrough
