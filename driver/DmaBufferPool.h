#pragma once
// The DMA buffers of one PCI function: the buffers clients create for their
// processes and the ancillary engine's own, each element its own buffer
// memory with one device-visible segment, the elements of one buffer slices
// of one memory file. Owns the per-process and per-connection bounds on
// elements and the owner checks of a free; the host's account of buffers
// (DmaBufferAccount.h, shared by every function) bounds what clients' buffers
// hold of its descriptors.
//
// Thread model: every member may be called from any thread; one lock guards
// the buffer list and is held for the whole of a creation or a free, so a
// buffer is never seen half made. No other lock is taken under it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/DmaBufferAccount.h"
#include "platform/driverkit/driverkit.h"

// One DMA buffer of the function: `depth` elements of `size` bytes, each its
// own buffer memory (a page-aligned slice of the buffer's one memory file)
// with one device-visible segment.
struct zirtalIO_memory {
    std::uint64_t owner = 0; // process id of the creating connection, or the engine's owner
    std::uint32_t id = 0;
    // Which making of buffer `id` this is: unique within the pool, never 0.
    std::uint64_t serial = 0;
    std::uint32_t size = 0;  // bytes per element
    std::uint32_t depth = 0; // elements
    // The ancillary engine's own buffers. Told apart by this flag rather
    // than by the owner value, since a process may carry the same number.
    bool engineOwned = false;
    // The connection that created it, identity only (never dereferenced);
    // cleared when that connection goes, since buffers outlive it.
    const void* connection = nullptr;
    std::vector<std::shared_ptr<platform::driverkit::BufferMemoryDescriptor>> memory;
    std::vector<std::shared_ptr<platform::driverkit::DmaCommand>> dma;
    std::vector<platform::driverkit::AddressSegment> ranges; // per element, in the driver
    std::vector<platform::driverkit::DmaSegment> segments;   // per element, device address
    // Its place in the host's account; its elements keep it too, for as
    // long as any of them lives (a client's mapping by its own process).
    std::shared_ptr<const void> lease;
    // Its room in the card's device address window, held while the card
    // can reach its elements.
    std::shared_ptr<const void> windowLease;
};

class DmaBufferPool {
public:
    using kern_return_t = platform::driverkit::kern_return_t;

    // Elements cost memory and room in the card's address window rather
    // than descriptors or host mappings (a buffer is one memory file,
    // mapped once by the host and once by the card, whatever its depth);
    // these bounds keep one client from holding the function's memory. They
    // leave room for a process running many pipes (thousands of elements).
    // Buffers, and the room their elements take in the card's device
    // address window, are bounded by the host's account. Requests beyond
    // either are refused with kIOReturnNoResources.
    static constexpr std::uint32_t kMaxElementsPerConnection = 4096;
    static constexpr std::uint32_t kMaxElementsPerProcess = 8192;

    // `logPrefix` gives the "[card:bb:dd.f]" prefix of the pool's log lines.
    // `account` (shared with the host's other functions) bounds the
    // clients' buffers; null: they are not counted.
    explicit DmaBufferPool(std::function<std::string()> logPrefix,
                           std::shared_ptr<DmaBufferAccount> account = nullptr);
    ~DmaBufferPool();

    // How long a creation waits for buffer `id` held by another process to
    // be freed. A process that went away keeps its buffers until the
    // driver's fail-safe delay (2 s) after its last connection ended, and a
    // process restarted at once on the same pipe asks for the same ids
    // within that time. Past the wait: kIOReturnBusy.
    static constexpr std::chrono::milliseconds kReleaseWait{5000};

