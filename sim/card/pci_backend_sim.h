#pragma once
// The simulated cards behind the driver runtime's PCI backend seam.
//
// Every function of every card of a `Simulator` is a PCI function of this
// backend, with its registry properties: "AAPL,slot-name" (the slot name as
// data with its NUL, on the parent) when the card has a slot name, and for a
// card behind a Thunderbolt tunnel "IOPCITunnelled" (true, on the function)
// and "Tunnel Endpoint GUID" (8 bytes little-endian, on the parent).
//
// BARs are register space, except the pass-through slot memory of the ST
// 2110 function's BAR 1, a plain range backed by the function's memfd.
// Narrow (1- and 2-byte) register accesses merge into their 32-bit register. Each card has
// one IOMMU, shared by its two functions; device addresses are 32-bit.
//
// Thread model: every member may be called from any thread (the functions
// and IOMMUs are thread-safe; the address table is fixed at construction).
// The interrupt sink is called on whichever thread raised the interrupt
// (a register access, the card's engine queue, the frame-pulse generator,
// the control socket), never with a card lock held.
//
// Lifetime: the simulator must outlive the backend. The destructor removes
// the interrupt sink from every function.

#include <map>
#include <mutex>

#include "platform/driverkit/pci_backend.h"
#include "sim/card/simulator.h"

namespace sim {

class SimPciBackend : public platform::driverkit::PciBackend {
public:
    explicit SimPciBackend(Simulator& simulator);
    ~SimPciBackend() override;

    std::vector<platform::driverkit::PciFunctionInfo> enumerate() override;
    IOReturn configRead(const platform::driverkit::PciAddress& function, std::uint16_t offset,
                        std::uint8_t width, std::uint32_t* value) override;
    IOReturn configWrite(const platform::driverkit::PciAddress& function, std::uint16_t offset,
                         std::uint8_t width, std::uint32_t value) override;
    platform::driverkit::BarInfo barInfo(const platform::driverkit::PciAddress& function,
                                         std::uint8_t bar) override;
    IOReturn barRead(const platform::driverkit::PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                     std::uint8_t width, std::uint64_t* value) override;
    IOReturn barWrite(const platform::driverkit::PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                      std::uint8_t width, std::uint64_t value) override;
    std::uint32_t msixVectorCount(const platform::driverkit::PciAddress& function) override;
    void setInterruptSink(platform::driverkit::InterruptSink* sink) override;
    IOReturn reset(const platform::driverkit::PciAddress& function, std::uint32_t type,
                   std::uint32_t options) override;
    IOReturn iommuMap(const platform::driverkit::PciAddress& function, int fd, std::uint64_t fdOffset,
                      std::uint64_t length, std::uint64_t* deviceAddress) override;
    IOReturn iommuUnmap(const platform::driverkit::PciAddress& function, std::uint64_t deviceAddress,
                        std::uint64_t length) override;
    // The card's one window, which both its functions map into.
    IommuWindow iommuWindow(const platform::driverkit::PciAddress& function) override;
    // Takes the HPS port of the ST 2110 function's ziruio_device_conf.
    void deviceConfigured(const platform::driverkit::PciAddress& function, const void* record,
                          std::size_t size) override;

    Simulator& simulator() { return simulator_; }

private:
    PciFunction* find(const platform::driverkit::PciAddress& address) const;

    Simulator& simulator_;
    std::map<platform::driverkit::PciAddress, PciFunction*> functions_;  // fixed at construction
    std::mutex sinkMutex_;  // serialises setInterruptSink
};

}  // namespace sim
