// API: ready
#pragma once
// Driver side of the driver transport: the runtime a PCI driver runs on.
//
// Objects and their protocol:
// - `Host` owns a PciBackend's functions. start() makes one `PciDevice` per
//   function (in PCI bus order), asks the driver's factory for a service per
//   device, runs init() and Start(device) on each, and listens on
//   $ZIR_ROOT/run/zir/zirPCIService.sock (mode 0660). A service that calls
//   RegisterService() becomes visible to user-space matching by its name.
// - A user-space open with a type calls the service's NewUserClient(type);
//   the driver creates its `UserClient` (usually with createService, which
//   runs init() and Start(service)) and the host binds it to that connection.
//   Every request of the connection is then served on the connection's own
//   thread, one at a time: external methods go to ExternalMethod(), memory
//   requests to CopyClientMemoryForType(). The host keeps what a client maps
//   (see HoldClientMemoryForMapping) in a record of the mapping until the
//   client unmaps it: an unmapping request removes the record it names when
//   the driver names the same memory, or when that memory was freed since
//   (MemoryDescriptor::freed); else nothing, with the driver's refusal.
//   End of file on the connection (the client closed it or died) releases
//   the user client: Stop(), then free().
// - A malformed message closes its connection (logged); other connections
//   are not affected. Completions are sent without blocking: a client that
//   does not read them loses them (dropped and logged), it never stalls the
//   driver or other clients.
// - A message brings at most one descriptor. An asynchronous call's must be
//   the client library's wake port (a connected local packet socket); any
//   other is refused with kIOReturnBadArgument before the driver sees the
//   call. Whatever a client handed over and the host does not keep is
//   closed on a thread of its own after the reply, so a close that lingers
//   holds no lock, queue or other client; the connection keeps its slot
//   until that close is done.
// - Interrupts: the backend raises a vector; the `InterruptDispatchSource`
//   created for that vector runs its handler on its serial queue.
// - Memory: `BufferMemoryDescriptor` is a host buffer, a slice of a memfd
//   mapped in the driver; `DmaCommand` makes it reachable by the device
//   through the backend's IOMMU and yields its device address;
//   `DeviceMemory` is a BAR.
//
// Lifetimes are shared_ptr-based: a service, user client, descriptor or
// completion lives while anybody holds it.
//
// Thread model: Host start()/stop() from one thread (the program's main
// thread). Service Start/Stop/free run on that thread; user-client methods
// and free on the connection's thread; interrupt handlers on their queues.
// Each connection has its own thread, so NewUserClient, ExternalMethod,
// CopyClientMemoryForType and user-client release of *different*
// connections run concurrently: state a service shares between its clients
// needs its own lock. PciDevice accessors are thread-safe. Everything else:
// see each class.
//
// Status codes: IOReturn values (io_return.h); `kern_return_t` is the same
// 32-bit type.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/dispatch/dispatch.h"
#include "platform/driverkit/pci_backend.h"
#include "platform/iokit/io_return.h"

namespace platform::driverkit {

using kern_return_t = IOReturn;

class Host;
class PciDevice;
class UserClient;
class MemoryDescriptor;

// ---------------------------------------------------------------------------
// Small services

// Sleeps the calling thread, milliseconds.
void sleepMs(std::uint32_t milliseconds);
// Busy-waits the calling thread, microseconds (register polling delays).
void delayUs(std::uint32_t microseconds);
// Monotonic time in nanoseconds (the time stamp handed to interrupt handlers).
std::uint64_t monotonicNs();

// A mutual-exclusion lock (usable with std::lock_guard / std::unique_lock).
using Lock = std::mutex;

// Credentials of the process at the other end of a connection, as the socket
// reports them (SO_PEERCRED) when the connection was accepted.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// ---------------------------------------------------------------------------
// Registry

// An entry of the service registry: a name, properties and a parent.
// Thread-safe.
class RegistryEntry {
public:
    RegistryEntry();
    virtual ~RegistryEntry();
    RegistryEntry(const RegistryEntry&) = delete;
    RegistryEntry& operator=(const RegistryEntry&) = delete;

    // Unique in the host process, never 0.
    std::uint64_t registryId() const { return registryId_; }

    // The name matching uses. Defaults to the dynamic class name without
    // namespaces (e.g. "zirPCIService").
    std::string getName() const;
    void setName(std::string name);

