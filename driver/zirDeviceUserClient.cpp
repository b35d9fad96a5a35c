#include "driver/zirDeviceUserClient.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "driver/driver_log.h"
#include "driver/zirPCIService.h"

namespace dk = platform::driverkit;

namespace {

// The driver's version as selector 0 reports it: major, minor, patch.
constexpr ziruio_driver_info kDriverVersion{2, 4, 1};

unsigned u32(dk::kern_return_t status)
{
    return static_cast<std::uint32_t>(status);
}

// The structure input as a record of type T, or nullptr when the call
// carries none of that size.
template <class T> bool readInput(const dk::MethodArguments* arguments, T* record)
{
    if (arguments == nullptr || arguments->structureInput == nullptr ||
        arguments->structureInputSize != sizeof(T)) {
        return false;
    }
    std::memcpy(record, arguments->structureInput, sizeof(T));
    return true;
}

template <class T> void setOutput(dk::MethodArguments* arguments, const T& record)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    arguments->structureOutput = std::vector<std::uint8_t>(bytes, bytes + sizeof(T));
}

} // namespace

struct zirDeviceUserClient::Ivars {
    bool open = false;
    bool counted = false; // among its process's connections (from its first call)
    std::uint64_t pid = 0;
    std::shared_ptr<zirPCIService> service;
    ziruio_config_copy pending{}; // its first byte is the pending mark
    ziruio_config_copy lastCopied{}; // what the last memory request was answered with
    // Which making of the named buffer stood when it was named (0: none):
    // a mapping is of that buffer's element or of nothing.
    std::uint64_t pendingSerial = 0;

    bool namingPending() const { return (pending.pending & 0xFF) != 0; }
};

// The handlers of the dispatch table. Each runs on the connection's thread
// with `target` the connection's user client.
struct zirDeviceUserClient::Handlers {
    using Args = dk::MethodArguments;

    static zirDeviceUserClient* self(dk::UserClient* target)
    {
        return static_cast<zirDeviceUserClient*>(target);
    }
    static zirPCIService& service(dk::UserClient* target) { return *self(target)->ivars_->service; }
    static Ivars& ivars(dk::UserClient* target) { return *self(target)->ivars_; }

    // A process id the client names must be its own.
    static bool ownPid(dk::UserClient* target, std::uint64_t pid)
    {
        return pid == static_cast<std::uint64_t>(self(target)->peer().pid);
    }

    // The owner recorded for the connection's buffers: the connecting
    // process, which ClientOpen can only confirm. Taking it from the socket
    // rather than from the open mark keeps buffers created before
    // ClientOpen from sharing one owner (0) across processes.
    static std::uint64_t owner(dk::UserClient* target)
    {
        return static_cast<std::uint64_t>(self(target)->peer().pid);
    }

    // A selector whose only work is to fetch one record from the service:
    // the record is the output when the service succeeds.
    template <class Out>
    static kern_return_t fetchRecord(dk::UserClient* t, Args* a, kern_return_t (zirPCIService::*fetch)(Out&))
    {
        Out out{};
        const kern_return_t ret = (service(t).*fetch)(out);
        if (ret == kIOReturnSuccess) {
            setOutput(a, out);
        }
        return ret;
    }

    // A selector whose only work is to hand its input record to the service.
    template <class In>
    static kern_return_t deliverRecord(dk::UserClient* t, Args* a,
                                       kern_return_t (zirPCIService::*deliver)(const In&))
    {
        In in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        return (service(t).*deliver)(in);
    }

    static kern_return_t getDriverInfo(dk::UserClient*, void*, Args* a)
    {
        setOutput(a, kDriverVersion);
        return kIOReturnSuccess;
    }

    // Register access of either width: `field` is the record's value of
    // that width. The driver uses the low 8 bits of the BAR index.
    template <class Value>
    static kern_return_t pciRead(dk::UserClient* t, Args* a,
                                 kern_return_t (zirPCIService::*read)(std::uint32_t, std::uint64_t, Value*),
                                 Value ziruio_pci_access::*field)
    {
        ziruio_pci_access in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        ziruio_pci_access out{};
        const kern_return_t ret = (service(t).*read)(in.bar & 0xFF, in.offset, &(out.*field));
        if (ret == kIOReturnSuccess) {
            setOutput(a, out);
        }
        return ret;
    }

