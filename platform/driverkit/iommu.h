// API: ready
#pragma once
// A simulated IOMMU for PCI backends: the device side reaches host memory
// only through device addresses that the driver runtime mapped.
//
// map() maps a memfd range into this process and gives it a fresh device
// address; addresses are never reused, so a stale address (a freed buffer)
// always faults instead of reaching someone else's memory. read()/write()
// perform a device access; an access that is not wholly inside one live
// mapping of the accessing function is a fault: it is recorded, logged
// (category "iommu"), handed to the fault handler and never performed.
//
// Thread model: thread-safe. A read/write that races an unmap either
// completes on the old memory (still mapped while the access runs) or
// faults; it never touches unmapped memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/driverkit/pci_backend.h"
#include "platform/iokit/io_return.h"

namespace platform::driverkit {

class Iommu {
public:
    struct Fault {
        PciAddress function;
        std::uint64_t deviceAddress = 0;
        std::uint64_t length = 0;  // bytes
        bool write = false;
    };
    using FaultHandler = std::function<void(const Fault&)>;

    // Device addresses start at `base` (page-aligned).
    explicit Iommu(std::uint64_t base = 0x1'0000'0000ull);
    ~Iommu();
    Iommu(const Iommu&) = delete;
    Iommu& operator=(const Iommu&) = delete;

    // See PciBackend::iommuMap / iommuUnmap. `length` > 0; `fdOffset`
    // page-aligned (kIOReturnBadArgument otherwise); kIOReturnNoMemory when
    // the memfd cannot be mapped. Unmap with an unknown address or a length
    // that differs from the mapping's: kIOReturnNotFound.
    IOReturn map(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                 std::uint64_t* deviceAddress);
    IOReturn unmap(const PciAddress& function, std::uint64_t deviceAddress, std::uint64_t length);

    // Device accesses of `length` bytes. A fault returns kIOReturnNotPermitted.
    IOReturn read(const PciAddress& function, std::uint64_t deviceAddress, void* data, std::size_t length);
    IOReturn write(const PciAddress& function, std::uint64_t deviceAddress, const void* data,
                   std::size_t length);

    // Called (on the accessing thread, no lock held) for every fault.
    void setFaultHandler(FaultHandler handler);
    std::vector<Fault> faults() const;
    std::size_t mappingCount() const;

    struct Mapping;

private:
    std::shared_ptr<Mapping> find(const PciAddress& function, std::uint64_t deviceAddress,
                                  std::size_t length) const;
    void fault(const Fault& fault);

    mutable std::shared_mutex mutex_;
    std::uint64_t next_;
    std::map<std::uint64_t, std::shared_ptr<Mapping>> mappings_;
    std::vector<Fault> faults_;
    FaultHandler handler_;
};

}  // namespace platform::driverkit
