/*
 * Runs one PCI function of the card as a driver service: it brings the device up, then offers
 * registers, interrupts, DMA buffers, the ancillary-data engine, PTP time and configuration to the
 * connections made through NewUserClient. State lives in Ivars, created by init and destroyed by
 * free, and the device pointer in it is set only between Start and Stop, so most calls first take
 * a copy from pciDevice and give up when it is null. Interrupts travel from a dispatch source on
 * the vector's own queue to QueueInterrupt and from there through the process registry to the
 * registered clients. Start enables the device before it sets up the engine and registers the
 * service last; Stop holds the engine in reset before it ends bus mastering, and free gives the
 * memory back after that. Each mutex guards one part of the state, and the comments on nesting
 * matter when calls are moved.
 */
#include "driver/zirPCIService.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "driver/driver_log.h"
#include "driver/zirDeviceUserClient.h"
#include "platform/base/descriptor_limit.h"

namespace dk = platform::driverkit;
using platform::dispatch::SerialQueue;

namespace {

// The %08x in the log formats takes an unsigned argument, so a status is converted here before it
// is printed.
unsigned u32(dk::kern_return_t status)
{
    return static_cast<std::uint32_t>(status);
}

const char* barTypeName(std::uint32_t value)
{
    // Bits 2 and 1 of a memory BAR hold its type. For 0xF000000C, shifting right by one and
    // masking with 3 gives 2, a 64-bit BAR. The value means nothing for an I/O BAR, so the caller
    // tests bit 0 first.
    switch ((value >> 1) & 3u) {
    case 0:
        return "32-bit";
    case 1:
        return "Below 1MB";
    case 2:
        return "64-bit";
    default:
        return "Unknown";
    }
}

const char* returnText(dk::kern_return_t status)
{
    switch (status) {
    case kIOReturnSuccess:
        return "success";
    case kIOReturnNoInterrupt:
        return "no interrupt attached";
    case kIOReturnExclusiveAccess:
        return "exclusive access";
    case kIOReturnBadArgument:
        return "invalid argument";
    case kIOReturnNoMemory:
        return "cannot allocate memory";
    default:
        return "error";
    }
}

std::uint64_t systemTimeMicroseconds()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
    // narrower type: 2 s and 5 us give 2000005. This is wall-clock time and can jump when the
    // system clock is set.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000ull + static_cast<std::uint64_t>(now.tv_usec);
}

} // namespace

// Both functions of the card match here, but Start treats them differently: only pf0_st2110_id
// gets its interrupts configured and the ancillary engine set up.
bool zirMatchesFunction(const dk::PciFunctionInfo& info)
{
    return info.vendorId == kZirPciVendorId &&
           (info.deviceId == pf0_st2110_id || info.deviceId == pf1_cpeng_id);
}

std::string zirtalPCIInfo::text() const
{
    // All three numbers are printed in hexadecimal, so bus 0x3b, device 0, function 1 reads
    // "3b:00.1". snprintf cuts the text at 15 characters rather than writing past the buffer.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02x:%02x.%x", bus, device, function);
    return buffer;
}

// Member order matters: buffers must be declared before anc, and anc before registry, because each
// is handed a reference to the one before it, and destruction then runs in the reverse order. The
// log-prefix callbacks refer to the service and not to this object, so they work while ivars_ is
// still null and then give card 0 at 00:00.0.
struct zirPCIService::Ivars {
    explicit Ivars(zirPCIService& service)
        : buffers([&service] { return service.logPrefix(); }, service.account_),
          anc(buffers, [&service] { return service.logPrefix(); }),
          registry(
              anc,
              [this] {
                  // vectorMutex is not recursive, so this lookup must not run on a thread that
                  // already holds it. The result is null until vector 6 has first been enabled and
                  // again after releaseVectors.
                  std::lock_guard lock(vectorMutex);
                  return registryQueue;
              },
              [&service] { return service.logPrefix(); })
    {
    }

    mutable std::mutex deviceMutex;
    std::shared_ptr<dk::PciDevice> device; // guarded by deviceMutex; Start to Stop

    // Written during Start, before the service is registered; read-only after.
    zirtalPCIInfo location;
    // Zero until Start has read it from configuration space. It also serves as the connection type
    // that NewUserClient accepts.
    std::uint16_t deviceId = 0;

    std::mutex vectorMutex;
    std::array<InterruptVector, ZIRUIO_VECTOR_COUNT> vectors; // guarded by vectorMutex
    std::shared_ptr<SerialQueue> registryQueue;               // vector 6's queue; vectorMutex

    // Serialises the latch-and-read sequence in latchPtp.
    std::mutex ptpLock;

    DmaBufferPool buffers;
    AncEngine anc; // set up by initAnc during Start
    ProcessRegistry registry;

    mutable std::mutex confMutex;
    ziruio_device_conf conf{}; // guarded by confMutex

    // Taken before the buffer pool's lock, never under it.
    std::mutex connectionsMutex;
    std::unordered_map<std::uint64_t, std::uint32_t> connections; // per pid; guarded by connectionsMutex
};

// A service given no account makes one of its own, sized from the descriptor limit. Services
// constructed with the same account keep pointing at that one object, so it outlives any single
// one of them.
zirPCIService::zirPCIService(std::shared_ptr<DmaBufferAccount> account)
    : account_(account ? std::move(account)
                       : std::make_shared<DmaBufferAccount>(DmaBufferAccount::sharesOf(
                             hostDescriptorBudget(platform::base::descriptorLimit(), 1))))
{
}

