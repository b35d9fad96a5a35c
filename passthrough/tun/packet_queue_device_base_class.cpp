/*
 * Moves packets through fixed-size slots in a memory window shared with a peer, using each slot's
 * status word as the handshake. For sending, GetEmptySlot waits for a Blank out slot and marks it
 * Writing, and write_slot stores data and then Filled. For receiving, ReceivingThreadLoop takes
 * Filled in slots in ring order, marks them Reading and queues slot objects, which GetFilledSlot
 * hands to relay threads. The queue and its counter change under queue_mutex, while the memory
 * accesses themselves come from a derived class. Deactivate wakes the waiters, stops the thread
 * and then empties the queue.
 */
#include "passthrough/tun/packet_queue_device_base_class.h"

#include "passthrough/tun/dev_msg.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace PassThrough {

namespace {

// Pads to 16 digits, so 4096 gives 0000000000001000; a 64-bit value never needs more, and the
// buffer has room to spare.
std::string hex16(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016lX", value);
    return text;
}

}  // namespace

// The four accessors here throw, so a concrete device has to override both widths: ReadMem and
// WriteMem choose between 8 and 64 bits by alignment and remaining size.
unsigned char CPacketQueueDeviceBaseIF::ReadMem8(unsigned long /*address*/)
{
    throw std::runtime_error(errstr("not implemented", "ReadMem8", __LINE__, BRIMLOW_FILE));
}

void CPacketQueueDeviceBaseIF::WriteMem8(unsigned long /*address*/, unsigned char /*value*/)
{
    throw std::runtime_error(errstr("not implemented", "WriteMem8", __LINE__, BRIMLOW_FILE));
}

unsigned long long CPacketQueueDeviceBaseIF::ReadMem64(unsigned long /*address*/)
{
    throw std::runtime_error(errstr("not implemented", "ReadMem64", __LINE__, BRIMLOW_FILE));
}

void CPacketQueueDeviceBaseIF::WriteMem64(unsigned long /*address*/, unsigned long long /*value*/)
{
    throw std::runtime_error(errstr("not implemented", "WriteMem64", __LINE__, BRIMLOW_FILE));
}

CPacketQueueDeviceBase::CPacketQueueDeviceBase(unsigned long offset, unsigned long in_mem_size,
                                               unsigned long out_mem_size, bool hps, long long sleep)
    : CDevice("Packet Queue"),
      shared_mem_size(offset + in_mem_size + out_mem_size),
      mem_offset(offset),
      InSlotsMemSize(in_mem_size),
      OutSlotsMemSize(out_mem_size),
      sleep_us(sleep)
{
    // Slot addresses leave out mem_offset, and ReadMem and WriteMem test alignment on those
    // addresses. A multiple of 8 keeps the result of that test true once the offset is added.
    if (mem_offset % 8 != 0) {
        refuse("invalid mem_offset(= 0x" + hex16(mem_offset) + "), not 8-byte aligned address",
               "CPacketQueueDeviceBase", __LINE__, BRIMLOW_FILE);
    }
    init_all_slots_info(hps);
    if (dev_life_cycle_messages_on()) {
        // Both ends of a range are inclusive, hence the + 1: slots 0 to 2 count as 3.
        const auto count = [](const CSlotsInfo& info) { return info.last - info.first + 1; };
        std::string text = "object (Packet Queue device)\n";
        text += indent + "  Shared Memory (" + std::to_string(shared_mem_size) + " bytes)\n";
        text += indent + "    Offset   : " + std::to_string(mem_offset) + " (0x" + hex16(mem_offset) + ")\n";
        text += indent + "    In Slots : " + std::to_string(count(in_slots_info)) + " (["
            + std::to_string(in_slots_info.first) + ".." + std::to_string(in_slots_info.last) + "], "
            + std::to_string(InSlotsMemSize) + " bytes)\n";
        text += indent + "    Out Slots: " + std::to_string(count(out_slots_info)) + " (["
            + std::to_string(out_slots_info.first) + ".." + std::to_string(out_slots_info.last) + "], "
            + std::to_string(OutSlotsMemSize) + " bytes)\n";
        text += indent + "    Sleep Us : " + (sleep_us < 0 ? std::string("N/A") : std::to_string(sleep_us) + " us")
            + "\n";
        DEV_DBG_OR_MSG_INFO(this, text);
    }
}

