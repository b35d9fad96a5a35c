#include "driver/zirPCIService.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "driver/driver_log.h"
#include "driver/zirDeviceUserClient.h"

namespace dk = platform::driverkit;
using platform::dispatch::SerialQueue;

namespace {

// Registers of the ancillary status block, from its base.
constexpr std::uint64_t kStatusConfig = 0x04;
constexpr std::uint64_t kStatusPending = 0x0C;
constexpr std::uint64_t kStatusMask = 0x10;
constexpr std::uint64_t kStatusValues = 0x40;

// Engine registers, from a direction's base.
constexpr std::uint64_t kAncControl = 0x00;
constexpr std::uint64_t kAncStatus = 0x04;
constexpr std::uint64_t kAncDescriptor0 = 0x08;
constexpr std::uint64_t kAncDescriptor1 = 0x10;
constexpr std::uint64_t kAncRing = 0x18;
constexpr std::uint64_t kAncMedia = 0x20;
constexpr std::uint32_t kAncStart = 0xB09;
constexpr std::uint32_t kAncReset = 2;
constexpr std::uint32_t kAncReady = 1u << 1;
constexpr unsigned kAncReadyPolls = 100;

// Bits the driver sets in a write-back ring entry to hand it back.
constexpr std::uint64_t kRingWord0Reset = 1ull << 22;
constexpr std::uint64_t kRingWord1Reset = 1ull << 47;
constexpr std::uint64_t kRingEntryBytes = 16;
constexpr std::uint64_t kDescriptorEntryBytes = 24;

// Bounds on one buffer creation. Buffers are backed by one memory file per
// element and by the card's IOMMU window, so a request far beyond these
// could only exhaust the host and would hold the buffer lock meanwhile.
constexpr std::uint64_t kMaxBufferElements = 65536;
constexpr std::uint64_t kMaxBufferBytes = 4ull << 30;

// A pass of vector-6 delivery refills for as long as bits keep arriving;
// this bounds one interrupt's work (the card raises the vector again for
// what is left).
constexpr unsigned kMaxAncPasses = 64;

unsigned u32(dk::kern_return_t status)
{
    return static_cast<std::uint32_t>(status);
}

const char* barTypeName(std::uint32_t value)
{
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
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000ull + static_cast<std::uint64_t>(now.tv_usec);
}

} // namespace

bool zirMatchesFunction(const dk::PciFunctionInfo& info)
{
    return info.vendorId == kZirPciVendorId &&
           (info.deviceId == pf0_st2110_id || info.deviceId == pf1_cpeng_id);
}

std::string zirtalPCIInfo::text() const
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02x:%02x.%x", bus, device, function);
    return buffer;
}

struct zirPCIService::Ivars {
    mutable std::mutex deviceMutex;
    std::shared_ptr<dk::PciDevice> device; // guarded by deviceMutex; Start to Stop

    // Written during Start, before the service is registered; read-only after.
    zirtalPCIInfo location;
    std::uint16_t deviceId = 0;

    std::mutex vectorMutex;
    std::array<InterruptVector, ZIRUIO_VECTOR_COUNT> vectors; // guarded by vectorMutex
    std::shared_ptr<SerialQueue> registryQueue;               // vector 6's queue; vectorMutex

    std::mutex ancLock;
    std::mutex ptpLock;
    std::mutex bufferLock;
    std::vector<std::unique_ptr<zirtalIO_memory>> buffers; // guarded by bufferLock

    std::mutex registryMutex;
    std::vector<zirtalIO_resource> registry; // guarded by registryMutex, changed on registryQueue only

    // Ancillary engine; set up by initAnc during Start.
    bool ancInitialised = false;
    std::uint32_t txSlots = 0;
    std::uint32_t rxSlots = 0;
    std::uint8_t* txRing = nullptr; // driver addresses of the write-back rings
    std::uint8_t* rxRing = nullptr;
    std::uint32_t txInfo = 0; // guarded by ancLock
    std::uint32_t rxInfo = 0; // guarded by ancLock
    std::shared_ptr<dk::DeviceMemory> bar1Memory;
    std::shared_ptr<dk::MemoryMap> bar1Map;
    std::uint64_t statusBlock = 0; // offset of the status block in the mapping

    mutable std::mutex confMutex;
    ziruio_device_conf conf{}; // guarded by confMutex
};

zirPCIService::zirPCIService() = default;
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
    ivars_.reset(new (std::nothrow) Ivars());
    if (!ivars_) {
        ZIR_LOG(1, "zirPCIService - init() - Failed to allocate memory for ivars.");
        return false;
    }
    setName("zirPCIService");
    ZIR_LOG(2, "zirPCIService - init() - Finished.");
    return true;
}

