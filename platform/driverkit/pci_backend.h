// API: ready
#pragma once
// The seam between the driver runtime and whatever stands behind the PCI
// bus: the simulated card, a loopback register file for tests, or (one day)
// real hardware through VFIO. The driver runtime never names a backend; the
// host program hands it one.
//
// What a backend provides, per PCI function (named by its bus/device/function
// address):
// - identity and registry properties (enumerate);
// - configuration space reads and writes;
// - BAR geometry and register reads and writes with the device's own side
//   effects (latches, write-1-to-clear, FIFO pushes): the runtime forwards
//   every register access here, it never touches register memory itself;
// - BAR ranges that are plain memory (no side effects), exposed as a memory
//   file descriptor so that clients map them directly;
// - interrupts: the backend raises vector N of a function on the sink the
//   runtime gave it, and the runtime delivers it to the handler the driver
//   registered for that vector;
// - the IOMMU: the runtime maps a host buffer (a memfd range) to a device
//   address before the device may use it, and unmaps it when the buffer is
//   freed. The device reaches host memory only through device addresses; an
//   access to an unmapped or freed address is reported, never performed
//   (the simulator carries a ready implementation, `sim::Iommu`).
//
// Thread model: every member may be called from any thread, concurrently
// (connection threads, interrupt queues, the host's main thread). A backend
// guards its own state. `raise` on the sink may be called from any thread,
// also from inside a `barWrite` call and with the backend's own lock held:
// it never blocks and never calls back into the backend, and the runtime
// holds none of the locks `raise` takes while it calls the backend.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/iokit/io_return.h"

namespace platform::driverkit {

// Bus/device/function of one PCI function. Ordered by bus, then device,
// then function: the order in which services are matched.
struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;

    auto operator<=>(const PciAddress&) const = default;
    bool operator==(const PciAddress&) const = default;
};

// "bb:dd.f" in lower-case hex, as the system prints PCI locations.
std::string toString(const PciAddress& address);

// A registry property value: boolean, number, string or raw data.
using PropertyValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::uint8_t>>;

// One registry property of a function. `onParent` puts it on the entry above
// the function (its slot / bridge) instead of the function itself, so that
// lookups that search parents find it there and lookups of the provider alone
// do not. Examples the driver looks up: "AAPL,slot-name" (data, with its NUL,
// on the parent), "IOPCITunnelled" (bool, on the function), "Tunnel Endpoint
// GUID" (data, 8 bytes little-endian, on the parent).
struct PciProperty {
    std::string name;
    PropertyValue value;
    bool onParent = false;
};

// Identity of one PCI function.
struct PciFunctionInfo {
    PciAddress address;
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;
    std::uint8_t revision = 0;
    std::uint32_t classCode = 0;  // 24-bit class code
    std::vector<PciProperty> properties;
};

// Interrupt types for `configureInterrupts` (the platform's values).
inline constexpr std::uint32_t kInterruptTypeMsiX = 0x20000;

// A range of a BAR that is plain memory: no side effects, the same bytes for
// every reader. Offsets and lengths are page-aligned (4096).
struct PlainRange {
    std::uint64_t barOffset = 0;  // bytes from the start of the BAR
    std::uint64_t length = 0;     // bytes
    std::uint64_t fdOffset = 0;   // where the range starts in `BarInfo::memoryFd`
};

// Geometry of one BAR. Every byte not inside a plain range is register
// space, reached only through `barRead`/`barWrite`.
struct BarInfo {
    std::uint64_t size = 0;        // bytes; 0 = the BAR is not implemented
    bool is64Bit = false;
    bool prefetchable = false;
    std::vector<PlainRange> plain; // sorted by barOffset, non-overlapping
    // memfd that holds the plain ranges (borrowed: the backend owns it and
    // keeps it open for its own life; the runtime dups it). -1 without plain
    // ranges.
    int memoryFd = -1;
};