zirPCIService::~zirPCIService() = default;

// ---------------------------------------------------------------------------
// Life cycle

bool zirPCIService::init()
{
    ZIR_LOG(2, "zirPCIService - init()");
    if (!Service::init()) {
        ZIR_LOG(1, "zirPCIService - init() - super::init failed.");
        return false;
    }
    // With nothrow, failure to allocate the object gives a null pointer, which the next test turns
    // into a false return. Methods that can run without a successful init therefore test ivars_
    // before using it.
    ivars_.reset(new (std::nothrow) Ivars(*this));
    if (!ivars_) {
        ZIR_LOG(1, "zirPCIService - init() - Failed to allocate memory for ivars.");
        return false;
    }
    setName("zirPCIService");
    ZIR_LOG(2, "zirPCIService - init() - Finished.");
    return true;
}

// The order is: store and open the device, read its identity, turn on memory access and bus
// mastering, configure interrupts, collect the descriptive properties, set up the engine,
// register. Properties that are missing or malformed are only logged, since the card works without
// them.
dk::kern_return_t zirPCIService::Start(const std::shared_ptr<dk::Service>& provider)
{
    ZIR_LOG(2, "zirPCIService - Start()");
    kern_return_t ret = Service::Start(provider);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Start() - super::Start failed with error: 0x%08x.", u32(ret));
        return ret;
    }
    if (!ivars_) {
        // Without ivars_ pciDevice returns null, so Stop skips the hardware part and just passes
        // the call on to Service::Stop.
        Stop(provider);
        return kIOReturnNoDevice;
    }
    auto device = std::dynamic_pointer_cast<dk::PciDevice>(provider);
    if (!device) {
        Stop(provider);
        return kIOReturnNoDevice;
    }
    {
        std::lock_guard lock(ivars_->deviceMutex);
        ivars_->device = device;
    }
    if (device->open(shared_from_this()) != kIOReturnSuccess) {
        std::lock_guard lock(ivars_->deviceMutex);
        ivars_->device.reset();
        Stop(provider);
        return kIOReturnNoDevice;
    }

    // Filled in place and without a lock. That holds only because no client can reach the service
    // before RegisterService; code that changes the location later would need a lock for its
    // readers.
    zirtalPCIInfo& location = ivars_->location;
    if (device->getBusDeviceFunction(&location.bus, &location.device, &location.function) !=
        kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - unable to get B:D:F");
        Stop(provider);
        return kIOReturnNoDevice;
    }
    device->configRead16(dk::kPciConfigDeviceId, &ivars_->deviceId);
    const std::string where = location.text();
    ZIR_LOG(2, "zirPCIService - PCI Address=%s", where.c_str());

    const unsigned card = cardIndex();
    // This loop only logs. Bit 0 separates I/O from memory, and the low flag bits are masked off
    // the address: 0xF000000C is printed as memory at 0xF0000000, 64-bit, prefetchable, because
    // bit 3 is set.
    for (int index = 0; index < 6; ++index) {
        std::uint32_t value = 0;
        device->configRead32(dk::kPciConfigBar0 + 4 * index, &value);
        if ((value & 1u) != 0) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - BAR%d: [I/O] Address = 0x%08x", card, where.c_str(), index,
                    value & ~3u);
        } else {
            ZIR_LOG(2,
                    "[%u:%s]zirPCIService - BAR%d: [Memory] Address = 0x%08x, Type = %s, Prefetchable = %s",
                    card, where.c_str(), index, value & ~0xFu, barTypeName(value),
                    (value & 8u) != 0 ? "Yes" : "No");
        }
    }

    // Read, modify and write back, so that the other command bits keep their values. Memory space
    // must be on before a BAR register can be reached, and bus mastering before the card can do
    // DMA, so both come ahead of initAnc.
    std::uint16_t command = 0;
    device->configRead16(dk::kPciConfigCommand, &command);
    command |= dk::kPciCommandMemorySpace | dk::kPciCommandBusMaster;
    device->configWrite16(dk::kPciConfigCommand, command);

    if (ivars_->deviceId == pf0_st2110_id) {
        // A failure is logged and Start goes on. The vectors are enabled one by one later, so
        // enableInterruptQueue is where an unusable vector is reported to a caller.
        ret = device->configureInterrupts(dk::kInterruptTypeMsiX, kVectorCount, kVectorCount);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Fail ConfigureInterrupts=%d ret=%08X", card, where.c_str(),
                    ivars_->deviceId, u32(ret));
        }
    }

    ziruio_pci_info link{};
    // The result is not needed: getPciInfo writes the fields only on success, so after a failure
    // the log shows speed 0 and width x0.
    getPciInfo(link);
    ZIR_LOG(2, "[%u:%s]zirPCIService - IOPCILinkSpeed=%u width=x%u", card, where.c_str(), link.link_speed,
            link.link_width);

    if (auto tunnelled = device->copyProperty("IOPCITunnelled", false)) {
        // get_if gives null when the property holds another type than bool, and such a property is
        // treated like one that is false: tunnelled keeps its initial value.
        const bool* flag = std::get_if<bool>(&*tunnelled);
        if (flag != nullptr && *flag) {
            location.tunnelled = 1;
            ZIR_LOG(2, "[%u:%s]zirPCIService - Found IOPCITunnelled", card, where.c_str());
            auto guid = device->copyProperty("Tunnel Endpoint GUID", true);
            const auto* data = guid ? std::get_if<std::vector<std::uint8_t>>(&*guid) : nullptr;
            if (data != nullptr && data->size() >= 8) {
                std::uint64_t value = 0;
                // The data is little-endian, so the loop starts at the last of the eight bytes and
                // shifts it upwards. Bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708. Data
                // shorter than eight bytes is rejected above, and bytes after the eighth are
                // ignored.
                for (int i = 7; i >= 0; --i) {
                    value = value << 8 | (*data)[static_cast<std::size_t>(i)];
                }
                location.tunnelEndpointGuid = value;
                ZIR_LOG(2, "[%u:%s]zirPCIService - Found tunnelEndpointGUID=%016llX", card, where.c_str(),
                        static_cast<unsigned long long>(value));
            } else {
                ZIR_LOG(2, "[%u:%s]zirPCIService - Not Found Thunderbolt Entry ID", card, where.c_str());
            }
        } else {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Fail IOPCITunnelled", card, where.c_str());
        }
    }

    if (auto slot = device->copyProperty("AAPL,slot-name", true)) {
        // The name may arrive as raw data or as a string; both are brought into one byte vector so
        // that the length check below handles them alike. A property of another type leaves the
        // vector empty and is logged as length 0.
        std::vector<std::uint8_t> bytes;
        if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&*slot)) {
            bytes = *data;
        } else if (const auto* text = std::get_if<std::string>(&*slot)) {
            bytes.assign(text->begin(), text->end());
        }
        // The property's data usually carries the name's NUL; the name is
        // what comes before it.
        const std::size_t length =
            static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) - bytes.begin());
        // The comparison is strict to leave room for the NUL: a name of exactly
        // ZIRUIO_SLOT_NAME_SIZE bytes is refused, not cut short. Data of "Slot-1" followed by a
        // NUL has length 6 and is stored.
        if (length > 0 && length < ZIRUIO_SLOT_NAME_SIZE) {
            std::memcpy(location.slotName, bytes.data(), length);
            location.slotName[length] = '\0';
            ZIR_LOG(2, "[%u:%s]zirPCIService - Found AAPL,slot-name= %s", card, where.c_str(),
                    location.slotName);
        } else {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Over size=%zu, AAPL,slot-name", card, where.c_str(), length);
        }
    } else {
        ZIR_LOG(2, "[%u:%s]zirPCIService - Not Found AAPL,slot-name", card, where.c_str());
    }

    dk::sleepMs(1);

    // The engine must be ready before RegisterService, because clients can connect from then on
    // and call its methods.
    if (ivars_->deviceId == pf0_st2110_id) {
        ret = initAnc();
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(1, "zirPCIService - Start() - Failed to initAnc with error: 0x%08x.", u32(ret));
            // Stop alone is not enough here: initAnc can already have enabled vector 6 and taken
            // buffers, and Stop releases neither the queue nor the engine's memory.
            unwindStart(provider);
            return ret;
        }
    }

    ret = RegisterService();
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Start() - Failed to register service with error: 0x%08x.", u32(ret));
        unwindStart(provider);
        return ret;
    }
    ZIR_LOG(2, "zirPCIService - Start() - Finished. deviceID=%02X", ivars_->deviceId);
    return kIOReturnSuccess;
}

