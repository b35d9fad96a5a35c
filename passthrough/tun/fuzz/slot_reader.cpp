// The host's reader of the in slots the card fills: the input is the slot
// memory of the in region (status, length and data of each slot, as the
// card left them). The receiving loop takes each slot in turn; every packet
// it queues is read the way the TUN side reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "passthrough/std/sys_msg_class.h"
#include "passthrough/tun/dev_msg.h"
#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/slot_memory.h"

namespace {

using namespace PassThrough;

constexpr unsigned long kSlots = 10;
constexpr std::uint32_t kTunnel = 0xC0A8F002;  // 192.168.240.2

class OneCard : public CCardAccess {
public:
    explicit OneCard(std::shared_ptr<CSlotMemory> memory) : memory_(std::move(memory)) {}
    CCardAccessResult Open(std::uint32_t tunnel_address) override
    {
        CCardAccessResult result;
        if (tunnel_address != kTunnel) {
            result.error = ECardAccessError::NoMatch;
            return result;
        }
        result.memory = std::make_unique<CSharedSlotMemory>(memory_);
        return result;
    }

private:
    std::shared_ptr<CSlotMemory> memory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        PassThrough::g_msg_on = false;
        BrimlowStd::g_sys_msg_on = false;
        BrimlowStd::g_sys_err_on = false;
        BrimlowStd::g_sys_dbg_on = false;
        return true;
    }();
    (void)quiet;

    auto memory = MakePlainSlotWindow();
    const std::size_t bytes = std::min<std::size_t>(size, kSlots * kSlotSize);
    unsigned char* in = memory->At(kInRegionOffset, kSlots * kSlotSize);
    if (in == nullptr) {
        __builtin_trap();
    }
    if (bytes > 0) {
        std::memcpy(in, data, bytes);
    }
    OneCard access(memory);
    CPacketQueueDevice device("", 0, kSlots * kSlotSize, kSlots * kSlotSize, false, 0, "192.168.240.2", access);
    if (!device.HasSlotMemory()) {
        __builtin_trap();
    }
    for (unsigned long round = 0; round < 2 * kSlots; ++round) {
        device.ReceivingThreadLoop();
    }
    std::vector<std::shared_ptr<CSlotBase>> queued;
    {
        std::lock_guard<std::mutex> lock(device.queue_mutex);
        queued.assign(device.filled_slot_ptr_queue.begin(), device.filled_slot_ptr_queue.end());
        device.filled_slot_ptr_queue.clear();
    }
    unsigned char packet[kSlotDataSize];
    for (const auto& base : queued) {
        auto* slot = dynamic_cast<CSlot*>(base.get());
        if (slot == nullptr) {
            __builtin_trap();
        }
        const unsigned long packet_size = slot->get_packet_size();
        if (packet_size > kMaxPacketSize) {
            __builtin_trap();
        }
        unsigned long long* raw = slot->GetRaw();
        std::memcpy(packet, raw + 1, kFamilyHeaderSize + packet_size);
        slot->FinishReading();
    }
    return 0;
}
