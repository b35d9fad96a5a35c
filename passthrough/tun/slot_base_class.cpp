/*
 * Carries a slot object from construction to the freeing of its slot. Teardown runs from
 * wait_for_deactivated() through Deactivate() and release() to the virtual Release() of the
 * concrete class. The index is the shared state: once it is -1, further Deactivate() calls do
 * nothing.
 */
#include "passthrough/tun/slot_base_class.h"

#include "passthrough/tun/dev_msg.h"
#include "passthrough/tun/device_class.h"

#include <iomanip>

namespace PassThrough {

namespace {

CPacketQueueDeviceBase* checked_device(BrimlowStd::CPropertyOwner* self, CPacketQueueDeviceBase* device)
{
    if (device == nullptr) {
        refuse_for(self, "invalid p_packet_queue(= nullptr)", "CSlotBase", __LINE__, BRIMLOW_FILE);
    }
    return device;
}

}  // namespace

// The direction is fixed here from the size: 60 gives to_tun true, 0 gives false, and a later
// set_packet_size() leaves it unchanged.
CSlotBase::CSlotBase(CPacketQueueDeviceBase* device, long long slot_index, unsigned long size)
    : to_tun(size != 0),
      index(*this, slot_index),
      packet_size(*this, size),
      p_packet_queue(checked_device(this, device))
{
}

CSlotBase::CSlotBase(const CSlotBase& other)
    : BrimlowStd::CPropertyOwner(),
      CSlotBaseIF(),
      to_tun(other.to_tun),
      index(*this, const_cast<CSlotBase&>(other).index.get(false)),
      packet_size(*this, const_cast<CSlotBase&>(other).packet_size.get(false)),
      p_packet_queue(other.p_packet_queue)
{
}

CSlotBase::CSlotBase(CSlotBase&& other) : CSlotBase(static_cast<const CSlotBase&>(other)) {}

bool CSlotBase::Equal(CSlotBase& other)
{
    return get_index() == other.get_index() && get_packet_size() == other.get_packet_size()
        && p_packet_queue == other.p_packet_queue;
}

void CSlotBase::Deactivate()
{
    try {
        const long long slot_index = get_index();
        if (slot_index < 0) {
            return;
        }
        release(slot_index);
    } catch (...) {
        report_failure_for(this, std::current_exception(), "Deactivate", __LINE__, BRIMLOW_FILE);
    }
}

void CSlotBase::release(long long slot_index)
{
    try {
        Release(slot_index);
        // Reached only when Release() did not throw; after a failure the index stays, so the slot
        // still counts as held.
        set_index(-1);
    } catch (...) {
        report_failure_for(this, std::current_exception(), "release", __LINE__, BRIMLOW_FILE);
    }
}

// Must run while the derived object still exists, because Deactivate() ends in its Release().
void CSlotBase::wait_for_deactivated()
{
    // Only the first caller proceeds, so nested destructors may each call this.
    if (closing.exchange(true)) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(ref_mutex);
        ref_cv.wait(lock, [this] { return ref_cnt <= 0; });
    }
    Deactivate();
}

void CSlotBase::show_packet(const void* packet, unsigned long size)
{
    // Both switches must be on before any text is formatted.
    if (!g_msg_on.load() || !BrimlowStd::g_sys_dbg_on.load()) {
        return;
    }
    std::ostringstream os;
    os << _prefix_str(this) << ": " << (to_tun ? "=>" : "<=") << " TUN, " << std::setw(4) << size << " byte"
       << (size == 1 ? "" : "s") << " on " << packet << " (";
    get_ip_packet_str(packet, size, &os);
    os << ")\n";
    _DEV_TIME(Info, os.str());
}

}  // namespace PassThrough
