/*
 * Keeps a list of registered processes with their streams and adjusts the ancillary engine as
 * streams come and go. Registering, removing and counting run synchronously on one serial queue,
 * while clear and deliverToAll take only the lock. A change that concerns the engine edits
 * entries_ under lock_, releases it, and calls the engine still inside the same queue block, so
 * register work follows the order of the list's changes. The lock must be free by then, because
 * the ancBitsInUse callback given to the engine takes it again.
 */
#include "driver/ProcessRegistry.h"

#include <algorithm>
#include <optional>

#include "driver/AncEngine.h"
#include "driver/driver_log.h"

namespace dk = platform::driverkit;

namespace {

// Direction, essence and number identify a stream; pid and value are left out. Registering the
// same stream again with another value therefore counts as a duplicate, and the first value stays
// stored.
bool sameStream(const ziruio_resource& a, const ziruio_resource& b)
{
    return a.is_rx == b.is_rx && a.essence == b.essence && a.num == b.num;
}

}  // namespace

ProcessRegistry::ProcessRegistry(AncEngine& anc, QueueSource queue, std::function<std::string()> logPrefix)
    : anc_(anc), queue_(std::move(queue)), logPrefix_(std::move(logPrefix))
{
}

// Points into entries_, so the result holds only while the lock is kept and nothing is added to or
// erased from the vector.
zirtalIO_resource* ProcessRegistry::find(std::uint64_t pid)
{
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const zirtalIO_resource& entry) { return entry.pid == pid; });
    return it == entries_.end() ? nullptr : &*it;
}

bool ProcessRegistry::onQueue(const platform::dispatch::Work& work)
{
    // The local shared_ptr keeps the queue alive until sync returns. The callers' blocks capture
    // locals by reference, which relies on the call being synchronous.
    const std::shared_ptr<platform::dispatch::SerialQueue> queue = queue_();
    if (!queue) {
        ZIR_LOG(3, "zirPCIService - Function calls not required for this device. index=%u", ZIRUIO_VECTOR_ANC);
        return false;
    }
    return queue->sync(work);
}

dk::kern_return_t ProcessRegistry::add(dk::Service* client, std::shared_ptr<dk::CompletionAction> completion,
                                       std::uint64_t pid)
{
    // Stays the result when there is no queue: the block is then skipped, and the caller gets
    // success though nothing was recorded.
    kern_return_t ret = kIOReturnSuccess;
    onQueue([&] {
        std::lock_guard lock(lock_);
        if (find(pid) != nullptr) {
            ret = kIOReturnBusy;
            return;
        }
        entries_.push_back({pid, std::move(completion), client, {}});
        ZIR_LOG(2, "%szirPCIService - registerProcessResource pid=%llu", logPrefix_().c_str(),
                static_cast<unsigned long long>(pid));
    });
    return ret;
}

dk::kern_return_t ProcessRegistry::remove(std::uint64_t pid, const dk::Service* client)
{
    kern_return_t ret = kIOReturnSuccess;
    // The port a client handed over is let go here, past the lock and the
    // queue: whatever its close costs is never paid where other clients'
    // calls and deliveries wait.
    std::shared_ptr<dk::CompletionAction> completion;
    onQueue([&] {
        std::vector<ziruio_resource> streams;
        {
            std::lock_guard lock(lock_);
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const zirtalIO_resource& entry) {
                return client == nullptr ? entry.pid == pid : entry.client == client;
            });
            if (it == entries_.end()) {
                ret = kIOReturnNoDevice;
                return;
            }
            // Both members are moved out before erase destroys the entry: the streams for the
            // engine work after the lock, the completion to outlive the queue block.
            streams = std::move(it->streams);
            completion = std::move(it->completion);
            entries_.erase(it);
        }
        for (const ziruio_resource& stream : streams) {
            if (stream.essence == kEssenceAnc) {
                anc_.resetStreamDescriptors(stream);
            }
        }
        ZIR_LOG(2, "%szirPCIService - unregisterProcessResource pid=%llu", logPrefix_().c_str(),
                static_cast<unsigned long long>(pid));
        // The entry is already erased, so ancBitsInUse counts only what others still use. If this
        // process held 0x3 and another holds 0x2, it returns 0x2, and the shared bit still counts
        // as in use.
        anc_.maskSet([this] { return ancBitsInUse(); });
    });
    return ret;
}