void CPacketQueueDeviceBase::init_all_slots_info(bool hps)
{
    const unsigned long first_size = hps ? OutSlotsMemSize : InSlotsMemSize;
    const unsigned long second_size = hps ? InSlotsMemSize : OutSlotsMemSize;
    // At least one slot on each side keeps `a - 1` from wrapping below zero and gives both cursors
    // a valid start.
    if (first_size < kSlotSize || second_size < kSlotSize) {
        refuse("invalid InSlotsMemSize(= " + std::to_string(InSlotsMemSize) + ") or this->OutSlotsMemSize(= "
                   + std::to_string(OutSlotsMemSize) + "), < " + std::to_string(kSlotSize),
               "init_all_slots_info", __LINE__, BRIMLOW_FILE);
    }
    // The second region starts at slot number a, directly after the first, so the first must fill
    // whole slots for that number to match its end in memory.
    if (first_size % kSlotSize != 0) {
        refuse(std::string(hps ? "invalid OutSlotsMemSize(= " : "invalid InSlotsMemSize(= ")
                   + std::to_string(first_size) + "), not multiple of " + std::to_string(kSlotSize),
               "init_all_slots_info", __LINE__, BRIMLOW_FILE);
    }
    const unsigned long a = first_size / kSlotSize;
    const unsigned long b = second_size / kSlotSize;
    CSlotsInfo& first_range = hps ? out_slots_info : in_slots_info;
    CSlotsInfo& second_range = hps ? in_slots_info : out_slots_info;
    first_range.first = 0;
    first_range.last = a - 1;
    first_range.cursor = 0;
    second_range.first = a;
    second_range.last = a + b - 1;
    second_range.cursor = a;
}

// Blanks the out slots before the thread is released, since a status left from an earlier run
// would keep GetEmptySlot waiting. The in slots are left alone because the peer fills them and may
// already have done so.
void CPacketQueueDeviceBase::Activate()
{
    for (std::uint64_t i = out_slots_info.first; i <= out_slots_info.last; ++i) {
        release_slot(i);
    }
    CDevice::Activate();
}

