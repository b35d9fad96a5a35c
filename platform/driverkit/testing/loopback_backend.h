// API: ready
#pragma once
// A PCI backend with no device behind it: each function is a plain register
// file (BAR bytes read back what was written, no side effects), a standard
// configuration space with a PCI Express capability (Link Status from the
// spec) and an MSI-X capability, plain-memory BAR ranges in a memfd, and the
// simulated IOMMU. Tests drive it directly: raise interrupts, look at the
// register accesses that reached it, act as the device through the IOMMU.
//
// Configuration space: 0x00 vendor/device, 0x04 command (writable), 0x06
// status (capability list bit set), 0x08 revision/class, 0x10.. BAR base
// registers (read-only: the BAR size encodes the type), 0x2C subsystem ids,
// 0x34 capability pointer -> 0x40 PCI Express (id 0x10, Link Status at 0x52)
// -> 0x80 MSI-X (id 0x11) when vectors > 0. Everything from 0x100 up is
// writable scratch space; other writes are ignored.
//
// Thread model: thread-safe.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/driverkit/pci_backend.h"
#include "sim/card/iommu.h"

namespace platform::driverkit {

class LoopbackBackend : public PciBackend {
public:
    struct PlainSpec {
        std::uint8_t bar = 0;
        std::uint64_t offset = 0;  // bytes, page-aligned
        std::uint64_t length = 0;  // bytes, page-aligned
    };

    struct FunctionSpec {
        PciFunctionInfo info;
        std::array<std::uint64_t, 6> barSizes{};  // bytes, powers of two; 0 = absent
        std::vector<PlainSpec> plain;
        std::uint32_t msixVectors = 0;
        std::uint8_t linkWidth = 4;  // lanes
        std::uint8_t linkSpeed = 3;  // speed code (3 = 8 GT/s)
    };

    // One register access that reached the backend.
    struct Access {
        PciAddress function;
        std::uint8_t bar = 0;
        std::uint64_t offset = 0;
        std::uint8_t width = 0;
        bool write = false;
        std::uint64_t value = 0;
    };

    explicit LoopbackBackend(std::vector<FunctionSpec> functions);
    ~LoopbackBackend() override;

    std::vector<PciFunctionInfo> enumerate() override;
    IOReturn configRead(const PciAddress& function, std::uint16_t offset, std::uint8_t width,
                        std::uint32_t* value) override;
    IOReturn configWrite(const PciAddress& function, std::uint16_t offset, std::uint8_t width,
                         std::uint32_t value) override;
    BarInfo barInfo(const PciAddress& function, std::uint8_t bar) override;
    IOReturn barRead(const PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                     std::uint8_t width, std::uint64_t* value) override;
    IOReturn barWrite(const PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                      std::uint8_t width, std::uint64_t value) override;
    std::uint32_t msixVectorCount(const PciAddress& function) override;
    void setInterruptSink(InterruptSink* sink) override;
    IOReturn reset(const PciAddress& function, std::uint32_t type, std::uint32_t options) override;
    IOReturn iommuMap(const PciAddress& function, int fd, std::uint64_t fdOffset, std::uint64_t length,
                      std::uint64_t* deviceAddress) override;
    IOReturn iommuUnmap(const PciAddress& function, std::uint64_t deviceAddress,
                        std::uint64_t length) override;

    // Test controls.
    // Raises `vector` of `function` on the installed sink (dropped without one).
    void raise(const PciAddress& function, std::uint32_t vector);
    sim::Iommu& iommu() { return iommu_; }
    // Register accesses (plain-range accesses that came through barRead/Write
    // included), oldest first.
    std::vector<Access> accesses() const;
    void clearAccesses();
    // Resets requested so far: {type, options}.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resets() const;
    // Called after every register write (outside the backend's lock), so a
    // test can give a register a side effect.
    void setWriteHook(std::function<void(const Access&)> hook);

    struct Function;

private:
    Function* find(const PciAddress& address) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Function>> functions_;
    InterruptSink* sink_ = nullptr;
    std::vector<Access> accesses_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resets_;
    std::function<void(const Access&)> hook_;
    sim::Iommu iommu_;
};

}  // namespace platform::driverkit
