#pragma once
// A slot object stands for one slot of the slot memory while one side of
// the host works on it. It knows its slot's index, the size of the packet it
// carries and its packet-queue device, and it frees its slot (status Blank)
// when it goes away while it still holds the slot (index >= 0).
//
// Slot objects live in std::shared_ptr and are made only by a device's
// AllocSlot. A device outlives every slot object it made.
//
// Thread model: one thread at a time (the thread that made it, then the
// consuming relay after the queue handed it over).

#include "passthrough/std/properties.h"

namespace PassThrough {

class CSlotBase;
class CPacketQueueDeviceBase;

class CSlotBaseIF {
public:
    virtual ~CSlotBaseIF() = default;
    virtual bool Equal(CSlotBase& other) = 0;
    virtual void Deactivate() = 0;
    virtual void Release(long long index) = 0;
};

class CRoPropertyIndex : public BrimlowStd::CTNumProperty<long long, 0, 9223372036854775807LL> {
public:
    using BrimlowStd::CTNumProperty<long long, 0, 9223372036854775807LL>::CTNumProperty;
};

class CRoPropertyPacketSize : public BrimlowStd::CTNumProperty<unsigned long, 0, 18446744073709551615UL> {
public:
    using BrimlowStd::CTNumProperty<unsigned long, 0, 18446744073709551615UL>::CTNumProperty;
};

class CSlotBase : public BrimlowStd::CPropertyOwner, public CSlotBaseIF {
public:
    // packet_size: the packet's size without the family header, in bytes;
    // not 0 exactly for a packet on its way from the card to the TUN.
    CSlotBase(CPacketQueueDeviceBase* p_packet_queue, long long index, unsigned long packet_size);
    CSlotBase(const CSlotBase& other);
    CSlotBase(CSlotBase&& other);
    ~CSlotBase() override = default;

    long long get_index() { return index.get(false); }
    void set_index(long long v) { index.set(v, false); }
    unsigned long get_packet_size() { return packet_size.get(false); }
    void set_packet_size(unsigned long v) { packet_size.set(v, false); }

    bool Equal(CSlotBase& other) override;
    bool operator==(CSlotBase& other) { return Equal(other); }
    bool operator!=(CSlotBase& other) { return !Equal(other); }

    // Frees the slot unless the index is negative; reports failures.
    void Deactivate() override;
    // Release(index), then the index becomes -1; reports failures.
    void release(long long slot_index);
    // First step of every concrete slot destructor (once).
    void wait_for_deactivated();
    // The debug line of this slot's packet.
    void show_packet(const void* packet, unsigned long size);

    bool to_tun;
    CRoPropertyIndex index;
    CRoPropertyPacketSize packet_size;
    CPacketQueueDeviceBase* p_packet_queue;  // not owned, never null
};

}  // namespace PassThrough
