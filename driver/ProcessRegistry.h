#pragma once
// The processes registered with one PCI function and the streams each runs:
// where interrupts are delivered, and which ancillary status bits are in use.
//
// Thread model:
// - Every operation runs synchronously on vector 6's queue ("INTQueue06",
//   given by `queue`), where vector 6's interrupts are handled too; without
//   that queue (a function without the engine) operations do nothing.
// - The registry lock additionally guards the entries, so that deliveries
//   of other vectors (on their own queues) read a consistent registry. It is
//   never held while the engine's registers or a client are touched.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver-client/ziruio.h"
#include "platform/dispatch/dispatch.h"
#include "platform/driverkit/driverkit.h"

class AncEngine;

// ziruio_resource::essence.
inline constexpr std::uint32_t kEssenceVideo = 0;
inline constexpr std::uint32_t kEssenceAudio = 1;
inline constexpr std::uint32_t kEssenceAnc = 2;

// One registered process of the function.
struct zirtalIO_resource {
    std::uint64_t pid = 0;
    std::shared_ptr<platform::driverkit::CompletionAction> completion;
    const platform::driverkit::Service* client = nullptr; // identity only; never dereferenced
    std::vector<ziruio_resource> streams;                 // registration order
};

class ProcessRegistry {
public:
    using kern_return_t = platform::driverkit::kern_return_t;
    using QueueSource = std::function<std::shared_ptr<platform::dispatch::SerialQueue>()>;

    // `anc` gets the ring and mask changes of ancillary streams; `logPrefix`
    // gives the "[card:bb:dd.f]" prefix of the registry's log lines.
    ProcessRegistry(AncEngine& anc, QueueSource queue, std::function<std::string()> logPrefix);

    // kIOReturnBusy when `pid` is registered already.
    kern_return_t add(platform::driverkit::Service* client,
                      std::shared_ptr<platform::driverkit::CompletionAction> completion, std::uint64_t pid);
    // Removes the entry registered through connection `client` (without
    // one: the entry of `pid`) and hands its ancillary rings back.
    kern_return_t remove(std::uint64_t pid, const platform::driverkit::Service* client);
    kern_return_t addStream(const ziruio_resource& resource);
    kern_return_t removeStream(const ziruio_resource& resource);
    bool hasStreams(std::uint64_t pid);
    void usage(ziruio_use_resource& use);
    void clear();

    // Sends `args` to every registered process; never blocks.
    void deliverToAll(const std::uint64_t* args, std::uint32_t count);

private:
    // The entry of `pid` or null; the lock is held.
    zirtalIO_resource* find(std::uint64_t pid);
    // Runs `work` as one registry operation; false without the queue.
    bool onQueue(const platform::dispatch::Work& work);
    std::uint32_t ancBitsInUse();

    AncEngine& anc_;
    const QueueSource queue_;
    const std::function<std::string()> logPrefix_;
    std::mutex lock_;
    std::vector<zirtalIO_resource> entries_; // guarded by lock_, changed on the queue only
};
