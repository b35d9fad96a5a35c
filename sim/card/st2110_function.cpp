/*
 * Decodes host accesses to a simulated card's two register BARs and turns frame pulses into
 * interrupts. Each BAR 1 access is matched against slot memory first, then against the registers
 * kept here, then the ancillary-data engine and the media side, and whatever is left lands in
 * scratch storage. The register handlers take no lock themselves, yet the fields they touch are
 * guarded by mutex_, so their caller must hold it. Frame pulses come from the simulation side
 * instead, and raiseFramePulses takes the lock itself. Pending bits and the mask link the two
 * paths: a pulse masked on arrival is announced when the host unmasks it.
 */
#include "sim/card/st2110_function.h"

#include "sim/card/ptp_clock.h"

namespace sim {

namespace {

PciFunction::Setup st2110Setup(const CardDescription& description, PciAddress address)
{
    PciFunction::Setup setup;
    setup.deviceId = kSt2110DeviceId;
    setup.address = address;
    // A size of 0 leaves that BAR unused, so the handlers below only tell BAR 0 from BAR 1.
    setup.barSizes = {St2110Function::kBar0Size, St2110Function::kBar1Size, 0, 0, 0, 0};
    setup.msix = true;
    setup.linkWidth = description.linkWidth;
    setup.linkSpeed = description.linkSpeed;
    return setup;
}

}  // namespace

St2110Function::St2110Function(const CardDescription& description, PciAddress address, Iommu& iommu,
                               PtpClock& clock, platform::dispatch::SerialQueue& engineQueue,
                               std::string name)
    : PciFunction(st2110Setup(description, address), iommu, std::move(name)),
      identity_{description.fpgaDate, description.fpgaVersion, description.chipId, description.designId},
      capabilities_(description.capabilities),
      clock_(clock),
      slotMemory_(std::make_shared<SlotMemoryRegion>())
{
    AncEngine::Hooks hooks;
    hooks.raise = [this](std::uint32_t vector) { raiseInterrupt(vector); };
    hooks.busMaster = [this] { return busMasterEnabled(); };
    anc_ = std::make_unique<AncEngine>(iommu, engineQueue, std::move(hooks));
    // The name parameter was moved into the base class above, so the stored name is read through
    // this->name().
    media_ = std::make_unique<St2110Media>(iommu, clock, this->name());
    // Set only once media_ exists, because the hook dereferences it for every packet the engine
    // transmits.
    anc_->setTransmitHook([this](const AncPacket& packet) { media_->sendAnc(packet.pipe, packet.bytes); });
    // The stream capacity and usage the card comes up with (presets, applied
    // later, may change them).
    std::lock_guard lock(mutex_);
    for (int kind = 0; kind < 3; ++kind) {
        scratchWrite(1, kTxCapacity[kind], kDefaultStreamCapacity);
        scratchWrite(1, kRxCapacity[kind], kDefaultStreamCapacity);
    }
    scratchWrite(1, kTxUsageReference, kDefaultUsageReference);
    scratchWrite(1, kRxUsageReference, kDefaultUsageReference);
}

St2110Function::~St2110Function()
{
    // The destructor body runs before any member is destroyed, so the engine stops while
    // everything it may use is still alive.
    media_->stopEngine();
}

std::uint32_t St2110Function::bar0Read32(std::uint64_t offset)
{
    // Four 64-bit words end at 0x20. Offset 0x0C gives index 1 and remainder 4, so it reads the
    // upper half of the FPGA version.
    if (offset < kDesignId + 8) {
        const std::uint64_t value = identity_[offset / 8];
        return offset % 8 == 0 ? static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value >> 32);
    }
    return scratchRead(0, offset);
}