dk::kern_return_t zirPCIService::Start(const std::shared_ptr<dk::Service>& provider)
{
    ZIR_LOG(2, "zirPCIService - Start()");
    kern_return_t ret = Service::Start(provider);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Start() - super::Start failed with error: 0x%08x.", u32(ret));
        return ret;
    }
    if (!ivars_) {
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

    std::uint16_t command = 0;
    device->configRead16(dk::kPciConfigCommand, &command);
    command |= dk::kPciCommandMemorySpace | dk::kPciCommandBusMaster;
    device->configWrite16(dk::kPciConfigCommand, command);

    if (ivars_->deviceId == pf0_st2110_id) {
        ret = device->configureInterrupts(dk::kInterruptTypeMsiX, kVectorCount, kVectorCount);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Fail ConfigureInterrupts=%d ret=%08X", card, where.c_str(),
                    ivars_->deviceId, u32(ret));
        }
    }

    ziruio_pci_info link{};
    getPciInfo(link);
    ZIR_LOG(2, "[%u:%s]zirPCIService - IOPCILinkSpeed=%u width=x%u", card, where.c_str(), link.link_speed,
            link.link_width);

    if (auto tunnelled = device->copyProperty("IOPCITunnelled", false)) {
        const bool* flag = std::get_if<bool>(&*tunnelled);
        if (flag != nullptr && *flag) {
            location.tunnelled = 1;
            ZIR_LOG(2, "[%u:%s]zirPCIService - Found IOPCITunnelled", card, where.c_str());
            auto guid = device->copyProperty("Tunnel Endpoint GUID", true);
            const auto* data = guid ? std::get_if<std::vector<std::uint8_t>>(&*guid) : nullptr;
            if (data != nullptr && data->size() >= 8) {
                std::uint64_t value = 0;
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

    if (ivars_->deviceId == pf0_st2110_id) {
        ret = initAnc();
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(1, "zirPCIService - Start() - Failed to initAnc with error: 0x%08x.", u32(ret));
            return ret;
        }
    }

    ret = RegisterService();
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - Start() - Failed to register service with error: 0x%08x.", u32(ret));
        return ret;
    }
    ZIR_LOG(2, "zirPCIService - Start() - Finished. deviceID=%02X", ivars_->deviceId);
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::Stop(const std::shared_ptr<dk::Service>& provider)
{
    const std::uint16_t id = ivars_ ? ivars_->deviceId : 0;
    ZIR_LOG(2, "zirPCIService - disabling bus lead and memory space. deviceID=%02X", id);
    std::shared_ptr<dk::PciDevice> device = pciDevice();
    if (device) {
        {
            std::lock_guard lock(ivars_->vectorMutex);
            for (InterruptVector& vector : ivars_->vectors) {
                if (vector.enabled && vector.source) {
                    vector.source->cancel();
                }
            }
        }
        // Hold the engine in reset before bus mastering goes, so that it
        // never writes into the buffers that free() returns afterwards.
        stopAnc();
        std::uint16_t command = 0;
        device->configRead16(dk::kPciConfigCommand, &command);
        device->configWrite16(dk::kPciConfigCommand, command & 0xFFF9);
        device->close(shared_from_this());
        std::lock_guard lock(ivars_->deviceMutex);
        ivars_->device.reset();
    }
    return Service::Stop(provider);
}

void zirPCIService::free()
{
    const std::uint16_t id = ivars_ ? ivars_->deviceId : 0;
    ZIR_LOG(2, "zirPCIService - free(). deviceID=%02X", id);
    if (ivars_) {
        ioBufferMemoryFreeAll(true);
        std::vector<std::shared_ptr<SerialQueue>> queues;
        {
            std::lock_guard lock(ivars_->vectorMutex);
            for (InterruptVector& vector : ivars_->vectors) {
                if (vector.source) {
                    vector.source->cancel();
                    vector.source.reset();
                }
                vector.action.reset();
                if (vector.queue) {
                    queues.push_back(std::move(vector.queue));
                }
                vector.enabled = false;
            }
            ivars_->registryQueue.reset();
        }
        for (auto& queue : queues) {
            queue->shutdown();
        }
        {
            std::lock_guard lock(ivars_->registryMutex);
            ivars_->registry.clear();
        }
        ivars_->bar1Map.reset();
        ivars_->bar1Memory.reset();
        ivars_.reset();
    }
    Service::free();
}

dk::kern_return_t zirPCIService::NewUserClient(std::uint32_t type,
                                               std::shared_ptr<dk::UserClient>* userClient)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnError;
    }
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
    return ivars_ ? ivars_->location : zirtalPCIInfo{};
}

unsigned zirPCIService::cardIndex() const
{
    if (!ivars_) {
        return 0;
    }
    std::lock_guard lock(ivars_->confMutex);
    return ivars_->conf.card_index;
}

std::string zirPCIService::locationText() const
{
    return ivars_ ? ivars_->location.text() : std::string("00:00.0");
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
    if (offset % 4 != 0) {
        return kIOReturnBadArgument;
    }
    return kIOReturnSuccess;
}

}  // namespace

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
    std::lock_guard lock(ivars_->vectorMutex);
    InterruptVector& vector = ivars_->vectors[index];
    if (vector.enabled) {
        ZIR_LOG(1, "zirPCIService - Already Enable=%d", static_cast<int>(index));
        return ZIRUIO_REFUSED;
    }

    char name[32];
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
    if (index == kAncVector) {
        ivars_->registryQueue = vector.queue;
    }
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
        if (index != kAncVector) {
            retired = std::move(vector.queue);
        }
    }
    if (retired && !retired->isCurrent()) {
        retired->shutdown();
    }
    return kIOReturnSuccess;
}

void zirPCIService::QueueInterrupt(std::uint32_t index, std::uint64_t /*count*/, std::uint64_t /*time*/)
{
    if (!ivars_) {
        ZIR_LOG(3, "zirPCIService - QueueInterrupt() Arugment is NULL");
        return;
    }
    if (index == kAncVector) {
        deliverAncStatus();
        return;
    }
    std::uint64_t args[ZIRUIO_COMPLETION_MAX_ARGS] = {};
    args[0] = index;
    deliverToAll(args, 1);
}