// Where the backend raises interrupts. Installed by the runtime before the
// first function is started; may be replaced by nullptr when it shuts down.
class InterruptSink {
public:
    virtual ~InterruptSink() = default;
    // Vector `vector` of `function` fired. Never blocks; an interrupt of a
    // vector nobody handles is dropped.
    virtual void raise(const PciAddress& function, std::uint32_t vector) = 0;
};

class PciBackend {
public:
    virtual ~PciBackend() = default;

    // Every function behind this backend, in any order (the runtime sorts by
    // address). Stable for the backend's life.
    virtual std::vector<PciFunctionInfo> enumerate() = 0;

    // Configuration space (4096 bytes). `width` is 1, 2 or 4 and `offset` a
    // multiple of it. Reads of unimplemented space return zero bits; an
    // unknown function reads all ones. Returns kIOReturnBadArgument for a bad
    // width/alignment/offset, kIOReturnNoDevice for an unknown function.
    virtual IOReturn configRead(const PciAddress& function, std::uint16_t offset,
                                std::uint8_t width, std::uint32_t* value) = 0;
    virtual IOReturn configWrite(const PciAddress& function, std::uint16_t offset,
                                 std::uint8_t width, std::uint32_t value) = 0;

    // BAR `bar` (0 to 5) of `function`.
    virtual BarInfo barInfo(const PciAddress& function, std::uint8_t bar) = 0;

    // One register access of `width` bytes (1, 2, 4 or 8) at `offset` in
    // BAR `bar`, with the device's side effects. `offset` is a multiple of
    // `width` and `offset + width <= size`; otherwise kIOReturnBadArgument.
    // Accesses inside plain ranges read/write the plain memory.
    virtual IOReturn barRead(const PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                             std::uint8_t width, std::uint64_t* value) = 0;
    virtual IOReturn barWrite(const PciAddress& function, std::uint8_t bar, std::uint64_t offset,
                              std::uint8_t width, std::uint64_t value) = 0;

    // Number of MSI-X vectors the function implements (0: none).
    virtual std::uint32_t msixVectorCount(const PciAddress& function) = 0;

    // Installs the interrupt sink (borrowed; nullptr removes it).
    virtual void setInterruptSink(InterruptSink* sink) = 0;

    // The platform's PCI reset of a function, `type` and `options` passed
    // unchanged. Returns the backend's status.
    virtual IOReturn reset(const PciAddress& function, std::uint32_t type,
                           std::uint32_t options) = 0;

    // IOMMU. Makes `length` bytes of the memfd `fd` from `fdOffset` on
    // reachable by `function` at a device address, written to
    // `deviceAddress`. `fd` is borrowed for the call (the backend dups or maps
    // it). Returns kIOReturnNoResources when the address space is exhausted.
    virtual IOReturn iommuMap(const PciAddress& function, int fd, std::uint64_t fdOffset,
                              std::uint64_t length, std::uint64_t* deviceAddress) = 0;
    // Removes a mapping made by iommuMap. After it returns the device can no
    // longer reach that memory; accesses are reported as faults. Unknown
    // addresses: kIOReturnNotFound.
    virtual IOReturn iommuUnmap(const PciAddress& function, std::uint64_t deviceAddress,
                                std::uint64_t length) = 0;
    // The device address window `function`'s mappings take room in, so
    // that a driver can share it out among its clients: its size, the room
    // each mapping leaves unmapped after it (whole pages), and which window
    // it is (functions of one card may share one). A size of 0: unknown,
    // not shared out.
    struct IommuWindow {
        std::uint64_t size = 0;
        std::uint64_t guard = 0;
        std::uint64_t identity = 0;
    };
    virtual IommuWindow iommuWindow(const PciAddress& function)
    {
        (void)function;
        return {};
    }

    // The driver stored a new configuration record for `function` (its own
    // layout, borrowed for the call). A simulated device may take settings
    // from it that real hardware learns elsewhere; the default ignores it.
    virtual void deviceConfigured(const PciAddress& function, const void* record, std::size_t size)
    {
        (void)function;
        (void)record;
        (void)size;
    }
};

}  // namespace platform::driverkit
