/*
 * Turns a request for an id, an element size and a depth into host memory a PCI card can reach,
 * and takes it apart again. A creation passes the size limits, the element bounds, the shared
 * account and the address window before it allocates, prepares each element for DMA and only then
 * joins `buffers_`, where lookups, mappings and frees find it by id. An entry leaves that list
 * only through `release`, which ends the card's access before memory and leases go. The freeing
 * methods then signal `released_`, on which a creation may be waiting for its id.
 */
#include "driver/DmaBufferPool.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "driver/driver_log.h"

namespace dk = platform::driverkit;

namespace {

// Bounds on one buffer creation. Buffers are backed by host memory and by
// the card's IOMMU window, so a request far beyond these could only
// exhaust the host and would hold the buffer lock meanwhile.
constexpr std::uint64_t kMaxBufferElements = 65536;
// Limits the product of size and depth, 4 GiB inclusive. Clients meet the tighter element bounds
// of `checkBounds` as well, so the element limit above is the effective one for engine buffers
// alone.
constexpr std::uint64_t kMaxBufferBytes = 4ull << 30;

// For the %08X log fields: a negative status wraps modulo 2^32, so -1 would print as FFFFFFFF.
unsigned u32(dk::kern_return_t status)
{
    return static_cast<std::uint32_t>(status);
}

// Whether element `index` of `buffer` (null: an unknown id) exists.
dk::kern_return_t elementStatus(const zirtalIO_memory* buffer, std::uint32_t index)
{
    if (buffer == nullptr) {
        return kIOReturnNoResources;
    }
    // A depth of 4 accepts indexes 0 to 3; a buffer of depth 0 exists but has no valid index.
    return index < buffer->depth ? kIOReturnSuccess : kIOReturnBadArgument;
}

}  // namespace

DmaBufferPool::DmaBufferPool(std::function<std::string()> logPrefix,
                             std::shared_ptr<DmaBufferAccount> account)
    : logPrefix_(std::move(logPrefix)), account_(std::move(account))
{
}

DmaBufferPool::~DmaBufferPool()
{
    // The engine's buffers go too: once the pool is gone nothing else would complete their DMA.
    freeAll(true);
}

// Engine and client buffers share one id space, and `create` refuses an id in use, so the first
// match is the only one. The pointer survives growth of the list, since entries are held by
// unique_ptr, but it is good only while `lock_` is held.
zirtalIO_memory* DmaBufferPool::find(std::uint32_t id)
{
    for (auto& buffer : buffers_) {
        if (buffer->id == id) {
            return buffer.get();
        }
    }
    return nullptr;
}

// Has to run before an entry with prepared commands is destroyed. Plain destruction goes through
// the members in reverse order and would give up `windowLease` while the card's mappings still
// stood. It touches neither `buffers_` nor `released_`; both are left to the caller.
void DmaBufferPool::release(zirtalIO_memory& buffer)
{
    // The device mapping goes first: after completeDma the card can no
    // longer reach the memory, so dropping the memory afterwards is safe.
    for (auto& command : buffer.dma) {
        if (command) {
            // A command whose `prepareForDma` failed is stored but not prepared, so it is only
            // dropped.
            if (command->isPrepared()) {
                command->completeDma();
            }
            command.reset();
        }
    }
    // Clients' mappings may keep the memory a while: they are of a freed
    // buffer now, which an unmapping removes whatever it names.
    if (!buffer.memory.empty() && buffer.memory.front()) {
        // Both tests above are needed: a buffer of depth 0 has no front element, and a creation
        // that failed before its elements were made has a list of null pointers.
        buffer.memory.front()->markFreed();
    }
    buffer.memory.clear();
    buffer.dma.clear();
    buffer.ranges.clear();
    buffer.segments.clear();
    buffer.lease.reset();
    // Last, after every `completeDma` above, so the room is not granted to another buffer while
    // this one is still mapped there.
    buffer.windowLease.reset();
}