    template <class Value>
    static kern_return_t pciWrite(dk::UserClient* t, Args* a,
                                  kern_return_t (zirPCIService::*write)(std::uint32_t, std::uint64_t, Value),
                                  Value ziruio_pci_access::*field)
    {
        ziruio_pci_access in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        return (service(t).*write)(in.bar & 0xFF, in.offset, in.*field);
    }

    static kern_return_t pciRead32(dk::UserClient* t, void*, Args* a)
    {
        return pciRead(t, a, &zirPCIService::pciRead32, &ziruio_pci_access::value32);
    }

    static kern_return_t pciRead64(dk::UserClient* t, void*, Args* a)
    {
        return pciRead(t, a, &zirPCIService::pciRead64, &ziruio_pci_access::value64);
    }

    static kern_return_t pciWrite32(dk::UserClient* t, void*, Args* a)
    {
        return pciWrite(t, a, &zirPCIService::pciWrite32, &ziruio_pci_access::value32);
    }

    static kern_return_t pciWrite64(dk::UserClient* t, void*, Args* a)
    {
        return pciWrite(t, a, &zirPCIService::pciWrite64, &ziruio_pci_access::value64);
    }

    static kern_return_t bufferMalloc(dk::UserClient* t, void*, Args* a)
    {
        ziruio_buffer_malloc_info_t in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        in.owner = owner(t);
        return service(t).ioBufferMemoryMalloc(&in, self(t));
    }

    static kern_return_t bufferFree(dk::UserClient* t, void*, Args* a)
    {
        ziruio_buffer_malloc_info_t in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        in.owner = owner(t);
        return service(t).ioBufferMemoryFree(&in);
    }

    static kern_return_t configCopy(dk::UserClient* t, void*, Args* a)
    {
        ziruio_config_copy in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (ivars(t).namingPending()) {
            return kIOReturnBusy;
        }
        ivars(t).pending = in;
        ivars(t).pendingSerial = in.is_bar != 0 ? 0 : service(t).bufferSerial(in.id);
        return kIOReturnSuccess;
    }

    static kern_return_t getIOBusAddress(dk::UserClient* t, void*, Args* a)
    {
        ziruio_bus_address_request in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (ivars(t).namingPending()) {
            return kIOReturnBusy;
        }
        ziruio_bus_address_reply out{};
        const kern_return_t ret = service(t).getIOBusAddress(in.id, in.index, &out.address);
        if (ret == kIOReturnSuccess) {
            setOutput(a, out);
        }
        return ret;
    }

    static kern_return_t getPTPEpochTime(dk::UserClient* t, void*, Args* a)
    {
        ziruio_ptp_epoch_time out{};
        const kern_return_t ret = service(t).getPTPEpochTime(&out.ptp_ns);
        if (ret == kIOReturnSuccess) {
            setOutput(a, out);
        }
        return ret;
    }

