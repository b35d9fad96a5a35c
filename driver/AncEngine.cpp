/*
 * Runs both directions of a card's ancillary-data engine through BAR 1 registers and write-back
 * rings shared with the card. Setup creates the buffers, gives the card the ring addresses,
 * restarts each direction through the same path that later control requests take, and only then
 * maps the status block and enables its vector. From there, descriptors go in through polled
 * register writes, while the status helpers open and close mask bits and turn pending bits into
 * completion arguments. Shutdown has an order too: stop puts the directions in reset, and release
 * then drops the ring pointers, buffers and mapping.
 */
#include "driver/AncEngine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>

#include "driver/DmaBufferPool.h"
#include "driver/driver_log.h"

namespace dk = platform::driverkit;

namespace {

// Registers of the ancillary status block, from its base.
constexpr std::uint64_t kStatusConfig = 0x04;
constexpr std::uint64_t kStatusPending = 0x0C;
constexpr std::uint64_t kStatusMask = 0x10;
// One 64-bit value per status bit: bit 4 has its value at 0x40 + 8 * 4 = 0x60, and bit 31 at
// 0x138.
constexpr std::uint64_t kStatusValues = 0x40;
// Serves as the full status mask and as the all-ones pattern a PCI read gives when the device
// doesn't answer.
constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

// Engine registers, from a direction's base.
constexpr std::uint64_t kAncControl = 0x00;
constexpr std::uint64_t kAncStatus = 0x04;
constexpr std::uint64_t kAncDescriptor0 = 0x08;
constexpr std::uint64_t kAncDescriptor1 = 0x10;
constexpr std::uint64_t kAncRing = 0x18;
constexpr std::uint64_t kAncMedia = 0x20;
constexpr std::uint32_t kAncStart = 0xB09;
constexpr std::uint32_t kAncReset = 2;
constexpr std::uint32_t kAncReady = 1u << 1;
// With the 2 microsecond delay between polls, one descriptor waits roughly 200 microseconds at
// most, plus the register reads.
constexpr unsigned kAncReadyPolls = 100;

// Bits the driver sets in a write-back ring entry to hand it back.
constexpr std::uint64_t kRingWord0Reset = 1ull << 22;
constexpr std::uint64_t kRingWord1Reset = 1ull << 47;
constexpr std::uint64_t kRingEntryBytes = 16;
constexpr std::uint64_t kDescriptorEntryBytes = 24;

// A pass of vector-6 delivery refills for as long as bits keep arriving;
// this bounds one interrupt's work (the card raises the vector again for
// what is left).
constexpr unsigned kMaxAncPasses = 64;

constexpr std::uint8_t kBar1 = 1;

unsigned u32(dk::kern_return_t status)
{
    return static_cast<std::uint32_t>(status);
}

}  // namespace

AncEngine::AncEngine(DmaBufferPool& pool, std::function<std::string()> logPrefix, Slots slots)
    : pool_(pool), logPrefix_(std::move(logPrefix)), slots_(slots)
{
}