// Adds up the current holdings from the list on each call, so there are no counters to keep in
// step with the frees. The limits are inclusive: a process holding 8000 elements may add 192 and
// reach 8192, while 193 is refused and logged as 8000 held of 8192. The process bound is tested
// first and is the one reported when both are exceeded.
dk::kern_return_t DmaBufferPool::checkBounds(std::uint64_t owner, const void* connection, std::uint32_t id,
                                             std::uint32_t depth)
{
    // 64-bit sums, so adding a 32-bit depth cannot wrap past the comparison.
    std::uint64_t processElements = 0;
    std::uint64_t connectionElements = 0;
    for (const auto& buffer : buffers_) {
        if (buffer->engineOwned) {
            continue;
        }
        if (buffer->owner == owner) {
            processElements += buffer->depth;
        }
        // Buffers whose connection has gone carry null too; without the null test a creation that
        // names no connection would be charged for all of them.
        if (connection != nullptr && buffer->connection == connection) {
            connectionElements += buffer->depth;
        }
    }
    const char* what = nullptr;
    std::uint64_t held = 0;
    std::uint64_t limit = 0;
    if (processElements + depth > kMaxElementsPerProcess) {
        what = "elements of the process";
        held = processElements;
        limit = kMaxElementsPerProcess;
    } else if (connection != nullptr && connectionElements + depth > kMaxElementsPerConnection) {
        what = "elements of the connection";
        held = connectionElements;
        limit = kMaxElementsPerConnection;
    }
    if (what == nullptr) {
        return kIOReturnSuccess;
    }
    refused(owner, id, depth, what, held, limit);
    return kIOReturnNoResources;
}

dk::kern_return_t DmaBufferPool::takeWindow(const std::shared_ptr<dk::PciDevice>& device, std::uint64_t owner,
                                            std::uint32_t id, std::uint32_t size, std::uint32_t depth,
                                            std::shared_ptr<const void>* lease)
{
    lease->reset();
    // Success with an empty lease means there is nothing to charge, as for a window of size 0
    // below; a refusal shows only in the return value.
    if (!account_ || !device || depth == 0) {
        return kIOReturnSuccess;
    }
    const dk::PciBackend::IommuWindow window = device->backend().iommuWindow(device->address());
    if (window.size == 0) {
        return kIOReturnSuccess;
    }
    // Each element is a mapping of its own in the window: its whole pages
    // and the guard after them. Within 64 bits: depth and size are 32-bit.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // `sysconf` returns -1 on failure, hence the fallback.
    const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
    // Rounds up to whole pages, then adds the guard. With 4096-byte pages a size of 5000 gives
    // 9095 / 4096 = 2 pages, so 8192 plus the guard; exactly 4096 stays one page. The guard is
    // charged per element, so a depth of 3 pays for three.
    const std::uint64_t element = (static_cast<std::uint64_t>(size) + page - 1) / page * page + window.guard;
    DmaBufferAccount::Refusal refusal;
    *lease = account_->takeWindow(window.identity, window.size, owner, element * depth, &refusal);
    if (!*lease) {
        refused(owner, id, depth, refusal.what.c_str(), refusal.held, refusal.share);
        return kIOReturnNoResources;
    }
    return kIOReturnSuccess;
}

// Only logs; the caller picks the status to return. It runs with `lock_` held, so `logPrefix_`
// must not call back into the pool: the mutex is not recursive and would deadlock.
void DmaBufferPool::refused(std::uint64_t owner, std::uint32_t id, std::uint32_t depth, const char* what,
                            std::uint64_t held, std::uint64_t limit)
{
    ZIR_LOG(1, "%szirPCIService - Refused malloc=0x%08X depth=%u of pid=%llu: %s %llu, limit %llu",
            logPrefix_().c_str(), id, depth, static_cast<unsigned long long>(owner), what,
            static_cast<unsigned long long>(held), static_cast<unsigned long long>(limit));
}

