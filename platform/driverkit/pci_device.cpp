/*
 * Implements a PCI device handle and the per-vector interrupt sources attached to it. Config and
 * BAR accesses check their arguments here and are then forwarded to the backend with this device's
 * address. An interrupt enters through deliverInterrupt, finds its source by vector, is counted
 * there, and reaches the handler later on that source's serial queue. configureInterrupts has to
 * succeed before a source can be created, because it sizes the slot table that create claims from.
 * The slot table and each source have separate mutexes, which are never held together, and neither
 * is held while a handler or the backend runs.
 */
#include <exception>

#include "platform/driverkit/driverkit.h"
#include "platform/driverkit/driverkit_internal.h"
#include "platform/log/log.h"

namespace platform::driverkit {

namespace {

const platform::log::Log& log()
{
    static const platform::log::Log instance("zir.driverkit", "pci");
    return instance;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interrupt state

struct InterruptDispatchSource::State : std::enable_shared_from_this<State> {
    // Weak because the device's slot table already holds this state strongly; a strong pointer
    // back would keep both alive forever.
    std::weak_ptr<PciDevice> device;
    std::uint32_t index = 0;
    std::shared_ptr<platform::dispatch::SerialQueue> queue;

    std::mutex mutex;
    Handler handler;
    bool enabled = false;
    bool cancelled = false;
    // True from the moment a run is queued until that run starts, so at most one run waits in the
    // queue per source.
    bool scheduled = false;
    // Interrupts counted since the last run took them; the handler receives this as its count.
    std::uint64_t pending = 0;
    std::uint64_t lastTime = 0;

    // Called on the raising thread, so it only counts and queues. Interrupts arriving while
    // disabled or cancelled are dropped, not remembered. Three interrupts before the queue gets to
    // run give one handler call with count 3 and the time of the third.
    void deliver()
    {
        {
            std::lock_guard lock(mutex);
            if (!enabled || cancelled) {
                return;
            }
            ++pending;
            lastTime = monotonicNs();
            if (scheduled) {
                return;  // coalesced into the run already queued
            }
            scheduled = true;
        }
        // The queued block shares ownership, so the state outlives its InterruptDispatchSource if
        // the run is still waiting.
        auto self = shared_from_this();
        if (!queue->async([self] { self->run(); })) {
            std::lock_guard lock(mutex);
            // The queue refused the block. Were scheduled left true, every later interrupt would
            // coalesce into a run that never comes.
            scheduled = false;
            pending = 0;
        }
    }

    void run()
    {
        Handler copy;
        std::uint64_t count = 0;
        std::uint64_t time = 0;
        {
            std::lock_guard lock(mutex);
            // Cleared before the handler is called, so an interrupt arriving during the handler
            // queues another run instead of being lost.
            scheduled = false;
            count = pending;
            time = lastTime;
            pending = 0;
            // Checked again because the source may have been disabled or cancelled between
            // queueing and running; the count taken above is then discarded.
            if (!enabled || cancelled || count == 0) {
                return;
            }
            // The handler is called from a copy with the mutex released, so it may itself call
            // setHandler, setEnable or cancel, which take the same non-recursive mutex.
            copy = handler;
        }
        if (!copy) {
            return;
        }
        // Exceptions stop here and are logged, so a throwing handler doesn't unwind into the queue
        // and later interrupts are still delivered.
        try {
            copy(count, time);
        } catch (const std::exception& error) {
            log().write(platform::log::Type::Error,
                        "interrupt handler of vector " + std::to_string(index) + " threw: " + error.what());
        } catch (...) {
            log().write(platform::log::Type::Error,
                        "interrupt handler of vector " + std::to_string(index) + " threw");
        }
    }
};


// ---------------------------------------------------------------------------
// PciDevice

PciDevice::~PciDevice() = default;

// One client at a time holds the device. Opening again as the same client succeeds but is not
// counted, so a single close releases it. The opener is held weakly: a client destroyed without
// closing no longer blocks the next one.
kern_return_t PciDevice::open(const std::shared_ptr<Service>& forClient, std::uint32_t)
{
    if (!forClient) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(openMutex_);
    const auto current = opener_.lock();
    if (current && current != forClient) {
        return kIOReturnExclusiveAccess;
    }
    opener_ = forClient;
    return kIOReturnSuccess;
}

void PciDevice::close(const std::shared_ptr<Service>& forClient, std::uint32_t)
{
    {
        std::lock_guard lock(openMutex_);
        // Only the current opener may close; a call from another client changes nothing.
        if (opener_.lock() != forClient) {
            return;
        }
        opener_.reset();
    }
    // A closed device delivers nothing.
    std::vector<std::shared_ptr<InterruptDispatchSource::State>> sources;
    {
        std::lock_guard lock(interrupts_->mutex);
        // The list is copied so that each source's mutex is taken after the table's has been
        // released.
        sources = interrupts_->sources;
    }
    for (const auto& source : sources) {
        if (source) {
            std::lock_guard lock(source->mutex);
            // Disabled, not cancelled: the source keeps its slot and handler, and setEnable(true)
            // starts delivery again.
            source->enabled = false;
        }
    }
}

bool PciDevice::isOpen() const
{
    std::lock_guard lock(openMutex_);
    return !opener_.expired();
}

kern_return_t PciDevice::getBusDeviceFunction(std::uint8_t* bus, std::uint8_t* device, std::uint8_t* function) const
{
    if (bus == nullptr || device == nullptr || function == nullptr) {
        return kIOReturnBadArgument;
    }
    *bus = info_.address.bus;
    *device = info_.address.device;
    *function = info_.address.function;
    return kIOReturnSuccess;
}

namespace {

// Shared by the three config read widths, with sizeof(T) as the access width. On failure a
// non-null value is set to all ones, which is what a PCI read of an absent device returns, so
// callers that ignore the status still see a defined value.
template <class T>
kern_return_t configRead(PciBackend& backend, const PciAddress& address, std::uint64_t offset, T* value)
{
    if (value == nullptr) {
        return kIOReturnBadArgument;
    }
    std::uint32_t wide = 0xFFFFFFFFu;
    // The range is checked before narrowing to 16 bits; otherwise 0x10004 would wrap and read
    // register 0x0004.
    const kern_return_t status =
        offset > 0xFFF ? kIOReturnBadArgument
                       : backend.configRead(address, static_cast<std::uint16_t>(offset), sizeof(T), &wide);
    *value = status == kIOReturnSuccess ? static_cast<T>(wide) : static_cast<T>(~T{0});
    return status;
}

// Same contract as configRead, for the six BARs numbered 0 to 5. The offset is not checked against
// the BAR size here; that is left to the backend.
template <class T>
kern_return_t barRead(PciBackend& backend, const PciAddress& address, std::uint8_t bar, std::uint64_t offset,
                      T* value)
{
    if (value == nullptr) {
        return kIOReturnBadArgument;
    }
    std::uint64_t wide = ~0ull;
    const kern_return_t status = bar > 5 ? kIOReturnBadArgument : backend.barRead(address, bar, offset, sizeof(T), &wide);
    *value = status == kIOReturnSuccess ? static_cast<T>(wide) : static_cast<T>(~T{0});
    return status;
}

}  // namespace

kern_return_t PciDevice::configRead8(std::uint64_t offset, std::uint8_t* value) const
{
    return configRead(*backend_, info_.address, offset, value);
}

kern_return_t PciDevice::configRead16(std::uint64_t offset, std::uint16_t* value) const
{
    return configRead(*backend_, info_.address, offset, value);
}

kern_return_t PciDevice::configRead32(std::uint64_t offset, std::uint32_t* value) const
{
    return configRead(*backend_, info_.address, offset, value);
}

// The config writes apply the same 0xFFF limit before narrowing the offset; alignment is left to
// the backend.
kern_return_t PciDevice::configWrite8(std::uint64_t offset, std::uint8_t value) const
{
    return offset > 0xFFF ? kIOReturnBadArgument
                          : backend_->configWrite(info_.address, static_cast<std::uint16_t>(offset), 1, value);
}

kern_return_t PciDevice::configWrite16(std::uint64_t offset, std::uint16_t value) const
{
    return offset > 0xFFF ? kIOReturnBadArgument
                          : backend_->configWrite(info_.address, static_cast<std::uint16_t>(offset), 2, value);
}

kern_return_t PciDevice::configWrite32(std::uint64_t offset, std::uint32_t value) const
{
    return offset > 0xFFF ? kIOReturnBadArgument
                          : backend_->configWrite(info_.address, static_cast<std::uint16_t>(offset), 4, value);
}

kern_return_t PciDevice::barRead8(std::uint8_t bar, std::uint64_t offset, std::uint8_t* value) const
{
    return barRead(*backend_, info_.address, bar, offset, value);
}

kern_return_t PciDevice::barRead16(std::uint8_t bar, std::uint64_t offset, std::uint16_t* value) const
{
    return barRead(*backend_, info_.address, bar, offset, value);
}

kern_return_t PciDevice::barRead32(std::uint8_t bar, std::uint64_t offset, std::uint32_t* value) const
{
    return barRead(*backend_, info_.address, bar, offset, value);
}

kern_return_t PciDevice::barRead64(std::uint8_t bar, std::uint64_t offset, std::uint64_t* value) const
{
    return barRead(*backend_, info_.address, bar, offset, value);
}

kern_return_t PciDevice::barWrite8(std::uint8_t bar, std::uint64_t offset, std::uint8_t value) const
{
    return bar > 5 ? kIOReturnBadArgument : backend_->barWrite(info_.address, bar, offset, 1, value);
}

kern_return_t PciDevice::barWrite16(std::uint8_t bar, std::uint64_t offset, std::uint16_t value) const
{
    return bar > 5 ? kIOReturnBadArgument : backend_->barWrite(info_.address, bar, offset, 2, value);
}

kern_return_t PciDevice::barWrite32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value) const
{
    return bar > 5 ? kIOReturnBadArgument : backend_->barWrite(info_.address, bar, offset, 4, value);
}

kern_return_t PciDevice::barWrite64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value) const
{
    return bar > 5 ? kIOReturnBadArgument : backend_->barWrite(info_.address, bar, offset, 8, value);
}

// Walks the linked list of capabilities in config space, where each entry has its id at +0 and the
// offset of the next entry at +1. With entries at 0x40 (id 0x10) and 0x80 (id 0x11), a search for
// 0x11 from 0 reads 0x40 from the header, sees id 0x10, follows the link and returns 0x80.
kern_return_t PciDevice::findCapability(std::uint32_t capabilityId, std::uint64_t searchOffset,
                                        std::uint64_t* foundOffset) const
{
    if (foundOffset == nullptr || capabilityId > 0xFF) {
        return kIOReturnBadArgument;
    }
    *foundOffset = 0;
    std::uint16_t status = 0;
    // Bit 4 of the Status register says whether the device has a capability list at all; without
    // it the pointer at 0x34 has no meaning.
    if (configRead16(0x06, &status) != kIOReturnSuccess || (status & 0x10) == 0) {
        return kIOReturnNotFound;
    }
    std::uint8_t pointer = 0;
    if (searchOffset == 0) {
        configRead8(0x34, &pointer);
    } else {
        // A nonzero searchOffset is the offset of a capability found earlier. The search resumes
        // at its successor, so repeated calls step through several entries with the same id.
        configRead8(searchOffset + 1, &pointer);
    }
    // A list longer than the space can hold is a loop: stop.
    for (int hops = 0; hops < 48 && pointer >= 0x40; ++hops) {
        // The two low bits of a capability pointer are reserved, since entries are 4-byte aligned.
        // The 192 bytes from 0x40 to 0xFF therefore hold at most 48 entries, the loop's limit.
        pointer &= 0xFC;
        std::uint8_t id = 0;
        configRead8(pointer, &id);
        if (id == capabilityId) {
            *foundOffset = pointer;
            return kIOReturnSuccess;
        }
        configRead8(pointer + 1u, &pointer);
    }
    return kIOReturnNotFound;
}

kern_return_t PciDevice::reset(std::uint32_t type, std::uint32_t options) const
{
    return backend_->reset(info_.address, type, options);
}

void PciDevice::deviceConfigured(const void* record, std::size_t size) const
{
    backend_->deviceConfigured(info_.address, record, size);
}

// Grants as many MSI-X vectors as the device has, up to maxVectors. With 8 available, a request
// for 1 to 4 yields 4; with 2 available, a request for at least 4 fails and leaves the earlier
// configuration alone.
kern_return_t PciDevice::configureInterrupts(std::uint32_t interruptType, std::uint32_t minVectors,
                                             std::uint32_t maxVectors)
{
    if (interruptType != kInterruptTypeMsiX) {
        return kIOReturnUnsupported;
    }
    if (minVectors == 0 || maxVectors < minVectors) {
        return kIOReturnBadArgument;
    }
    // Asked before taking our mutex, for the lock order explained in copyDeviceMemory.
    const std::uint32_t available = backend_->msixVectorCount(info_.address);
    if (available < minVectors) {
        return kIOReturnNoResources;
    }
    std::lock_guard lock(interrupts_->mutex);
    interrupts_->configured = std::min(available, maxVectors);
    // Sources below the new count keep their slots; those above it lose them and receive no more
    // interrupts.
    interrupts_->sources.resize(interrupts_->configured);
    return kIOReturnSuccess;
}

std::uint32_t PciDevice::interruptVectorCount() const
{
    std::lock_guard lock(interrupts_->mutex);
    return interrupts_->configured;
}

// Hands out one shared DeviceMemory per BAR, created on first request and cached in the device.
kern_return_t PciDevice::copyDeviceMemory(std::uint8_t bar, std::shared_ptr<DeviceMemory>* memory)
{
    if (memory == nullptr || bar > 5) {
        return kIOReturnBadArgument;
    }
    {
        std::lock_guard lock(interrupts_->mutex);
        if (interrupts_->bars[bar]) {
            *memory = interrupts_->bars[bar];
            return kIOReturnSuccess;
        }
    }
    // No lock of ours is held while calling the backend: a backend may raise
    // interrupts under its own lock, and delivery takes ours.
    BarInfo info = backend_->barInfo(info_.address, bar);
    if (info.size == 0) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<DeviceMemory> created(new DeviceMemory);
    created->device_ = std::static_pointer_cast<PciDevice>(shared_from_this());
    created->backend_ = backend_;
    created->address_ = info_.address;
    created->bar_ = bar;
    created->info_ = std::move(info);
    std::lock_guard lock(interrupts_->mutex);
    // Another thread may have created the object while the mutex was free. The first one stored
    // wins, so every caller gets the same object.
    if (!interrupts_->bars[bar]) {
        interrupts_->bars[bar] = created;
    }
    *memory = interrupts_->bars[bar];
    return kIOReturnSuccess;
}

void PciDevice::deliverInterrupt(std::uint32_t vector)
{
    std::shared_ptr<InterruptDispatchSource::State> source;
    {
        std::lock_guard lock(interrupts_->mutex);
        if (vector < interrupts_->sources.size()) {
            // Taking a shared reference lets deliver run after the table mutex is released, even
            // if the source is cancelled meanwhile. A vector with no source is ignored.
            source = interrupts_->sources[vector];
        }
    }
    if (source) {
        source->deliver();
    }
}

// ---------------------------------------------------------------------------
// InterruptDispatchSource

kern_return_t InterruptDispatchSource::create(const std::shared_ptr<PciDevice>& device, std::uint32_t index,
                                              std::shared_ptr<platform::dispatch::SerialQueue> queue,
                                              std::shared_ptr<InterruptDispatchSource>* out)
{
    if (!device || !queue || out == nullptr) {
        return kIOReturnBadArgument;
    }
    auto state = std::make_shared<State>();
    state->device = device;
    state->index = index;
    state->queue = std::move(queue);
    {
        std::lock_guard lock(device->interrupts_->mutex);
        auto& sources = device->interrupts_->sources;
        // Also the result when configureInterrupts has not yet granted this vector.
        if (index >= sources.size()) {
            return kIOReturnNoInterrupt;
        }
        if (sources[index]) {
            return kIOReturnExclusiveAccess;
        }
        // The slot is claimed while the state is still disabled, so nothing is delivered until
        // setEnable(true).
        sources[index] = state;
    }
    std::shared_ptr<InterruptDispatchSource> source(new InterruptDispatchSource);
    source->state_ = std::move(state);
    *out = std::move(source);
    return kIOReturnSuccess;
}

InterruptDispatchSource::~InterruptDispatchSource()
{
    cancel();
}

// Takes effect from the next run; a run that has already copied the old handler still calls it.
kern_return_t InterruptDispatchSource::setHandler(Handler handler)
{
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        return kIOReturnNotOpen;
    }
    state_->handler = std::move(handler);
    return kIOReturnSuccess;
}

// Disabling doesn't wait for a handler already running; cancel does, except when called on the
// queue itself.
kern_return_t InterruptDispatchSource::setEnable(bool enable)
{
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        return kIOReturnNotOpen;
    }
    state_->enabled = enable;
    return kIOReturnSuccess;
}

// Permanent and repeatable. The flags are set first so no new run is queued, then the slot is
// freed for another source, then the queue is drained.
void InterruptDispatchSource::cancel()
{
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        state_->enabled = false;
    }
    if (const auto device = state_->device.lock()) {
        std::lock_guard lock(device->interrupts_->mutex);
        auto& sources = device->interrupts_->sources;
        // The slot may no longer be ours. If the table shrank from 4 to 2 and grew back to 4, slot
        // 3 was emptied and may belong to a newer source, which must stay.
        if (state_->index < sources.size() && sources[state_->index] == state_) {
            sources[state_->index].reset();
        }
    }
    // Let a run in progress finish so that nothing runs after we return.
    if (!state_->queue->isCurrent()) {
        state_->queue->sync([] {});
    }
}

std::uint32_t InterruptDispatchSource::index() const
{
    return state_->index;
}

}  // namespace platform::driverkit
