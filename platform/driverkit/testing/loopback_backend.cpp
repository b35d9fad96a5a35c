/*
 * Simulates PCI functions in memory, so that driver code can run without hardware. The constructor
 * turns each spec into a 4 KiB config space plus storage for its BARs, and later calls find the
 * function by address and work on those bytes. Successful BAR accesses and resets are recorded for
 * inspection, and a write hook lets a caller react to register writes as a device would. One mutex
 * covers this state; the hook runs after it is released, while raise calls the interrupt sink with
 * it held. IOMMU calls bypass that mutex and go straight to a separate object.
 */
#include "platform/driverkit/testing/loopback_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/memory_file.h"

namespace platform::driverkit {

namespace {

// Both offsets lie past the 64-byte standard header and are 4-byte aligned, as the capability list
// requires.
constexpr std::uint16_t kPcieCap = 0x40;
constexpr std::uint16_t kMsixCap = 0x80;

}  // namespace

// One simulated function. It owns raw descriptors and mappings that its destructor releases, so it
// must not be copied; the backend keeps each one behind a unique_ptr.
struct LoopbackBackend::Function {
    FunctionSpec spec;
    std::array<std::uint8_t, 4096> config{};
    std::array<std::vector<std::uint8_t>, 6> bars;  // register bytes
    // -1 means the BAR has no plain range and so no file; 0 is a valid descriptor.
    int memoryFd[6] = {-1, -1, -1, -1, -1, -1};     // plain ranges, at their BAR offsets
    std::uint8_t* plainBase[6] = {};                // mapping of memoryFd in this process
    std::uint64_t plainSize[6] = {};

    ~Function()
    {
        for (int bar = 0; bar < 6; ++bar) {
            if (plainBase[bar] != nullptr) {
                ::munmap(plainBase[bar], plainSize[bar]);
            }
            if (memoryFd[bar] >= 0) {
                ::close(memoryFd[bar]);
            }
        }
    }

    // Copies the low bytes of value in host order, which matches PCI's little-endian layout on a
    // little-endian host: put(0x06, 0x0010, 2) stores 10 00. There is no bounds check, so callers
    // keep offset + width within 4096.
    void put(std::uint16_t offset, std::uint32_t value, int width)
    {
        std::memcpy(config.data() + offset, &value, static_cast<std::size_t>(width));
    }

    // The whole access has to fit in one range. For a range at 0x1000 of length 0x1000, 4 bytes at
    // 0x1FFC match because they end exactly at 0x2000.
    const PlainSpec* plainAt(std::uint8_t bar, std::uint64_t offset, std::uint8_t width) const
    {
        for (const PlainSpec& plain : spec.plain) {
            if (plain.bar == bar && offset >= plain.offset && offset + width <= plain.offset + plain.length) {
                return &plain;
            }
        }
        return nullptr;
    }

