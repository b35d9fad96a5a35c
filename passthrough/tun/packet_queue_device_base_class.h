#pragma once
// The host's side of the slot protocol over memory a subclass reaches.
//
// The memory is divided into in slots (consumed here) and out slots
// (produced here); in HPS mode the roles of the two regions are exchanged so
// that the same code runs the card's side. The producing relay claims one
// free out slot at a time (`GetEmptySlot`); the receiving thread takes
// filled in slots and queues slot objects for the consuming relay
// (`GetFilledSlot`).
//
// Stop: `Deactivate` wakes every wait of the device (the producer's poll,
// the receiving thread's pause, a relay waiting for a filled slot), which
// then end with the orderly-stop value `Aborted`; no wait outlives a stop.
//
// Thread model: the receiving thread alone uses the in cursor, the producing
// relay alone the out cursor; `queue_mutex` guards the queue; the
// controlling thread calls Activate, Deactivate and the destructor.

#include "passthrough/std/containers.h"
#include "passthrough/tun/device_class.h"
#include "passthrough/tun/slot_base_class.h"
#include "passthrough/tun/slot_memory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace PassThrough {

class CPacketQueueDeviceBaseIF {
public:
    virtual ~CPacketQueueDeviceBaseIF() = default;
    virtual std::shared_ptr<CSlotBase> AllocSlot(long long index, unsigned long packet_size) = 0;
    // `address`: slot index x 1520 + offset inside the slot.
    virtual void ReadMem(unsigned long address, unsigned long size, void* buffer) = 0;
    virtual void WriteMem(unsigned long address, unsigned long size, const void* buffer) = 0;
    // Fail every call ("not implemented") unless a subclass provides them.
    virtual unsigned char ReadMem8(unsigned long address);
    virtual void WriteMem8(unsigned long address, unsigned char value);
    virtual unsigned long long ReadMem64(unsigned long address);
    virtual void WriteMem64(unsigned long address, unsigned long long value);
};

class CSlotsInfo {
public:
    virtual ~CSlotsInfo() = default;
    std::uint64_t first = 0;   // first slot index of the range
    std::uint64_t last = 0;    // last slot index, included
    std::uint64_t cursor = 0;  // the slot handled next
};

class CPacketQueueDeviceBase : public CDevice, public CPacketQueueDeviceBaseIF {
public:
    // mem_offset: bytes added to both regions (a multiple of 8); in/out
    // sizes in bytes; hps: play the card's side; sleep_us: poll pause in
    // microseconds (below 1: no pause).
    CPacketQueueDeviceBase(unsigned long mem_offset, unsigned long in_mem_size, unsigned long out_mem_size,
                           bool hps, long long sleep_us);
    ~CPacketQueueDeviceBase() override = default;

    // Frees every out slot, then starts the receiving thread.
    void Activate() override;
    // Wakes every wait, stops the receiving thread, empties the queue.
    void Deactivate() override;
    // Default composition of ReadMem8/ReadMem64 (not used by the card device).
    void ReadMem(unsigned long address, unsigned long size, void* buffer) override;
    void WriteMem(unsigned long address, unsigned long size, const void* buffer) override;
    // One step of the consumer of the in slots.
    void ReceivingThreadLoop() override;

    // Claims the next out slot (waits until it is Blank). Throws Aborted
    // when the device stops.
    std::shared_ptr<CSlotBase> GetEmptySlot();
    // The oldest queued in slot (waits for one). Throws Aborted when the
    // receiving thread was told to stop, std::runtime_error when it ended
    // on an error.
    std::shared_ptr<CSlotBase> GetFilledSlot();

    void read_slot(unsigned long index, unsigned long offset, unsigned long size, void* buffer);
    void write_slot(unsigned long index, unsigned long offset, unsigned long size, const void* buffer,
                    bool set_filled);
    void set_slot_status(unsigned long index, Slot::EStatus status);
    void release_slot(unsigned long index);
    std::shared_ptr<CSlotBase> alloc_slot(unsigned long index, unsigned long packet_size);
    bool is_in_slot(unsigned long index);
    CSlotsInfo& get_slots_info(unsigned long index);
    void add_to_queue(const std::shared_ptr<CSlotBase>& slot);
    void get_from_queue(std::shared_ptr<CSlotBase>* slot);
    void clear_filled_slot_ptr_queue();
    void init_all_slots_info(bool hps);

    unsigned long shared_mem_size;
    unsigned long mem_offset;
    unsigned long InSlotsMemSize;
    unsigned long OutSlotsMemSize;
    long long sleep_us;
    CSlotsInfo in_slots_info;
    CSlotsInfo out_slots_info;
    std_deque<std::shared_ptr<PassThrough::CSlotBase>> filled_slot_ptr_queue;  // guarded by queue_mutex
    std::mutex queue_mutex;

protected:
    // True once Deactivate or the close began.
    bool stopping() const { return stopping_.load() || closing.load(); }
    // Nothing to do at slot `index`, which is awaited to become `awaited`:
    // waits sleep_us microseconds, cut short by a stop; without a pause,
    // `idle` decides.
    void pause(unsigned long index, Slot::EStatus awaited);
    // Called for a slot that is not ready when there is no poll pause. The
    // default returns at once, so the slot is read again without pause; a
    // subclass whose memory lets its peer announce hand-overs may wait for
    // one there instead. Returns promptly once stopping() holds.
    virtual void idle(unsigned long index, Slot::EStatus awaited);
    // Called by Deactivate once stopping() holds: ends a wait in `idle`.
    virtual void interrupt_idle() {}
    static void advance(CSlotsInfo& info);

private:
    std::atomic<bool> stopping_{false};
    // Size of filled_slot_ptr_queue, written under queue_mutex, read without
    // it by a relay that polls for a slot before it waits.
    std::atomic<std::size_t> queued_{0};
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
};

}  // namespace PassThrough