dk::kern_return_t DmaBufferPool::create(const std::shared_ptr<dk::PciDevice>& device, std::uint64_t owner,
                                        std::uint32_t id, std::uint32_t size, std::uint32_t depth,
                                        bool engineOwned, const void* connection)
{
    const std::string where = logPrefix_();
    std::unique_lock lock(lock_);
    // Looks the id up afresh on each call, because the entry seen before a wait may have been
    // destroyed during it. An engine buffer on either side makes this false, so such a conflict is
    // not waited out.
    const auto heldByAnotherProcess = [&] {
        const zirtalIO_memory* held = find(id);
        return held != nullptr && !held->engineOwned && !engineOwned && held->owner != owner;
    };
    if (heldByAnotherProcess()) {
        ZIR_LOG(2, "%szirPCIService - Waiting for malloc=0x%08X of pid=%llu to be freed", where.c_str(), id,
                static_cast<unsigned long long>(find(id)->owner));
        // The wait gives up `lock_`, which lets a free get in. The result is not needed: after a
        // timeout the id is still found below and answers busy. So does an id that the same owner
        // took in another thread meanwhile.
        released_.wait_for(lock, kReleaseWait, [&] { return !heldByAnotherProcess(); });
    }
    if (find(id) != nullptr) {
        ZIR_LOG(2, "%szirPCIService - Error Already malloc=0x%08X", where.c_str(), id);
        return kIOReturnBusy;
    }
    // The multiplication has to be 64-bit: 1 MiB times 4096 elements is exactly 4 GiB and passes,
    // but in 32 bits it would wrap to 0, and so would far larger requests slip under the limit.
    if (depth > kMaxBufferElements || static_cast<std::uint64_t>(size) * depth > kMaxBufferBytes) {
        return kIOReturnNoMemory;
    }
    std::shared_ptr<const void> lease;
    std::shared_ptr<const void> windowLease;
    if (engineOwned && account_) {
        lease = account_->hold();
    } else if (!engineOwned) {
        const kern_return_t bounds = checkBounds(owner, connection, id, depth);
        if (bounds != kIOReturnSuccess) {
            return bounds;
        }
        // A buffer of no elements holds no memory file, but it takes a
        // place all the same: the list a lookup walks stays bounded too.
        if (account_) {
            DmaBufferAccount::Refusal refusal;
            lease = account_->take(owner, connection, &refusal);
            if (!lease) {
                refused(owner, id, depth, refusal.what.c_str(), refusal.held, refusal.share);
                return kIOReturnNoResources;
            }
        }
        // On a refusal the return destroys `lease`, which gives back the account place just taken;
        // nothing has to be undone by hand.
        const kern_return_t window = takeWindow(device, owner, id, size, depth, &windowLease);
        if (window != kIOReturnSuccess) {
            return window;
        }
    }
    auto entry = std::make_unique<zirtalIO_memory>();
    entry->owner = owner;
    entry->connection = connection;
    entry->id = id;
    // A creation that fails later leaves a gap in the serials, which does no harm: they need only
    // be unique and not 0.
    entry->serial = nextSerial_++;
    entry->size = size;
    entry->depth = depth;
    entry->engineOwned = engineOwned;
    // Copied rather than moved, since the elements are given the same lease below.
    entry->lease = lease;
    entry->windowLease = std::move(windowLease);
    try {
        // All four lists get their full length now, so one index serves them all; the pointers
        // stay null until their element is made.
        entry->memory.resize(depth);
        entry->dma.resize(depth);
        entry->ranges.resize(depth);
        entry->segments.resize(depth);
    } catch (const std::bad_alloc&) {
        // No command exists yet, so destroying the entry is enough and `release` is not needed.
        return kIOReturnNoMemory;
    }

    kern_return_t ret = kIOReturnSuccess;
    if (depth > 0) {
        // One memory file for the whole buffer, each element a slice of it:
        // a buffer costs the host one descriptor, not one an element.
        std::vector<std::shared_ptr<dk::BufferMemoryDescriptor>> elements;
        ret = dk::BufferMemoryDescriptor::CreateElements(dk::kMemoryDirectionInOut, size, depth, lease,
                                                         &elements);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "%szirPCIService - Error IOBufferMemoryDescriptor::Create=%08X", where.c_str(), u32(ret));
        } else {
            entry->memory = std::move(elements);
        }
    }
    // A depth of 0 skips both the allocation and this loop, and the empty buffer is still added
    // under its id.
    for (std::uint32_t i = 0; i < depth && ret == kIOReturnSuccess; ++i) {
        const std::shared_ptr<dk::BufferMemoryDescriptor>& memory = entry->memory[i];
        memory->SetLength(size);
        memory->GetAddressRange(&entry->ranges[i]);

        std::shared_ptr<dk::DmaCommand> command;
        ret = dk::DmaCommand::create(device, dk::DmaSpecification{64}, &command);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "%szirPCIService - Error IODMACommand::Create=%08X", where.c_str(), u32(ret));
            break;
        }
        // Stored before it is prepared, so that `release` finds it if the next step fails. At a
        // failure on element i, those before i are prepared, i may not be, and those after it are
        // null.
        entry->dma[i] = command;
        // Room for a single segment, as `segments` keeps one device address per element.
        std::uint32_t segmentCount = 1;
        dk::DmaSegment segment;
        ret = command->prepareForDma(0, memory, 0, size, nullptr, &segmentCount, &segment);
        if (ret != kIOReturnSuccess) {
            ZIR_LOG(2, "%szirPCIService - Error PrepareForDMA=%08X", where.c_str(), u32(ret));
            break;
        }
        entry->segments[i] = segment;
    }
    if (ret != kIOReturnSuccess) {
        // The entry never reached `buffers_`, so no waiter can depend on it and nothing is
        // signalled.
        release(*entry);
        return ret;
    }
    buffers_.push_back(std::move(entry));
    return kIOReturnSuccess;
}

