/*
 * Presents a simulated card function to the PCI bus: a byte image of configuration space with a
 * parallel write mask, and BAR accesses routed to virtual register hooks. The constructor fills
 * both images; after that configWrite changes only masked bits and copies the command register
 * into an atomic that gates BAR decoding and interrupt delivery. A BAR access is range-checked,
 * answered without touching registers while memory space is off, and otherwise run under mutex_.
 * Vectors the access queued are sent through raiseInterrupt once that lock is released.
 * configMutex_, mutex_ and sinkMutex_ each guard separate state.
 */
#include "sim/card/pci_function.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "sim/card/description.h"

namespace sim {

namespace {

const platform::log::Log& pciLog()
{
    // Built on first use, so it does not depend on the initialization order of other globals.
    static const platform::log::Log log("com.brimlow.zir.sim", "pci");
    return log;
}

// Header fields.
constexpr std::uint32_t kConfigVendor = 0x00;
constexpr std::uint32_t kConfigDevice = 0x02;
constexpr std::uint32_t kConfigStatus = 0x06;
constexpr std::uint32_t kConfigRevision = 0x08;
constexpr std::uint32_t kConfigClass = 0x09;  // prog-if, subclass, class
constexpr std::uint32_t kConfigCacheLine = 0x0C;
constexpr std::uint32_t kConfigHeaderType = 0x0E;
constexpr std::uint32_t kConfigBar0 = 0x10;
constexpr std::uint32_t kConfigSubsystemVendor = 0x2C;
constexpr std::uint32_t kConfigSubsystem = 0x2E;
constexpr std::uint32_t kConfigInterruptLine = 0x3C;
constexpr std::uint32_t kConfigInterruptPin = 0x3D;

// Tells the host that the pointer at 0x34 is valid; without this bit, standard enumeration would
// not look for the PCI Express and MSI-X capabilities.
constexpr std::uint16_t kStatusCapabilityList = 1u << 4;
// Memory space, bus master, parity, SERR, interrupt disable.
constexpr std::uint16_t kCommandWritable = 0x0547;

// PCI Express capability registers, from the capability's start.
constexpr std::uint32_t kPcieCapabilities = 0x02;
constexpr std::uint32_t kPcieDeviceCapabilities = 0x04;
constexpr std::uint32_t kPcieDeviceControl = 0x08;
constexpr std::uint32_t kPcieLinkCapabilities = 0x0C;
constexpr std::uint32_t kPcieLinkControl = 0x10;
constexpr std::uint32_t kPcieLinkStatus = 0x12;
constexpr std::uint16_t kLinkStatusDataLinkActive = 1u << 13;

// MSI-X capability registers, from the capability's start. The table and
// the pending-bit array sit in BAR 0, where no host code looks at them.
constexpr std::uint32_t kMsixControl = 0x02;
constexpr std::uint32_t kMsixTable = 0x04;
constexpr std::uint32_t kMsixPba = 0x08;
constexpr std::uint32_t kMsixTableOffset = 0x8000;
constexpr std::uint32_t kMsixPbaOffset = 0x9000;

void put8(std::array<std::uint8_t, kConfigSize>& space, std::uint32_t offset, std::uint8_t value)
{
    space[offset] = value;
}

// Configuration space is little-endian whatever the host's byte order, so the bytes are stored one
// by one: 0x1234 becomes 0x34, 0x12. The offset is not checked; callers pass constants that fit.
void put16(std::array<std::uint8_t, kConfigSize>& space, std::uint32_t offset, std::uint16_t value)
{
    space[offset] = static_cast<std::uint8_t>(value);
    space[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::array<std::uint8_t, kConfigSize>& space, std::uint32_t offset, std::uint32_t value)
{
    put16(space, offset, static_cast<std::uint16_t>(value));
    put16(space, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Speed goes in bits 0-3 and width in bits 4-9. Width 8 at speed 3 gives 0x0083, and the
// link-active bit makes it 0x2083. That bit is set for every width, so the link always reads as
// up.
std::uint16_t linkStatus(std::uint8_t width, std::uint8_t speed)
{
    return static_cast<std::uint16_t>((speed & 0xF) | ((width & 0x3F) << 4) | kLinkStatusDataLinkActive);
}

}  // namespace

// The Iommu is kept by reference and must outlive this object.
PciFunction::PciFunction(const Setup& setup, Iommu& iommu, std::string name)
    : deviceId_(setup.deviceId),
      address_(setup.address),
      barSizes_(setup.barSizes),
      iommu_(iommu),
      name_(std::move(name))
{
    buildConfigSpace(setup);
}

PciFunction::~PciFunction() = default;

// Called from the constructor, before another thread can use the object, so it takes no lock. Both
// arrays start zeroed: a byte not set here reads 0, and a bit without a mask bit stays read-only
// to the host.
void PciFunction::buildConfigSpace(const Setup& setup)
{
    put16(config_, kConfigVendor, kVendorId);
    put16(config_, kConfigDevice, setup.deviceId);
    put16(config_, kConfigStatus, kStatusCapabilityList);
    put8(config_, kConfigRevision, 0x01);
    // Class 0x11 (signal processing controller), subclass 0x80 (other).
    put8(config_, kConfigClass, 0x00);
    put8(config_, kConfigClass + 1, 0x80);
    put8(config_, kConfigClass + 2, 0x11);
    // Both functions of the card answer on one device number.
    put8(config_, kConfigHeaderType, 0x80);
    put16(config_, kConfigSubsystemVendor, kVendorId);
    put16(config_, kConfigSubsystem, setup.deviceId);
    put8(config_, kConfigInterruptPin, 1);
    // Head of the capability chain: PCI Express at 0x40, then MSI-X at 0x80 when the function has
    // it.
    put8(config_, kConfigCapabilityPointer, kPcieCapabilityOffset);

    // The command register itself starts at 0, so BAR accesses are refused and interrupts dropped
    // until the host sets the memory-space and bus-master bits.
    put16(writeMask_, kConfigCommand, kCommandWritable);
    put8(writeMask_, kConfigCacheLine, 0xFF);
    put8(writeMask_, kConfigCacheLine + 1, 0xFF);
    put8(writeMask_, kConfigInterruptLine, 0xFF);

    // Where the BARs sit in the simulated bus's address space; only logged.
    const std::uint32_t index = static_cast<std::uint32_t>(setup.address.bus) * 2 + setup.address.function;
    for (std::uint32_t bar = 0; bar < 6; ++bar) {
        const std::uint64_t size = setup.barSizes[bar];
        // An absent BAR keeps value and mask 0, so a host that probes it reads 0 and takes it as
        // unimplemented.
        if (size == 0) {
            continue;
        }
        // Bus 3, function 1 gives index 7, so BAR 0 starts from 0x90700000 and any other BAR from
        // 0x5C000000. The modulo keeps the bases below 0x94000000 and 0x70000000 respectively.
        std::uint32_t base = bar == 0 ? 0x90000000u + (index % 64) * 0x00100000u
                                      : 0x40000000u + (index % 12) * 0x04000000u;
        // A BAR starts at a multiple of its size, and size - 1 works as a mask only because sizes
        // are powers of two. A 16 MiB BAR 0 at 0x90700000 moves down to 0x90000000.
        base &= ~static_cast<std::uint32_t>(size - 1);
        barBase_[bar] = base;
        // 32-bit, non-prefetchable memory BARs.
        put32(config_, kConfigBar0 + 4 * bar, base);
        // Supports the usual sizing probe: the host writes all ones and reads back the writable
        // address bits. For 1 MiB the mask is 0xFFF00000, whose two's complement is the size,
        // 0x00100000.
        put32(writeMask_, kConfigBar0 + 4 * bar, ~static_cast<std::uint32_t>(size - 1));
    }

    const std::uint32_t pcie = kPcieCapabilityOffset;
    put8(config_, pcie, kCapabilityIdPcie);
    put8(config_, pcie + 1, setup.msix ? kMsixCapabilityOffset : 0);
    put16(config_, pcie + kPcieCapabilities, 0x0002);  // version 2, endpoint
    put32(config_, pcie + kPcieDeviceCapabilities, 0x00000001);  // 256-byte payloads
    // Bit 15, which starts a function-level reset on an endpoint, is left read-only; writing it
    // here resets nothing, and reset() is the way in.
    put16(writeMask_, pcie + kPcieDeviceControl, 0x7FFF);
    // The capability keeps the width and speed from the setup. setLink changes only Link Status,
    // so a link that trained down shows as a difference between the two registers.
    put32(config_, pcie + kPcieLinkCapabilities,
          static_cast<std::uint32_t>((setup.linkSpeed & 0xF) | ((setup.linkWidth & 0x3F) << 4)));
    put16(writeMask_, pcie + kPcieLinkControl, 0x0FFB);
    put16(config_, pcie + kPcieLinkStatus, linkStatus(setup.linkWidth, setup.linkSpeed));

    if (setup.msix) {
        const std::uint32_t msix = kMsixCapabilityOffset;
        put8(config_, msix, kCapabilityIdMsix);
        put8(config_, msix + 1, 0);
        // The table size field holds the count minus one, so 64 vectors are stored as 63.
        put16(config_, msix + kMsixControl, kMsixVectors - 1);
        put16(writeMask_, msix + kMsixControl, 0xC000);  // enable, function mask
        // The low three bits of this dword and the next name the BAR that holds the structure,
        // here BAR 0; the offsets must therefore be multiples of 8.
        put32(config_, msix + kMsixTable, kMsixTableOffset | 0);
        put32(config_, msix + kMsixPba, kMsixPbaOffset | 0);
    }
}

std::uint16_t PciFunction::vendorId() const
{
    return kVendorId;
}

// Needs a 4-byte aligned offset and configMutex_ held, so that the four bytes belong to one state.
std::uint32_t PciFunction::configDword(std::uint32_t offset) const
{
    return static_cast<std::uint32_t>(config_[offset]) | static_cast<std::uint32_t>(config_[offset + 1]) << 8
           | static_cast<std::uint32_t>(config_[offset + 2]) << 16
           | static_cast<std::uint32_t>(config_[offset + 3]) << 24;
}

// Reads the enclosing dword and shifts the wanted bytes down. One byte at 0x0B loads the dword at
// 0x08, 0x11800001, and shifts it by 24 to give the class code 0x11.
bool PciFunction::configRead(std::uint32_t offset, unsigned width, std::uint32_t& value) const
{
    // The width is tested first, which also keeps the modulo from dividing by zero.
    if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset + width > kConfigSize) {
        return false;
    }
    std::lock_guard lock(configMutex_);
    const std::uint32_t dword = configDword(offset & ~3u);
    const unsigned shift = (offset & 3u) * 8;
    // Width 4 is split off because shifting a 32-bit value by 32 is undefined.
    value = width == 4 ? dword : (dword >> shift) & ((1u << (width * 8)) - 1);
    return true;
}

// Merges byte by byte through writeMask_. Writing 0xFFFF to the command register leaves 0x0547. A
// write that hits only read-only bits changes nothing and still returns true, as on a real bus.
bool PciFunction::configWrite(std::uint32_t offset, unsigned width, std::uint32_t value)
{
    if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset + width > kConfigSize) {
        return false;
    }
    std::lock_guard lock(configMutex_);
    for (unsigned i = 0; i < width; ++i) {
        const std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
        const std::uint8_t mask = writeMask_[offset + i];
        config_[offset + i] = static_cast<std::uint8_t>((config_[offset + i] & ~mask) | (byte & mask));
    }
    // Refreshed on every write, whatever its offset, and still under the lock, so that concurrent
    // writers cannot leave command_ behind config_. The atomic copy lets the access and interrupt
    // paths test its bits without configMutex_.
    command_.store(static_cast<std::uint16_t>(config_[kConfigCommand] | config_[kConfigCommand + 1] << 8));
    return true;
}

std::uint64_t PciFunction::barSize(std::uint32_t bar) const
{
    return bar < 6 ? barSizes_[bar] : 0;
}

// Writes config_ directly, past the write mask, since Link Status is read-only to the host.
void PciFunction::setLink(std::uint8_t width, std::uint8_t speed)
{
    std::lock_guard lock(configMutex_);
    put16(config_, kPcieCapabilityOffset + kPcieLinkStatus, linkStatus(width, speed));
}

bool PciFunction::memoryEnabled() const
{
    return (command_.load() & kCommandMemorySpace) != 0;
}

bool PciFunction::busMasterEnabled() const
{
    return (command_.load() & kCommandBusMaster) != 0;
}

// An 8-byte access needs only 4-byte alignment. The bar index is tested before it is used on
// barSizes_.
bool PciFunction::checkBar(std::uint32_t bar, std::uint64_t offset, unsigned width) const
{
    if (bar >= 6 || barSizes_[bar] == 0 || offset % 4 != 0) {
        return false;
    }
    // Subtracting instead of adding offset and width avoids overflow for huge offsets. In a
    // 0x1000-byte BAR, 8 bytes at 0xFFC fail because only 4 remain.
    return offset < barSizes_[bar] && width <= barSizes_[bar] - offset;
}

template <typename Access>
bool PciFunction::accessRegisters(std::uint32_t bar, std::uint64_t offset, unsigned width, Access&& access,
                                  const std::function<void()>& refused)
{
    if (!checkBar(bar, offset, width)) {
        return false;
    }
    if (!memoryEnabled()) {
        // Memory space off: the card does not decode the access.
        std::lock_guard lock(sinkMutex_);
        ++counters_.refusedAccesses;
        if (refused) {
            refused();
        }
        // A refused access still returns true: false is kept for accesses that are invalid in
        // themselves.
        return true;
    }
    // Interrupts the access raised go out after the register lock is gone,
    // so a handler may access the card again.
    std::vector<std::uint32_t> vectors;
    {
        std::lock_guard lock(mutex_);
        access();
        // Taken while mutex_ is held, so this access leaves with its own vectors and
        // pendingVectors_ is empty for the next one.
        vectors.swap(pendingVectors_);
    }
    flushInterrupts(vectors);
    return true;
}

bool PciFunction::read32(std::uint32_t bar, std::uint64_t offset, std::uint32_t& value)
{
    return accessRegisters(
        bar, offset, 4, [&] { value = registerRead32(bar, offset); }, [&] { value = 0xFFFFFFFF; });
}

bool PciFunction::read64(std::uint32_t bar, std::uint64_t offset, std::uint64_t& value)
{
    return accessRegisters(
        bar, offset, 8, [&] { value = registerRead64(bar, offset); }, [&] { value = ~std::uint64_t{0}; });
}

bool PciFunction::write32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    // No refusal callback is needed: a write dropped while memory space is off has no result to
    // fill in.
    return accessRegisters(bar, offset, 4, [&] { registerWrite32(bar, offset, value); }, nullptr);
}

bool PciFunction::write64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value)
{
    return accessRegisters(bar, offset, 8, [&] { registerWrite64(bar, offset, value); }, nullptr);
}