// Also used by Start to undo a partial start, so it has to work with no ivars_ and with no device.
// Once the device pointer is gone, another call does nothing here but log and call Service::Stop.
dk::kern_return_t zirPCIService::Stop(const std::shared_ptr<dk::Service>& provider)
{
    const std::uint16_t id = ivars_ ? ivars_->deviceId : 0;
    ZIR_LOG(2, "zirPCIService - disabling bus lead and memory space. deviceID=%02X", id);
    std::shared_ptr<dk::PciDevice> device = pciDevice();
    if (device) {
        {
            // The sources are cancelled but stay in the table with enabled still set;
            // releaseVectors drops them and shuts the queues down later.
            std::lock_guard lock(ivars_->vectorMutex);
            for (InterruptVector& vector : ivars_->vectors) {
                if (vector.enabled && vector.source) {
                    vector.source->cancel();
                }
            }
        }
        // Hold the engine in reset before bus mastering goes, so that it
        // never writes into the buffers that free() returns afterwards.
        ivars_->anc.stop(*device);
        std::uint16_t command = 0;
        device->configRead16(dk::kPciConfigCommand, &command);
        // 0xFFF9 clears bits 1 and 2, memory space and bus mastering, and keeps the rest: 0x0406
        // becomes 0x0400. BAR registers cannot be reached after this write, which is another
        // reason for stopping the engine first.
        device->configWrite16(dk::kPciConfigCommand, command & 0xFFF9);
        device->close(shared_from_this());
        // The lock is taken only now, so close runs without it, and it ends with this block,
        // before Service::Stop. The local pointer keeps the device alive until then, as do the
        // copies held by calls still in progress.
        std::lock_guard lock(ivars_->deviceMutex);
        ivars_->device.reset();
    }
    return Service::Stop(provider);
}

// Expects Stop to have run, so that the hardware no longer writes to the buffers returned here.
// The queues are shut down before the registry is cleared, so that no handler is still delivering
// to it, and ivars_ goes last because every step before it uses it. After a failed init only the
// base class has anything to free.
void zirPCIService::free()
{
    const std::uint16_t id = ivars_ ? ivars_->deviceId : 0;
    ZIR_LOG(2, "zirPCIService - free(). deviceID=%02X", id);
    if (ivars_) {
        ivars_->buffers.freeAll(true);
        releaseVectors();
        ivars_->registry.clear();
        ivars_->anc.release();
        ivars_.reset();
    }
    Service::free();
}