// Works in three stages: rings, media, descriptors. A failing stage frees its own pair of buffers
// and leaves the earlier stages in place, so release has to follow a failed init. With 2048 slots
// a direction gets a 32 KiB ring, 4 MiB of media and 48 KiB of descriptors.
dk::kern_return_t AncEngine::initBuffers(const std::shared_ptr<dk::PciDevice>& device)
{
    // Each direction's buffers are sized by that direction's slot count.
    std::uint64_t driverAddress = 0;
    std::uint64_t deviceAddress = 0;
    // Each call overwrites both address variables, so an address has to be stored or written to
    // the card before the next buffer is made.
    auto engineBuffer = [&](std::uint32_t id, std::uint64_t size) {
        return pool_.createEngineBuffer(device, ZIRUIO_ANC_OWNER, id, size, &driverAddress, &deviceAddress);
    };

    // Write-back rings.
    kern_return_t ret = engineBuffer(ZIRUIO_ANC_TX_RING_ID, slots_.tx * kRingEntryBytes);
    if (ret == kIOReturnSuccess) {
        txRing_ = reinterpret_cast<std::uint8_t*>(driverAddress);
        ret = device->barWrite64(kBar1, kAncTxBase + kAncRing, deviceAddress);
    }
    if (ret == kIOReturnSuccess) {
        ret = engineBuffer(ZIRUIO_ANC_RX_RING_ID, slots_.rx * kRingEntryBytes);
    }
    if (ret == kIOReturnSuccess) {
        rxRing_ = reinterpret_cast<std::uint8_t*>(driverAddress);
        ret = device->barWrite64(kBar1, kAncRxBase + kAncRing, deviceAddress);
    }
    // The ring pointers are dropped before the buffers go, because resetRing and
    // resetStreamDescriptors take a non-null pointer as a live ring.
    if (ret != kIOReturnSuccess) {
        txRing_ = nullptr;
        rxRing_ = nullptr;
        pool_.freeIds({ZIRUIO_ANC_TX_RING_ID, ZIRUIO_ANC_RX_RING_ID});
        ZIR_LOG(1, "zirPCIService - _init_anc_writeback ret=%08X", u32(ret));
        return ret;
    }

    // Media buffers.
    ret = engineBuffer(ZIRUIO_ANC_TX_MEDIA_ID, std::uint64_t{slots_.tx} * kSlotBytes);
    if (ret == kIOReturnSuccess) {
        ret = engineBuffer(ZIRUIO_ANC_RX_MEDIA_ID, std::uint64_t{slots_.rx} * kSlotBytes);
    }
    if (ret == kIOReturnSuccess) {
        // deviceAddress now holds the receive media buffer's address, since that was the last one
        // created.
        ret = device->barWrite64(kBar1, kAncRxBase + kAncMedia, deviceAddress);
    }
    if (ret != kIOReturnSuccess) {
        pool_.freeIds({ZIRUIO_ANC_TX_MEDIA_ID, ZIRUIO_ANC_RX_MEDIA_ID});
        ZIR_LOG(1, "zirPCIService - _init_anc_media_buffer ret=%08X", u32(ret));
        return ret;
    }

    // Descriptor buffers.
    ret = engineBuffer(ZIRUIO_ANC_TX_DESC_ID, slots_.tx * kDescriptorEntryBytes);
    if (ret == kIOReturnSuccess) {
        ret = engineBuffer(ZIRUIO_ANC_RX_DESC_ID, slots_.rx * kDescriptorEntryBytes);
    }
    if (ret != kIOReturnSuccess) {
        pool_.freeIds({ZIRUIO_ANC_TX_DESC_ID, ZIRUIO_ANC_RX_DESC_ID});
        ZIR_LOG(1, "zirPCIService - _init_anc_desc_buffer ret=%08X", u32(ret));
        return ret;
    }
    return kIOReturnSuccess;
}

dk::kern_return_t AncEngine::init(const std::shared_ptr<dk::PciDevice>& device,
                                  const std::function<kern_return_t()>& enableVector)
{
    ZIR_LOG(2, "%szirPCIService - InitAnc Start", logPrefix_().c_str());
    if (initialised_) {
        ZIR_LOG(1, "zirPCIService - Already initialized");
        return kIOReturnBusy;
    }
    // Set ahead of any step that can fail, so slots() reports the configured counts even after an
    // unsuccessful init.
    sized_ = true;
    kern_return_t ret = initBuffers(device);
    if (ret != kIOReturnSuccess) {
        return ret;
    }

    // The restart comes after initBuffers because it marks every ring entry and lets the engine
    // run, which needs the rings allocated and their addresses in the registers.
    ret = control(*device, {0, kControlRestart, 0});
    if (ret == kIOReturnSuccess) {
        ret = control(*device, {1, kControlRestart, 0});
    }
    // Set before the result is checked: if only one direction was restarted, stop() must still
    // reset the hardware.
    started_ = true;
    if (ret != kIOReturnSuccess) {
        return ret;
    }

    ret = device->copyDeviceMemory(kBar1, &bar1Memory_);
    if (ret == kIOReturnSuccess) {
        ret = bar1Memory_->CreateMapping(&bar1Map_);
    }
    // Every mapping failure is reported as ZIRUIO_REFUSED, whatever code the platform returned.
    // The engines are already running at this point, so the caller still needs stop() and then
    // release().
    if (ret != kIOReturnSuccess || !bar1Map_) {
        ZIR_LOG(1, "zirPCIService - iMap of PCI BAR");
        bar1Map_.reset();
        return ZIRUIO_REFUSED;
    }
    statusBlock_ = kStatusBlock;
    ZIR_LOG(2, "%szirPCIService - EPCPLS CONFIG_STAT=%08X", logPrefix_().c_str(),
            bar1Map_->read32(statusBlock_ + kStatusConfig));

    ret = enableVector();
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Failed to enable the ancillary vector ret=%08X", u32(ret));
        return ret;
    }

    // A set mask bit keeps its status bit from being delivered. Everything starts out masked, and
    // maskClear opens individual bits later.
    bar1Map_->write32(statusBlock_ + kStatusMask, kAllBits);
    bar1Map_->write32(statusBlock_ + kStatusPending, kAllBits);

    initialised_ = true;
    ZIR_LOG(2, "%szirPCIService - InitAnc End: Tx slot=%u Rx slot=%u", logPrefix_().c_str(), slots_.tx,
            slots_.rx);
    return kIOReturnSuccess;
}