    // Property lookup on this entry; with `searchParents` also on its
    // parents, nearest first. nullopt when absent.
    std::optional<PropertyValue> copyProperty(std::string_view name, bool searchParents = false) const;
    void setProperty(std::string name, PropertyValue value);

    std::shared_ptr<RegistryEntry> parent() const;
    void setParent(std::shared_ptr<RegistryEntry> parent);

private:
    const std::uint64_t registryId_;
    mutable std::mutex mutex_;
    std::string name_;
    std::map<std::string, PropertyValue, std::less<>> properties_;
    std::shared_ptr<RegistryEntry> parent_;
};

// ---------------------------------------------------------------------------
// Services

// Base of every driver object that has a provider: the driver's service, its
// user clients, and the PCI device itself.
class Service : public RegistryEntry, public std::enable_shared_from_this<Service> {
public:
    Service();
    ~Service() override;

    // Second-phase initialisation; false fails creation. Base: true.
    virtual bool init();
    // Starts on `provider` (the PCI device for a driver service, the driver
    // service for a user client). Base: records the provider, success.
    virtual kern_return_t Start(const std::shared_ptr<Service>& provider);
    // Stops. Base: success.
    virtual kern_return_t Stop(const std::shared_ptr<Service>& provider);
    // Last call before the object is dropped. Base: forgets the provider.
    virtual void free();
    // A new user client for a connection of `type`. Base: kIOReturnUnsupported.
    virtual kern_return_t NewUserClient(std::uint32_t type, std::shared_ptr<UserClient>* userClient);

    // Makes the service visible to user-space matching by name (driver
    // services) or marks a user client ready. Success.
    kern_return_t RegisterService();
    bool isRegistered() const;

    std::shared_ptr<Service> provider() const;