void zirPCIService::deliverToAll(const std::uint64_t* args, std::uint32_t count)
{
    // A snapshot taken under the registry mutex: a delivery sees the
    // registry either before or after a change, never in between. Sending
    // never blocks, so a client that does not read cannot hold up the rest.
    std::vector<std::shared_ptr<dk::CompletionAction>> targets;
    {
        std::lock_guard lock(ivars_->registryMutex);
        targets.reserve(ivars_->registry.size());
        for (const zirtalIO_resource& entry : ivars_->registry) {
            targets.push_back(entry.completion);
        }
    }
    for (const auto& completion : targets) {
        if (completion) {
            completion->send(kIOReturnSuccess, args, count);
        }
    }
}

void zirPCIService::deliverAncStatus()
{
    const std::shared_ptr<dk::MemoryMap> map = ivars_->bar1Map;
    const std::uint64_t block = ivars_->statusBlock;
    std::uint64_t args[ZIRUIO_COMPLETION_MAX_ARGS] = {};
    args[0] = kAncVector;
    if (!map) {
        deliverToAll(args, ZIRUIO_COMPLETION_MAX_ARGS);
        return;
    }
    const std::uint32_t mask = map->read32(block + kStatusMask);
    for (unsigned pass = 0; pass < kMaxAncPasses; ++pass) {
        std::fill(std::begin(args) + 1, std::end(args), 0);
        unsigned position = 2;
        std::uint32_t deliverable = map->read32(block + kStatusPending) & ~mask;
        while (deliverable != 0 && position < ZIRUIO_COMPLETION_MAX_ARGS) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(deliverable));
            const std::uint32_t single = 1u << bit;
            args[position++] = map->read64(block + kStatusValues + 8ull * bit);
            args[1] |= single;
            map->write32(block + kStatusPending, single);
            deliverable &= ~single;
        }
        deliverToAll(args, ZIRUIO_COMPLETION_MAX_ARGS);
        if ((map->read32(block + kStatusPending) & ~mask) == 0) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Process registry

bool zirPCIService::onRegistryQueue(const platform::dispatch::Work& work)
{
    std::shared_ptr<SerialQueue> queue;
    if (ivars_) {
        std::lock_guard lock(ivars_->vectorMutex);
        queue = ivars_->registryQueue;
    }
    if (!queue) {
        ZIR_LOG(3, "zirPCIService - Function calls not required for this device. index=%u", kAncVector);
        return false;
    }
    return queue->sync(work);
}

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
    kern_return_t ret = kIOReturnSuccess;
    onRegistryQueue([&] {
        std::lock_guard lock(ivars_->registryMutex);
        for (const zirtalIO_resource& entry : ivars_->registry) {
            if (entry.pid == pid) {
                ret = kIOReturnBusy;
                return;
            }
        }
        ivars_->registry.push_back({pid, std::move(completion), client, {}});
        ZIR_LOG(2, "[%u:%s]zirPCIService - registerProcessResource pid=%llu", cardIndex(),
                locationText().c_str(), static_cast<unsigned long long>(pid));
    });
    return ret;
}

dk::kern_return_t zirPCIService::unregisterProcessResource(std::uint64_t pid, const dk::Service* client)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    kern_return_t ret = kIOReturnSuccess;
    onRegistryQueue([&] {
        std::vector<ziruio_resource> streams;
        {
            std::lock_guard lock(ivars_->registryMutex);
            auto& registry = ivars_->registry;
            auto it = std::find_if(registry.begin(), registry.end(), [&](const zirtalIO_resource& entry) {
                return entry.pid == pid && (client == nullptr || entry.client == client);
            });
            if (it == registry.end()) {
                ret = kIOReturnNoDevice;
                return;
            }
            streams = std::move(it->streams);
            registry.erase(it);
        }
        for (const ziruio_resource& stream : streams) {
            if (stream.essence == 2) {
                resetStreamDescriptors(stream);
            }
        }
        ZIR_LOG(2, "[%u:%s]zirPCIService - unregisterProcessResource pid=%llu", cardIndex(),
                locationText().c_str(), static_cast<unsigned long long>(pid));
        maskSet();
    });
    return ret;
}

dk::kern_return_t zirPCIService::registerProcessData(const ziruio_resource& resource)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    kern_return_t ret = kIOReturnSuccess;
    onRegistryQueue([&] {
        bool added = false;
        {
            std::lock_guard lock(ivars_->registryMutex);
            auto& registry = ivars_->registry;
            auto it = std::find_if(registry.begin(), registry.end(),
                                   [&](const zirtalIO_resource& entry) { return entry.pid == resource.pid; });
            if (it == registry.end()) {
                ret = kIOReturnNoDevice;
                return;
            }
            const bool known =
                std::any_of(it->streams.begin(), it->streams.end(), [&](const ziruio_resource& s) {
                    return s.is_rx == resource.is_rx && s.essence == resource.essence &&
                           s.num == resource.num;
                });
            if (!known) {
                it->streams.push_back(resource);
                added = true;
            }
        }
        if (!added) {
            return;
        }
        if (resource.essence == 2) {
            resetStreamDescriptors(resource);
            maskClear(resource.value);
        }
        ZIR_LOG(2, "[%u:%s]zirPCIService - Register dir=%u,essence=%u,num=%u", cardIndex(),
                locationText().c_str(), resource.is_rx, resource.essence, resource.num);
    });
    return ret;
}