// A narrow read performs a full 32-bit register read, including any side effect a subclass gives
// it. Two bytes at 0x12 read the dword at 0x10 and take its upper half. With memory space off the
// result is all ones cut to the width.
bool PciFunction::read(std::uint32_t bar, std::uint64_t offset, unsigned width, std::uint64_t& value)
{
    if (width == 8) {
        return read64(bar, offset, value);
    }
    if (width == 4) {
        std::uint32_t v = 0;
        const bool ok = read32(bar, offset, v);
        value = v;
        return ok;
    }
    if ((width != 1 && width != 2) || offset % width != 0) {
        return false;
    }
    std::uint32_t dword = 0;
    if (!read32(bar, offset & ~std::uint64_t{3}, dword)) {
        return false;
    }
    value = (dword >> ((offset & 3) * 8)) & ((1u << (width * 8)) - 1);
    return true;
}

// A narrow write becomes a read-modify-write of its dword. Writing 0xABCD to 0x12 gives aligned
// 0x10, shift 16, mask 0xFFFF0000 and bits 0xABCD0000.
bool PciFunction::write(std::uint32_t bar, std::uint64_t offset, unsigned width, std::uint64_t value)
{
    if (width == 8) {
        return write64(bar, offset, value);
    }
    if (width == 4) {
        return write32(bar, offset, static_cast<std::uint32_t>(value));
    }
    if ((width != 1 && width != 2) || offset % width != 0) {
        return false;
    }
    const std::uint64_t aligned = offset & ~std::uint64_t{3};
    if (!checkBar(bar, aligned, 4)) {
        return false;
    }
    if (!memoryEnabled()) {
        std::lock_guard lock(sinkMutex_);
        ++counters_.refusedAccesses;
        return true;
    }
    const unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    const std::uint32_t mask = ((1u << (width * 8)) - 1) << shift;
    const std::uint32_t bits = (static_cast<std::uint32_t>(value) << shift) & mask;
    std::vector<std::uint32_t> vectors;
    {
        // Read and write share one hold of mutex_, so no other access can change the register
        // between them and be overwritten.
        std::lock_guard lock(mutex_);
        // Merging would write back ones that are already set and clear them too. With 0x0101 in
        // the register, writing byte 0x01 at its lowest offset must send 0x0001, not 0x0101.
        if (writeOneToClear(bar, aligned)) {
            registerWrite32(bar, aligned, bits);
        } else {
            registerWrite32(bar, aligned, (registerRead32(bar, aligned) & ~mask) | bits);
        }
        vectors.swap(pendingVectors_);
    }
    flushInterrupts(vectors);
    return true;
}