    // True once the host is shutting down: release work may skip delays
    // meant for a client that went away (the whole host is going).
    bool isTerminating() const;

private:
    friend class Host;
    mutable std::mutex serviceMutex_;
    std::shared_ptr<Service> provider_;
    std::atomic<bool> registered_{false};
    std::atomic<bool> terminating_{false};
};

// Creates a `T` (a Service subclass), runs init() and Start(provider).
// Returns kIOReturnNoMemory when init() fails, Start's status when it fails
// (the object is then free()d and dropped), else success with *out set.
template <class T>
kern_return_t createService(const std::shared_ptr<Service>& provider, std::shared_ptr<T>* out)
{
    auto object = std::make_shared<T>();
    if (!object->init()) {
        return kIOReturnNoMemory;
    }
    const kern_return_t status = object->Start(provider);
    if (status != kIOReturnSuccess) {
        object->free();
        return status;
    }
    *out = std::move(object);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Memory

// Direction options of buffer memory.
inline constexpr std::uint64_t kMemoryDirectionIn = 1;
inline constexpr std::uint64_t kMemoryDirectionOut = 2;
inline constexpr std::uint64_t kMemoryDirectionInOut = 3;

// An address range: `address` in the process that holds it, `length` bytes.
struct AddressSegment {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
};

// Memory a user client may hand to its client (CopyClientMemoryForType).
class MemoryDescriptor {
public:
    MemoryDescriptor();
    virtual ~MemoryDescriptor();
    MemoryDescriptor(const MemoryDescriptor&) = delete;
    MemoryDescriptor& operator=(const MemoryDescriptor&) = delete;

    // Unique in the host process, never 0; identifies the memory to clients.
    std::uint64_t id() const { return id_; }

    // Bytes.
    virtual std::uint64_t getLength() const = 0;

    // How a client maps it: the memfd (borrowed; -1 when nothing is plain)
    // and the plain ranges; everything else is registers, reached through
    // registerRead/registerWrite.
    virtual int memoryFd() const = 0;
    virtual std::vector<PlainRange> plainRanges() const = 0;

    // A register access on behalf of a client's accessor. Base:
    // kIOReturnUnsupported (buffer memory has no registers).
    virtual IOReturn registerRead(std::uint64_t offset, std::uint8_t width, std::uint64_t* value);
    virtual IOReturn registerWrite(std::uint64_t offset, std::uint8_t width, std::uint64_t value);

    // Whether the driver let the memory go while clients may still map it.
    // Base: never.
    virtual bool freed() const { return false; }

protected:
    // Another handle on the memory of `id` (see BufferMemoryDescriptor::heldBy).
    explicit MemoryDescriptor(std::uint64_t id) : id_(id) {}

private:
    const std::uint64_t id_;
};

// A host buffer: a page-aligned slice of a memfd mapped shared in the
// driver. Create makes a file of its own; CreateElements makes the elements
// of one DMA buffer as slices of one file, so that a buffer costs the host
// one descriptor however many elements it has. Each element is still a
// descriptor of its own: its own driver range, DMA segment and client
// mapping, which reaches its slice only.
// Thread-safe for reading its properties; the bytes are the users' to share.
class BufferMemoryDescriptor : public MemoryDescriptor {
public:
    // `options`: a direction (kMemoryDirection*); `capacity`: bytes (> 0);
    // `alignment`: 0 or a power of two up to the page size (buffers are
    // page-aligned anyway). kIOReturnBadArgument for a zero capacity or a bad
    // alignment, kIOReturnNoMemory when the memfd cannot be made.
    static kern_return_t Create(std::uint64_t options, std::uint64_t capacity, std::uint64_t alignment,
                                std::shared_ptr<BufferMemoryDescriptor>* out);
    // `count` elements of `capacity` bytes each (both > 0), element i at
    // file offset i * capacity rounded up to the page size. The file's size
    // is sealed: a client given its descriptor cannot shrink or grow it.
    // `lease` (may be null) is kept by every element for as long as it
    // lives: in the buffer, in a DMA command that maps it, or in the runtime
    // for a client's mapping; it is the caller's hold on what the file
    // costs. Errors as Create; nothing is made on an error.
    static kern_return_t CreateElements(std::uint64_t options, std::uint64_t capacity, std::uint32_t count,
                                        std::shared_ptr<const void> lease,
                                        std::vector<std::shared_ptr<BufferMemoryDescriptor>>* out);
    ~BufferMemoryDescriptor() override;

    // Sets the length in use (bytes, at most the capacity; starts equal to it).
    kern_return_t SetLength(std::uint64_t length);
    // The buffer in the driver: address and length.
    kern_return_t GetAddressRange(AddressSegment* range) const;

    // The same memory (same id, file and slice) held by `lease` instead of
    // this one's: what a client's mapping keeps should count against the
    // process that mapped it, not against the buffer's maker, whose share
    // returns once it frees the buffer.
    std::shared_ptr<BufferMemoryDescriptor> heldBy(std::shared_ptr<const void> lease) const;
    // The driver freed the buffer this is an element of (every element and
    // every handle on them share the mark): the mappings clients still
    // have are of freed memory, which no naming reaches any more.
    void markFreed() const;
    bool freed() const override;

    std::uint64_t capacity() const { return capacity_; }
    std::uint8_t* data() const;
    // Where the buffer starts in its memfd (bytes, page-aligned).
    std::uint64_t fileOffset() const { return offset_; }

    std::uint64_t getLength() const override;
    int memoryFd() const override;
    std::vector<PlainRange> plainRanges() const override;

private:
    struct File;
    BufferMemoryDescriptor() = default;
    explicit BufferMemoryDescriptor(std::uint64_t id) : MemoryDescriptor(id) {}
    std::shared_ptr<const File> file_;
    std::shared_ptr<const void> lease_;
    std::uint64_t offset_ = 0;
    std::uint64_t capacity_ = 0;
    std::atomic<std::uint64_t> length_{0};
};

// A mapping of device memory (a BAR) into the driver: the same accessor as a
// client's mapped BAR. Plain ranges are accessed in the mapping, registers
// through the backend. Thread-safe.
class MemoryMap {
public:
    ~MemoryMap();
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    // Start of the mapping in the driver (plain ranges readable there, the
    // rest inaccessible) and its length in bytes.
    std::uint64_t GetAddress() const { return address_; }
    std::uint64_t GetLength() const { return length_; }

    // `offset` in bytes from the start of the BAR; multiple of the width.
    IOReturn tryRead32(std::uint64_t offset, std::uint32_t* value) const;
    IOReturn tryRead64(std::uint64_t offset, std::uint64_t* value) const;
    IOReturn tryWrite32(std::uint64_t offset, std::uint32_t value) const;
    IOReturn tryWrite64(std::uint64_t offset, std::uint64_t value) const;
    // Failed reads give all ones; failed writes are dropped.
    std::uint32_t read32(std::uint64_t offset) const;
    std::uint64_t read64(std::uint64_t offset) const;
    void write32(std::uint64_t offset, std::uint32_t value) const;
    void write64(std::uint64_t offset, std::uint64_t value) const;

private:
    friend class DeviceMemory;
    MemoryMap() = default;
    std::shared_ptr<class DeviceMemory> memory_;
    std::uint64_t address_ = 0;
    std::uint64_t length_ = 0;
    std::vector<PlainRange> plain_;
};

// One BAR of a PCI device as memory. Thread-safe.
class DeviceMemory : public MemoryDescriptor, public std::enable_shared_from_this<DeviceMemory> {
public:
    ~DeviceMemory() override;

    std::uint8_t barIndex() const { return bar_; }

    std::uint64_t getLength() const override;
    int memoryFd() const override;
    std::vector<PlainRange> plainRanges() const override;
    IOReturn registerRead(std::uint64_t offset, std::uint8_t width, std::uint64_t* value) override;
    IOReturn registerWrite(std::uint64_t offset, std::uint8_t width, std::uint64_t value) override;

    // Maps the BAR into the driver. kIOReturnNoMemory when address space
    // cannot be reserved.
    kern_return_t CreateMapping(std::shared_ptr<MemoryMap>* map);

private:
    friend class PciDevice;
    DeviceMemory() = default;
    std::weak_ptr<PciDevice> device_;
    PciBackend* backend_ = nullptr;
    PciAddress address_;
    std::uint8_t bar_ = 0;
    BarInfo info_;
};

// ---------------------------------------------------------------------------
// PCI device

// Capability ids the drivers look up.
inline constexpr std::uint32_t kPciCapabilityIdPciExpress = 0x10;
inline constexpr std::uint32_t kPciCapabilityIdMsiX = 0x11;

// Configuration-space offsets of the standard header.
inline constexpr std::uint16_t kPciConfigVendorId = 0x00;
inline constexpr std::uint16_t kPciConfigDeviceId = 0x02;
inline constexpr std::uint16_t kPciConfigCommand = 0x04;
inline constexpr std::uint16_t kPciConfigBar0 = 0x10;
inline constexpr std::uint16_t kPciCommandMemorySpace = 0x0002;
inline constexpr std::uint16_t kPciCommandBusMaster = 0x0004;

// One PCI function, the provider of a driver's service. Created by the host;
// the registry parent of a device is its slot entry (where properties marked
// `onParent` live). Accessors are thread-safe and forward to the backend.
class PciDevice : public Service {
public:
    ~PciDevice() override;

    const PciFunctionInfo& info() const { return info_; }
    const PciAddress& address() const { return info_.address; }

    // Exclusive open for a driver service. A second open while open:
    // kIOReturnExclusiveAccess. close() by the opener ends it (and turns off
    // every interrupt source of the device).
    kern_return_t open(const std::shared_ptr<Service>& forClient, std::uint32_t options = 0);
    void close(const std::shared_ptr<Service>& forClient, std::uint32_t options = 0);
    bool isOpen() const;

    kern_return_t getBusDeviceFunction(std::uint8_t* bus, std::uint8_t* device, std::uint8_t* function) const;

    // Configuration space; `offset` in bytes, a multiple of the width. On a
    // failed read the value is all ones.
    kern_return_t configRead8(std::uint64_t offset, std::uint8_t* value) const;
    kern_return_t configRead16(std::uint64_t offset, std::uint16_t* value) const;
    kern_return_t configRead32(std::uint64_t offset, std::uint32_t* value) const;
    kern_return_t configWrite8(std::uint64_t offset, std::uint8_t value) const;
    kern_return_t configWrite16(std::uint64_t offset, std::uint16_t value) const;
    kern_return_t configWrite32(std::uint64_t offset, std::uint32_t value) const;

    // BAR register accesses (`bar` 0 to 5; `offset` bytes, a multiple of the
    // width). The backend's status is returned; on a failed read the value is
    // all ones.
    kern_return_t barRead8(std::uint8_t bar, std::uint64_t offset, std::uint8_t* value) const;
    kern_return_t barRead16(std::uint8_t bar, std::uint64_t offset, std::uint16_t* value) const;
    kern_return_t barRead32(std::uint8_t bar, std::uint64_t offset, std::uint32_t* value) const;
    kern_return_t barRead64(std::uint8_t bar, std::uint64_t offset, std::uint64_t* value) const;
    kern_return_t barWrite8(std::uint8_t bar, std::uint64_t offset, std::uint8_t value) const;
    kern_return_t barWrite16(std::uint8_t bar, std::uint64_t offset, std::uint16_t value) const;
    kern_return_t barWrite32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value) const;
    kern_return_t barWrite64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value) const;