dk::kern_return_t zirPCIService::unregisterProcessData(const ziruio_resource& resource)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    kern_return_t ret = kIOReturnSuccess;
    onRegistryQueue([&] {
        std::optional<ziruio_resource> removed;
        {
            std::lock_guard lock(ivars_->registryMutex);
            auto& registry = ivars_->registry;
            auto it = std::find_if(registry.begin(), registry.end(),
                                   [&](const zirtalIO_resource& entry) { return entry.pid == resource.pid; });
            if (it == registry.end()) {
                ret = kIOReturnNoDevice;
                return;
            }
            auto stream = std::find_if(it->streams.begin(), it->streams.end(), [&](const ziruio_resource& s) {
                return s.is_rx == resource.is_rx && s.essence == resource.essence && s.num == resource.num;
            });
            if (stream != it->streams.end()) {
                removed = *stream;
                it->streams.erase(stream);
            }
        }
        if (removed && removed->essence == 2) {
            resetStreamDescriptors(*removed);
            maskSet();
        }
        ZIR_LOG(2, "[%u:%s]zirPCIService - Unregister dir=%u,essence=%u,num=%u", cardIndex(),
                locationText().c_str(), resource.is_rx, resource.essence, resource.num);
    });
    return ret;
}

bool zirPCIService::isExistProcessData(std::uint64_t pid)
{
    if (!ivars_) {
        return false;
    }
    bool exists = false;
    onRegistryQueue([&] {
        bool found = false;
        {
            std::lock_guard lock(ivars_->registryMutex);
            for (const zirtalIO_resource& entry : ivars_->registry) {
                if (entry.pid == pid) {
                    found = true;
                    exists = !entry.streams.empty();
                    break;
                }
            }
        }
        if (found) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - isExistProcessData pid=%llu,is_exist=%d", cardIndex(),
                    locationText().c_str(), static_cast<unsigned long long>(pid), exists ? 1 : 0);
        }
    });
    return exists;
}

dk::kern_return_t zirPCIService::getUseResourcedata(ziruio_use_resource& use)
{
    use = ziruio_use_resource{};
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    onRegistryQueue([&] {
        std::lock_guard lock(ivars_->registryMutex);
        for (const zirtalIO_resource& entry : ivars_->registry) {
            for (const ziruio_resource& stream : entry.streams) {
                const bool rx = stream.is_rx != 0;
                switch (stream.essence) {
                case 0:
                    ++(rx ? use.rx_video : use.tx_video);
                    break;
                case 1:
                    ++(rx ? use.rx_audio : use.tx_audio);
                    break;
                case 2:
                    ++(rx ? use.rx_anc : use.tx_anc);
                    break;
                default:
                    break;
                }
            }
        }
    });
    return kIOReturnSuccess;
}

void zirPCIService::maskClear(std::uint32_t bits)
{
    const std::shared_ptr<dk::MemoryMap> map = ivars_->bar1Map;
    if (!map) {
        return;
    }
    const std::uint64_t block = ivars_->statusBlock;
    const std::uint32_t mask = map->read32(block + kStatusMask);
    if ((mask & bits) == 0) {
        return;
    }
    map->write32(block + kStatusMask, mask & ~bits);
    map->write32(block + kStatusPending, map->read32(block + kStatusPending) | bits);
    ZIR_LOG(2, "[%u:%s]zirPCIService - EPKPLS mask=%08X clear_bit=%08X", cardIndex(), locationText().c_str(),
            mask, bits);
}

void zirPCIService::maskSet()
{
    const std::shared_ptr<dk::MemoryMap> map = ivars_->bar1Map;
    if (!map) {
        return;
    }
    const std::uint64_t block = ivars_->statusBlock;
    const std::uint32_t mask = map->read32(block + kStatusMask);
    if (mask == 0xFFFFFFFFu) {
        return;
    }
    std::uint32_t used = 0;
    {
        std::lock_guard lock(ivars_->registryMutex);
        for (const zirtalIO_resource& entry : ivars_->registry) {
            for (const ziruio_resource& stream : entry.streams) {
                if (stream.essence == 2) {
                    used |= stream.value;
                }
            }
        }
    }
    if ((used | mask) == 0xFFFFFFFFu) {
        return;
    }
    const std::uint32_t added = ~(used | mask);
    map->write32(block + kStatusMask, mask | added);
    ZIR_LOG(2, "[%u:%s]zirPCIService - EPKPLS mask=%08X mask_bit=%08X", cardIndex(), locationText().c_str(),
            mask, added);
}

// ---------------------------------------------------------------------------
// DMA buffers

zirtalIO_memory* zirPCIService::findBuffer(std::uint32_t id)
{
    for (auto& buffer : ivars_->buffers) {
        if (buffer->id == id) {
            return buffer.get();
        }
    }
    return nullptr;
}

void zirPCIService::releaseBuffer(zirtalIO_memory& buffer)
{
    // The device mapping goes first: after completeDma the card can no
    // longer reach the memory, so dropping the memory afterwards is safe.
    for (auto& command : buffer.dma) {
        if (command) {
            if (command->isPrepared()) {
                command->completeDma();
            }
            command.reset();
        }
    }
    buffer.memory.clear();
    buffer.dma.clear();
    buffer.ranges.clear();
    buffer.segments.clear();
}

