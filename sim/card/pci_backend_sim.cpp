/*
 * Answers the driver runtime's PCI calls by looking up the simulated function at the given address
 * and forwarding the call to it, to its IOMMU or to its card. The address table is built once from
 * the simulator and borrows its pointers, so lookups need no lock. Outcomes come back as IOReturn
 * codes: an unknown address is a missing device, a refused access a bad argument. Interrupts
 * travel the other way, through a callback installed in each function that adds the function's
 * address to the vector it raises.
 */
#include "sim/card/pci_backend_sim.h"

#include <cstring>

#include <fmt/format.h>

#include "driver-client/ziruio.h"

#include "platform/log/log.h"
#include "sim/card/slot_memory_region.h"
#include "sim/card/st2110_function.h"

namespace sim {

namespace dk = platform::driverkit;

namespace {

const platform::log::Log& backendLog()
{
    // Built on the first call and shared by later ones; the language makes that initialisation
    // thread-safe.
    static const platform::log::Log log("com.brimlow.zir.sim", "pci");
    return log;
}

// Callers test this before taking the offset modulo the width, so a width of 0 is refused and
// never becomes a divisor.
bool validWidth(std::uint8_t width)
{
    return width == 1 || width == 2 || width == 4 || width == 8;
}

}  // namespace

SimPciBackend::SimPciBackend(Simulator& simulator) : simulator_(simulator)
{
    for (PciFunction* function : simulator_.functions()) {
        functions_.emplace(function->address(), function);
    }
}

SimPciBackend::~SimPciBackend()
{
    // The callbacks held by the functions capture the sink pointer, and the functions outlive this
    // object, so they are cleared here.
    setInterruptSink(nullptr);
}

// Returns null for an address outside the table; each caller has to handle that before using the
// result.
PciFunction* SimPciBackend::find(const dk::PciAddress& address) const
{
    auto it = functions_.find(address);
    return it == functions_.end() ? nullptr : it->second;
}

std::vector<dk::PciFunctionInfo> SimPciBackend::enumerate()
{
    std::vector<dk::PciFunctionInfo> result;
    // The map is ordered, so functions are listed by ascending address, the same way on each call.
    for (const auto& [address, function] : functions_) {
        const Card* card = simulator_.cardOf(function);
        dk::PciFunctionInfo info;
        info.address = address;
        info.vendorId = function->vendorId();
        info.deviceId = function->deviceId();
        std::uint32_t value = 0;
        // The identity fields come from configuration space at the standard PCI header offsets, so
        // they match what a client reads there itself.
        function->configRead(0x2C, 2, value);
        info.subsystemVendorId = static_cast<std::uint16_t>(value);
        function->configRead(0x2E, 2, value);
        info.subsystemId = static_cast<std::uint16_t>(value);
        function->configRead(0x08, 1, value);
        info.revision = static_cast<std::uint8_t>(value);
        // This dword holds the revision in its low byte and the class code in the upper three:
        // 0x02000001 gives class 0x020000 and revision 0x01.
        function->configRead(0x08, 4, value);
        info.classCode = value >> 8;
        if (card != nullptr) {
            const CardDescription& description = card->description();
            if (!description.slotName.empty()) {
                std::vector<std::uint8_t> data(description.slotName.begin(), description.slotName.end());
                // The property is raw data, not a string, so the terminating NUL must be added by
                // hand: "A" becomes the bytes 41 00.
                data.push_back(0);
                info.properties.push_back({"AAPL,slot-name", std::move(data), true});
            }
            if (description.tunnelled) {
                info.properties.push_back({"IOPCITunnelled", true, false});
            }
            if (description.tunnelGuid) {
                std::vector<std::uint8_t> guid(8);
                for (unsigned i = 0; i < 8; ++i) {
                    // Lowest byte first, whatever the host's byte order: 0x1122334455667788 puts
                    // 0x88 in guid[0] and 0x11 in guid[7].
                    guid[i] = static_cast<std::uint8_t>(*description.tunnelGuid >> (8 * i));
                }
                info.properties.push_back({"Tunnel Endpoint GUID", std::move(guid), true});
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}

IOReturn SimPciBackend::configRead(const dk::PciAddress& address, std::uint16_t offset, std::uint8_t width,
                                   std::uint32_t* value)
{
    if (value == nullptr) {
        return kIOReturnBadArgument;
    }
    PciFunction* function = find(address);
    // A read from an absent device yields all ones, as on a real PCI bus, in addition to the error
    // code.
    if (function == nullptr) {
        *value = 0xFFFFFFFF;
        return kIOReturnNoDevice;
    }
    return function->configRead(offset, width, *value) ? kIOReturnSuccess : kIOReturnBadArgument;
}

IOReturn SimPciBackend::configWrite(const dk::PciAddress& address, std::uint16_t offset, std::uint8_t width,
                                    std::uint32_t value)
{
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    return function->configWrite(offset, width, value) ? kIOReturnSuccess : kIOReturnBadArgument;
}

dk::BarInfo SimPciBackend::barInfo(const dk::PciAddress& address, std::uint8_t bar)
{
    dk::BarInfo info;
    if (PciFunction* function = find(address)) {
        info.size = function->barSize(bar);
        // The pass-through slot memory is plain memory that clients map.
        if (auto* st2110 = dynamic_cast<St2110Function*>(function); st2110 != nullptr && bar == 1) {
            info.plain.push_back({SlotMemoryRegion::kBarOffset, SlotMemoryRegion::kSize, 0});
            // The descriptor itself is handed out, not a duplicate made here; it still belongs to
            // the function.
            info.memoryFd = st2110->slotMemory()->fd();
        }
    }
    return info;
}

IOReturn SimPciBackend::barRead(const dk::PciAddress& address, std::uint8_t bar, std::uint64_t offset,
                                std::uint8_t width, std::uint64_t* value)
{
    if (value == nullptr) {
        return kIOReturnBadArgument;
    }
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    // Accesses must be naturally aligned: offset 6 passes with width 2, but with width 4 it leaves
    // remainder 2 and is refused before the function sees it.
    if (!validWidth(width) || offset % width != 0) {
        return kIOReturnBadArgument;
    }
    return function->read(bar, offset, width, *value) ? kIOReturnSuccess : kIOReturnBadArgument;
}

IOReturn SimPciBackend::barWrite(const dk::PciAddress& address, std::uint8_t bar, std::uint64_t offset,
                                 std::uint8_t width, std::uint64_t value)
{
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    if (!validWidth(width) || offset % width != 0) {
        return kIOReturnBadArgument;
    }
    return function->write(bar, offset, width, value) ? kIOReturnSuccess : kIOReturnBadArgument;
}

std::uint32_t SimPciBackend::msixVectorCount(const dk::PciAddress& address)
{
    PciFunction* function = find(address);
    return function != nullptr && function->deviceId() == kSt2110DeviceId ? kMsixVectors : 0;
}

void SimPciBackend::setInterruptSink(dk::InterruptSink* sink)
{
    // Held over the whole loop, so that two concurrent calls cannot leave some functions with one
    // sink and some with the other.
    std::lock_guard lock(sinkMutex_);
    for (const auto& [address, function] : functions_) {
        if (sink == nullptr) {
            function->setInterruptSink(nullptr);
            continue;
        }
        // The address is copied into the callback, but the sink is kept as a bare pointer: it must
        // stay alive until another call replaces or clears it.
        function->setInterruptSink(
            [sink, address = address](std::uint32_t vector) { sink->raise(address, vector); });
    }
}

IOReturn SimPciBackend::reset(const dk::PciAddress& address, std::uint32_t type, std::uint32_t options)
{
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    // Every reset type is a function-level reset for this card.
    function->reset();
    // The type and options have no effect beyond this log entry.
    backendLog().write(platform::log::Type::Info,
                       fmt::format("{}: reset type {} options {}", function->name(), type, options));
    return kIOReturnSuccess;
}

IOReturn SimPciBackend::iommuMap(const dk::PciAddress& address, int fd, std::uint64_t fdOffset,
                                 std::uint64_t length, std::uint64_t* deviceAddress)
{
    if (deviceAddress == nullptr) {
        return kIOReturnBadArgument;
    }
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    std::string error;
    Iommu::MapFailure failure = Iommu::MapFailure::None;
    auto mapped = function->iommu().map(fd, fdOffset, length, &error, &failure);
    if (!mapped) {
        backendLog().write(platform::log::Type::Error,
                           fmt::format("{}: IOMMU map of {} bytes failed: {}", function->name(), length, error));
        // Exhaustion gets a code of its own, so the caller can tell a lack of room from a request
        // that is wrong in itself. The output address is left untouched on either failure.
        return failure == Iommu::MapFailure::Exhausted ? kIOReturnNoResources : kIOReturnBadArgument;
    }
    *deviceAddress = *mapped;
    return kIOReturnSuccess;
}

dk::PciBackend::IommuWindow SimPciBackend::iommuWindow(const dk::PciAddress& address)
{
    PciFunction* function = find(address);
    if (function == nullptr) {
        return {};
    }
    const Iommu& iommu = function->iommu();
    // The IOMMU object's own address serves as the window's identity: two functions sharing one
    // IOMMU report the same number, so a caller can recognise the common window.
    return {iommu.windowSize(), iommu.guardSize(), reinterpret_cast<std::uintptr_t>(&iommu)};
}

void SimPciBackend::deviceConfigured(const dk::PciAddress& address, const void* record, std::size_t size)
{
    PciFunction* function = find(address);
    // An unknown address also leaves the card null, so the test below stops before it dereferences
    // the function. A record shorter than the structure is ignored; of a longer one only the
    // leading part is used.
    Card* card = function == nullptr ? nullptr : simulator_.cardOf(function);
    // The HPS port is part of the ST 2110 function's record.
    if (card == nullptr || function->deviceId() != kSt2110DeviceId || size < sizeof(ziruio_device_conf)) {
        return;
    }
    ziruio_device_conf conf{};
    // Copied out rather than cast, since an untyped record carries no promise of alignment.
    std::memcpy(&conf, record, sizeof conf);
    card->copyEngine().boot().setConfiguredPort(conf.hps_port);
}

IOReturn SimPciBackend::iommuUnmap(const dk::PciAddress& address, std::uint64_t deviceAddress,
                                   std::uint64_t length)
{
    PciFunction* function = find(address);
    if (function == nullptr) {
        return kIOReturnNoDevice;
    }
    // A range the IOMMU refuses to unmap is reported as not found, which keeps it distinct from an
    // unknown device.
    return function->iommu().unmap(deviceAddress, length) ? kIOReturnSuccess : kIOReturnNotFound;
}

}  // namespace sim
