#pragma once
// One PCI function of a simulated card: its configuration space (header,
// PCI Express capability with the link registers, MSI-X capability on the
// functions that have interrupts), its BARs and its MSI-X messages.
//
// BAR accesses are 32 or 64 bits wide at offsets that are multiples of 4. A
// register without behaviour of its own keeps what was written last (0 at
// start), as scratch storage; subclasses give registers their side effects.
// Scratch storage holds at most kMaxScratchRegisters non-zero registers per
// BAR: once that many are held, a write to another offset is dropped (and
// counted) and that offset reads 0, as an unimplemented register does.
// While the command register's memory-space bit is clear the function does
// not answer BAR accesses: reads give all ones and writes are dropped, as on
// a real bus; each such access is counted.
//
// Interrupts: the function sends an MSI-X message by calling the interrupt
// sink (set by the PCI backend) with the vector index. Messages sent without
// a sink, or while bus mastering is off, are counted as dropped. The sink is
// never called with the function's lock held.
//
// Thread-safe: every member may be called from any thread. Register side
// effects run under the function's mutex; DMA the card does on its own runs
// on the card's engine queue.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/driverkit/pci_backend.h"

namespace sim {

class Iommu;

using platform::driverkit::PciAddress;

// Offsets in configuration space.
inline constexpr std::uint32_t kConfigSize = 4096;
inline constexpr std::uint32_t kConfigCommand = 0x04;
inline constexpr std::uint32_t kConfigCapabilityPointer = 0x34;
inline constexpr std::uint32_t kPcieCapabilityOffset = 0x40;
inline constexpr std::uint32_t kMsixCapabilityOffset = 0x80;
inline constexpr std::uint8_t kCapabilityIdPcie = 0x10;
inline constexpr std::uint8_t kCapabilityIdMsix = 0x11;
inline constexpr std::uint16_t kCommandMemorySpace = 1u << 1;
inline constexpr std::uint16_t kCommandBusMaster = 1u << 2;
inline constexpr std::uint32_t kMsixVectors = 64;

using InterruptSink = std::function<void(std::uint32_t vector)>;

class PciFunction {
public:
    struct Setup {
        std::uint16_t deviceId = 0;
        PciAddress address;
        std::array<std::uint64_t, 6> barSizes{};  // bytes, power of two, 0 = absent
        bool msix = false;
        std::uint8_t linkWidth = 8;
        std::uint8_t linkSpeed = 3;
    };

    PciFunction(const Setup& setup, Iommu& iommu, std::string name);
    virtual ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    std::uint16_t deviceId() const { return deviceId_; }
    std::uint16_t vendorId() const;
    const PciAddress& address() const { return address_; }
    const std::string& name() const { return name_; }
    Iommu& iommu() const { return iommu_; }

    // Configuration space; `width` is 1, 2 or 4 and the access must not
    // cross a 4-byte boundary. False for a bad width or offset.
    bool configRead(std::uint32_t offset, unsigned width, std::uint32_t& value) const;
    bool configWrite(std::uint32_t offset, unsigned width, std::uint32_t value);

    // Size of BAR `bar` in bytes; 0 when the function has no such BAR.
    std::uint64_t barSize(std::uint32_t bar) const;