    static kern_return_t getPTPEpochTimeAndSystemTime(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::getPTPEpochTimeAndSystemTime);
    }

    static kern_return_t reset(dk::UserClient* t, void*, Args* a)
    {
        return deliverRecord(t, a, &zirPCIService::reset);
    }

    // Other processes' buffers and the engine's stay: freeing them would
    // pull memory from under a running stream or the card's engine.
    static kern_return_t resetBuffer(dk::UserClient* t, void*, Args*)
    {
        ZIR_LOG(2, "zirUserClient - ResetBuffer()=%llu: the buffers of this process",
                static_cast<unsigned long long>(owner(t)));
        return service(t).ioBufferMemoryFree(owner(t));
    }

    static kern_return_t enableInterrupt(dk::UserClient* t, void*, Args* a)
    {
        ziruio_interrupt_vector in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        return service(t).enableInterruptQueue(in.index);
    }

    static kern_return_t disableInterrupt(dk::UserClient* t, void*, Args* a)
    {
        ziruio_interrupt_vector in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        return service(t).disableInterruptQueue(in.index);
    }

    static kern_return_t registerInterruptCallback(dk::UserClient* t, void*, Args* a)
    {
        if (a == nullptr || !a->completion) {
            ZIR_LOG(1, "zirUserClient - Got a null completion.");
            return kIOReturnBadArgument;
        }
        // Under the connecting process, known from the socket whether or
        // not ClientOpen came first: the release removes the entry by the
        // same id, so a registration never outlives its connection.
        return service(t).registerProcessResource(self(t), a->completion, owner(t));
    }

    static kern_return_t clientOpen(dk::UserClient* t, void*, Args* a)
    {
        ziruio_process_id in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (ivars(t).namingPending()) {
            return kIOReturnBusy;
        }
        if (!ownPid(t, in.pid)) {
            ZIR_LOG(1, "zirUserClient - ClientOpen() pid=%lld is not the caller's (%d)",
                    static_cast<long long>(in.pid), static_cast<int>(self(t)->peer().pid));
            return kIOReturnBadArgument;
        }
        ivars(t).pid = in.pid;
        ivars(t).open = true;
        ZIR_LOG(3, "zirUserClient - ClientOpen()=%lld", static_cast<long long>(in.pid));
        return kIOReturnSuccess;
    }

    static kern_return_t clientClose(dk::UserClient* t, void*, Args* a)
    {
        ziruio_process_id in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (ivars(t).namingPending()) {
            return kIOReturnBusy;
        }
        ivars(t).open = false;
        ZIR_LOG(3, "zirUserClient - ClientClose()=%lld", static_cast<long long>(ivars(t).pid));
        return kIOReturnSuccess;
    }

    static kern_return_t loadBootConfig(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::loadBootConfig);
    }

    static kern_return_t setDescriptorAnc(dk::UserClient* t, void*, Args* a)
    {
        auto in = std::make_unique<ziruio_anc_desc_t>();
        if (!readInput(a, in.get())) {
            return kIOReturnBadArgument;
        }
        return service(t).setDescriptorANC(*in);
    }

    static kern_return_t controlAnc(dk::UserClient* t, void*, Args* a)
    {
        return deliverRecord(t, a, &zirPCIService::controlANC);
    }

    static kern_return_t getAncInfo(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::getANCInfo);
    }

    static kern_return_t setDeviceConf(dk::UserClient* t, void*, Args* a)
    {
        return deliverRecord(t, a, &zirPCIService::setDeviceConf);
    }

    static kern_return_t getDeviceConf(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::getDeviceConf);
    }

    static kern_return_t registerResource(dk::UserClient* t, void*, Args* a)
    {
        ziruio_resource in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (!ownPid(t, in.pid)) {
            return kIOReturnBadArgument;
        }
        return service(t).registerProcessData(in);
    }

    static kern_return_t unregisterResource(dk::UserClient* t, void*, Args* a)
    {
        ziruio_resource in{};
        if (!readInput(a, &in)) {
            return kIOReturnBadArgument;
        }
        if (!ownPid(t, in.pid)) {
            return kIOReturnBadArgument;
        }
        return service(t).unregisterProcessData(in);
    }

    static kern_return_t getUseResource(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::getUseResourcedata);
    }

    static kern_return_t getPciInfo(dk::UserClient* t, void*, Args* a)
    {
        return fetchRecord(t, a, &zirPCIService::getPciInfo);
    }
};

namespace {


constexpr dk::MethodDispatch entry(dk::MethodFunction function, std::uint32_t in, std::uint32_t out,
                                   bool completion = false)
{
    return dk::MethodDispatch{function, completion, 0, in, 0, out};
}

} // namespace