    // Creates buffer `id` for `owner` on `device`; `connection` (identity
    // only) is the creating connection, counted against its bounds. The
    // engine's buffers (`engineOwned`) are refused by no bound; they count
    // in the account's total.
    // An id held by another process is waited for (kReleaseWait); an id
    // the owner or the engine holds is refused at once (kIOReturnBusy).
    kern_return_t create(const std::shared_ptr<platform::driverkit::PciDevice>& device, std::uint64_t owner,
                         std::uint32_t id, std::uint32_t size, std::uint32_t depth, bool engineOwned,
                         const void* connection);
    // Creates a one-element engine buffer and gives its driver and device
    // addresses.
    kern_return_t createEngineBuffer(const std::shared_ptr<platform::driverkit::PciDevice>& device,
                                     std::uint64_t owner, std::uint32_t id, std::uint64_t size,
                                     std::uint64_t* driverAddress, std::uint64_t* deviceAddress);
    // Frees buffer `id` on behalf of process `owner`: the engine's own
    // buffers and other processes' buffers are refused with
    // kIOReturnNotPermitted (logged). An unknown id is not an error.
    kern_return_t free(std::uint32_t id, std::uint64_t owner);
    // Frees every buffer of `owner`; the engine's own buffers are never among them.
    void freeOwner(std::uint64_t owner);
    // Whether `owner` holds any buffer.
    bool holds(std::uint64_t owner);
    // Frees every buffer; the engine's own only with `includeEngine`.
    void freeAll(bool includeEngine);
    // Frees the listed buffers whoever owns them (the engine's unwinding).
    void freeIds(std::initializer_list<std::uint32_t> ids);
    // The connection went away: its buffers no longer count against a
    // connection's bounds (they still count for their process).
    void forgetConnection(const void* connection);

    // kIOReturnNoResources for an unknown id, kIOReturnBadArgument for an
    // element beyond the buffer.
    kern_return_t busAddress(std::uint32_t id, std::uint32_t index, std::uint64_t* address);
    // With `serial` (not 0), only an element of that making of buffer `id`:
    // kIOReturnNotFound when the buffer was made again since (freed and not
    // made again, it is an unknown id).
    kern_return_t memory(std::uint32_t id, std::uint32_t index,
                         std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory,
                         std::uint64_t serial = 0);
    // The serial of buffer `id` as it stands; 0 when there is none.
    std::uint64_t serialOf(std::uint32_t id);
    // A client's mapping of element `index` of buffer `id` keeps its memory
    // file (and what that costs the host) until the mapping goes, freed or
    // not. For the buffer's own process, and for the engine's buffers,
    // `*memory` (the element) stays as it is: the buffer's place counts
    // until then. For any other process it becomes the same memory held on
    // a place of that process's own, taken over `connection`, so that
    // mapping another's elements never pins the other's share;
    // kIOReturnNoResources (logged) when that share is full. An element
    // that is no longer in the pool (its buffer freed, or freed and made
    // again, since `*memory` was looked up): kIOReturnNotFound, `*memory`
    // emptied.
    kern_return_t holdForMapping(std::uint32_t id, std::uint32_t index, std::uint64_t mapper,
                                 const void* connection,
                                 std::shared_ptr<platform::driverkit::MemoryDescriptor>* memory);

private:
    // The lock is held by the callers of these.
    zirtalIO_memory* find(std::uint32_t id);
    kern_return_t checkBounds(std::uint64_t owner, const void* connection, std::uint32_t id, std::uint32_t depth);
    // The room of `depth` elements of `size` bytes in the device address
    // window of `device`, for `owner`; null in `*lease` when the window is
    // not shared out. kIOReturnNoResources (logged) past the process's share.
    kern_return_t takeWindow(const std::shared_ptr<platform::driverkit::PciDevice>& device,
                             std::uint64_t owner, std::uint32_t id, std::uint32_t size, std::uint32_t depth,
                             std::shared_ptr<const void>* lease);
    // Logs a creation refused by a bound: `what` is full, `held` of `limit`.
    void refused(std::uint64_t owner, std::uint32_t id, std::uint32_t depth, const char* what,
                 std::uint64_t held, std::uint64_t limit);
    static void release(zirtalIO_memory& buffer);

    const std::function<std::string()> logPrefix_;
    const std::shared_ptr<DmaBufferAccount> account_;
    std::mutex lock_;
    std::condition_variable released_; // a buffer was freed; with lock_
    std::vector<std::unique_ptr<zirtalIO_memory>> buffers_; // guarded by lock_
    std::uint64_t nextSerial_ = 1;                          // guarded by lock_
};