void zirPCIService::releaseVectors()
{
    // The queues are collected under the lock and shut down after it is released. Work still
    // running on one of them may need vectorMutex, for instance to look up the registry's queue,
    // and would otherwise be held up by this thread.
    std::vector<std::shared_ptr<SerialQueue>> queues;
    {
        std::lock_guard lock(ivars_->vectorMutex);
        for (InterruptVector& vector : ivars_->vectors) {
            if (vector.source) {
                vector.source->cancel();
                vector.source.reset();
            }
            vector.action.reset();
            // Tested apart from the source, because vector 6 keeps its queue after a disable and
            // can have a queue but no source.
            if (vector.queue) {
                queues.push_back(std::move(vector.queue));
            }
            vector.enabled = false;
        }
        // A second reference to vector 6's queue. It must go as well, or the registry would still
        // be handed a queue that is about to be shut down.
        ivars_->registryQueue.reset();
    }
    for (auto& queue : queues) {
        queue->shutdown();
    }
}

// For failures after initAnc has begun. ivars_ and the buffer pool stay until free, which calls
// releaseVectors and the engine's release once more, so both have to tolerate a second call.
void zirPCIService::unwindStart(const std::shared_ptr<dk::Service>& provider)
{
    // Stop holds the engine in reset, ends bus mastering and closes the
    // device; only then may the engine's buffers go.
    Stop(provider);
    releaseVectors();
    ivars_->anc.release();
}

dk::kern_return_t zirPCIService::NewUserClient(std::uint32_t type,
                                               std::shared_ptr<dk::UserClient>* userClient)
{
    // Refuses connections before Start has stored the device and after Stop has dropped it.
    if (!ivars_ || !pciDevice()) {
        return kIOReturnError;
    }
    // A client asks for a function by its device id, so a program written for one function of the
    // card cannot attach to the other: asking the pf1_cpeng_id function for pf0_st2110_id gives a
    // bad-argument error.
    if (type != ivars_->deviceId) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<zirDeviceUserClient> client;
    const kern_return_t ret = dk::createService(shared_from_this(), &client);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1,
                "zirPCIService - NewUserClient() - Failed to create UserClientProperties with error: 0x%08x.",
                u32(ret));
        return ret;
    }
    *userClient = std::move(client);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Identity

std::shared_ptr<dk::PciDevice> zirPCIService::pciDevice() const
{
    // The result is a counted copy, so a caller can finish its work on the device even if Stop
    // clears the member meanwhile. A non-null result also shows that ivars_ exists; many methods
    // below test only the device and then use ivars_.
    if (!ivars_) {
        return nullptr;
    }
    std::lock_guard lock(ivars_->deviceMutex);
    return ivars_->device;
}

std::uint16_t zirPCIService::deviceId() const
{
    return ivars_ ? ivars_->deviceId : 0;
}

zirtalPCIInfo zirPCIService::pciLocation() const
{
    // Needs no lock, because the location is no longer written once the service is registered.
    return ivars_ ? ivars_->location : zirtalPCIInfo{};
}

unsigned zirPCIService::cardIndex() const
{
    if (!ivars_) {
        return 0;
    }
    // Log prefixes come through here, so code that holds confMutex must not log with logPrefix or
    // cardIndex: the mutex is not recursive and the thread would wait for itself.
    std::lock_guard lock(ivars_->confMutex);
    return ivars_->conf.card_index;
}

std::string zirPCIService::locationText() const
{
    return ivars_ ? ivars_->location.text() : std::string("00:00.0");
}

std::string zirPCIService::logPrefix() const
{
    // Before init this gives "[0:00:00.0]", so log lines keep their shape at any time.
    return "[" + std::to_string(cardIndex()) + ":" + locationText() + "]";
}

dk::kern_return_t zirPCIService::getPciInfo(ziruio_pci_info& info)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::uint64_t capability = 0;
    const kern_return_t ret = device->findCapability(dk::kPciCapabilityIdPciExpress, 0, &capability);
    if (ret != kIOReturnSuccess) {
        return ret;
    }
    std::uint16_t status = 0;
    // Offset 0x12 in the PCI Express capability is the Link Status register, with the speed code
    // in bits 3 to 0 and the width in bits 9 to 4. A value of 0x1043 gives speed code 3 and width
    // 4. The speed is a code for the link generation, not a rate.
    device->configRead16(capability + 0x12, &status);
    info.link_width = static_cast<std::uint8_t>((status >> 4) & 0x3F);
    info.link_speed = static_cast<std::uint8_t>(status & 0x0F);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Register access

namespace {

// Whether a BAR access of any width may go ahead: every width needs the
// device and an offset on a 4-byte boundary.
dk::kern_return_t checkBarAccess(const dk::PciDevice* device, std::uint64_t offset)
{
    if (device == nullptr) {
        return kIOReturnNoDevice;
    }
    // The same boundary applies to the 64-bit accesses: offset 0x1004 passes for pciRead64
    // although it is not a multiple of 8, while 0x1002 is refused for every width.
    if (offset % 4 != 0) {
        return kIOReturnBadArgument;
    }
    return kIOReturnSuccess;
}

}  // namespace