const dk::MethodDispatch zirDeviceUserClient::externalMethodChecks[ZIRUIO_SELECTOR_COUNT] = {
    {}, // 0
    {}, // 1
    {}, // 2
    {}, // 3
    entry(&Handlers::getDriverInfo, 0, sizeof(ziruio_driver_info)),
    entry(&Handlers::pciRead32, sizeof(ziruio_pci_access), sizeof(ziruio_pci_access)),
    entry(&Handlers::pciRead64, sizeof(ziruio_pci_access), sizeof(ziruio_pci_access)),
    entry(&Handlers::pciWrite32, sizeof(ziruio_pci_access), 0),
    entry(&Handlers::pciWrite64, sizeof(ziruio_pci_access), 0),
    {}, // 9
    entry(&Handlers::bufferMalloc, sizeof(ziruio_buffer_malloc_info_t), 0),
    entry(&Handlers::bufferFree, sizeof(ziruio_buffer_malloc_info_t), 0),
    {}, // 12
    entry(&Handlers::configCopy, sizeof(ziruio_config_copy), 0),
    entry(&Handlers::getIOBusAddress, sizeof(ziruio_bus_address_request), sizeof(ziruio_bus_address_reply)),
    {}, // 15
    entry(&Handlers::getPTPEpochTime, 0, sizeof(ziruio_ptp_epoch_time)),
    entry(&Handlers::getPTPEpochTimeAndSystemTime, 0, sizeof(ziruio_system_epoch_t)),
    entry(&Handlers::reset, sizeof(ziruio_reset), 0),
    entry(&Handlers::resetBuffer, 0, 0),
    entry(&Handlers::enableInterrupt, sizeof(ziruio_interrupt_vector), 0),
    entry(&Handlers::disableInterrupt, sizeof(ziruio_interrupt_vector), 0),
    entry(&Handlers::registerInterruptCallback, 0, 0, true),
    {}, // 23
    entry(&Handlers::clientOpen, sizeof(ziruio_process_id), 0),
    entry(&Handlers::clientClose, sizeof(ziruio_process_id), 0),
    entry(&Handlers::loadBootConfig, 0, sizeof(ziruio_boot_conf_t)),
    entry(&Handlers::setDescriptorAnc, sizeof(ziruio_anc_desc_t), 0),
    entry(&Handlers::controlAnc, sizeof(ziruio_anc_control), 0),
    entry(&Handlers::getAncInfo, 0, sizeof(ziruio_anc_info)),
    entry(&Handlers::setDeviceConf, sizeof(ziruio_device_conf), 0),
    entry(&Handlers::getDeviceConf, 0, sizeof(ziruio_device_conf)),
    entry(&Handlers::registerResource, sizeof(ziruio_resource), 0),
    entry(&Handlers::unregisterResource, sizeof(ziruio_resource), 0),
    entry(&Handlers::getUseResource, 0, sizeof(ziruio_use_resource)),
    entry(&Handlers::getPciInfo, 0, sizeof(ziruio_pci_info)),
};

zirDeviceUserClient::zirDeviceUserClient() = default;
zirDeviceUserClient::~zirDeviceUserClient() = default;

bool zirDeviceUserClient::init()
{
    if (!UserClient::init()) {
        ZIR_LOG(1, "zirUserClient - init() - super::init failed.");
        return false;
    }
    ivars_.reset(new (std::nothrow) Ivars());
    if (!ivars_) {
        ZIR_LOG(1, "zirUserClient - init() - Failed to allocate memory for ivars.");
        return false;
    }
    return true;
}

dk::kern_return_t zirDeviceUserClient::Start(const std::shared_ptr<dk::Service>& provider)
{
    ivars_->service = std::dynamic_pointer_cast<zirPCIService>(provider);
    if (!ivars_->service) {
        ZIR_LOG(1, "zirUserClient - Start() - UIO dext is NULL");
        return kIOReturnInternalError;
    }
    kern_return_t ret = UserClient::Start(provider);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirUserClient - Start() - super::Start failed with error: 0x%08x.", u32(ret));
        return ret;
    }
    ret = RegisterService();
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirUserClient - Start() - Failed to register service with error: 0x%08x.", u32(ret));
        return ret;
    }
    ZIR_LOG(3, "zirUserClient - Start() - Finished.");
    return kIOReturnSuccess;
}

dk::kern_return_t zirDeviceUserClient::Stop(const std::shared_ptr<dk::Service>& provider)
{
    const kern_return_t ret = UserClient::Stop(provider);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirUserClient - Stop() - super::Stop failed with error: 0x%08x.", u32(ret));
        return ret;
    }
    ZIR_LOG(3, "zirUserClient - Stop() - Finished.");
    return kIOReturnSuccess;
}