void CPacketQueueDeviceBase::Deactivate()
{
    try {
        {
            // pause() tests the stop flag while holding this mutex, so setting it under the same
            // mutex means a sleeper either sees the flag or is already waiting for the
            // notification.
            std::lock_guard<std::mutex> lock(pause_mutex_);
            stopping_.store(true);
        }
        pause_cv_.notify_all();
        interrupt_idle();
        CDevice::Deactivate();
        {
            // The receiving thread's quit flag is set now; taking the queue
            // mutex before notifying means a relay that tested the flag is
            // already waiting and gets the notification.
            std::lock_guard<std::mutex> lock(queue_mutex);
        }
        receiving_thread_rsc.client_cv.notify_all();
        // Emptied after the receiving thread has been told to stop and joined, so that it does not
        // add slots behind the clearing.
        clear_filled_slot_ptr_queue();
    } catch (...) {
        report_failure(std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

// Returns at once, so with sleep_us below 1 this version lets the caller read the status again
// without a gap.
void CPacketQueueDeviceBase::idle(unsigned long /*index*/, Slot::EStatus /*awaited*/)
{
}

// Puts a gap between two looks at a slot's status. With sleep_us at 50 it waits up to 50
// microseconds and ends early on a stop; at 0 or below it leaves the waiting to idle(). It
// promises nothing about the status, so the caller must read it again.
void CPacketQueueDeviceBase::pause(unsigned long index, Slot::EStatus awaited)
{
    if (sleep_us < 1) {
        idle(index, awaited);
        return;
    }
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::microseconds(sleep_us), [this] { return stopping(); });
}

// Steps round the ring within one region: for slots 3..4 the cursor goes 3, 4, 3.
void CPacketQueueDeviceBase::advance(CSlotsInfo& info)
{
    info.cursor = info.cursor == info.last ? info.first : info.cursor + 1;
}

// Uses 64-bit reads where the address is a multiple of 8 and at least 8 bytes remain, and single
// bytes elsewhere. Address 6 with size 12 reads bytes 6 and 7, the word at 8, then bytes 16 and
// 17. A size of 0 reads nothing.
void CPacketQueueDeviceBase::ReadMem(unsigned long address, unsigned long size, void* buffer)
{
    auto* out = static_cast<unsigned char*>(buffer);
    unsigned long done = 0;
    while (done < size) {
        if ((address + done) % 8 == 0 && size - done >= 8) {
            const unsigned long long word = ReadMem64(address + done);
            std::memcpy(out + done, &word, 8);
            done += 8;
        } else {
            out[done] = ReadMem8(address + done);
            done += 1;
        }
    }
}

void CPacketQueueDeviceBase::WriteMem(unsigned long address, unsigned long size, const void* buffer)
{
    const auto* in = static_cast<const unsigned char*>(buffer);
    unsigned long done = 0;
    while (done < size) {
        if ((address + done) % 8 == 0 && size - done >= 8) {
            unsigned long long word = 0;
            // The caller's buffer may have any alignment, so the word is copied out instead of
            // being read through a cast pointer.
            std::memcpy(&word, in + done, 8);
            WriteMem64(address + done, word);
            done += 8;
        } else {
            WriteMem8(address + done, in[done]);
            done += 1;
        }
    }
}

// Blocks until the slot at the out cursor is Blank, even if later slots are free, which keeps
// packets in ring order. The cursor is read and moved without a lock here, so callers must come
// one at a time.
std::shared_ptr<CSlotBase> CPacketQueueDeviceBase::GetEmptySlot()
{
    const std::uint64_t i = out_slots_info.cursor;
    for (;;) {
        // Tested before each look, so a stop ends the wait with Aborted even if the peer never
        // frees the slot.
        if (stopping()) {
            throw Aborted;
        }
        std::uint64_t status = 0;
        // A failed read throws: it must never be taken for Blank, or the
        // producer would overwrite a slot its consumer has not taken yet.
        read_slot(i, 0, 8, &status);
        if (status == Slot::Blank) {
            break;
        }
        pause(i, Slot::Blank);
    }
    try {
        set_slot_status(i, Slot::Writing);
        advance(out_slots_info);
        return alloc_slot(i, 0);
    } catch (...) {
        try {
            // Works on i and not on the cursor, which may already have moved on. A failure to
            // release is swallowed so that the `throw;` below passes on the first exception.
            release_slot(i);
        } catch (...) {
        }
        throw;
    }
}

std::shared_ptr<CSlotBase> CPacketQueueDeviceBase::GetFilledSlot()
{
    std::shared_ptr<CSlotBase> slot;
    get_from_queue(&slot);
    return slot;
}

// Handles at most one in slot per call. Exceptions from the first status read or from resetting an
// unknown status leave the method and end the receiving thread; those raised once a Filled slot is
// being taken are logged, and the loop goes on.
void CPacketQueueDeviceBase::ReceivingThreadLoop()
{
    const std::uint64_t i = in_slots_info.cursor;
    std::uint64_t words[2] = {0, 0};
    read_slot(i, 0, sizeof words, words);
    const std::uint64_t status = words[0];
    const std::uint64_t length = words[1];

    if (status == Slot::Blank || status == Slot::Writing || status == Slot::Reading) {
        pause(i, Slot::Filled);
        return;
    }
    if (status != Slot::Filled) {
        // The cursor stays where it is, so the next call looks at this same slot again, now Blank.
        set_slot_status(i, Slot::Blank);
        _DEV_INFO(Error, "ReceivingThreadLoop", __LINE__, BRIMLOW_FILE, this,
                  "invalid status(= UNKNOWN(" + std::to_string(status) + "), reset to \"Blank(0)\"");
        return;
    }

    std::string text;
    bool made = false;
    try {
        set_slot_status(i, Slot::Reading);
        advance(in_slots_info);
        if (length > kSlotDataSize) {
            // A slot cannot hold more than its data field: the length is
            // corrupt, and trusting it would read past the slot.
            text = "invalid len(=" + std::to_string(length) + ") > " + std::to_string(kSlotDataSize)
                + ", packet dropped\n";
            set_slot_status(i, Slot::Blank);
            _DEV_INFO(Error, "ReceivingThreadLoop", __LINE__, BRIMLOW_FILE, this, text);
            return;
        }
        // The length counts the family header too: kFamilyHeaderSize + 60 makes a packet of 60
        // bytes. Requiring more than the header keeps the subtraction from wrapping and the packet
        // at least one byte long.
        if (length > kFamilyHeaderSize) {
            std::shared_ptr<CSlotBase> slot = alloc_slot(i, static_cast<unsigned long>(length - kFamilyHeaderSize));
            made = true;
            add_to_queue(slot);
            return;
        }
        text = "invalid len(=" + std::to_string(length) + ") <= " + std::to_string(kFamilyHeaderSize) + "\n";
        _DEV_INFO(Info, "ReceivingThreadLoop", __LINE__, BRIMLOW_FILE, this, text);
        set_slot_status(i, Slot::Blank);
        _DEV_INFO(Error, "ReceivingThreadLoop", __LINE__, BRIMLOW_FILE, this, text);
    } catch (...) {
        text += "exception occurred";
        // Once the slot object exists it may already be queued, so its status is no longer touched
        // here. Before that point nobody else would free the slot, and it is blanked.
        if (!made) {
            try {
                set_slot_status(i, Slot::Blank);
            } catch (...) {
            }
        }
        _DEV_INFO(Error, "ReceivingThreadLoop", __LINE__, BRIMLOW_FILE, this, text);
    }
}

// The offset counts bytes from the start of the slot: 0 is the status word and 8 the length word.
// A failure is reported here and still reaches the caller.
void CPacketQueueDeviceBase::read_slot(unsigned long index, unsigned long offset, unsigned long size, void* buffer)
{
    try {
        ReadMem(index * kSlotSize + offset, size, buffer);
    } catch (...) {
        report_failure(std::current_exception(), "read_slot", __LINE__, BRIMLOW_FILE);
        throw;
    }
}

void CPacketQueueDeviceBase::write_slot(unsigned long index, unsigned long offset, unsigned long size,
                                        const void* buffer, bool set_filled)
{
    try {
        if (size != 0) {
            WriteMem(index * kSlotSize + offset, size, buffer);
        }
        // Filled is written only after the data, because the peer may read the slot as soon as it
        // sees that status. With size 0 and set_filled true, this just publishes what earlier
        // calls wrote.
        if (set_filled) {
            try {
                set_slot_status(index, Slot::Filled);
            } catch (...) {
                try {
                    // Tries to free a slot that could not be published, so that it does not stay
                    // in Writing; the packet is lost and the caller gets the first exception.
                    set_slot_status(index, Slot::Blank);
                } catch (...) {
                }
                throw;
            }
        }
    } catch (...) {
        report_failure(std::current_exception(), "write_slot", __LINE__, BRIMLOW_FILE);
        throw;
    }
}

// The cast through 32 bits leaves the upper half of the word zero, which matters because readers
// compare all 64 bits.
void CPacketQueueDeviceBase::set_slot_status(unsigned long index, Slot::EStatus status)
{
    const std::uint64_t word = static_cast<std::uint64_t>(static_cast<std::uint32_t>(status));
    WriteMem(index * kSlotSize, 8, &word);
}

void CPacketQueueDeviceBase::release_slot(unsigned long index)
{
    set_slot_status(index, Slot::Blank);
}

// Reports a failed AllocSlot but leaves the slot's status as it is; the callers set it back to
// Blank.
std::shared_ptr<CSlotBase> CPacketQueueDeviceBase::alloc_slot(unsigned long index, unsigned long packet_size)
{
    try {
        return AllocSlot(static_cast<long long>(index), packet_size);
    } catch (...) {
        report_failure(std::current_exception(), "alloc_slot", __LINE__, BRIMLOW_FILE);
        throw;
    }
}

// The two ranges touch and start at 0, so only numbers past the last slot are refused: with 3 in
// and 2 out slots, 5 throws.
bool CPacketQueueDeviceBase::is_in_slot(unsigned long index)
{
    if (index >= in_slots_info.first && index <= in_slots_info.last) {
        return true;
    }
    if (index >= out_slots_info.first && index <= out_slots_info.last) {
        return false;
    }
    refuse("index(= " + std::to_string(index) + ") is out of range", "is_in_slot", __LINE__, BRIMLOW_FILE);
}

// Returns the device's own record and not a copy, so moving its cursor moves the device's ring
// position.
CSlotsInfo& CPacketQueueDeviceBase::get_slots_info(unsigned long index)
{
    if (index >= in_slots_info.first && index <= in_slots_info.last) {
        return in_slots_info;
    }
    if (index >= out_slots_info.first && index <= out_slots_info.last) {
        return out_slots_info;
    }
    refuse("index(= " + std::to_string(index) + ") is out of range", "get_slots_info", __LINE__, BRIMLOW_FILE);
}

void CPacketQueueDeviceBase::add_to_queue(const std::shared_ptr<CSlotBase>& slot)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        filled_slot_ptr_queue += slot;
        // Mirrors the queue's size so that get_from_queue can poll it without the lock; each
        // change to the queue here updates it under queue_mutex.
        queued_.store(filled_slot_ptr_queue.size(), std::memory_order_release);
    }
    // Runs after the lock is released, so a handler may take queue_mutex itself. Its exceptions
    // are caught inside, so the wake-up below still follows.
    evt_new_packet();
    receiving_thread_rsc.WakeUp();
}