    // BAR accesses. False for a BAR the function lacks, an offset that is
    // not a multiple of 4, or a range outside the BAR.
    bool read32(std::uint32_t bar, std::uint64_t offset, std::uint32_t& value);
    bool read64(std::uint32_t bar, std::uint64_t offset, std::uint64_t& value);
    bool write32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value);
    bool write64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value);

    // Accesses of any width the bus carries (1, 2, 4 or 8 bytes) at an
    // offset that is a multiple of the width (4 is enough for 8 bytes).
    // A narrow write merges into its 32-bit register (a narrow write to a
    // write-1-to-clear register clears only the bits it carries).
    bool read(std::uint32_t bar, std::uint64_t offset, unsigned width, std::uint64_t& value);
    bool write(std::uint32_t bar, std::uint64_t offset, unsigned width, std::uint64_t value);

    // Function-level reset: the function's engines stop and its status
    // clears (see the subclasses). Configuration space is kept, as the
    // platform restores it around a reset.
    void reset();

    void setInterruptSink(InterruptSink sink);
    // Sends MSI-X message `vector` (see the class comment).
    void raiseInterrupt(std::uint32_t vector);

    // Link Status as the card reports it; the description sets it, a test
    // may change it (a link that retrained).
    void setLink(std::uint8_t width, std::uint8_t speed);

    bool memoryEnabled() const;
    bool busMasterEnabled() const;

    struct Counters {
        std::uint64_t refusedAccesses = 0;      // BAR accesses while memory space was off
        std::uint64_t droppedInterrupts = 0;    // no sink, or bus mastering off
        std::uint64_t resets = 0;               // function-level resets
        std::array<std::uint64_t, kMsixVectors> interrupts{};  // messages sent, per vector
    };
    Counters counters() const;

    static constexpr std::size_t kMaxScratchRegisters = 4096;
    // Non-zero scratch registers held for `bar`, and writes dropped because
    // the storage was full (for tests and the control tool).
    std::size_t scratchRegisters(std::uint32_t bar) const;
    std::uint64_t unbackedWrites() const;

protected:
    // Register behaviour, called with mutex_ held, on accesses that passed
    // the checks. The defaults use the scratch storage. A subclass that
    // wants to send interrupts after the access adds their vectors to
    // `pendingVectors_`; they are sent once the lock is released.
    virtual std::uint32_t registerRead32(std::uint32_t bar, std::uint64_t offset);
    virtual std::uint64_t registerRead64(std::uint32_t bar, std::uint64_t offset);
    virtual void registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value);
    virtual void registerWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value);

    // True for a register where writing 1 clears a bit (narrow writes must
    // not write back the other bits).
    virtual bool writeOneToClear(std::uint32_t bar, std::uint64_t offset) const;
    // Reset of the subclass's state; mutex_ is held.
    virtual void resetRegisters();

    std::uint32_t scratchRead(std::uint32_t bar, std::uint64_t offset) const;
    void scratchWrite(std::uint32_t bar, std::uint64_t offset, std::uint32_t value);

    // Sends the vectors collected in pendingVectors_; call without mutex_.
    void flushInterrupts(std::vector<std::uint32_t>& vectors);

    mutable std::mutex mutex_;  // guards register state of this function and the subclass
    std::vector<std::uint32_t> pendingVectors_;  // guarded by mutex_

private:
    bool checkBar(std::uint32_t bar, std::uint64_t offset, unsigned width) const;
    // One register access of `width` bytes: range check, the refusal while
    // memory space is off (`refused` sets what a read returns), `access`
    // under the register lock, then the interrupts it raised.
    template <typename Access>
    bool accessRegisters(std::uint32_t bar, std::uint64_t offset, unsigned width, Access&& access,
                         const std::function<void()>& refused);
    void buildConfigSpace(const Setup& setup);
    std::uint32_t configDword(std::uint32_t offset) const;  // caller holds configMutex_

    const std::uint16_t deviceId_;
    const PciAddress address_;
    const std::array<std::uint64_t, 6> barSizes_;
    Iommu& iommu_;
    const std::string name_;

    mutable std::mutex configMutex_;  // guards config_, writeMask_
    std::array<std::uint8_t, kConfigSize> config_{};
    std::array<std::uint8_t, kConfigSize> writeMask_{};
    std::array<std::uint32_t, 6> barBase_{};  // guarded by configMutex_
    std::atomic<std::uint16_t> command_{0};

    std::unordered_map<std::uint64_t, std::uint32_t> scratch_[6];  // by dword offset; mutex_
    std::atomic<std::uint64_t> unbackedWrites_{0};

    mutable std::mutex sinkMutex_;  // guards sink_ and counters_
    InterruptSink sink_;
    Counters counters_;
};

}  // namespace sim