    // Walks the capability list from `searchOffset` (0: from the start) and
    // gives the configuration offset of the first capability `capabilityId`.
    // kIOReturnNotFound when there is none.
    kern_return_t findCapability(std::uint32_t capabilityId, std::uint64_t searchOffset,
                                 std::uint64_t* foundOffset) const;

    // The platform's PCI reset; backend's status.
    kern_return_t reset(std::uint32_t type, std::uint32_t options) const;
    // Hands the driver's configuration record of this function to the
    // backend (PciBackend::deviceConfigured).
    void deviceConfigured(const void* record, std::size_t size) const;

    // Sets up interrupts of `interruptType` (kInterruptTypeMsiX) with between
    // `minVectors` and `maxVectors` vectors. kIOReturnUnsupported for another
    // type, kIOReturnNoResources when the function has fewer than
    // `minVectors`. Afterwards vectors 0 .. count-1 may get sources.
    kern_return_t configureInterrupts(std::uint32_t interruptType, std::uint32_t minVectors,
                                      std::uint32_t maxVectors);
    std::uint32_t interruptVectorCount() const;

    // BAR `bar` as memory (for mapping into the driver or handing to a
    // client): the same object on every call for a BAR, so that a client's
    // unmapping request finds the memory it mapped. kIOReturnBadArgument for
    // an index above 5 or an absent BAR.
    kern_return_t copyDeviceMemory(std::uint8_t bar, std::shared_ptr<DeviceMemory>* memory);