dk::kern_return_t zirPCIService::checkBufferBounds(std::uint64_t owner, const void* connection, std::uint32_t id,
                                                   std::uint32_t depth)
{
    std::uint64_t processBuffers = 0;
    std::uint64_t processElements = 0;
    std::uint64_t connectionBuffers = 0;
    std::uint64_t connectionElements = 0;
    for (const auto& buffer : ivars_->buffers) {
        if (buffer->engineOwned) {
            continue;
        }
        if (buffer->owner == owner) {
            ++processBuffers;
            processElements += buffer->depth;
        }
        if (connection != nullptr && buffer->connection == connection) {
            ++connectionBuffers;
            connectionElements += buffer->depth;
        }
    }
    const char* what = nullptr;
    std::uint64_t held = 0;
    std::uint64_t limit = 0;
    if (processBuffers + 1 > kMaxBuffersPerProcess) {
        what = "buffers of the process";
        held = processBuffers;
        limit = kMaxBuffersPerProcess;
    } else if (processElements + depth > kMaxElementsPerProcess) {
        what = "elements of the process";
        held = processElements;
        limit = kMaxElementsPerProcess;
    } else if (connection != nullptr && connectionBuffers + 1 > kMaxBuffersPerConnection) {
        what = "buffers of the connection";
        held = connectionBuffers;
        limit = kMaxBuffersPerConnection;
    } else if (connection != nullptr && connectionElements + depth > kMaxElementsPerConnection) {
        what = "elements of the connection";
        held = connectionElements;
        limit = kMaxElementsPerConnection;
    }
    if (what == nullptr) {
        return kIOReturnSuccess;
    }
    ZIR_LOG(1, "[%u:%s]zirPCIService - Refused malloc=0x%08X depth=%u of pid=%llu: %s %llu, limit %llu",
            cardIndex(), locationText().c_str(), id, depth, static_cast<unsigned long long>(owner), what,
            static_cast<unsigned long long>(held), static_cast<unsigned long long>(limit));
    return kIOReturnNoResources;
}

dk::kern_return_t zirPCIService::createBuffer(std::uint64_t owner, std::uint32_t id, std::uint32_t size,
                                              std::uint32_t depth, bool engineOwned, const void* connection)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    const unsigned card = cardIndex();
    const std::string where = locationText();
    std::lock_guard lock(ivars_->bufferLock);
    if (findBuffer(id) != nullptr) {
        ZIR_LOG(2, "[%u:%s]zirPCIService - Error Already malloc=0x%08X", card, where.c_str(), id);
        return kIOReturnBusy;
    }
    if (depth > kMaxBufferElements || static_cast<std::uint64_t>(size) * depth > kMaxBufferBytes) {
        return kIOReturnNoMemory;
    }
    if (!engineOwned) {
        const kern_return_t bounds = checkBufferBounds(owner, connection, id, depth);
        if (bounds != kIOReturnSuccess) {
            return bounds;
        }
    }
    auto entry = std::make_unique<zirtalIO_memory>();
    entry->owner = owner;
    entry->connection = connection;
    entry->id = id;
    entry->size = size;
    entry->depth = depth;
    entry->engineOwned = engineOwned;
    try {
        entry->memory.resize(depth);
        entry->dma.resize(depth);
        entry->ranges.resize(depth);
        entry->segments.resize(depth);
    } catch (const std::bad_alloc&) {
        return kIOReturnNoMemory;
    }

    kern_return_t ret = kIOReturnSuccess;
    for (std::uint32_t i = 0; i < depth && ret == kIOReturnSuccess; ++i) {
        std::shared_ptr<dk::BufferMemoryDescriptor> memory;
        ret = dk::BufferMemoryDescriptor::Create(dk::kMemoryDirectionInOut, size, 0, &memory);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Error IOBufferMemoryDescriptor::Create=%08X", card,
                    where.c_str(), u32(ret));
            break;
        }
        memory->SetLength(size);
        entry->memory[i] = memory;
        memory->GetAddressRange(&entry->ranges[i]);

        std::shared_ptr<dk::DmaCommand> command;
        ret = dk::DmaCommand::create(device, dk::DmaSpecification{64}, &command);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Error IODMACommand::Create=%08X", card, where.c_str(),
                    u32(ret));
            break;
        }
        entry->dma[i] = command;
        std::uint32_t segmentCount = 1;
        dk::DmaSegment segment;
        ret = command->prepareForDma(0, memory, 0, size, nullptr, &segmentCount, &segment);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "[%u:%s]zirPCIService - Error PrepareForDMA=%08X", card, where.c_str(), u32(ret));
            break;
        }
        entry->segments[i] = segment;
    }
    if (ret != kIOReturnSuccess) {
        releaseBuffer(*entry);
        return ret;
    }
    ivars_->buffers.push_back(std::move(entry));
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::ioBufferMemoryMalloc(const ziruio_buffer_malloc_info_t* info,
                                                      const void* connection)
{
    if (!pciDevice()) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    if (info == nullptr) {
        return kIOReturnBadArgument;
    }
    return createBuffer(info->owner, info->id, info->size, info->depth, false, connection);
}