// This and the three accessors after it follow one pattern: copy the device pointer, check, then
// pass on the device's own status. The copy keeps the device alive through the access, and on a
// refusal the value is left untouched.
dk::kern_return_t zirPCIService::pciRead32(std::uint32_t bar, std::uint64_t offset, std::uint32_t* value)
{
    auto device = pciDevice();
    const kern_return_t refused = checkBarAccess(device.get(), offset);
    if (refused != kIOReturnSuccess) {
        return refused;
    }
    return device->barRead32(static_cast<std::uint8_t>(bar), offset, value);
}

dk::kern_return_t zirPCIService::pciRead64(std::uint32_t bar, std::uint64_t offset, std::uint64_t* value)
{
    auto device = pciDevice();
    const kern_return_t refused = checkBarAccess(device.get(), offset);
    if (refused != kIOReturnSuccess) {
        return refused;
    }
    return device->barRead64(static_cast<std::uint8_t>(bar), offset, value);
}

dk::kern_return_t zirPCIService::pciWrite32(std::uint32_t bar, std::uint64_t offset, std::uint32_t value)
{
    auto device = pciDevice();
    const kern_return_t refused = checkBarAccess(device.get(), offset);
    if (refused != kIOReturnSuccess) {
        return refused;
    }
    return device->barWrite32(static_cast<std::uint8_t>(bar), offset, value);
}

dk::kern_return_t zirPCIService::pciWrite64(std::uint32_t bar, std::uint64_t offset, std::uint64_t value)
{
    auto device = pciDevice();
    const kern_return_t refused = checkBarAccess(device.get(), offset);
    if (refused != kIOReturnSuccess) {
        return refused;
    }
    return device->barWrite64(static_cast<std::uint8_t>(bar), offset, value);
}

// ---------------------------------------------------------------------------
// Interrupts

dk::kern_return_t zirPCIService::enableInterruptQueue(std::uint32_t index)
{
    if (index >= kVectorCount) {
        ZIR_LOG(1, "zirPCIService - Fail Invalid arugment. Specify Index=%d MAX=%d", static_cast<int>(index),
                static_cast<int>(kVectorCount));
        return ZIRUIO_REFUSED;
    }
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    // Held until the vector is fully set up, so that two enables of one index cannot both find it
    // disabled and create two sources.
    std::lock_guard lock(ivars_->vectorMutex);
    InterruptVector& vector = ivars_->vectors[index];
    if (vector.enabled) {
        ZIR_LOG(1, "zirPCIService - Already Enable=%d", static_cast<int>(index));
        return ZIRUIO_REFUSED;
    }

    char name[32];
    // The index is printed as two hexadecimal digits, so vector 6 gets "INTQueue06".
    std::snprintf(name, sizeof name, "%s%02x", "INTQueue", index);
    // Vector 6's queue carries the registry, so it outlives a disable of the
    // vector and is taken up again by the next enable.
    const bool createdQueue = !vector.queue;
    if (createdQueue) {
        try {
            vector.queue = std::make_shared<SerialQueue>(name);
        } catch (const std::exception&) {
            ZIR_LOG(1, "zirPCIService - Failed to create queue=%08X,%s", u32(kIOReturnNoMemory), name);
            return kIOReturnNoMemory;
        }
    }
    // Undoes only what this call made. A queue left from an earlier enable of vector 6 is still
    // the registry's queue and must survive a failure here.
    auto releaseQueue = [&] {
        if (createdQueue) {
            vector.queue->shutdown();
            vector.queue.reset();
        }
    };

    std::shared_ptr<dk::InterruptDispatchSource> source;
    kern_return_t ret = dk::InterruptDispatchSource::create(device, index, vector.queue, &source);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Failed to create interrupt dispatch source ret=%s", returnText(ret));
        releaseQueue();
        return ret;
    }
    auto action = std::make_shared<std::uint32_t>(index);
    // The service owns the source and the source owns the handler, so a strong pointer in the
    // handler would form a cycle and keep the service alive for good. When the service is already
    // gone, lock gives null and the interrupt is dropped.
    std::weak_ptr<dk::Service> weakSelf = weak_from_this();
    ret = source->setHandler([weakSelf, action](std::uint64_t count, std::uint64_t time) {
        if (auto self = std::static_pointer_cast<zirPCIService>(weakSelf.lock())) {
            self->QueueInterrupt(*action, count, time);
        }
    });
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Failed to set interrupt handler");
        action.reset();
        source->cancel();
        releaseQueue();
        return ret;
    }
    // Interrupts may arrive from here on, before the vector's fields are stored below. That is
    // harmless to the handler, which takes the index from its own capture and not from the table.
    ret = source->setEnable(true);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Failed to enable interrupt");
        action.reset();
        source->cancel();
        releaseQueue();
        return ret;
    }
    vector.action = std::move(action);
    vector.source = std::move(source);
    vector.enabled = true;
    // From now on the registry finds a queue through its lookup in Ivars. After a disable and a
    // new enable this stores the same queue again.
    if (index == kAncVector) {
        ivars_->registryQueue = vector.queue;
    }
    // vectorMutex is still held, and cardIndex takes confMutex under it. Code that holds confMutex
    // must therefore not take vectorMutex, or two threads could block each other.
    ZIR_LOG(2, "[%u:%s]zirPCIService - [%d]enableInterruptQueue=%d", cardIndex(), locationText().c_str(),
            ivars_->deviceId, static_cast<int>(index));
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::disableInterruptQueue(std::uint32_t index)
{
    if (index >= kVectorCount) {
        ZIR_LOG(1, "zirPCIService - Fail Invalid arugment. Specify Index=%d MAX=%d", static_cast<int>(index),
                static_cast<int>(kVectorCount));
        return ZIRUIO_REFUSED;
    }
    if (!pciDevice()) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    // Carries the queue out of the locked block so that its shutdown runs without vectorMutex.
    std::shared_ptr<SerialQueue> retired;
    {
        std::lock_guard lock(ivars_->vectorMutex);
        InterruptVector& vector = ivars_->vectors[index];
        if (!vector.enabled) {
            ZIR_LOG(1, "zirPCIService - Already Disable=%d", static_cast<int>(index));
            return ZIRUIO_REFUSED;
        }
        // cancel() waits for a handler run in progress; handlers never take
        // the vector lock, so holding it here cannot deadlock.
        vector.source->cancel();
        vector.source.reset();
        vector.action.reset();
        vector.enabled = false;
        // Vector 6's queue stays in place because the registry goes on using it while the
        // interrupt is off.
        if (index != kAncVector) {
            retired = std::move(vector.queue);
        }
    }
    // When this call itself runs on the queue being retired, shutdown is skipped, so a task does
    // not shut down the queue it is running on; the reference is just dropped.
    if (retired && !retired->isCurrent()) {
        retired->shutdown();
    }
    return kIOReturnSuccess;
}