    PciBackend& backend() const { return *backend_; }

    struct Interrupts;

private:
    friend class Host;
    friend class InterruptDispatchSource;
    PciDevice() = default;
    void deliverInterrupt(std::uint32_t vector);

    PciBackend* backend_ = nullptr;
    PciFunctionInfo info_;
    mutable std::mutex openMutex_;
    std::weak_ptr<Service> opener_;
    std::shared_ptr<Interrupts> interrupts_;
};

// ---------------------------------------------------------------------------
// Interrupts

// Delivery of one interrupt vector of a PCI device to a handler on a serial
// queue. Interrupts that fire while the handler is still pending are
// coalesced into one run with their count.
//
// Thread model: create/setHandler/setEnable/cancel from any thread. The
// handler runs on the queue, one run at a time. After cancel() returns (called
// off the queue) no run is in progress and none starts again.
class InterruptDispatchSource {
public:
    // `count`: interrupts since the last run (>= 1); `time`: monotonic ns of
    // the latest one.
    using Handler = std::function<void(std::uint64_t count, std::uint64_t time)>;

    // A source for vector `index` of `device` on `queue`. kIOReturnNoInterrupt
    // when interrupts are not configured or `index` is beyond the configured
    // vectors; kIOReturnExclusiveAccess when the vector already has a source;
    // kIOReturnBadArgument for a null device or queue.
    static kern_return_t create(const std::shared_ptr<PciDevice>& device, std::uint32_t index,
                                std::shared_ptr<platform::dispatch::SerialQueue> queue,
                                std::shared_ptr<InterruptDispatchSource>* out);
    ~InterruptDispatchSource();
    InterruptDispatchSource(const InterruptDispatchSource&) = delete;
    InterruptDispatchSource& operator=(const InterruptDispatchSource&) = delete;

    kern_return_t setHandler(Handler handler);
    // Disabled sources drop their interrupts. Starts disabled.
    kern_return_t setEnable(bool enable);
    // Disables for good and frees the vector for a new source.
    void cancel();

    std::uint32_t index() const;