// Goes through `create` as an engine buffer with no connection, so it waits for no other process:
// an id in use, whoever holds it, fails at once.
dk::kern_return_t DmaBufferPool::createEngineBuffer(const std::shared_ptr<dk::PciDevice>& device,
                                                    std::uint64_t owner, std::uint32_t id, std::uint64_t size,
                                                    std::uint64_t* driverAddress, std::uint64_t* deviceAddress)
{
    const kern_return_t ret = create(device, owner, id, static_cast<std::uint32_t>(size), 1, true, nullptr);
    if (ret != kIOReturnSuccess) {
        ZIR_LOG(1, "zirPCIService - _initIOBufferDMA id=%u ret=%08X", id, u32(ret));
        return ret;
    }
    std::lock_guard lock(lock_);
    const zirtalIO_memory* buffer = find(id);
    *driverAddress = buffer->ranges[0].address;
    *deviceAddress = buffer->segments[0].address;
    return kIOReturnSuccess;
}

dk::kern_return_t DmaBufferPool::free(std::uint32_t id, std::uint64_t owner)
{
    std::lock_guard lock(lock_);
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b->id == id; });
    if (it == buffers_.end()) {
        return kIOReturnSuccess;
    }
    // The engine holds the device addresses of its own buffers for as long
    // as the function runs, and a process frees only what it created.
    if ((*it)->engineOwned || (*it)->owner != owner) {
        ZIR_LOG(1, "%szirPCIService - Refused free=0x%08X of pid=%llu: the buffer belongs to %s",
                logPrefix_().c_str(), id, static_cast<unsigned long long>(owner),
                (*it)->engineOwned ? "the ancillary engine" : "another process");
        return kIOReturnNotPermitted;
    }
    release(**it);
    buffers_.erase(it);
    // All waiters share one condition variable whatever id they want; waking just one might pick a
    // creation waiting for a different id.
    released_.notify_all();
    return kIOReturnSuccess;
}

void DmaBufferPool::freeOwner(std::uint64_t owner)
{
    std::lock_guard lock(lock_);
    // The predicate frees as it tests. That works because `erase_if` applies it exactly once to
    // each element, and `release` leaves the list itself alone.
    std::erase_if(buffers_, [&](const auto& buffer) {
        if (buffer->owner != owner || buffer->engineOwned) {
            return false;
        }
        release(*buffer);
        return true;
    });
    released_.notify_all();
}

bool DmaBufferPool::holds(std::uint64_t owner)
{
    std::lock_guard lock(lock_);
    // The engine flag is tested as well, because an engine buffer's owner number may equal a
    // process id.
    return std::any_of(buffers_.begin(), buffers_.end(),
                       [&](const auto& buffer) { return buffer->owner == owner && !buffer->engineOwned; });
}

void DmaBufferPool::freeAll(bool includeEngine)
{
    std::lock_guard lock(lock_);
    std::erase_if(buffers_, [&](const auto& buffer) {
        if (buffer->engineOwned && !includeEngine) {
            return false;
        }
        release(*buffer);
        return true;
    });
    released_.notify_all();
}

void DmaBufferPool::freeIds(std::initializer_list<std::uint32_t> ids)
{
    std::lock_guard lock(lock_);
    std::erase_if(buffers_, [&](const auto& buffer) {
        // Walks the pool rather than the list of ids, so ids that were never created are simply
        // passed over and an unwinding may name them all.
        if (std::find(ids.begin(), ids.end(), buffer->id) == ids.end()) {
            return false;
        }
        release(*buffer);
        return true;
    });
    released_.notify_all();
}