dk::kern_return_t zirPCIService::ioBufferMemoryFree(const ziruio_buffer_malloc_info_t* info)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    if (info == nullptr) {
        return kIOReturnBadArgument;
    }
    if (info->depth >= ZIRUIO_BUFFER_FREE_MAX_DEPTH) {
        ZIR_LOG(1, "zirPCIService - Error Specify size=%u, Max Size=%u", info->depth,
                ZIRUIO_BUFFER_FREE_MAX_DEPTH);
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(ivars_->bufferLock);
    auto& buffers = ivars_->buffers;
    auto it = std::find_if(buffers.begin(), buffers.end(), [&](const auto& b) { return b->id == info->id; });
    if (it == buffers.end()) {
        return kIOReturnSuccess;
    }
    // The engine holds the device addresses of its own buffers for as long
    // as the function runs, and a process frees only what it created.
    if ((*it)->engineOwned || (*it)->owner != info->owner) {
        ZIR_LOG(1, "[%u:%s]zirPCIService - Refused free=0x%08X of pid=%llu: the buffer belongs to %s",
                cardIndex(), locationText().c_str(), info->id, static_cast<unsigned long long>(info->owner),
                (*it)->engineOwned ? "the ancillary engine" : "another process");
        return kIOReturnNotPermitted;
    }
    releaseBuffer(**it);
    buffers.erase(it);
    return kIOReturnSuccess;
}

void zirPCIService::forgetConnection(const void* connection)
{
    if (!ivars_ || connection == nullptr) {
        return;
    }
    std::lock_guard lock(ivars_->bufferLock);
    for (auto& buffer : ivars_->buffers) {
        if (buffer->connection == connection) {
            buffer->connection = nullptr;
        }
    }
}

