// The program's way to the cards: the map-token driver client.
//
// The card function is found by the HPS tunnel address of its device
// configuration; its BAR 1 is mapped whole. The slot window (a plain-memory
// range of BAR 1) is used directly in the shared mapping: its words as
// 64-bit atomics with acquire/release ordering, which hands a slot's bytes
// over with its status word, and its packet bytes through pointers. That is
// why the window must be plain memory: slots in register space could not be
// served byte by byte. Words outside the window go through the mapping's
// register accessor, which forwards them to the driver.
//
// The mapping stays until this object goes away (the client is closed only
// then), so the direct accesses never touch unmapped memory.
//
// Thread model: `Open` on the controlling thread; the returned memory is used
// by the receiving thread and both relays at once (the accessor is
// thread-safe); it is destroyed on the controlling thread after them.

#include "driver-client/zirDriverClient.h"
#include "passthrough/tun/slot_memory.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace PassThrough {

namespace {

constexpr const char* kServiceName = "zirPCIService";
// An address no function is given, so that only the tunnel address decides.
constexpr std::uint32_t kNoInterfaceAddress = 0xFFFF;
// The slot window checked for plain memory: both regions (16 KiB apart, at
// most 16 KiB each) and room for a memory offset.
constexpr std::uint64_t kSlotWindowSize = (kOutRegionOffset - kInRegionOffset) + 0x4000 + 0x1000;
constexpr std::uint64_t kPage = 4096;

class CDriverSlotMemory : public CSlotMemory {
public:
    CDriverSlotMemory(std::shared_ptr<zirDriverClient> client, std::uint64_t address, std::uint64_t size)
        : client_(std::move(client)), address_(address), size_(size),
          bar_(zirDriverClient::register_accessor(address))
    {
    }

    ~CDriverSlotMemory() override
    {
        client_->unmap(address_);
        client_->close();
    }

    CDriverSlotMemory(const CDriverSlotMemory&) = delete;
    CDriverSlotMemory& operator=(const CDriverSlotMemory&) = delete;

    int Read64(std::uint64_t bar_offset, std::uint64_t* value) override
    {
        if (std::uint64_t* word = windowWord(bar_offset); word != nullptr && value != nullptr) {
            // A slot's bytes are read only after its status word was seen.
            *value = std::atomic_ref<std::uint64_t>(*word).load(std::memory_order_acquire);
            return 0;
        }
        return bar_.tryRead64(bar_offset, value);
    }

    int Write64(std::uint64_t bar_offset, std::uint64_t value) override
    {
        if (std::uint64_t* word = windowWord(bar_offset)) {
            // A slot's bytes must be visible before its status word says so.
            std::atomic_ref<std::uint64_t>(*word).store(value, std::memory_order_release);
            return 0;
        }
        return bar_.tryWrite64(bar_offset, value);
    }

    unsigned char* At(std::uint64_t bar_offset, std::uint64_t bytes) override
    {
        if (bytes == 0 || bar_offset > size_ || bytes > size_ - bar_offset) {
            return nullptr;
        }
        // Every page of the range must be plain memory, mapped in this
        // process; register space has no bytes to point at.
        const std::uint64_t last = bar_offset + bytes - 1;
        for (std::uint64_t page = bar_offset & ~(kPage - 1); page <= last; page += kPage) {
            const std::uint64_t probe = page < bar_offset ? bar_offset & ~std::uint64_t{7} : page;
            if (!bar_.isPlain(probe, 8)) {
                return nullptr;
            }
        }
        return reinterpret_cast<unsigned char*>(address_ + bar_offset);
    }

    // Checks that the slot window is plain memory; from then on its words
    // are accessed directly.
    bool SlotWindowIsPlain()
    {
        window_ = At(kInRegionOffset, kSlotWindowSize) != nullptr;
        return window_;
    }

private:
    std::uint64_t* windowWord(std::uint64_t bar_offset) const
    {
        if (!window_ || bar_offset % 8 != 0 || bar_offset < kInRegionOffset
            || bar_offset - kInRegionOffset > kSlotWindowSize - 8) {
            return nullptr;
        }
        return reinterpret_cast<std::uint64_t*>(address_ + bar_offset);
    }

    bool window_ = false;
    std::shared_ptr<zirDriverClient> client_;
    std::uint64_t address_;
    std::uint64_t size_;
    platform::iokit::MappedBar bar_;
};

class CDriverCardAccess : public CCardAccess {
public:
    CCardAccessResult Open(std::uint32_t tunnel_address) override
    {
        CCardAccessResult result;
        zirDriverClient::ClientList clients = zirDriverClient::enumerateDevices(kServiceName);
        if (clients.empty()) {
            result.error = ECardAccessError::NoDevices;
            return result;
        }
        std::shared_ptr<zirDriverClient> client = zirDriverClient::get_class_sptr_ByIp(
            clients, kNoInterfaceAddress, kNoInterfaceAddress, tunnel_address);
        // The look-up also accepts the interface addresses; only a function
        // whose HPS has the tunnel address is this tunnel's card.
        if (!client || tunnel_address == 0 || client->device_config().hps_ip != tunnel_address) {
            result.error = ECardAccessError::NoMatch;
            return result;
        }
        const int opened = client->open(false);
        if (opened != 0) {
            result.error = ECardAccessError::NotOpen;
            result.detail = "open() returned " + std::to_string(opened);
            return result;
        }
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        const int mapped = client->map_pci(zirDriverClient::kRegisterBar, &address, &size);
        if (mapped != 0 || address == 0) {
            client->close();
            result.error = ECardAccessError::NotMapped;
            result.detail = "map_pci() returned " + std::to_string(mapped);
            return result;
        }
        auto memory = std::make_unique<CDriverSlotMemory>(client, address, size);
        if (!memory->SlotWindowIsPlain()) {
            // The destructor unmaps and closes.
            result.error = ECardAccessError::NotMapped;
            result.detail = "the slot memory of BAR 1 is not plain memory";
            return result;
        }
        result.memory = std::move(memory);
        return result;
    }
};

}  // namespace

std::unique_ptr<CCardAccess> MakeDriverCardAccess()
{
    return std::make_unique<CDriverCardAccess>();
}

}  // namespace PassThrough