dk::kern_return_t ProcessRegistry::addStream(const ziruio_resource& resource)
{
    kern_return_t ret = kIOReturnSuccess;
    onQueue([&] {
        bool added = false;
        {
            std::lock_guard lock(lock_);
            zirtalIO_resource* it = find(resource.pid);
            if (it == nullptr) {
                ret = kIOReturnNoDevice;
                return;
            }
            const bool known = std::any_of(it->streams.begin(), it->streams.end(),
                                           [&](const ziruio_resource& s) { return sameStream(s, resource); });
            // A duplicate returns success without touching the engine, so the descriptors of a
            // running stream are not reset under it.
            if (!known) {
                it->streams.push_back(resource);
                added = true;
            }
        }
        if (!added) {
            return;
        }
        if (resource.essence == kEssenceAnc) {
            // The descriptors are reset first, so the stream's mask bits are cleared only once its
            // ring is in its starting state.
            anc_.resetStreamDescriptors(resource);
            anc_.maskClear(resource.value);
        }
        ZIR_LOG(2, "%szirPCIService - Register dir=%u,essence=%u,num=%u", logPrefix_().c_str(), resource.is_rx,
                resource.essence, resource.num);
    });
    return ret;
}

dk::kern_return_t ProcessRegistry::removeStream(const ziruio_resource& resource)
{
    kern_return_t ret = kIOReturnSuccess;
    onQueue([&] {
        std::optional<ziruio_resource> removed;
        {
            std::lock_guard lock(lock_);
            zirtalIO_resource* it = find(resource.pid);
            if (it == nullptr) {
                ret = kIOReturnNoDevice;
                return;
            }
            auto stream = std::find_if(it->streams.begin(), it->streams.end(),
                                       [&](const ziruio_resource& s) { return sameStream(s, resource); });
            if (stream != it->streams.end()) {
                removed = *stream;
                it->streams.erase(stream);
            }
        }
        // Works on the stored copy, whose value may differ from the caller's. A stream that was
        // not registered leaves the engine alone and still returns success.
        if (removed && removed->essence == kEssenceAnc) {
            anc_.resetStreamDescriptors(*removed);
            anc_.maskSet([this] { return ancBitsInUse(); });
        }
        ZIR_LOG(2, "%szirPCIService - Unregister dir=%u,essence=%u,num=%u", logPrefix_().c_str(),
                resource.is_rx, resource.essence, resource.num);
    });
    return ret;
}

bool ProcessRegistry::hasStreams(std::uint64_t pid)
{
    // An unknown pid and a process without streams both give false; only the registered one is
    // logged.
    bool exists = false;
    onQueue([&] {
        bool found = false;
        {
            std::lock_guard lock(lock_);
            if (const zirtalIO_resource* entry = find(pid)) {
                found = true;
                exists = !entry->streams.empty();
            }
        }
        if (found) {
            ZIR_LOG(2, "%szirPCIService - isExistProcessData pid=%llu,is_exist=%d", logPrefix_().c_str(),
                    static_cast<unsigned long long>(pid), exists ? 1 : 0);
        }
    });
    return exists;
}

void ProcessRegistry::usage(ziruio_use_resource& use)
{
    // Adds to the counters the caller passes in without zeroing them. A stream registered by two
    // processes counts twice.
    onQueue([&] {
        std::lock_guard lock(lock_);
        for (const zirtalIO_resource& entry : entries_) {
            for (const ziruio_resource& stream : entry.streams) {
                const bool rx = stream.is_rx != 0;
                switch (stream.essence) {
                case kEssenceVideo:
                    ++(rx ? use.rx_video : use.tx_video);
                    break;
                case kEssenceAudio:
                    ++(rx ? use.rx_audio : use.tx_audio);
                    break;
                case kEssenceAnc:
                    ++(rx ? use.rx_anc : use.tx_anc);
                    break;
                default:
                    break;
                }
            }
        }
    });
}

void ProcessRegistry::clear()
{
    // Declared outside the locked scope, so the entries and the completions they own are destroyed
    // after the lock is released.
    std::vector<zirtalIO_resource> gone;
    {
        std::lock_guard lock(lock_);
        gone.swap(entries_);
    }
}

std::uint32_t ProcessRegistry::ancBitsInUse()
{
    std::uint32_t used = 0;
    std::lock_guard lock(lock_);
    for (const zirtalIO_resource& entry : entries_) {
        for (const ziruio_resource& stream : entry.streams) {
            if (stream.essence == kEssenceAnc) {
                used |= stream.value;
            }
        }
    }
    return used;
}

void ProcessRegistry::deliverToAll(const std::uint64_t* args, std::uint32_t count)
{
    // A snapshot taken under the registry lock: a delivery sees the registry
    // either before or after a change, never in between. Sending never
    // blocks, so a client that does not read cannot hold up the rest.
    std::vector<std::shared_ptr<dk::CompletionAction>> targets;
    {
        std::lock_guard lock(lock_);
        targets.reserve(entries_.size());
        for (const zirtalIO_resource& entry : entries_) {
            // The copied shared_ptr keeps a completion alive for the sends below even if its
            // process is removed meanwhile.
            targets.push_back(entry.completion);
        }
    }
    for (const auto& completion : targets) {
        if (completion) {
            completion->send(kIOReturnSuccess, args, count);
        }
    }
}