// Runs on the vector's queue. Vector 6 does not report its own number: the engine turns its state
// into completion arguments and hands them to the callback. Another vector sends one argument, its
// index, so vector 2 delivers args[0] = 2 with a count of 1. Both go to all registered clients,
// which have to tell the messages apart themselves.
void zirPCIService::QueueInterrupt(std::uint32_t index, std::uint64_t /*count*/, std::uint64_t /*time*/)
{
    if (!ivars_) {
        ZIR_LOG(3, "zirPCIService - QueueInterrupt() Arugment is NULL");
        return;
    }
    ProcessRegistry& registry = ivars_->registry;
    if (index == kAncVector) {
        ivars_->anc.deliverStatus(
            [&registry](const std::uint64_t* args, std::uint32_t count) { registry.deliverToAll(args, count); });
        return;
    }
    std::uint64_t args[ZIRUIO_COMPLETION_MAX_ARGS] = {};
    args[0] = index;
    registry.deliverToAll(args, 1);
}


// ---------------------------------------------------------------------------
// Process registry

dk::kern_return_t zirPCIService::registerProcessResource(dk::Service* client,
                                                         std::shared_ptr<dk::CompletionAction> completion,
                                                         std::uint64_t pid)
{
    if (!ivars_ || !pciDevice()) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    if (client == nullptr || !completion) {
        ZIR_LOG(1, "zirPCIService - Bad arugment");
        return kIOReturnBadArgument;
    }
    return ivars_->registry.add(client, std::move(completion), pid);
}

// Asks only for ivars_ and not for the device, unlike registering, so a connection that ends after
// Stop can still withdraw its entry.
dk::kern_return_t zirPCIService::unregisterProcessResource(std::uint64_t pid, const dk::Service* client)
{
    return ivars_ ? ivars_->registry.remove(pid, client) : kIOReturnNoDevice;
}

dk::kern_return_t zirPCIService::registerProcessData(const ziruio_resource& resource)
{
    return ivars_ ? ivars_->registry.addStream(resource) : kIOReturnNoDevice;
}

dk::kern_return_t zirPCIService::unregisterProcessData(const ziruio_resource& resource)
{
    return ivars_ ? ivars_->registry.removeStream(resource) : kIOReturnNoDevice;
}

bool zirPCIService::isExistProcessData(std::uint64_t pid)
{
    return ivars_ && ivars_->registry.hasStreams(pid);
}

dk::kern_return_t zirPCIService::getUseResourcedata(ziruio_use_resource& use)
{
    // Cleared before the first test, so the caller finds zeros and not old contents even when the
    // call fails.
    use = ziruio_use_resource{};
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    ivars_->registry.usage(use);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// DMA buffers

dk::kern_return_t zirPCIService::ioBufferMemoryMalloc(const ziruio_buffer_malloc_info_t* info,
                                                      const void* connection)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    if (info == nullptr) {
        return kIOReturnBadArgument;
    }
    // The connection pointer goes along as the mark of who made the buffer; forgetConnection later
    // withdraws it.
    return ivars_->buffers.create(device, info->owner, info->id, info->size, info->depth, false, connection);
}

dk::kern_return_t zirPCIService::ioBufferMemoryFree(const ziruio_buffer_malloc_info_t* info)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    if (info == nullptr) {
        return kIOReturnBadArgument;
    }
    // The limit is exclusive: a depth equal to ZIRUIO_BUFFER_FREE_MAX_DEPTH is refused. The depth
    // is used for this check alone; the buffer is picked by id and owner.
    if (info->depth >= ZIRUIO_BUFFER_FREE_MAX_DEPTH) {
        ZIR_LOG(1, "zirPCIService - Error Specify size=%u, Max Size=%u", info->depth,
                ZIRUIO_BUFFER_FREE_MAX_DEPTH);
        return kIOReturnBadArgument;
    }
    return ivars_->buffers.free(info->id, info->owner);
}