void CPacketQueueDeviceBase::get_from_queue(std::shared_ptr<CSlotBase>* slot)
{
    if (sleep_us < 1) {
        // Without a poll pause latency comes first: look for a slot a little
        // while before sleeping, so that a stream of packets is handed over
        // without a wake-up for each.
        constexpr std::chrono::microseconds kBusyPoll{10};
        const auto until = std::chrono::steady_clock::now() + kBusyPoll;
        // The counter is only a hint here; the locked test below decides whether there is a slot.
        while (queued_.load(std::memory_order_acquire) == 0 && !receiving_thread_rsc.quit.load()
               && std::chrono::steady_clock::now() < until) {
        }
    }
    {
        std::unique_lock<std::mutex> lock(queue_mutex);
        receiving_thread_rsc.WaitFor(lock, [this] { return !filled_slot_ptr_queue.empty(); });
    }
    // A stop wins over waiting packets: slots still queued at that point are not handed out.
    if (receiving_thread_rsc.quit.load(std::memory_order_acquire)) {
        if (receiving_failed()) {
            throw std::runtime_error(
                errstr("the receiving thread of the Packet Queue device ended on an error", "get_from_queue",
                       __LINE__, BRIMLOW_FILE));
        }
        throw Aborted;
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    // The lock was dropped after the wait, so the queue may have been emptied since, for example
    // by Deactivate.
    if (filled_slot_ptr_queue.empty()) {
        throw Aborted;
    }
    *slot = filled_slot_ptr_queue.front();
    // The caller's pointer is set first, so removing the queue's entry does not destroy the slot
    // object.
    filled_slot_ptr_queue -= *slot;
    queued_.store(filled_slot_ptr_queue.size(), std::memory_order_release);
}

void CPacketQueueDeviceBase::clear_filled_slot_ptr_queue()
{
    std::lock_guard<std::mutex> lock(queue_mutex);
    filled_slot_ptr_queue.clear();
    queued_.store(0, std::memory_order_release);
}

}  // namespace PassThrough