std::uint32_t St2110Function::bar1Read32(std::uint64_t offset)
{
    if (SlotMemoryRegion::contains(offset, 4)) {
        std::uint64_t value = 0;
        slotMemory_->read(offset, 4, value);
        return static_cast<std::uint32_t>(value);
    }
    switch (offset) {
    case kCapability:
        return capabilities_;
    case kPtpCommand:
        return ptpCommand_;
    case kPtpRunning:
        return clock_.running() ? 1 : 0;
    case kPtpSecondsHigh:
        return latchedSecondsHigh_;
    case kPtpSecondsLow:
        return latchedSecondsLow_;
    case kPtpNanoseconds:
        return latchedNanoseconds_;
    // The nanoseconds sit in the lower word and the seconds in the upper, matching the 64-bit
    // layout. Two 32-bit reads sample the clock separately and can fall on either side of a
    // second.
    case kTai:
        return clock_.now().nanoseconds;
    case kTai + 4:
        return static_cast<std::uint32_t>(clock_.now().seconds);
    case kFramePulseConfig:
        return kFramePulseConfigValue;
    case kFramePulsePending:
        return pending_;
    case kFramePulseMask:
        return mask_;
    default:
        break;
    }
    // The values start at 0x10440, eight bytes per bit: 0x10458 is the lower half of bit 3 and
    // 0x1045C its upper half.
    if (offset >= kFramePulseValues && offset < kFramePulseValues + 8 * 32) {
        const std::uint64_t value = pulseValues_[(offset - kFramePulseValues) / 8];
        return offset % 8 == 0 ? static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value >> 32);
    }
    if (AncEngine::owns(offset)) {
        return anc_->read32(offset);
    }
    if (St2110Media::owns(offset)) {
        return media_->read32(offset);
    }
    // The stream capacities and usage references stored by the constructor are read back here.
    return scratchRead(1, offset);
}

std::uint32_t St2110Function::registerRead32(std::uint32_t bar, std::uint64_t offset)
{
    return bar == 0 ? bar0Read32(offset) : bar1Read32(offset);
}

std::uint64_t St2110Function::registerRead64(std::uint32_t bar, std::uint64_t offset)
{
    // Only an aligned access lying wholly inside the slot memory is taken here; others go on to
    // the base class.
    if (bar == 1 && SlotMemoryRegion::contains(offset, 8) && offset % 8 == 0) {
        // One access, as the slot protocol's status words need.
        std::uint64_t value = 0;
        slotMemory_->read(offset, 8, value);
        return value;
    }
    if (bar == 1 && offset == kTai) {
        // Seconds and nanoseconds of one instant.
        return clock_.now().packed();
    }
    // Both halves must belong to the engine, so an access straddling its edge is not handed to it.
    if (bar == 1 && AncEngine::owns(offset) && AncEngine::owns(offset + 4)) {
        return anc_->read64(offset);
    }
    if (bar == 1 && St2110Media::owns(offset) && St2110Media::owns(offset + 4)) {
        return media_->read64(offset);
    }
    return PciFunction::registerRead64(bar, offset);
}