    // Where a register access of `width` bytes at `offset` of `bar` lands
    // (the shared memory of a plain range, else the register bytes); null
    // when the access is not a power-of-two width, naturally aligned and
    // inside the BAR.
    std::uint8_t* accessBytes(std::uint8_t bar, std::uint64_t offset, std::uint8_t width)
    {
        // A BAR number above 5 gets size 0, which the offset test below then rejects.
        const std::uint64_t size = bar < 6 ? spec.barSizes[bar] : 0;
        // offset >= size is tested first so that size - offset can't wrap. Comparing the remainder
        // also avoids overflow in offset + width: with size 0x1000, offset 0xFFC leaves 4 bytes,
        // enough for width 4.
        if ((width != 1 && width != 2 && width != 4 && width != 8) || offset % width != 0 || offset >= size ||
            size - offset < width) {
            return nullptr;
        }
        if (plainAt(bar, offset, width) != nullptr && plainBase[bar] != nullptr) {
            // The mapping covers the whole BAR, so the BAR offset is used unchanged.
            return plainBase[bar] + offset;
        }
        return bars[bar].data() + offset;
    }
};

LoopbackBackend::LoopbackBackend(std::vector<FunctionSpec> functions)
{
    for (FunctionSpec& spec : functions) {
        auto function = std::make_unique<Function>();
        // Refers into spec, which is why spec is moved into the function only at the end of the
        // loop body.
        const PciFunctionInfo& info = spec.info;
        function->put(0x00, info.vendorId, 2);
        function->put(0x02, info.deviceId, 2);
        function->put(0x06, 0x0010, 2);  // capability list present
        // The revision is the lowest byte and the class code the three above it: class 0x030000
        // with revision 0xA1 gives 0x030000A1.
        function->put(0x08, info.revision | (info.classCode << 8), 4);
        function->put(0x2C, info.subsystemVendorId, 2);
        function->put(0x2E, info.subsystemId, 2);
        function->put(0x34, kPcieCap, 1);
        for (int bar = 0; bar < 6; ++bar) {
            const std::uint64_t size = spec.barSizes[static_cast<std::size_t>(bar)];
            // An unimplemented BAR keeps a zero register and no storage, and accesses to it fail.
            if (size == 0) {
                continue;
            }
            // Memory BAR, 32-bit, at an arbitrary base.
            function->put(static_cast<std::uint16_t>(0x10 + 4 * bar),
                          static_cast<std::uint32_t>(0x80000000u + 0x04000000u * static_cast<std::uint32_t>(bar)), 4);
            // Registers start out as zero. The base written above differs per BAR, so BAR 2 has
            // 0x88000000 in the register at 0x18.
            function->bars[static_cast<std::size_t>(bar)].assign(size, 0);
        }
        // PCI Express capability: Link Status at +0x12.
        function->put(kPcieCap, 0x10, 1);
        // Links to the MSI-X capability if there is one; a next pointer of 0 ends the list.
        function->put(kPcieCap + 1, spec.msixVectors > 0 ? kMsixCap : 0, 1);
        // Speed occupies bits 0 to 3 and width bits 4 to 9, so speed 4 at width 16 is stored as
        // 0x0104.
        function->put(kPcieCap + 0x12, static_cast<std::uint32_t>(spec.linkSpeed & 0xF) |
                                           (static_cast<std::uint32_t>(spec.linkWidth & 0x3F) << 4), 2);
        if (spec.msixVectors > 0) {
            function->put(kMsixCap, 0x11, 1);
            // MSI-X stores its table size as one less than the count in an 11-bit field, so 8
            // vectors are written as 7.
            function->put(kMsixCap + 2, (spec.msixVectors - 1) & 0x7FF, 2);
        }
        for (const PlainSpec& plain : spec.plain) {
            const std::uint8_t bar = plain.bar;
            // Several plain ranges in one BAR share a single file. It is as large as the BAR, so
            // that file offsets equal BAR offsets.
            if (function->memoryFd[bar] < 0) {
                function->memoryFd[bar] =
                    platform::base::createSizedMemoryFile("zir-loopback-bar", spec.barSizes[bar]).release();
                function->plainSize[bar] = spec.barSizes[bar];
                if (function->memoryFd[bar] >= 0) {
                    // MAP_SHARED makes register accesses here and other shared mappings of the
                    // same file see the same bytes.
                    void* base = ::mmap(nullptr, spec.barSizes[bar], PROT_READ | PROT_WRITE, MAP_SHARED,
                                        function->memoryFd[bar], 0);
                    // MAP_FAILED is not a null pointer, so it is converted to the null that
                    // accessBytes and the destructor test for.
                    function->plainBase[bar] = base == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(base);
                }
            }
        }
        function->spec = std::move(spec);
        functions_.push_back(std::move(function));
    }
}

LoopbackBackend::~LoopbackBackend() = default;

// Callers hold mutex_. The pointer remains valid after the search because functions are added only
// in the constructor.
LoopbackBackend::Function* LoopbackBackend::find(const PciAddress& address) const
{
    for (const auto& function : functions_) {
        if (function->spec.info.address == address) {
            return function.get();
        }
    }
    return nullptr;
}

// Takes no lock, since the function list and its info don't change after construction.
std::vector<PciFunctionInfo> LoopbackBackend::enumerate()
{
    std::vector<PciFunctionInfo> result;
    for (const auto& function : functions_) {
        result.push_back(function->spec.info);
    }
    return result;
}

IOReturn LoopbackBackend::configRead(const PciAddress& address, std::uint16_t offset, std::uint8_t width,
                                     std::uint32_t* value)
{
    if (value == nullptr || (width != 1 && width != 2 && width != 4) || offset % width != 0 ||
        offset + width > 4096) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mutex_);
    Function* function = find(address);
    // An absent function reads as all ones, as on a real bus.
    if (function == nullptr) {
        *value = 0xFFFFFFFFu;
        return kIOReturnNoDevice;
    }
    // Starting from zero keeps the bytes above a narrow read clear.
    std::uint32_t result = 0;
    std::memcpy(&result, function->config.data() + offset, width);
    *value = result;
    return kIOReturnSuccess;
}

IOReturn LoopbackBackend::configWrite(const PciAddress& address, std::uint16_t offset, std::uint8_t width,
                                      std::uint32_t value)
{
    if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset + width > 4096) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mutex_);
    Function* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    // Only the Command register and the extended space from 0x100 up are writable. Other writes
    // succeed but are dropped, which keeps ids, BARs and capabilities fixed. A 4-byte write at
    // 0x04 ends at 0x08, past the Command register, so it is dropped whole.
    if ((offset >= 0x04 && offset + width <= 0x06) || offset >= 0x100) {
        std::memcpy(function->config.data() + offset, &value, width);
    }
    return kIOReturnSuccess;
}

