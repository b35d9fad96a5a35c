#pragma once
// The PCI driver's service: one `zirPCIService` per PCI function of every
// card (device id 22, the ST 2110 function; device id 23, the copy-engine
// function). It opens the function, enables memory space and bus mastering,
// sets up MSI-X and the ancillary-data engine on the ST 2110 function, keeps
// the function's DMA buffers, interrupt vectors, process registry, PTP clock
// access and device configuration, and creates a `zirDeviceUserClient` for
// every connection opened with the function's own device id.
//
// The DMA buffers, the process registry and the ancillary engine are parts
// of their own (DmaBufferPool.h, ProcessRegistry.h, AncEngine.h), each with
// its lock and thread model; the service keeps the life cycle, the register
// pass-through, the interrupt vectors, the PTP latch and the configuration,
// and forwards the rest.
//
// Thread model:
// - init/Start/Stop/free run on the host's main thread.
// - User-client calls arrive on their connections' threads, concurrently.
//   The PTP lock makes a latch and its reads one unit.
// - Vector 6's queue ("INTQueue06") carries the process registry's
//   operations as well as vector 6's interrupts.
// - Interrupt handlers run on their vectors' queues, one at a time each.
// - The device configuration is copied in and out under its own small lock.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver-client/ziruio.h"
#include "driver/AncEngine.h"
#include "driver/DmaBufferPool.h"
#include "driver/ProcessRegistry.h"
#include "platform/dispatch/dispatch.h"
#include "platform/driverkit/driverkit.h"

class zirDeviceUserClient;

// The PCI vendor id the driver matches, with device ids 0x16 and 0x17.
inline constexpr std::uint16_t kZirPciVendorId = 0x1F3A;

// True when the driver serves this PCI function.
bool zirMatchesFunction(const platform::driverkit::PciFunctionInfo& info);

// PCI location of a function as the driver records it at Start.
struct zirtalPCIInfo {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
    std::uint8_t tunnelled = 0;
    std::uint64_t tunnelEndpointGuid = 0;
    char slotName[ZIRUIO_SLOT_NAME_SIZE] = {};

    // "bb:dd.f" in lower-case hex.
    std::string text() const;
};

class zirPCIService : public platform::driverkit::Service {
public:
    using kern_return_t = platform::driverkit::kern_return_t;

    static constexpr std::uint32_t kVectorCount = ZIRUIO_VECTOR_COUNT;
    static constexpr std::uint32_t kAncVector = ZIRUIO_VECTOR_ANC;

    // BAR 1 registers of the PTP clock.
    static constexpr std::uint64_t kPtpCommand = 0x10040;
    static constexpr std::uint64_t kPtpRunning = 0x10044;
    static constexpr std::uint64_t kPtpSecondsHigh = 0x10054;
    static constexpr std::uint64_t kPtpSecondsLow = 0x10058;
    static constexpr std::uint64_t kPtpNanoseconds = 0x1005C;
    static constexpr std::uint32_t kPtpLatch = 0x11;

    // `account` bounds the clients' DMA buffers over every function of the
    // host (shared by their services); null: an account of its own, with
    // the shares of a one-card host at the process's descriptor limit.
    explicit zirPCIService(std::shared_ptr<DmaBufferAccount> account = nullptr);
    ~zirPCIService() override;

    bool init() override;
    kern_return_t Start(const std::shared_ptr<platform::driverkit::Service>& provider) override;
    kern_return_t Stop(const std::shared_ptr<platform::driverkit::Service>& provider) override;
    void free() override;
    kern_return_t NewUserClient(std::uint32_t type,
                                std::shared_ptr<platform::driverkit::UserClient>* userClient) override;

    // ---- Identity
    std::uint16_t deviceId() const;
    zirtalPCIInfo pciLocation() const;
    kern_return_t getPciInfo(ziruio_pci_info& info);