// Unlike control, this never writes 0 after the reset value, so both directions stay in reset. It
// has to come before release, which frees the memory the card was given addresses for.
void AncEngine::stop(dk::PciDevice& device)
{
    if (!started_) {
        return;
    }
    std::lock_guard lock(lock_);
    device.barWrite32(kBar1, kAncTxBase + kAncControl, kAncReset);
    device.barWrite32(kBar1, kAncRxBase + kAncControl, kAncReset);
}

// Clearing initialised_ lets init run again. sized_ stays set, so slots() keeps giving the
// configured counts afterwards.
void AncEngine::release()
{
    initialised_ = false;
    started_ = false;
    txRing_ = nullptr;
    rxRing_ = nullptr;
    pool_.freeIds({ZIRUIO_ANC_TX_RING_ID, ZIRUIO_ANC_RX_RING_ID, ZIRUIO_ANC_TX_MEDIA_ID, ZIRUIO_ANC_RX_MEDIA_ID,
                   ZIRUIO_ANC_TX_DESC_ID, ZIRUIO_ANC_RX_DESC_ID});
    bar1Map_.reset();
    bar1Memory_.reset();
}

void AncEngine::resetRing(bool rx)
{
    std::uint8_t* ring = rx ? rxRing_ : txRing_;
    const std::uint32_t slots = rx ? slots_.rx : slots_.tx;
    if (ring == nullptr) {
        return;
    }
    // The ring is shared with the card (and with registry resets that run
    // without the engine lock), so each word changes in one atomic step.
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto* words = reinterpret_cast<std::uint64_t*>(ring + kRingEntryBytes * i);
        // OR keeps the rest of the word, including the stream number in bits 24 to 31 that
        // resetStreamDescriptors compares.
        std::atomic_ref<std::uint64_t>(words[0]).fetch_or(kRingWord0Reset);
        std::atomic_ref<std::uint64_t>(words[1]).fetch_or(kRingWord1Reset);
    }
}

// Marks only the entries of one stream and leaves those of the direction's other streams alone,
// where resetRing marks them all.
void AncEngine::resetStreamDescriptors(const ziruio_resource& resource)
{
    const bool rx = resource.is_rx == 1;
    std::uint8_t* ring = rx ? rxRing_ : txRing_;
    const std::uint32_t slots = rx ? slots_.rx : slots_.tx;
    if (ring == nullptr || slots == 0) {
        return;
    }
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto* words = reinterpret_cast<std::uint64_t*>(ring + kRingEntryBytes * i);
        std::atomic_ref<std::uint64_t> first(words[0]);
        // Bits 24 to 31 of the first word carry the stream number: 0x05000000 shifted right by 24
        // gives 5, which matches resource.num 5. The reset flag is bit 22, below this field, so
        // marking an entry doesn't change its number.
        if (((first.load() >> 24) & 0xFF) == resource.num) {
            first.fetch_or(kRingWord0Reset);
            std::atomic_ref<std::uint64_t>(words[1]).fetch_or(kRingWord1Reset);
        }
    }
}

// Reset runs the first block, start the second, and restart both in that order. Any other value
// changes no register and still returns success. The lock is held through the 1 ms sleep, so
// setDescriptors, info and stop wait behind a reset.
dk::kern_return_t AncEngine::control(dk::PciDevice& device, const ziruio_anc_control& control)
{
    const bool rx = (control.is_rx & 0xFF) != 0;
    const std::uint64_t base = rx ? kAncRxBase : kAncTxBase;
    std::lock_guard lock(lock_);
    if (control.control == kControlReset || control.control == kControlRestart) {
        // Pulses the reset: assert, release, then 1 ms to settle before the ring entries are
        // marked. The engine stays idle until kAncStart is written, so the ring is prepared before
        // it runs.
        device.barWrite32(kBar1, base + kAncControl, kAncReset);
        device.barWrite32(kBar1, base + kAncControl, 0);
        dk::sleepMs(1);
        resetRing(rx);
        (rx ? rxInfo_ : txInfo_) = 0;
    }
    if (control.control == kControlStart || control.control == kControlRestart) {
        device.barWrite32(kBar1, base + kAncControl, kAncStart);
    }
    ZIR_LOG(2, "%szirPCIService - controlANC: is_rx=%u control=%u(r_num=%u)", logPrefix_().c_str(),
            control.is_rx & 0xFF, control.control, control.ring_num);
    return kIOReturnSuccess;
}