BarInfo LoopbackBackend::barInfo(const PciAddress& address, std::uint8_t bar)
{
    BarInfo info;
    std::lock_guard lock(mutex_);
    Function* function = find(address);
    if (function == nullptr || bar > 5) {
        return info;
    }
    info.size = function->spec.barSizes[bar];
    // The descriptor stays owned by the function and is closed with it; the receiver must not
    // close it.
    info.memoryFd = function->memoryFd[bar];
    for (const PlainSpec& plain : function->spec.plain) {
        if (plain.bar == bar) {
            // The offset appears twice because the backing file is laid out exactly like the BAR.
            info.plain.push_back({plain.offset, plain.length, plain.offset});
        }
    }
    return info;
}

IOReturn LoopbackBackend::barRead(const PciAddress& address, std::uint8_t bar, std::uint64_t offset,
                                  std::uint8_t width, std::uint64_t* value)
{
    if (value == nullptr) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(mutex_);
    Function* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    const std::uint8_t* bytes = function->accessBytes(bar, offset, width);
    if (bytes == nullptr) {
        return kIOReturnBadArgument;
    }
    std::uint64_t result = 0;
    std::memcpy(&result, bytes, width);
    *value = result;
    // Only accesses that succeeded are recorded, in the order the mutex admitted them.
    accesses_.push_back({address, bar, offset, width, false, result});
    return kIOReturnSuccess;
}

// Stores and records the write first, so the hook already sees its effect.
IOReturn LoopbackBackend::barWrite(const PciAddress& address, std::uint8_t bar, std::uint64_t offset,
                                   std::uint8_t width, std::uint64_t value)
{
    std::function<void(const Access&)> hook;
    Access access{address, bar, offset, width, true, value};
    {
        std::lock_guard lock(mutex_);
        Function* function = find(address);
        if (function == nullptr) {
            return kIOReturnNoDevice;
        }
        std::uint8_t* bytes = function->accessBytes(bar, offset, width);
        if (bytes == nullptr) {
            return kIOReturnBadArgument;
        }
        std::memcpy(bytes, &value, width);
        accesses_.push_back(access);
        // Copied under the lock and called without it, so the hook can call back into this
        // backend, for instance to raise an interrupt, without deadlocking.
        hook = hook_;
    }
    if (hook) {
        hook(access);
    }
    return kIOReturnSuccess;
}

std::uint32_t LoopbackBackend::msixVectorCount(const PciAddress& address)
{
    std::lock_guard lock(mutex_);
    Function* function = find(address);
    // An unknown function has 0 vectors, which makes PciDevice::configureInterrupts answer
    // kIOReturnNoResources.
    return function != nullptr ? function->spec.msixVectors : 0;
}

// Waits for a raise in progress, so once this returns the previous sink is no longer called.
void LoopbackBackend::setInterruptSink(InterruptSink* sink)
{
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

IOReturn LoopbackBackend::reset(const PciAddress& address, std::uint32_t type, std::uint32_t options)
{
    std::lock_guard lock(mutex_);
    if (find(address) == nullptr) {
        return kIOReturnNoDevice;
    }
    // A reset is only noted; config space and BAR contents keep their values.
    resets_.emplace_back(type, options);
    return kIOReturnSuccess;
}

IOReturn LoopbackBackend::iommuMap(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                                   std::uint64_t* deviceAddress)
{
    return iommu_.map(function, fd, fdOffset, length, deviceAddress);
}

IOReturn LoopbackBackend::iommuUnmap(const PciAddress& function, std::uint64_t deviceAddress, std::uint64_t length)
{
    return iommu_.unmap(function, deviceAddress, length);
}

void LoopbackBackend::raise(const PciAddress& function, std::uint32_t vector)
{
    // The sink never blocks, so it may be called under the lock; holding it
    // keeps the sink from being removed meanwhile.
    std::lock_guard lock(mutex_);
    if (sink_ != nullptr) {
        sink_->raise(function, vector);
    }
}

// Returns a copy, so the caller can examine it while other threads go on adding accesses.
std::vector<LoopbackBackend::Access> LoopbackBackend::accesses() const
{
    std::lock_guard lock(mutex_);
    return accesses_;
}

void LoopbackBackend::clearAccesses()
{
    std::lock_guard lock(mutex_);
    accesses_.clear();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> LoopbackBackend::resets() const
{
    std::lock_guard lock(mutex_);
    return resets_;
}

// An empty function removes the hook. A write that has already copied the old hook may still call
// it after this returns.
void LoopbackBackend::setWriteHook(std::function<void(const Access&)> hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace platform::driverkit