    struct State;

private:
    InterruptDispatchSource() = default;
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// DMA

// One device-visible segment: device address and length in bytes.
struct DmaSegment {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
};

struct DmaSpecification {
    std::uint32_t maxAddressBits = 64;
};

// Makes a buffer reachable by the device: prepareForDma maps it in the
// backend's IOMMU, completeDma removes the mapping (after which the device
// can no longer touch the memory). Destroying a prepared command completes
// it. Thread-safe.
class DmaCommand {
public:
    static kern_return_t create(const std::shared_ptr<PciDevice>& device, const DmaSpecification& spec,
                                std::shared_ptr<DmaCommand>* out);
    ~DmaCommand();
    DmaCommand(const DmaCommand&) = delete;
    DmaCommand& operator=(const DmaCommand&) = delete;

    // Maps `length` bytes of `memory` from `offset` (0 length: to the end of
    // its length). `*segmentCount`: capacity of `segments` on entry, segments
    // written on return (always one: the IOMMU maps contiguously). `flags` may
    // be null. kIOReturnBusy when already prepared, kIOReturnBadArgument for a
    // range outside the buffer or no room for a segment.
    kern_return_t prepareForDma(std::uint64_t options, const std::shared_ptr<BufferMemoryDescriptor>& memory,
                                std::uint64_t offset, std::uint64_t length, std::uint64_t* flags,
                                std::uint32_t* segmentCount, DmaSegment* segments);
    // kIOReturnNotReady when not prepared.
    kern_return_t completeDma(std::uint64_t options = 0);
    bool isPrepared() const;

private:
    DmaCommand() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<PciDevice> device_;
    std::shared_ptr<BufferMemoryDescriptor> memory_;
    DmaSegment segment_;
    std::uint64_t mappedBase_ = 0;    // device address of the IOMMU mapping
    std::uint64_t mappedLength_ = 0;  // bytes
    bool prepared_ = false;
};

// ---------------------------------------------------------------------------
// User clients and external methods

// A completion a client handed over with an asynchronous call; the driver
// keeps it as long as it likes and sends it any number of times.
// Thread-safe; sending never blocks.
class CompletionAction {
public:
    ~CompletionAction();
    CompletionAction(const CompletionAction&) = delete;
    CompletionAction& operator=(const CompletionAction&) = delete;

    // Sends one completion with `count` (at most 16) 64-bit arguments.
    // kIOReturnOverrun when the client's queue is full (it does not read; the
    // completion is dropped and logged), kIOReturnNotOpen when the client's
    // port is gone, kIOReturnBadArgument for more than 16 arguments.
    IOReturn send(IOReturn status, const std::uint64_t* args, std::uint32_t count);

    // Completions dropped because the client did not read them.
    std::uint64_t dropped() const;
    // Credentials of the connection that handed this completion over.
    const PeerCredentials& peer() const { return peer_; }

private:
    friend class Host;
    CompletionAction() = default;
    platform::base::UniqueFd fd_;
    std::uint64_t token_ = 0;
    PeerCredentials peer_;
    std::atomic<std::uint64_t> dropped_{0};
};

// Arguments of one external method call.
struct MethodArguments {
    std::uint64_t selector = 0;
    // The completion of an asynchronous call; null for a synchronous one.
    std::shared_ptr<CompletionAction> completion;
    const std::uint64_t* scalarInput = nullptr;
    std::uint32_t scalarInputCount = 0;
    // Structure input; null when the call carries none.
    const std::uint8_t* structureInput = nullptr;
    std::size_t structureInputSize = 0;
    // Scalar outputs: the handler writes up to scalarOutputCount values (the
    // caller's capacity) and sets scalarOutputCount to the number written.
    std::uint64_t* scalarOutput = nullptr;
    std::uint32_t scalarOutputCount = 0;
    // The caller's output capacity in bytes.
    std::size_t structureOutputMaximumSize = 0;
    // Set by the handler: the bytes to return (at most the capacity).
    std::optional<std::vector<std::uint8_t>> structureOutput;
};

using MethodFunction = kern_return_t (*)(UserClient* target, void* reference, MethodArguments* arguments);

// Pass as a size or count check to accept any value.
inline constexpr std::uint32_t kMethodVariableSize = 0xFFFFFFFF;

// One entry of a driver's external-method table.
struct MethodDispatch {
    MethodFunction function = nullptr;
    bool checkCompletionExists = false;  // true: a completion is required; false: none allowed
    std::uint32_t checkScalarInputCount = 0;
    std::uint32_t checkStructureInputSize = 0;
    std::uint32_t checkScalarOutputCount = 0;
    std::uint32_t checkStructureOutputSize = 0;
};

// The driver's end of one connection.
class UserClient : public Service {
public:
    UserClient();
    ~UserClient() override;