dk::kern_return_t zirPCIService::ioBufferMemoryFree(std::uint64_t owner)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    std::lock_guard lock(ivars_->bufferLock);
    auto& buffers = ivars_->buffers;
    for (auto it = buffers.begin(); it != buffers.end();) {
        if ((*it)->owner == owner && !(*it)->engineOwned) {
            releaseBuffer(**it);
            it = buffers.erase(it);
        } else {
            ++it;
        }
    }
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::ioBufferMemoryFreeAll(bool includeEngine)
{
    if (!ivars_) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::lock_guard lock(ivars_->bufferLock);
    auto& buffers = ivars_->buffers;
    for (auto it = buffers.begin(); it != buffers.end();) {
        if ((*it)->engineOwned && !includeEngine) {
            ++it;
            continue;
        }
        releaseBuffer(**it);
        it = buffers.erase(it);
    }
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
    std::lock_guard lock(ivars_->bufferLock);
    const zirtalIO_memory* buffer = findBuffer(id);
    if (buffer == nullptr) {
        return kIOReturnNoResources;
    }
    if (index >= buffer->depth) {
        return kIOReturnBadArgument;
    }
    *address = buffer->segments[index].address;
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getPointerBufferMemory(std::uint32_t id, std::uint32_t index,
                                                        std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    if (!ivars_ || !pciDevice()) {
        return kIOReturnNoDevice;
    }
    if (memory == nullptr) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(ivars_->bufferLock);
    const zirtalIO_memory* buffer = findBuffer(id);
    if (buffer == nullptr) {
        return kIOReturnNoResources;
    }
    if (index >= buffer->depth) {
        return kIOReturnBadArgument;
    }
    *memory = buffer->memory[index];
    return kIOReturnSuccess;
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

dk::kern_return_t zirPCIService::initEngineBuffer(std::uint32_t id, std::uint64_t size,
                                                  zirtalIO_memory** created)
{
    const kern_return_t ret = createBuffer(kAncOwner, id, static_cast<std::uint32_t>(size), 1, true);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - _initIOBufferDMA id=%u ret=%08X", id, u32(ret));
        return ret;
    }
    std::lock_guard lock(ivars_->bufferLock);
    *created = findBuffer(id);
    return kIOReturnSuccess;
}

void zirPCIService::freeEngineBuffers(std::initializer_list<std::uint32_t> ids)
{
    std::lock_guard lock(ivars_->bufferLock);
    auto& buffers = ivars_->buffers;
    for (std::uint32_t id : ids) {
        auto it = std::find_if(buffers.begin(), buffers.end(), [&](const auto& b) { return b->id == id; });
        if (it != buffers.end()) {
            releaseBuffer(**it);
            buffers.erase(it);
        }
    }
}

dk::kern_return_t zirPCIService::initAnc()
{
    ZIR_LOG(2, "[%u:%s]zirPCIService - InitAnc Start", cardIndex(), locationText().c_str());
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    if (ivars_->ancInitialised) {
        ZIR_LOG(1, "zirPCIService - Already initialized");
        return kIOReturnBusy;
    }
    Ivars& iv = *ivars_;
    iv.rxSlots = 1u << 11;
    iv.txSlots = 1u << 11;

    // Write-back rings.
    {
        zirtalIO_memory* tx = nullptr;
        zirtalIO_memory* rx = nullptr;
        kern_return_t ret = initEngineBuffer(ZIRUIO_ANC_TX_RING_ID, iv.txSlots * kRingEntryBytes, &tx);
        if (ret == kIOReturnSuccess) {
            iv.txRing = reinterpret_cast<std::uint8_t*>(tx->ranges[0].address);
            ret = device->barWrite64(1, kAncTxBase + kAncRing, tx->segments[0].address);
        }
        if (ret == kIOReturnSuccess) {
            ret = initEngineBuffer(ZIRUIO_ANC_RX_RING_ID, iv.txSlots * kRingEntryBytes, &rx);
        }
        if (ret == kIOReturnSuccess) {
            iv.rxRing = reinterpret_cast<std::uint8_t*>(rx->ranges[0].address);
            ret = device->barWrite64(1, kAncRxBase + kAncRing, rx->segments[0].address);
        }
        if (ret != kIOReturnSuccess) {
            iv.txRing = nullptr;
            iv.rxRing = nullptr;
            freeEngineBuffers({ZIRUIO_ANC_TX_RING_ID, ZIRUIO_ANC_RX_RING_ID});
            ZIR_LOG(1, "zirPCIService - _init_anc_writeback ret=%08X", u32(ret));
            return ret;
        }
    }
    // Media buffers.
    {
        zirtalIO_memory* tx = nullptr;
        zirtalIO_memory* rx = nullptr;
        kern_return_t ret =
            initEngineBuffer(ZIRUIO_ANC_TX_MEDIA_ID, std::uint64_t{iv.rxSlots} * kSlotBytes, &tx);
        if (ret == kIOReturnSuccess) {
            ret = initEngineBuffer(ZIRUIO_ANC_RX_MEDIA_ID, std::uint64_t{iv.rxSlots} * kSlotBytes, &rx);
        }
        if (ret == kIOReturnSuccess) {
            ret = device->barWrite64(1, kAncRxBase + kAncMedia, rx->segments[0].address);
        }
        if (ret != kIOReturnSuccess) {
            freeEngineBuffers({ZIRUIO_ANC_TX_MEDIA_ID, ZIRUIO_ANC_RX_MEDIA_ID});
            ZIR_LOG(1, "zirPCIService - _init_anc_media_buffer ret=%08X", u32(ret));
            return ret;
        }
    }
    // Descriptor buffers.
    {
        zirtalIO_memory* tx = nullptr;
        zirtalIO_memory* rx = nullptr;
        kern_return_t ret = initEngineBuffer(ZIRUIO_ANC_TX_DESC_ID, iv.rxSlots * kDescriptorEntryBytes, &tx);
        if (ret == kIOReturnSuccess) {
            ret = initEngineBuffer(ZIRUIO_ANC_RX_DESC_ID, iv.rxSlots * kDescriptorEntryBytes, &rx);
        }
        if (ret != kIOReturnSuccess) {
            freeEngineBuffers({ZIRUIO_ANC_TX_DESC_ID, ZIRUIO_ANC_RX_DESC_ID});
            ZIR_LOG(1, "zirPCIService - _init_anc_desc_buffer ret=%08X", u32(ret));
            return ret;
        }
    }

    kern_return_t ret = controlANC({0, 2, 0});
    if (ret == kIOReturnSuccess) {
        ret = controlANC({1, 2, 0});
    }
    if (ret != kIOReturnSuccess) {
        return ret;
    }

    ret = device->copyDeviceMemory(1, &iv.bar1Memory);
    if (ret == kIOReturnSuccess) {
        ret = iv.bar1Memory->CreateMapping(&iv.bar1Map);
    }
    if (ret != kIOReturnSuccess || !iv.bar1Map) {
        ZIR_LOG(1, "zirPCIService - iMap of PCI BAR");
        iv.bar1Map.reset();
        return ZIRUIO_REFUSED;
    }
    iv.statusBlock = kStatusBlock;
    ZIR_LOG(2, "[%u:%s]zirPCIService - EPCPLS CONFIG_STAT=%08X", cardIndex(), locationText().c_str(),
            iv.bar1Map->read32(iv.statusBlock + kStatusConfig));

    enableInterruptQueue(kAncVector);

    iv.bar1Map->write32(iv.statusBlock + kStatusMask, 0xFFFFFFFFu);
    iv.bar1Map->write32(iv.statusBlock + kStatusPending, 0xFFFFFFFFu);

    iv.ancInitialised = true;
    ZIR_LOG(2, "[%u:%s]zirPCIService - InitAnc End: Tx slot=%u Rx slot=%u", cardIndex(),
            locationText().c_str(), iv.txSlots, iv.rxSlots);
    return kIOReturnSuccess;
}

void zirPCIService::resetRing(bool rx)
{
    std::uint8_t* ring = rx ? ivars_->rxRing : ivars_->txRing;
    const std::uint32_t slots = rx ? ivars_->rxSlots : ivars_->txSlots;
    if (ring == nullptr) {
        return;
    }
    // The ring is shared with the card (and with registry resets that run
    // without the ancillary lock), so each word changes in one atomic step.
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto* words = reinterpret_cast<std::uint64_t*>(ring + kRingEntryBytes * i);
        std::atomic_ref<std::uint64_t>(words[0]).fetch_or(kRingWord0Reset);
        std::atomic_ref<std::uint64_t>(words[1]).fetch_or(kRingWord1Reset);
    }
}

void zirPCIService::resetStreamDescriptors(const ziruio_resource& resource)
{
    const bool rx = resource.is_rx == 1;
    std::uint8_t* ring = rx ? ivars_->rxRing : ivars_->txRing;
    const std::uint32_t slots = rx ? ivars_->rxSlots : ivars_->txSlots;
    if (ring == nullptr || slots == 0) {
        return;
    }
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto* words = reinterpret_cast<std::uint64_t*>(ring + kRingEntryBytes * i);
        std::atomic_ref<std::uint64_t> first(words[0]);
        if (((first.load() >> 24) & 0xFF) == resource.num) {
            first.fetch_or(kRingWord0Reset);
            std::atomic_ref<std::uint64_t>(words[1]).fetch_or(kRingWord1Reset);
        }
    }
}