void PciFunction::reset()
{
    {
        std::lock_guard lock(mutex_);
        resetRegisters();
    }
    // Taken after mutex_ is released, because the counters belong to sinkMutex_.
    std::lock_guard lock(sinkMutex_);
    ++counters_.resets;
}

bool PciFunction::writeOneToClear(std::uint32_t, std::uint64_t) const
{
    return false;
}

// Does nothing by default, so scratch values survive a reset unless a subclass overrides this.
void PciFunction::resetRegisters() {}

std::uint32_t PciFunction::registerRead32(std::uint32_t bar, std::uint64_t offset)
{
    return scratchRead(bar, offset);
}

// Built from two calls of the virtual 32-bit hook, low dword first, so a subclass that overrides
// only registerRead32 also answers 64-bit reads. Both halves are read under the caller's single
// hold of mutex_.
std::uint64_t PciFunction::registerRead64(std::uint32_t bar, std::uint64_t offset)
{
    return static_cast<std::uint64_t>(registerRead32(bar, offset))
           | static_cast<std::uint64_t>(registerRead32(bar, offset + 4)) << 32;
}

void PciFunction::registerWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    scratchWrite(bar, offset, value);
}

// Low dword first, then high, so a side effect on the upper half sees the lower half already
// written.
void PciFunction::registerWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value)
{
    registerWrite32(bar, offset, static_cast<std::uint32_t>(value));
    registerWrite32(bar, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// Takes no lock, since the hooks already run under mutex_. The bar must be below 6, which checkBar
// has ensured for bus accesses.
std::uint32_t PciFunction::scratchRead(std::uint32_t bar, std::uint64_t offset) const
{
    auto it = scratch_[bar].find(offset);
    return it == scratch_[bar].end() ? 0 : it->second;
}

void PciFunction::scratchWrite(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    // Zero is stored as absence, which reads back the same and frees a slot under the bound.
    if (value == 0) {
        scratch_[bar].erase(offset);
        return;
    }
    auto it = scratch_[bar].find(offset);
    // A register already held can be updated even when the storage is full; only new offsets are
    // turned away.
    if (it != scratch_[bar].end()) {
        it->second = value;
    } else if (scratch_[bar].size() < kMaxScratchRegisters) {
        scratch_[bar].emplace(offset, value);
    } else {
        // Past the bound the offset is unbacked: the write is lost and the
        // register reads 0, as an unimplemented register of the card does.
        unbackedWrites_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Locks mutex_ itself, so it must not be called from a register hook.
std::size_t PciFunction::scratchRegisters(std::uint32_t bar) const
{
    std::lock_guard lock(mutex_);
    return bar < 6 ? scratch_[bar].size() : 0;
}

std::uint64_t PciFunction::unbackedWrites() const
{
    return unbackedWrites_.load(std::memory_order_relaxed);
}

// An empty sink detaches the receiver; later messages are counted as dropped.
void PciFunction::setInterruptSink(InterruptSink sink)
{
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

void PciFunction::raiseInterrupt(std::uint32_t vector)
{
    // Keeps the index inside the per-vector counter array. Such a vector is ignored without being
    // counted.
    if (vector >= kMsixVectors) {
        return;
    }
    std::lock_guard lock(sinkMutex_);
    if (!sink_ || !busMasterEnabled()) {
        ++counters_.droppedInterrupts;
        return;
    }
    // Counted before the call, so a message whose sink throws still counts as sent.
    ++counters_.interrupts[vector];
    // Held while the sink runs, so that once setInterruptSink returns no
    // call of the previous sink is still in flight.
    try {
        sink_(vector);
    } catch (const std::exception& e) {
        pciLog().write(platform::log::Type::Error,
                       fmt::format("{}: interrupt sink failed for vector {}: {}", name_, vector, e.what()));
    }
}

// Sends in the order the vectors were queued; a vector queued twice is sent twice.
void PciFunction::flushInterrupts(std::vector<std::uint32_t>& vectors)
{
    for (std::uint32_t vector : vectors) {
        raiseInterrupt(vector);
    }
    vectors.clear();
}

// Returns a copy made under the lock that each update also takes, so the values belong together.
PciFunction::Counters PciFunction::counters() const
{
    std::lock_guard lock(sinkMutex_);
    return counters_;
}

}  // namespace sim