// Must be called before the connection object goes away. The pool is given connections as bare
// pointers, and a later connection could be created at the same address.
void zirPCIService::forgetConnection(const void* connection)
{
    if (ivars_) {
        ivars_->buffers.forgetConnection(connection);
    }
}

bool zirPCIService::holdsBuffers(std::uint64_t owner)
{
    return ivars_ && ivars_->buffers.holds(owner);
}

void zirPCIService::connectionInUse(std::uint64_t pid)
{
    if (ivars_) {
        std::lock_guard lock(ivars_->connectionsMutex);
        // A pid seen for the first time starts at zero and becomes 1 here. Each call needs a
        // matching connectionReleased, or the process never counts as gone.
        ++ivars_->connections[pid];
    }
}

// True only for the release that ends the last connection of the process. With two connections the
// first release takes the count from 2 to 1 and returns false; the second removes the entry and
// returns true. A pid that was not counted gives false, so the count cannot drop below zero.
bool zirPCIService::connectionReleased(std::uint64_t pid)
{
    if (!ivars_) {
        return false;
    }
    std::lock_guard lock(ivars_->connectionsMutex);
    const auto it = ivars_->connections.find(pid);
    if (it == ivars_->connections.end()) {
        return false;
    }
    if (--it->second > 0) {
        return false;
    }
    ivars_->connections.erase(it);
    return true;
}

// Checks again whether the process has connections, since it may have come back after
// connectionReleased returned true. False means that it did, or that there is no state left, and
// nothing is freed. True does not say that there were buffers to free.
bool zirPCIService::freeBuffersOfGoneProcess(std::uint64_t pid)
{
    if (!ivars_) {
        return false;
    }
    // Held across the free so that a connection of the process starting
    // now cannot make a buffer that this free would take away.
    std::lock_guard lock(ivars_->connectionsMutex);
    if (ivars_->connections.contains(pid)) {
        return false;
    }
    ivars_->buffers.freeOwner(pid);
    return true;
}

// Frees by owner without looking at the connection counts, unlike freeBuffersOfGoneProcess, so it
// also takes buffers from a process that is still connected. It needs no device and works after
// Stop.
dk::kern_return_t zirPCIService::ioBufferMemoryFree(std::uint64_t owner)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    ivars_->buffers.freeOwner(owner);
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::ioBufferMemoryFreeAll(bool includeEngine)
{
    if (!ivars_) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    ivars_->buffers.freeAll(includeEngine);
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getIOBusAddress(std::uint32_t id, std::uint32_t index,
                                                 std::uint64_t* address)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    if (address == nullptr) {
        return kIOReturnBadArgument;
    }
    return ivars_->buffers.busAddress(id, index, address);
}

dk::kern_return_t zirPCIService::getPointerBufferMemory(std::uint32_t id, std::uint32_t index,
                                                        std::shared_ptr<dk::MemoryDescriptor>* memory,
                                                        std::uint64_t serial)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    if (memory == nullptr) {
        return kIOReturnBadArgument;
    }
    return ivars_->buffers.memory(id, index, memory, serial);
}

std::uint64_t zirPCIService::bufferSerial(std::uint32_t id)
{
    return ivars_ ? ivars_->buffers.serialOf(id) : 0;
}

dk::kern_return_t zirPCIService::holdBufferMemoryForMapping(std::uint32_t id, std::uint32_t index,
                                                            std::uint64_t mapper, const void* connection,
                                                            std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    // A missing ivars_ is reported as a bad argument here, where the neighbouring calls report a
    // missing device. The device itself is not required.
    if (!ivars_ || memory == nullptr) {
        return kIOReturnBadArgument;
    }
    return ivars_->buffers.holdForMapping(id, index, mapper, connection, memory);
}

dk::kern_return_t zirPCIService::getPointerPCIBarMemory(std::uint32_t bar,
                                                        std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::shared_ptr<dk::DeviceMemory> deviceMemory;
    // An index beyond 8 bits names no BAR; it must not wrap onto BAR 0.
    const kern_return_t ret = bar > 0xFF
                                  ? kIOReturnBadArgument
                                  : device->copyDeviceMemory(static_cast<std::uint8_t>(bar), &deviceMemory);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - fail: Unable to copy device(%d) memory: 0x%08x", static_cast<int>(bar),
                u32(ret));
        return ret;
    }
    *memory = std::move(deviceMemory);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// Ancillary-data engine

dk::kern_return_t zirPCIService::initAnc()
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    // The engine calls back to enable vector 6 at the point in its own set-up that needs it. The
    // callback takes vectorMutex, so initAnc must not be called with that lock held.
    return ivars_->anc.init(device, [this] { return enableInterruptQueue(kAncVector); });
}

dk::kern_return_t zirPCIService::controlANC(const ziruio_anc_control& control)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    return ivars_->anc.control(*device, control);
}

dk::kern_return_t zirPCIService::setDescriptorANC(const ziruio_anc_desc_t& descriptors)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    return ivars_->anc.setDescriptors(*device, descriptors);
}