void DmaBufferPool::forgetConnection(const void* connection)
{
    // Null marks buffers already forgotten, so there is nothing to clear.
    if (connection == nullptr) {
        return;
    }
    if (account_) {
        account_->forgetConnection(connection);
    }
    std::lock_guard lock(lock_);
    for (auto& buffer : buffers_) {
        if (buffer->connection == connection) {
            // A later connection may be allocated at the same address; a pointer left here would
            // charge it for this buffer's elements.
            buffer->connection = nullptr;
        }
    }
}

// `*address` is written only on success.
dk::kern_return_t DmaBufferPool::busAddress(std::uint32_t id, std::uint32_t index, std::uint64_t* address)
{
    std::lock_guard lock(lock_);
    const zirtalIO_memory* buffer = find(id);
    const kern_return_t ret = elementStatus(buffer, index);
    if (ret == kIOReturnSuccess) {
        *address = buffer->segments[index].address;
    }
    return ret;
}

// The pointer handed out shares ownership, so the element can outlive its buffer's place in the
// pool. That is why `holdForMapping` checks it again before a mapping is made.
dk::kern_return_t DmaBufferPool::memory(std::uint32_t id, std::uint32_t index,
                                        std::shared_ptr<dk::MemoryDescriptor>* memory, std::uint64_t serial)
{
    std::lock_guard lock(lock_);
    const zirtalIO_memory* buffer = find(id);
    // A buffer made again under the id since it was named is not the one
    // named; one gone answers as any unknown id.
    if (serial != 0 && buffer != nullptr && buffer->serial != serial) {
        // Example: id 7 is made with serial 3, freed and made again with serial 4; a request
        // naming serial 3 ends here instead of reaching the new buffer.
        return kIOReturnNotFound;
    }
    const kern_return_t ret = elementStatus(buffer, index);
    if (ret == kIOReturnSuccess) {
        *memory = buffer->memory[index];
    }
    return ret;
}

// The 0 for an unknown id is also the value that turns off the check in `memory`, so a caller has
// to tell it apart before passing it on.
std::uint64_t DmaBufferPool::serialOf(std::uint32_t id)
{
    std::lock_guard lock(lock_);
    const zirtalIO_memory* buffer = find(id);
    return buffer != nullptr ? buffer->serial : 0;
}

dk::kern_return_t DmaBufferPool::holdForMapping(std::uint32_t id, std::uint32_t index, std::uint64_t mapper,
                                                const void* connection,
                                                std::shared_ptr<dk::MemoryDescriptor>* memory)
{
    std::lock_guard lock(lock_);
    const zirtalIO_memory* buffer = find(id);
    // `elementStatus` comes first because it rules out a null buffer and a bad index before the
    // access. Comparing pointers is enough to spot a remade buffer: the caller's reference keeps
    // the old element alive, so a new one cannot have its address.
    if (elementStatus(buffer, index) != kIOReturnSuccess || buffer->memory[index] != *memory) {
        // Named while its buffer still stood, freed (and perhaps made again
        // under the same id) since: the element is no longer its owner's,
        // and mapping it would keep the owner's place for the mapper.
        memory->reset();
        return kIOReturnNotFound;
    }
    // The engine's buffers live as long as the function whoever maps them
    // (every client maps the engine's rings), so a mapping adds nothing.
    if (buffer->engineOwned || buffer->owner == mapper) {
        return kIOReturnSuccess;
    }
    std::shared_ptr<const void> lease;
    if (account_) {
        DmaBufferAccount::Refusal refusal;
        // Charged to the mapper and not to the buffer's owner. Without an account the lease stays
        // empty and the element is still wrapped below.
        lease = account_->take(mapper, connection, &refusal);
        if (!lease) {
            ZIR_LOG(1, "%szirPCIService - Refused mapping malloc=0x%08X index=%u of pid=%llu: %s %llu, "
                       "limit %llu",
                    logPrefix_().c_str(), id, index, static_cast<unsigned long long>(mapper),
                    refusal.what.c_str(), static_cast<unsigned long long>(refusal.held),
                    static_cast<unsigned long long>(refusal.share));
            // Unlike the not-found case, `*memory` still names the owner's element here, so the
            // caller must go by the status.
            return kIOReturnNoResources;
        }
    }
    try {
        *memory = buffer->memory[index]->heldBy(std::move(lease));
    } catch (const std::bad_alloc&) {
        // The assignment did not happen, so `*memory` is unchanged, and the lease is dropped on
        // the way out.
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}
