/*
 * Keeps an ordered table from device address to a shared host mapping of a memfd range. map() adds
 * an entry, unmap() takes it out, and read()/write() look one up through find(), which hands back
 * a shared_ptr so the copy runs without the lock. The table, the next free address, the fault list
 * and the handler share mutex_: lookups take it shared, changes take it exclusively.
 */
#include "platform/driverkit/iommu.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"

namespace platform::driverkit {

namespace {

constexpr std::uint64_t kPageSize = 4096;
// Unmapped space between mappings, so an access running off the end of one
// buffer faults instead of landing in the next.
constexpr std::uint64_t kGuard = 0x10000;

const platform::log::Log& log()
{
    static const platform::log::Log instance("zir.driverkit", "iommu");
    return instance;
}

}  // namespace

struct Iommu::Mapping {
    PciAddress function;
    std::uint64_t deviceAddress = 0;
    std::uint64_t length = 0;
    // Page-rounded size that munmap needs; `length` stays as the caller gave it, because access
    // checks and unmap() compare against that.
    std::uint64_t mappedLength = 0;
    std::uint8_t* host = nullptr;

    // Runs when the last shared_ptr goes, which may be in a device access that outlived unmap().
    // `host` is still null if mmap failed.
    ~Mapping()
    {
        if (host != nullptr) {
            ::munmap(host, mappedLength);
        }
    }
};

Iommu::Iommu(std::uint64_t base) : next_((base + kPageSize - 1) & ~(kPageSize - 1)) {}

Iommu::~Iommu() = default;

IOReturn Iommu::map(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                    std::uint64_t* deviceAddress)
{
    if (fd < 0 || length == 0 || fdOffset % kPageSize != 0 || deviceAddress == nullptr) {
        return kIOReturnBadArgument;
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->function = function;
    mapping->length = length;
    mapping->mappedLength = (length + kPageSize - 1) & ~(kPageSize - 1);
    void* host = ::mmap(nullptr, mapping->mappedLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                        static_cast<off_t>(fdOffset));
    if (host == MAP_FAILED) {
        return kIOReturnNoMemory;
    }
    mapping->host = static_cast<std::uint8_t*>(host);
    std::unique_lock lock(mutex_);
    // Compares by subtraction so that the sum cannot wrap past the top of the address space. On
    // this return the lock is released first, then the dropped Mapping unmaps its host memory.
    if (next_ > ~0ull - mapping->mappedLength - kGuard) {
        return kIOReturnNoResources;
    }
    mapping->deviceAddress = next_;
    // For example, 5000 bytes at 0x100000000 take two pages plus the guard, so the next mapping
    // starts at 0x100012000.
    next_ += mapping->mappedLength + kGuard;
    mappings_[mapping->deviceAddress] = mapping;
    *deviceAddress = mapping->deviceAddress;
    return kIOReturnSuccess;
}

IOReturn Iommu::unmap(const PciAddress& function, std::uint64_t deviceAddress, std::uint64_t length)
{
    std::shared_ptr<Mapping> removed;
    {
        std::unique_lock lock(mutex_);
        const auto found = mappings_.find(deviceAddress);
        // The start address, the function and the exact length must all match; part of a mapping
        // cannot be removed.
        if (found == mappings_.end() || found->second->function != function || found->second->length != length) {
            return kIOReturnNotFound;
        }
        // Moved out of the table so that a final munmap happens after the lock is released.
        removed = std::move(found->second);
        mappings_.erase(found);
    }
    // The host memory goes away with the last access still holding it.
    return kIOReturnSuccess;
}

std::shared_ptr<Iommu::Mapping> Iommu::find(const PciAddress& function, std::uint64_t deviceAddress,
                                            std::size_t length) const
{
    std::shared_lock lock(mutex_);
    // upper_bound gives the first mapping that starts above the address, so the one before it is
    // the only candidate. If it returns begin(), every mapping starts too high.
    auto found = mappings_.upper_bound(deviceAddress);
    if (found == mappings_.begin()) {
        return nullptr;
    }
    --found;
    const Mapping& mapping = *found->second;
    // The offset is checked before it is subtracted, so the remainder cannot underflow. In a
    // 5000-byte mapping, offset 4096 leaves 904 bytes: a 904-byte access passes and a 905-byte one
    // fails, although the page goes on.
    if (mapping.function != function || deviceAddress - mapping.deviceAddress > mapping.length ||
        mapping.length - (deviceAddress - mapping.deviceAddress) < length) {
        return nullptr;
    }
    return found->second;
}

void Iommu::fault(const Fault& fault)
{
    char text[160];
    std::snprintf(text, sizeof(text), "IOMMU fault: %s %s of %llu bytes at device address 0x%llx (not mapped)",
                  toString(fault.function).c_str(), fault.write ? "write" : "read",
                  static_cast<unsigned long long>(fault.length), static_cast<unsigned long long>(fault.deviceAddress));
    log().write(platform::log::Type::Error, text);
    FaultHandler handler;
    {
        // The handler is copied under the lock and called after it, so it may call back into this
        // object without deadlocking.
        std::unique_lock lock(mutex_);
        faults_.push_back(fault);
        handler = handler_;
    }
    if (handler) {
        handler(fault);
    }
}

IOReturn Iommu::read(const PciAddress& function, std::uint64_t deviceAddress, void* data, std::size_t length)
{
    const auto mapping = find(function, deviceAddress, length);
    // A null buffer is reported as a fault too, even when the address is mapped.
    if (!mapping || data == nullptr) {
        fault({function, deviceAddress, length, false});
        return kIOReturnNotPermitted;
    }
    std::memcpy(data, mapping->host + (deviceAddress - mapping->deviceAddress), length);
    return kIOReturnSuccess;
}

IOReturn Iommu::write(const PciAddress& function, std::uint64_t deviceAddress, const void* data, std::size_t length)
{
    const auto mapping = find(function, deviceAddress, length);
    if (!mapping || data == nullptr) {
        fault({function, deviceAddress, length, true});
        return kIOReturnNotPermitted;
    }
    std::memcpy(mapping->host + (deviceAddress - mapping->deviceAddress), data, length);
    return kIOReturnSuccess;
}

void Iommu::setFaultHandler(FaultHandler handler)
{
    std::unique_lock lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Iommu::Fault> Iommu::faults() const
{
    std::shared_lock lock(mutex_);
    return faults_;
}

std::size_t Iommu::mappingCount() const
{
    std::shared_lock lock(mutex_);
    return mappings_.size();
}

}  // namespace platform::driverkit
