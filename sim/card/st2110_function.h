#pragma once
// The ST 2110 function of a simulated card (device id 0x16, PCI function 0).
//
// BAR 0 (64 KiB): identification, read-only
//   0x00 FPGA date, 0x08 FPGA version, 0x10 chip id, 0x18 design id (64-bit)
// BAR 1 (64 MiB):
//   0x0000C   capability word (bit 26: one-access TAI register, bit 29:
//             ancillary-data engine present)
//   0x10040   PTP command: writing 0x11 latches the PTP time (TAI) into
//             0x10054 (seconds, upper 32 bits), 0x10058 (seconds, lower 32
//             bits) and 0x1005C (nanoseconds)
//   0x10044   1 while the PTP clock runs, else 0 (a latch then gives 0)
//   0x10400   frame-pulse status block: +0x04 configuration/status,
//             +0x0C pending (write 1 to clear), +0x10 mask, +0x40 + 8 x b the
//             64-bit value of bit b (PTP time, seconds << 32 | nanoseconds)
//   0x20004, 0x20404, 0x20804  transmit stream capacity: video, audio,
//             ancillary (low byte: streams; bits 25 and 26: feature flags)
//   0x30004, 0x30404, 0x30804  the same for receive
//   0x21430, 0x21460, 0x214A0  transmit usage: reference count, primary
//             port, secondary port (0x31830, 0x31860, 0x318E0 receive)
//             The card comes up with kDefaultStreamCapacity streams of each
//             kind, a reference count of kDefaultUsageReference and no
//             usage; all of them are plain storage that tests may change.
//   0x20000-0x33FFF  ST 2110 pipe register files, 0x2000000-0x200FFFF DMA
//             channels (st2110_media.h); the capacity words and the usage
//             registers below stay plain storage
//   0x800020  TAI in one 64-bit access: seconds << 32 | nanoseconds
//   0x2016200, 0x201E200  ancillary-data engine (see anc_engine.h)
//   0x1000000-0x100FFFF  pass-through slot memory: plain memory, no side
//             effects, shared with clients that map BAR 1 (slot_memory_region.h)
// Everything else is scratch storage.
//
// A frame pulse sets its bit's value and pending bit; when the bit is not
// masked the function sends MSI-X vector 6. Unmasking a pending bit sends
// vector 6 as well, so that no pending pulse is left without an interrupt.
//
// Thread-safe (see PciFunction).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "sim/card/anc_engine.h"
#include "sim/card/description.h"
#include "sim/card/pci_function.h"
#include "sim/card/slot_memory_region.h"
#include "sim/card/st2110_media.h"

namespace platform::dispatch {
class SerialQueue;
}

namespace sim {

class PtpClock;

class St2110Function : public PciFunction {
public:
    static constexpr std::uint64_t kBar0Size = 0x10000;
    static constexpr std::uint64_t kBar1Size = 0x4000000;

    // BAR 0
    static constexpr std::uint64_t kFpgaDate = 0x00;
    static constexpr std::uint64_t kFpgaVersion = 0x08;
    static constexpr std::uint64_t kChipId = 0x10;
    static constexpr std::uint64_t kDesignId = 0x18;

    // BAR 1
    static constexpr std::uint64_t kCapability = 0x0C;
    static constexpr std::uint64_t kPtpCommand = 0x10040;
    static constexpr std::uint64_t kPtpRunning = 0x10044;
    static constexpr std::uint64_t kPtpSecondsHigh = 0x10054;
    static constexpr std::uint64_t kPtpSecondsLow = 0x10058;
    static constexpr std::uint64_t kPtpNanoseconds = 0x1005C;
    static constexpr std::uint32_t kPtpLatch = 0x11;
    static constexpr std::uint64_t kTai = 0x800020;

    // Stream capacity and usage (BAR 1, 32-bit).
    static constexpr std::uint64_t kTxCapacity[3] = {0x20004, 0x20404, 0x20804};
    static constexpr std::uint64_t kRxCapacity[3] = {0x30004, 0x30404, 0x30804};
    static constexpr std::uint64_t kTxUsageReference = 0x21430;
    static constexpr std::uint64_t kRxUsageReference = 0x31830;
    static constexpr std::uint32_t kDefaultStreamCapacity = 16;
    static constexpr std::uint32_t kDefaultUsageReference = 1000;

    static constexpr std::uint64_t kFramePulseBlock = 0x10400;
    static constexpr std::uint64_t kFramePulseConfig = kFramePulseBlock + 0x04;
    static constexpr std::uint64_t kFramePulsePending = kFramePulseBlock + 0x0C;
    static constexpr std::uint64_t kFramePulseMask = kFramePulseBlock + 0x10;
    static constexpr std::uint64_t kFramePulseValues = kFramePulseBlock + 0x40;
    static constexpr std::uint32_t kFramePulseVector = 6;
    // What the configuration/status register reads: block enabled, 32 bits.
    static constexpr std::uint32_t kFramePulseConfigValue = 0x00200001;

    St2110Function(const CardDescription& description, PciAddress address, Iommu& iommu, PtpClock& clock,
                   platform::dispatch::SerialQueue& engineQueue, std::string name);
    ~St2110Function() override;

    AncEngine& anc() { return *anc_; }
    // The media side: pipes, DMA channels, media ports (st2110_media.h).
    St2110Media& media() { return *media_; }
    // The pass-through slot memory in BAR 1 (kept alive by its users).
    std::shared_ptr<SlotMemoryRegion> slotMemory() const { return slotMemory_; }

    // Frame pulses: each pair is {bit 0-31, value}. All bits of one call
    // travel in one MSI-X message. Bits above 31 are ignored.
    void raiseFramePulses(std::span<const std::pair<unsigned, std::uint64_t>> pulses);
    void raiseFramePulse(unsigned bit, std::uint64_t value);

protected:
    std::uint32_t registerRead32(std::uint32_t bar, std::uint64_t offset) override;
    std::uint64_t registerRead64(std::uint32_t bar, std::uint64_t offset) override;
    void registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value) override;
    void registerWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value) override;
    bool writeOneToClear(std::uint32_t bar, std::uint64_t offset) const override;
    // Stops and rewinds both engine directions (their buffer addresses
    // stay), clears pending frame pulses and the PTP latch.
    void resetRegisters() override;

private:
    std::uint32_t bar0Read32(std::uint64_t offset);
    std::uint32_t bar1Read32(std::uint64_t offset);
    void bar1Write32(std::uint64_t offset, std::uint32_t value);

    const std::array<std::uint64_t, 4> identity_;  // date, version, chip id, design id
    const std::uint32_t capabilities_;
    PtpClock& clock_;
    std::unique_ptr<AncEngine> anc_;
    std::unique_ptr<St2110Media> media_;
    const std::shared_ptr<SlotMemoryRegion> slotMemory_;

    // Guarded by PciFunction::mutex_.
    std::uint32_t ptpCommand_ = 0;
    std::uint32_t latchedSecondsHigh_ = 0;
    std::uint32_t latchedSecondsLow_ = 0;
    std::uint32_t latchedNanoseconds_ = 0;
    std::uint32_t pending_ = 0;
    std::uint32_t mask_ = 0;
    std::array<std::uint64_t, 32> pulseValues_{};
};

}  // namespace sim