void zirDeviceUserClient::free()
{
    const long long pid = ivars_ ? static_cast<long long>(ivars_->pid) : 0;
    ZIR_LOG(3, "zirUserClient - free()=%lld", pid);
    if (ivars_ && ivars_->service) {
        zirPCIService& service = *ivars_->service;
        // The buffers are the process's, whichever of its connections made
        // them and whether or not it ever said ClientOpen: they go with its
        // last connection, or a process that never opened would keep them
        // (and the host's descriptors) for ever.
        const auto owner = static_cast<std::uint64_t>(peer().pid);
        if (ivars_->counted && service.connectionReleased(owner) &&
            (ivars_->open || service.isExistProcessData(owner) || service.holdsBuffers(owner))) {
            ZIR_LOG(2, "zirUserClient - Start Fail-safe=%lld", static_cast<long long>(owner));
            // The wait is cut short when the whole host shuts down: nobody
            // will come back for the buffers then, and a stop must not hang
            // on a client that just went away.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFailSafeDelayMs);
            while (std::chrono::steady_clock::now() < until && !isTerminating() && !service.isTerminating()) {
                dk::sleepMs(10);
            }
            if (service.freeBuffersOfGoneProcess(owner)) {
                ZIR_LOG(2, "zirUserClient - End Fail-safe=%lld", static_cast<long long>(owner));
            } else {
                ZIR_LOG(2, "zirUserClient - End Fail-safe=%lld: connected again, the buffers stay",
                        static_cast<long long>(owner));
            }
        }
        service.unregisterProcessResource(owner, this);
        service.forgetConnection(this);
    }
    ivars_.reset();
    UserClient::free();
    ZIR_LOG(3, "zirUserClient - free() - Finished=%lld", pid);
}

dk::kern_return_t zirDeviceUserClient::ExternalMethod(std::uint64_t selector, dk::MethodArguments* arguments,
                                                      const dk::MethodDispatch*, dk::UserClient* target,
                                                      void* reference)
{
    if (!ivars_ || !ivars_->service) {
        return kIOReturnNoDevice;
    }
    if (selector >= ZIRUIO_SELECTOR_COUNT || externalMethodChecks[selector].function == nullptr) {
        return kIOReturnBadArgument;
    }
    // Counted here rather than in Start: the peer is known only from the
    // first call on, and no buffer can be made before it.
    if (!ivars_->counted) {
        ivars_->counted = true;
        ivars_->service->connectionInUse(static_cast<std::uint64_t>(peer().pid));
    }
    return UserClient::ExternalMethod(selector, arguments, &externalMethodChecks[selector],
                                      target != nullptr ? target : this, reference);
}

dk::kern_return_t zirDeviceUserClient::CopyClientMemoryForType(std::uint64_t, std::uint64_t*,
                                                               std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    if (!ivars_ || !ivars_->service) {
        return kIOReturnNoDevice;
    }
    const ziruio_config_copy naming = ivars_->pending;
    const std::uint64_t serial = ivars_->pendingSerial;
    // The naming is used up by this request whatever its outcome.
    ivars_->pending.pending &= ~0xFFu;
    ivars_->pendingSerial = 0;
    ivars_->lastCopied = naming;
    if (naming.is_bar != 0) {
        return ivars_->service->getPointerPCIBarMemory(naming.bar, memory);
    }
    // A buffer freed since it was named (made again under its id or not)
    // is no longer what the client named: kIOReturnNotFound.
    return ivars_->service->getPointerBufferMemory(naming.id, naming.index, memory, serial);
}

dk::kern_return_t
zirDeviceUserClient::HoldClientMemoryForMapping(std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    if (!ivars_ || !ivars_->service) {
        return kIOReturnNoDevice;
    }
    const ziruio_config_copy& naming = ivars_->lastCopied;
    if (naming.is_bar != 0) {
        return kIOReturnSuccess;
    }
    return ivars_->service->holdBufferMemoryForMapping(naming.id, naming.index,
                                                       static_cast<std::uint64_t>(peer().pid), this, memory);
}