dk::kern_return_t zirPCIService::getANCInfo(ziruio_anc_info& info)
{
    // Needs no device, so the engine's information can still be read between Stop and free.
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    ivars_->anc.info(info);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// PTP time, boot and device configuration, reset

dk::kern_return_t zirPCIService::getPTPEpochTime(std::uint64_t* ns)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    // A stopped or absent clock is not an error: the call succeeds with 0, and callers must read 0
    // as no time available.
    if (!latchPtp(*device, ns, &before, &after)) {
        *ns = 0;
    }
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getPTPEpochTimeAndSystemTime(ziruio_system_epoch_t& epoch)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::uint64_t ptpNs = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    // When no clock runs, the call still succeeds but leaves epoch untouched, so a caller that
    // wants to notice this has to clear it beforehand.
    if (latchPtp(*device, &ptpNs, &before, &after)) {
        // The system times are in microseconds and are scaled to nanoseconds: 5 becomes 5000. They
        // lie on either side of the latch, so the PTP time belongs to a moment between them, and
        // their distance bounds the error of a comparison.
        epoch.system_before_ns = before * 1000;
        epoch.system_after_ns = after * 1000;
        epoch.ptp_ns = ptpNs;
    }
    return kIOReturnSuccess;
}

bool zirPCIService::latchPtp(dk::PciDevice& device, std::uint64_t* ptpNs, std::uint64_t* before,
                             std::uint64_t* after)
{
    // The latch and the three result registers are shared by all callers. Without the lock a
    // second latch could fall between the reads and mix the seconds of one moment with the
    // nanoseconds of another.
    std::lock_guard lock(ivars_->ptpLock);
    std::uint32_t running = 0;
    // A function without the PTP registers (the read fails) has no clock.
    if (device.barRead32(1, kPtpRunning, &running) != kIOReturnSuccess || running == 0) {
        return false;
    }
    *before = systemTimeMicroseconds();
    // Nothing else should go between the two time readings, since anything added there widens the
    // interval that the callers get.
    device.barWrite32(1, kPtpCommand, kPtpLatch);
    *after = systemTimeMicroseconds();
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t nanoseconds = 0;
    // The seconds are split over two registers. With high 0, low 2 and nanoseconds 5 the result is
    // 2000000005. The high part is widened before the shift, since shifting a 32-bit value by 32
    // is undefined.
    device.barRead32(1, kPtpSecondsHigh, &high);
    device.barRead32(1, kPtpSecondsLow, &low);
    device.barRead32(1, kPtpNanoseconds, &nanoseconds);
    *ptpNs = (std::uint64_t{high} << 32 | low) * 1000000000ull + nanoseconds;
    return true;
}

dk::kern_return_t zirPCIService::loadBootConfig(ziruio_boot_conf_t& conf)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    conf.rx_media_id = ZIRUIO_ANC_RX_MEDIA_ID;
    conf.tx_media_id = ZIRUIO_ANC_TX_MEDIA_ID;
    conf.rx_ring_id = ZIRUIO_ANC_RX_RING_ID;
    conf.tx_ring_id = ZIRUIO_ANC_TX_RING_ID;
    conf.rx_desc_id = ZIRUIO_ANC_RX_DESC_ID;
    conf.tx_desc_id = ZIRUIO_ANC_TX_DESC_ID;
    // Taken as one copy so that the receive and transmit counts come from the same call to the
    // engine.
    const AncEngine::Slots slots = ivars_->anc.slots();
    conf.rx_slot_count = slots.rx;
    conf.tx_slot_count = slots.tx;
    conf.slot_size0 = AncEngine::kSlotBytes;
    conf.slot_size1 = AncEngine::kSlotBytes;
    const zirtalPCIInfo& location = ivars_->location;
    conf.bus = location.bus;
    conf.device = location.device;
    conf.function = location.function;
    conf.tunnelled = location.tunnelled;
    conf.tunnel_guid = location.tunnelEndpointGuid;
    // Copies the whole field, so location.slotName must be at least as large as conf.slot_name.
    // The last byte is then set to NUL, which ends the text for the reader even if the field was
    // full.
    std::memcpy(conf.slot_name, location.slotName, sizeof conf.slot_name);
    conf.slot_name[sizeof conf.slot_name - 1] = '\0';
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::setDeviceConf(const ziruio_device_conf& conf)
{
    std::shared_ptr<dk::PciDevice> device = pciDevice();
    if (!ivars_ || !device) {
        return kIOReturnNoDevice;
    }
    // A private copy, so that the device is told about the configuration without confMutex held. A
    // callee that logs through cardIndex would otherwise wait for a lock its own thread holds.
    ziruio_device_conf kept{};
    {
        std::lock_guard lock(ivars_->confMutex);
        // Only the first ZIRUIO_DEVICE_CONF_KEPT bytes are taken from the caller; what lies beyond
        // them in the stored structure keeps its initial zeros.
        std::memcpy(&ivars_->conf, &conf, ZIRUIO_DEVICE_CONF_KEPT);
        kept = ivars_->conf;
    }
    // A simulated card takes its HPS port from here.
    device->deviceConfigured(&kept, sizeof kept);
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getDeviceConf(ziruio_device_conf& conf)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    // Bytes beyond the kept part are returned as zeros, whatever the caller's structure held
    // before.
    conf = ziruio_device_conf{};
    std::lock_guard lock(ivars_->confMutex);
    std::memcpy(&conf, &ivars_->conf, ZIRUIO_DEVICE_CONF_KEPT);
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::reset(const ziruio_reset& request)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    // Type and option go to the device as given, and its status is both logged and returned,
    // whether the reset succeeded or not.
    const kern_return_t ret = device->reset(request.type, request.option);
    ZIR_LOG(2, "[%u:%s]zirPCIService - Reset=%d type=%d,option=%d", cardIndex(), locationText().c_str(),
            static_cast<int>(ret), static_cast<int>(request.type), static_cast<int>(request.option));
    return ret;
}