void St2110Function::bar1Write32(std::uint64_t offset, std::uint32_t value)
{
    if (SlotMemoryRegion::contains(offset, 4)) {
        slotMemory_->write(offset, 4, value);
        return;
    }
    switch (offset) {
    case kCapability:
    case kPtpRunning:
    case kPtpSecondsHigh:
    case kPtpSecondsLow:
    case kPtpNanoseconds:
    case kTai:
    case kTai + 4:
    case kFramePulseConfig:
        return;  // read-only
    case kPtpCommand: {
        ptpCommand_ = value;
        // Only the latch command samples the clock. Other values are stored, and the three latched
        // words keep the previous instant.
        if (value == kPtpLatch) {
            const PtpTime now = clock_.now();
            // One sample feeds all three words, so they agree however slowly the host reads them.
            // Seconds of 0x100000005 latch as 1 and 5.
            latchedSecondsHigh_ = static_cast<std::uint32_t>(now.seconds >> 32);
            latchedSecondsLow_ = static_cast<std::uint32_t>(now.seconds);
            latchedNanoseconds_ = now.nanoseconds;
        }
        return;
    }
    case kFramePulsePending:
        // Bits written as 1 are cleared and the rest stay: pending 0b1010 with 0b0010 written
        // leaves 0b1000.
        pending_ &= ~value;
        return;
    case kFramePulseMask: {
        // Compares what could interrupt before and after the change. With pending 0b0101, moving
        // the mask from 0b0101 to 0b0100 newly exposes bit 0 and queues one vector; writing the
        // same mask again queues none.
        const std::uint32_t wasDeliverable = pending_ & ~mask_;
        mask_ = value;
        const std::uint32_t deliverable = pending_ & ~mask_;
        if ((deliverable & ~wasDeliverable) != 0) {
            pendingVectors_.push_back(kFramePulseVector);
        }
        return;
    }
    default:
        break;
    }
    if (offset >= kFramePulseValues && offset < kFramePulseValues + 8 * 32) {
        return;  // the card writes the values, the host only reads them
    }
    if (AncEngine::owns(offset)) {
        anc_->write32(offset, value);
        return;
    }
    if (St2110Media::owns(offset)) {
        media_->write32(offset, value);
        return;
    }
    scratchWrite(1, offset, value);
}

void St2110Function::registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    if (bar == 0) {
        // Writes to the identification words are dropped, which keeps them read-only.
        if (offset >= kDesignId + 8) {
            scratchWrite(0, offset, value);
        }
        return;
    }
    bar1Write32(offset, value);
}

void St2110Function::registerWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value)
{
    if (bar == 1 && SlotMemoryRegion::contains(offset, 8) && offset % 8 == 0) {
        slotMemory_->write(offset, 8, value);
        return;
    }
    if (bar == 1 && AncEngine::owns(offset) && AncEngine::owns(offset + 4)) {
        anc_->write64(offset, value);
        return;
    }
    if (bar == 1 && St2110Media::owns(offset) && St2110Media::owns(offset + 4)) {
        media_->write64(offset, value);
        return;
    }
    PciFunction::registerWrite64(bar, offset, value);
}

bool St2110Function::writeOneToClear(std::uint32_t bar, std::uint64_t offset) const
{
    // A read-modify-write of this register would clear pending bits the host never named, so it
    // must be told apart from plain storage.
    return bar == 1 && offset == kFramePulsePending;
}

void St2110Function::resetRegisters()
{
    // Each direction is written 2 and then 0, so 0 is the value it is left with.
    for (std::uint64_t base : {AncEngine::kTxBase, AncEngine::kRxBase}) {
        anc_->write32(base, 2);
        anc_->write32(base, 0);
    }
    media_->reset();
    // The mask and the pulse values are not touched, so they survive a reset.
    pending_ = 0;
    ptpCommand_ = 0;
    latchedSecondsHigh_ = 0;
    latchedSecondsLow_ = 0;
    latchedNanoseconds_ = 0;
}

void St2110Function::raiseFramePulses(std::span<const std::pair<unsigned, std::uint64_t>> pulses)
{
    bool send = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [bit, value] : pulses) {
            // A larger bit would index past pulseValues_ and make the shift below undefined.
            if (bit >= 32) {
                continue;
            }
            // If a bit occurs twice in one call, or is still pending, the newer value replaces the
            // older one.
            pulseValues_[bit] = value;
            pending_ |= 1u << bit;
            // A masked bit still records its value and pending state; bar1Write32 queues the
            // vector once it is unmasked.
            if ((mask_ & (1u << bit)) == 0) {
                send = true;
            }
        }
    }
    // Sent after the lock is released, and once for the whole batch. An empty or fully masked
    // batch sends nothing.
    if (send) {
        raiseInterrupt(kFramePulseVector);
    }
}

void St2110Function::raiseFramePulse(unsigned bit, std::uint64_t value)
{
    const std::pair<unsigned, std::uint64_t> pulse{bit, value};
    raiseFramePulses(std::span(&pulse, 1));
}

}  // namespace sim