dk::kern_return_t zirPCIService::controlANC(const ziruio_anc_control& control)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    const bool rx = (control.is_rx & 0xFF) != 0;
    const std::uint64_t base = rx ? kAncRxBase : kAncTxBase;
    std::lock_guard lock(ivars_->ancLock);
    if (control.control == 0 || control.control == 2) {
        device->barWrite32(1, base + kAncControl, kAncReset);
        device->barWrite32(1, base + kAncControl, 0);
        dk::sleepMs(1);
        resetRing(rx);
        (rx ? ivars_->rxInfo : ivars_->txInfo) = 0;
    }
    if (control.control == 1 || control.control == 2) {
        device->barWrite32(1, base + kAncControl, kAncStart);
    }
    ZIR_LOG(2, "[%u:%s]zirPCIService - controlANC: is_rx=%u control=%u(r_num=%u)", cardIndex(),
            locationText().c_str(), control.is_rx & 0xFF, control.control, control.ring_num);
    return kIOReturnSuccess;
}

void zirPCIService::stopAnc()
{
    auto device = pciDevice();
    if (!device || !ivars_->ancInitialised) {
        return;
    }
    std::lock_guard lock(ivars_->ancLock);
    device->barWrite32(1, kAncTxBase + kAncControl, kAncReset);
    device->barWrite32(1, kAncRxBase + kAncControl, kAncReset);
}

dk::kern_return_t zirPCIService::setDescriptorANC(const ziruio_anc_desc_t& descriptors)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    if (descriptors.count == 0) {
        return kIOReturnSuccess;
    }
    const std::uint64_t base = descriptors.is_rx != 0 ? kAncRxBase : kAncTxBase;
    const std::uint32_t count = std::min<std::uint32_t>(descriptors.count, ZIRUIO_ANC_DESC_CAPACITY);
    std::lock_guard lock(ivars_->ancLock);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (unsigned poll = 0; poll < kAncReadyPolls; ++poll) {
            std::uint32_t status = 0;
            device->barRead32(1, base + kAncStatus, &status);
            if (status != 0xFFFFFFFFu && (status & kAncReady) != 0) {
                device->barWrite64(1, base + kAncDescriptor0, descriptors.desc[i].word0);
                device->barWrite64(1, base + kAncDescriptor1, descriptors.desc[i].word1);
                dk::delayUs(5);
                break;
            }
            dk::delayUs(2);
        }
    }
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getANCInfo(ziruio_anc_info& info)
{
    if (!ivars_) {
        return kIOReturnNoDevice;
    }
    std::lock_guard lock(ivars_->ancLock);
    info.tx = ivars_->txInfo;
    info.rx = ivars_->rxInfo;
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
    std::lock_guard lock(ivars_->ptpLock);
    std::uint32_t running = 0;
    // A function without the PTP registers (the read fails) has no clock.
    if (device->barRead32(1, kPtpRunning, &running) != kIOReturnSuccess || running == 0) {
        *ns = 0;
        return kIOReturnSuccess;
    }
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t nanoseconds = 0;
    device->barWrite32(1, kPtpCommand, kPtpLatch);
    device->barRead32(1, kPtpSecondsHigh, &high);
    device->barRead32(1, kPtpSecondsLow, &low);
    device->barRead32(1, kPtpNanoseconds, &nanoseconds);
    *ns = (std::uint64_t{high} << 32 | low) * 1000000000ull + nanoseconds;
    return kIOReturnSuccess;
}

dk::kern_return_t zirPCIService::getPTPEpochTimeAndSystemTime(ziruio_system_epoch_t& epoch)
{
    auto device = pciDevice();
    if (!device) {
        ZIR_LOG(1, "zirPCIService - Not Initialized");
        return kIOReturnNoDevice;
    }
    std::lock_guard lock(ivars_->ptpLock);
    std::uint32_t running = 0;
    if (device->barRead32(1, kPtpRunning, &running) != kIOReturnSuccess || running == 0) {
        return kIOReturnSuccess;
    }
    const std::uint64_t before = systemTimeMicroseconds();
    device->barWrite32(1, kPtpCommand, kPtpLatch);
    const std::uint64_t after = systemTimeMicroseconds();
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t nanoseconds = 0;
    device->barRead32(1, kPtpSecondsHigh, &high);
    device->barRead32(1, kPtpSecondsLow, &low);
    device->barRead32(1, kPtpNanoseconds, &nanoseconds);
    epoch.system_before_ns = before * 1000;
    epoch.system_after_ns = after * 1000;
    epoch.ptp_ns = (std::uint64_t{high} << 32 | low) * 1000000000ull + nanoseconds;
    return kIOReturnSuccess;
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
    conf.rx_slot_count = ivars_->rxSlots;
    conf.tx_slot_count = ivars_->txSlots;
    conf.slot_size0 = kSlotBytes;
    conf.slot_size1 = kSlotBytes;
    const zirtalPCIInfo& location = ivars_->location;
    conf.bus = location.bus;
    conf.device = location.device;
    conf.function = location.function;
    conf.tunnelled = location.tunnelled;
    conf.tunnel_guid = location.tunnelEndpointGuid;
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
    ziruio_device_conf kept{};
    {
        std::lock_guard lock(ivars_->confMutex);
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
    const kern_return_t ret = device->reset(request.type, request.option);
    ZIR_LOG(2, "[%u:%s]zirPCIService - Reset=%d type=%d,option=%d", cardIndex(), locationText().c_str(),
            static_cast<int>(ret), static_cast<int>(request.type), static_cast<int>(request.option));
    return ret;
}
