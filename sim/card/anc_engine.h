#pragma once
// The ancillary-data (ST 2110-40) DMA engine of the ST 2110 function: one
// transmit and one receive direction, each a block of registers in BAR 1.
//
// Per direction, from its base:
//   0x00  32  control: bit 1 holds the direction in reset (index back to 0,
//             queued descriptors dropped); bit 0 with bit 1 clear runs it
//             (0xB09 starts, 2 then 0 resets)
//   0x04  32  status: bit 0 running, bit 1 ready to take a descriptor,
//             bits 16-31 the write index into the write-back ring (so a
//             64-bit read at 0x00 has the index in bits 48-63)
//   0x08  64  descriptor first word
//   0x10  64  descriptor second word; writing it (or its upper half) hands
//             the descriptor over
//   0x18  64  device address of the direction's write-back ring
//   0x20  64  device address of the media buffer (receive direction)
//
// Transmit: a descriptor is {bus address of the packet; id | pipe << 24 |
// (size & 0xFFFF) << 32}. The engine reads the packet from host memory,
// hands it to the transmit hook (the network side), writes a 16-byte entry
// {pipe << 24 | id << 32; size} at the ring's write index, advances the index
// and sends MSI-X vector 52. Descriptors queue in a FIFO of 256; the status
// register shows "not ready" while it is full or the direction is stopped.
//
// Receive: a packet from the network side (`receive`) goes into media slot
// k (2048 bytes each) where k is the ring's write index; the ring entry is
// {queue flag << 23 | pipe << 24 | k << 32; size}; then vector 56. The
// receive direction takes descriptors too; the engine counts and drops them.
//
// Every host-memory access goes through the card's IOMMU; a fault is
// reported there and the access is skipped. Without bus mastering the engine
// does no DMA at all (counted).
//
// Thread model: register accesses come in under the owning function's
// mutex; transmit work runs on the card's engine queue; `receive` runs on
// the caller's thread. The engine's own mutex guards its state (lock order:
// function mutex, then engine mutex, then the IOMMU's). Interrupts are sent
// through `raise`, never with the engine mutex held.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::dispatch {
class SerialQueue;
}

namespace sim {

class Iommu;

struct AncPacket {
    std::uint8_t pipe = 0;
    std::uint16_t id = 0;
    bool secondQueue = false;  // receive: the packet came in on the secondary port
    std::vector<std::uint8_t> bytes;
};

class AncEngine {
public:
    static constexpr std::uint64_t kTxBase = 0x2016200;
    static constexpr std::uint64_t kRxBase = 0x201E200;
    static constexpr std::uint64_t kBlockSize = 0x28;
    static constexpr std::uint32_t kSlots = 2048;        // ring entries and receive slots
    static constexpr std::uint32_t kSlotSize = 2048;     // bytes per receive slot
    static constexpr std::uint32_t kFifoDepth = 256;     // queued transmit descriptors
    static constexpr std::uint32_t kTxVector = 52;
    static constexpr std::uint32_t kRxVector = 56;
    static constexpr std::size_t kTransmitHistory = 1024;  // packets kept for inspection

    struct Hooks {
        std::function<void(std::uint32_t vector)> raise;  // sends an MSI-X message
        std::function<bool()> busMaster;                  // bus mastering on?
    };

    AncEngine(Iommu& iommu, platform::dispatch::SerialQueue& queue, Hooks hooks);
    ~AncEngine();
    AncEngine(const AncEngine&) = delete;
    AncEngine& operator=(const AncEngine&) = delete;

    // True when `offset` (BAR 1) belongs to one of the two blocks.
    static bool owns(std::uint64_t offset);

    // Register accesses (see the class comment); the owning function's mutex
    // is held.
    std::uint32_t read32(std::uint64_t offset);
    std::uint64_t read64(std::uint64_t offset);
    void write32(std::uint64_t offset, std::uint32_t value);
    void write64(std::uint64_t offset, std::uint64_t value);

    // A packet arriving from the network for receive pipe `pipe`. False with
    // `error` set when the receive direction is not running, has no ring or
    // media buffer, the packet is larger than a slot, or a DMA access
    // faulted.
    bool receive(std::uint8_t pipe, bool secondQueue, std::span<const std::uint8_t> packet,
                 std::string* error = nullptr);

    // Called on the engine queue with every transmitted packet, after its
    // write-back entry. Set it before the engine is used (not thread-safe).
    void setTransmitHook(std::function<void(const AncPacket&)> hook);

    // The last transmitted packets, oldest first; the history is emptied.
    std::vector<AncPacket> takeTransmitted();

    // Waits until the transmit queue is empty and processed (tests).
    void drain();

    struct Counters {
        std::uint64_t txDescriptors = 0;   // accepted transmit descriptors
        std::uint64_t txRefused = 0;       // handed over while not ready (dropped)
        std::uint64_t txPackets = 0;       // transmitted (write-back written)
        std::uint64_t rxPackets = 0;
        std::uint64_t rxDescriptors = 0;   // descriptors given to the receive direction
        std::uint64_t dmaFaults = 0;       // accesses the IOMMU refused
        std::uint64_t dmaBlocked = 0;      // DMA skipped because bus mastering was off
    };
    Counters counters() const;

private:
    struct Direction {
        std::uint32_t control = 0;
        std::uint64_t descriptor0 = 0;
        std::uint64_t descriptor1 = 0;
        std::uint64_t ring = 0;
        std::uint64_t media = 0;
        std::uint32_t writeIndex = 0;

        bool running() const { return (control & 1u) != 0 && (control & 2u) == 0; }
    };

    Direction& direction(std::uint64_t offset);
    std::uint32_t read32Locked(std::uint64_t offset) const;  // caller holds mutex_
    std::uint32_t status(const Direction& d, bool tx) const;  // caller holds mutex_
    void handOver(Direction& d, bool tx);                    // caller holds mutex_
    void setControl(Direction& d, bool tx, std::uint32_t value);
    void processTransmit();  // on the engine queue
    bool writeEntry(Direction& d, std::uint64_t first, std::uint64_t second, const char* who);

    Iommu& iommu_;
    platform::dispatch::SerialQueue& queue_;
    Hooks hooks_;
    std::function<void(const AncPacket&)> transmitHook_;

    mutable std::mutex mutex_;
    Direction tx_;                                        // guarded by mutex_
    Direction rx_;                                        // guarded by mutex_
    std::deque<std::pair<std::uint64_t, std::uint64_t>> fifo_;  // guarded by mutex_
    bool drainQueued_ = false;      // guarded by mutex_
    std::deque<AncPacket> transmitted_;                   // guarded by mutex_
    Counters counters_;                                   // guarded by mutex_
};

}  // namespace sim