    // One external method. Base: the platform's dispatcher. With a dispatch
    // entry it checks the call against it (completion presence, scalar
    // counts, exact structure input size, exact structure output capacity);
    // any mismatch returns kIOReturnBadArgument without calling the handler;
    // else it calls `dispatch->function(target ? target : this, reference,
    // arguments)`. Without an entry: kIOReturnUnsupported. A handler output
    // larger than the caller's capacity turns into kIOReturnOverrun.
    // Runs on the connection's thread, one call at a time per connection.
    virtual kern_return_t ExternalMethod(std::uint64_t selector, MethodArguments* arguments,
                                         const MethodDispatch* dispatch, UserClient* target,
                                         void* reference);

    // The connection's client memory of `type` for a mapping or unmapping
    // request. Base: kIOReturnUnsupported. Runs on the connection's thread.
    virtual kern_return_t CopyClientMemoryForType(std::uint64_t type, std::uint64_t* options,
                                                  std::shared_ptr<MemoryDescriptor>* memory);
    // What the runtime keeps of `*memory` (from CopyClientMemoryForType)
    // while the client has it mapped: may be replaced by the same memory
    // held on the mapping process's account, or refused (nothing is
    // mapped). Called for mappings only. Base: kept as it is.
    virtual kern_return_t HoldClientMemoryForMapping(std::shared_ptr<MemoryDescriptor>* memory);

    // Sends a completion (see CompletionAction::send; its status is ignored).
    void AsyncCompletion(const std::shared_ptr<CompletionAction>& action, IOReturn status,
                         const std::uint64_t* args, std::uint32_t count);

    // The connection's peer, set by the host before the first call.
    const PeerCredentials& peer() const { return peer_; }

private:
    friend class Host;
    PeerCredentials peer_;
};

// ---------------------------------------------------------------------------
// Host

struct HostOptions {
    // Socket path; empty = <root>/run/zir/zirPCIService.sock.
    std::filesystem::path socketPath;
    // Connections served at once; more are accepted and closed at once (logged).
    std::size_t maxConnections = 256;
    // A reply that cannot be sent within this time closes the connection.
    std::chrono::milliseconds sendTimeout{2000};
    // A connection that has not opened a user client within this time of
    // being accepted is closed (logged). Real clients match or open at once.
    std::chrono::milliseconds unopenedTimeout{10000};
    // Connections without a user client held at once. Accepting one more
    // closes the oldest of them (logged), so that idle connections never
    // take the slots of clients that open a user client.
    std::size_t maxUnopenedConnections = 32;
};

// Runs the driver on a backend and serves user space. Not copyable.
class Host {
public:
    // Called once per PCI function, in bus order: the driver's service for
    // that device, or nullptr when the driver does not match it. The host runs
    // init() and Start(device) on what it returns.
    using ServiceFactory = std::function<std::shared_ptr<Service>(const std::shared_ptr<PciDevice>& device)>;

    Host(PciBackend& backend, ServiceFactory factory, HostOptions options = {});
    ~Host();  // stop()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Takes the root's instance lock (a second host on the same root fails
    // with a message naming the socket), creates the devices, starts the
    // services (a service whose init or Start fails is logged and dropped),
    // then listens. False with `error` set when it cannot serve.
    bool start(std::string* error);

    // Stops listening, marks the services terminating, releases every
    // connection's user client (Stop, free), then Stops (with its device as
    // provider) and frees every service in reverse order and removes the
    // socket. Idempotent. Must not be called from a connection thread.
    void stop();

    const std::filesystem::path& socketPath() const;
    std::vector<std::shared_ptr<PciDevice>> devices() const;
    std::vector<std::shared_ptr<Service>> services() const;
    // Connections currently served.
    std::size_t connectionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::driverkit
