#pragma once
// The ST 2110 function's ancillary-data engine as the driver runs it: its
// write-back rings, media and descriptor buffers (kept in the function's
// DMA buffer pool), the two directions' control and descriptor registers,
// and the status block whose bits vector 6 delivers.
//
// Thread model:
// - init, stop and release run on the host's main thread (Start, Stop,
//   free); what init sets up (slot counts, rings, the BAR 1 mapping) is
//   read-only from then until release.
// - control, setDescriptors and info arrive on connection threads; the
//   engine lock serialises the register sequences and the information values.
// - The ring and status-block helpers (resetStreamDescriptors, maskClear,
//   maskSet, deliverStatus) run on vector 6's queue without the engine lock:
//   each ring word changes in one atomic step, and the status block is only
//   touched from that queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "driver-client/ziruio.h"
#include "platform/driverkit/driverkit.h"

class DmaBufferPool;

// Slots of each direction's rings, media and descriptor buffers.
struct AncSlots {
    std::uint32_t tx = 1u << 11;
    std::uint32_t rx = 1u << 11;
};

class AncEngine {
public:
    using kern_return_t = platform::driverkit::kern_return_t;

    // BAR 1 registers.
    static constexpr std::uint64_t kAncTxBase = 0x2016200;
    static constexpr std::uint64_t kAncRxBase = 0x201E200;
    static constexpr std::uint64_t kStatusBlock = 0x10400; // "EPCPLS"
    static constexpr std::uint32_t kSlotBytes = 2048;      // media bytes per slot

    // Values of ziruio_anc_control::control.
    static constexpr std::uint32_t kControlReset = 0;
    static constexpr std::uint32_t kControlStart = 1;
    static constexpr std::uint32_t kControlRestart = 2; // reset, then start

    using Slots = AncSlots;

    // `pool` keeps the engine's buffers; `logPrefix` gives the
    // "[card:bb:dd.f]" prefix of the engine's log lines.
    AncEngine(DmaBufferPool& pool, std::function<std::string()> logPrefix, Slots slots = {});

    // Sets the engine up on `device`: buffers, a reset and start of both
    // directions, the status block mapping, vector 6 (`enableVector`) and a
    // fully masked status block. On failure what was set up stays for
    // release() to undo.
    kern_return_t init(const std::shared_ptr<platform::driverkit::PciDevice>& device,
                       const std::function<kern_return_t()>& enableVector);
    bool initialised() const { return initialised_; }
    // Holds both directions in reset (before bus mastering goes), once init
    // got as far as starting them.
    void stop(platform::driverkit::PciDevice& device);
    // Frees the engine's buffers and mapping; the engine is stopped.
    void release();

    kern_return_t control(platform::driverkit::PciDevice& device, const ziruio_anc_control& control);
    kern_return_t setDescriptors(platform::driverkit::PciDevice& device, const ziruio_anc_desc_t& descriptors);
    void info(ziruio_anc_info& info);
    // The slot counts; zero on a function whose engine was never set up.
    Slots slots() const { return sized_ ? slots_ : Slots{0, 0}; }

    // Hands the ring entries of `resource`'s stream back to the card.
    void resetStreamDescriptors(const ziruio_resource& resource);
    // Unmasks `bits` in the status block and marks them pending.
    void maskClear(std::uint32_t bits);
    // Masks every status bit that no stream uses; `usedBits` is asked only
    // when some bit is unmasked.
    void maskSet(const std::function<std::uint32_t()>& usedBits);
    // Reads the status block and hands vector 6's completion arguments to
    // `deliver`, once per pass, for as long as unmasked bits keep arriving.
    void deliverStatus(const std::function<void(const std::uint64_t* args, std::uint32_t count)>& deliver);

private:
    void resetRing(bool rx);
    kern_return_t initBuffers(const std::shared_ptr<platform::driverkit::PciDevice>& device);

    DmaBufferPool& pool_;
    const std::function<std::string()> logPrefix_;
    const Slots slots_;

    // Set up by init, read-only until release.
    bool sized_ = false; // init was entered: the slot counts are in force
    bool initialised_ = false;
    bool started_ = false; // a direction may have been started: stop() resets both
    std::uint8_t* txRing_ = nullptr; // driver addresses of the write-back rings
    std::uint8_t* rxRing_ = nullptr;
    std::shared_ptr<platform::driverkit::DeviceMemory> bar1Memory_;
    std::shared_ptr<platform::driverkit::MemoryMap> bar1Map_;
    std::uint64_t statusBlock_ = 0; // offset of the status block in the mapping

    std::mutex lock_;
    std::uint32_t txInfo_ = 0; // guarded by lock_
    std::uint32_t rxInfo_ = 0; // guarded by lock_
};