    // ---- Register access (selectors 5 to 8). `offset` in bytes, a multiple
    // of 4; only the low 8 bits of `bar` count.
    kern_return_t pciRead32(std::uint32_t bar, std::uint64_t offset, std::uint32_t* value);
    kern_return_t pciRead64(std::uint32_t bar, std::uint64_t offset, std::uint64_t* value);
    kern_return_t pciWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value);
    kern_return_t pciWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value);

    // ---- Interrupts and process registry
    kern_return_t enableInterruptQueue(std::uint32_t index);
    kern_return_t disableInterruptQueue(std::uint32_t index);
    // The handler of every enabled vector, on that vector's queue.
    void QueueInterrupt(std::uint32_t index, std::uint64_t count, std::uint64_t time);

    kern_return_t registerProcessResource(platform::driverkit::Service* client,
                                          std::shared_ptr<platform::driverkit::CompletionAction> completion,
                                          std::uint64_t pid);
    // Removes the entry of `pid`. With `client`, only an entry registered
    // through that connection is removed (another connection of the same
    // process keeps its registration).
    kern_return_t unregisterProcessResource(std::uint64_t pid,
                                            const platform::driverkit::Service* client = nullptr);
    kern_return_t registerProcessData(const ziruio_resource& resource);
    kern_return_t unregisterProcessData(const ziruio_resource& resource);
    bool isExistProcessData(std::uint64_t pid);
    kern_return_t getUseResourcedata(ziruio_use_resource& use);

    // ---- DMA buffers
    // Creates the buffer for `info->owner`; `connection` (identity only)
    // is the creating connection, counted against its bounds.
    kern_return_t ioBufferMemoryMalloc(const ziruio_buffer_malloc_info_t* info,
                                       const void* connection = nullptr);
    // Frees the buffer `info->id` on behalf of process `info->owner`: the
    // engine's own buffers and other processes' buffers are refused with
    // kIOReturnNotPermitted (logged).
    kern_return_t ioBufferMemoryFree(const ziruio_buffer_malloc_info_t* info);
    // Frees every buffer of `owner` (the connection fail-safe, and a
    // client's buffer reset); the engine's own buffers are never among them.
    kern_return_t ioBufferMemoryFree(std::uint64_t owner);
    // The connection `connection` went away: its buffers no longer count
    // against a connection's bounds (they still count for their process).
    void forgetConnection(const void* connection);
    // Whether process `owner` holds any buffer.
    bool holdsBuffers(std::uint64_t owner);

    // ---- Connections per process
    // Buffers belong to a process, whichever of its connections made them,
    // so they are freed when its last connection has gone. A connection
    // counts from its first call; returns true when the process had no
    // other connection left.
    void connectionInUse(std::uint64_t pid);
    bool connectionReleased(std::uint64_t pid);
    // Frees the buffers of `pid` unless it has a connection again (it came
    // back within the fail-safe delay: they are its own again). True when
    // they were freed.
    bool freeBuffersOfGoneProcess(std::uint64_t pid);
    // Frees every buffer of every owner. The engine's own buffers are spared
    // while the engine runs (it holds their device addresses), unless
    // `includeEngine` (the service's free, after the engine was stopped).
    kern_return_t ioBufferMemoryFreeAll(bool includeEngine = false);
    kern_return_t getIOBusAddress(std::uint32_t id, std::uint32_t index, std::uint64_t* address);
    // With `serial` (not 0), only the making of buffer `id` that
    // bufferSerial gave: kIOReturnNotFound once another stands in its place.
    kern_return_t getPointerBufferMemory(std::uint32_t id, std::uint32_t index,
                                         std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory,
                                         std::uint64_t serial = 0);
    // Which making of buffer `id` stands (0: none); see DmaBufferPool::serialOf.
    std::uint64_t bufferSerial(std::uint32_t id);
    // What a mapping by process `mapper`, over `connection`, of element
    // `index` of buffer `id` keeps of `*memory` (that element): see
    // DmaBufferPool::holdForMapping.
    kern_return_t holdBufferMemoryForMapping(std::uint32_t id, std::uint32_t index, std::uint64_t mapper,
                                             const void* connection,
                                             std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory);
    kern_return_t getPointerPCIBarMemory(std::uint32_t bar,
                                         std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory);

    // ---- Ancillary-data engine
    kern_return_t initAnc();
    kern_return_t controlANC(const ziruio_anc_control& control);
    kern_return_t setDescriptorANC(const ziruio_anc_desc_t& descriptors);
    kern_return_t getANCInfo(ziruio_anc_info& info);

    // ---- PTP time, boot and device configuration, reset
    kern_return_t getPTPEpochTime(std::uint64_t* ns);
    kern_return_t getPTPEpochTimeAndSystemTime(ziruio_system_epoch_t& epoch);
    kern_return_t loadBootConfig(ziruio_boot_conf_t& conf);
    kern_return_t setDeviceConf(const ziruio_device_conf& conf);
    kern_return_t getDeviceConf(ziruio_device_conf& conf);
    kern_return_t reset(const ziruio_reset& request);

    struct Ivars;

private:
    struct InterruptVector {
        bool enabled = false;
        std::shared_ptr<std::uint32_t> action; // the action's 4-byte reference: the vector index
        std::shared_ptr<platform::dispatch::SerialQueue> queue;
        std::shared_ptr<platform::driverkit::InterruptDispatchSource> source;
    };

    std::shared_ptr<platform::driverkit::PciDevice> pciDevice() const;
    // "[card:bb:dd.f]" prefix data.
    unsigned cardIndex() const;
    std::string locationText() const;
    std::string logPrefix() const;

    // Cancels and drops every vector and its queue.
    void releaseVectors();
    // Undoes a Start that failed after the device was opened.
    void unwindStart(const std::shared_ptr<platform::driverkit::Service>& provider);
    // Latches the PTP clock and reads it; false when the function has no
    // running clock. `before`/`after` (microseconds of system time) bracket
    // the latch.
    bool latchPtp(platform::driverkit::PciDevice& device, std::uint64_t* ptpNs, std::uint64_t* before,
                  std::uint64_t* after);

    const std::shared_ptr<DmaBufferAccount> account_;
    std::unique_ptr<Ivars> ivars_;
};