dk::kern_return_t AncEngine::setDescriptors(dk::PciDevice& device, const ziruio_anc_desc_t& descriptors)
{
    if (descriptors.count == 0) {
        return kIOReturnSuccess;
    }
    const std::uint64_t base = descriptors.is_rx != 0 ? kAncRxBase : kAncTxBase;
    // The count comes with the request, so it is capped at the capacity of the desc array to keep
    // the index within it.
    const std::uint32_t count = std::min<std::uint32_t>(descriptors.count, ZIRUIO_ANC_DESC_CAPACITY);
    std::lock_guard lock(lock_);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (unsigned poll = 0; poll < kAncReadyPolls; ++poll) {
            std::uint32_t status = 0;
            device.barRead32(kBar1, base + kAncStatus, &status);
            // All ones would also have the ready bit set, so a device that no longer answers must
            // be ruled out explicitly. Readiness is polled afresh for each descriptor.
            if (status != kAllBits && (status & kAncReady) != 0) {
                device.barWrite64(kBar1, base + kAncDescriptor0, descriptors.desc[i].word0);
                device.barWrite64(kBar1, base + kAncDescriptor1, descriptors.desc[i].word1);
                dk::delayUs(5);
                break;
            }
            dk::delayUs(2);
        }
    }
    return kIOReturnSuccess;
}

void AncEngine::info(ziruio_anc_info& info)
{
    std::lock_guard lock(lock_);
    info.tx = txInfo_;
    info.rx = rxInfo_;
}

// With mask 0xFFFFFFFF and bits 0x6 the new mask is 0xFFFFFFF9. If all the requested bits are open
// already, neither register is written.
void AncEngine::maskClear(std::uint32_t bits)
{
    const std::shared_ptr<dk::MemoryMap> map = bar1Map_;
    if (!map) {
        return;
    }
    const std::uint64_t block = statusBlock_;
    const std::uint32_t mask = map->read32(block + kStatusMask);
    if ((mask & bits) == 0) {
        return;
    }
    map->write32(block + kStatusMask, mask & ~bits);
    map->write32(block + kStatusPending, map->read32(block + kStatusPending) | bits);
    ZIR_LOG(2, "%szirPCIService - EPKPLS mask=%08X clear_bit=%08X", logPrefix_().c_str(), mask, bits);
}

void AncEngine::maskSet(const std::function<std::uint32_t()>& usedBits)
{
    const std::shared_ptr<dk::MemoryMap> map = bar1Map_;
    if (!map) {
        return;
    }
    const std::uint64_t block = statusBlock_;
    const std::uint32_t mask = map->read32(block + kStatusMask);
    if (mask == kAllBits) {
        return;
    }
    const std::uint32_t used = usedBits();
    if ((used | mask) == kAllBits) {
        return;
    }
    // Only adds mask bits, so a used bit that is masked stays masked. With mask 0xFFFFFF00 and
    // used 0x0F, added is 0xF0 and the new mask is 0xFFFFFFF0.
    const std::uint32_t added = ~(used | mask);
    map->write32(block + kStatusMask, mask | added);
    ZIR_LOG(2, "%szirPCIService - EPKPLS mask=%08X mask_bit=%08X", logPrefix_().c_str(), mask, added);
}

// Fills args with the vector number, a bitmap of the delivered bits, then their values from the
// lowest bit up. For deliverable 0x12, args[1] is 0x12, args[2] is bit 1's value and args[3] is
// bit 4's. The first pass calls deliver even when nothing is pending, and without a mapping the
// arguments hold the vector number alone.
void AncEngine::deliverStatus(const std::function<void(const std::uint64_t*, std::uint32_t)>& deliver)
{
    const std::shared_ptr<dk::MemoryMap> map = bar1Map_;
    const std::uint64_t block = statusBlock_;
    std::uint64_t args[ZIRUIO_COMPLETION_MAX_ARGS] = {};
    args[0] = ZIRUIO_VECTOR_ANC;
    if (!map) {
        deliver(args, ZIRUIO_COMPLETION_MAX_ARGS);
        return;
    }
    // Read once for the whole call, so every pass filters by the same mask.
    const std::uint32_t mask = map->read32(block + kStatusMask);
    for (unsigned pass = 0; pass < kMaxAncPasses; ++pass) {
        std::fill(std::begin(args) + 1, std::end(args), 0);
        unsigned position = 2;
        std::uint32_t deliverable = map->read32(block + kStatusPending) & ~mask;
        // Bits that find no room in args are not written back, so the check after deliver sees
        // them and another pass picks them up.
        while (deliverable != 0 && position < ZIRUIO_COMPLETION_MAX_ARGS) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(deliverable));
            const std::uint32_t single = 1u << bit;
            args[position++] = map->read64(block + kStatusValues + 8ull * bit);
            args[1] |= single;
            // Written after the value is read and for this bit alone, so that acknowledging it
            // doesn't touch other pending bits.
            map->write32(block + kStatusPending, single);
            deliverable &= ~single;
        }
        deliver(args, ZIRUIO_COMPLETION_MAX_ARGS);
        if ((map->read32(block + kStatusPending) & ~mask) == 0) {
            break;
        }
    }
}
