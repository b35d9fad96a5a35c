// Client memory mapped into this process, and the register accesses
// forwarded for the parts of a mapping that are not plain memory.

#include "platform/iokit/iokit.h"
#include "platform/base/file_stream.h"

#include <sys/mman.h>

#include <cstdio>

#include "platform/iokit/iokit_internal.h"

namespace platform::iokit {

namespace {

// Maps a driver's memory into this process and reaches the rest through messages. connectMapMemory
// asks the driver for a layout, reserves the whole length without access rights, then lays the
// plain ranges over it from the descriptor in the reply. What stays uncovered has no memory behind
// it, so its accesses go through forwardAccess as request and reply. A finished mapping is entered
// in both the connection's table and the global one, each under its own mutex, and
// connectUnmapMemory takes it out of both once the driver has agreed.
constexpr std::uint64_t kPageSize = 4096;

std::uint64_t roundUpPage(std::uint64_t value)
{
    // Adding one less than a page and clearing the low bits rounds up: 5000 becomes 9095 and then
    // 8192, while 4096 stays 4096 and 0 stays 0.
    return (value + kPageSize - 1) & ~(kPageSize - 1);
}

}  // namespace

// Finds a mapping by its exact start address; an address further inside gives null. The returned
// pointer keeps the object alive after the lock is released, though its memory may be unmapped
// meanwhile.
std::shared_ptr<detail::Mapping> findMapping(std::uint64_t address)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.mappings.find(address);
    return found == g.mappings.end() ? nullptr : found->second;
}

// The access must lie inside a single range. One that starts in a range and runs past its end is
// not plain, even if another range follows directly.
bool detail::Mapping::plainAt(std::uint64_t offset, std::uint64_t width) const
{
    for (const wire::RangeRecord& range : plain) {
        if (offset >= range.offset && offset + width <= range.offset + range.length) {
            return true;
        }
    }
    return false;
}

// Runs its work once. A repeated call finds the flag down and returns, because a second munmap
// could hit whatever has been placed at the address since.
void detail::Mapping::unmap()
{
    std::unique_lock lock(mutex);
    if (!mapped) {
        return;
    }
    mapped = false;
    ::munmap(reinterpret_cast<void*>(address), reserved);
}

IOReturn forwardAccess(const detail::Mapping& mapping, std::uint64_t offset, std::uint8_t width, bool write,
                       std::uint64_t* value)
{
    // The mapping holds its connection weakly, so it does not keep a closed connection alive; once
    // that is gone, the access ends here.
    const std::shared_ptr<Connection> connection = mapping.connection.lock();
    if (!connection) {
        return kIOReturnNotOpen;
    }
    wire::AccessRequest request{};
    request.memoryId = mapping.memoryId;
    request.offset = offset;
    request.value = write ? *value : 0;
    request.width = width;
    request.write = write ? 1 : 0;
    wire::AccessReply answer{};
    const IOReturn status =
        exchange(*connection, wire::Kind::AccessRequest, request, wire::Kind::AccessReply, &answer);
    if (status != kIOReturnSuccess) {
        return status;
    }
    // The caller's value changes only after a successful read. A failed exchange or a refusal by
    // the driver leaves it as it was.
    if (answer.status == kIOReturnSuccess && !write) {
        *value = answer.value;
    }
    return answer.status;
}

IOReturn connectMapMemory(ConnectionHandle handle, std::uint32_t memoryType, std::uint32_t options,
                          std::uint64_t* address, std::uint64_t* size)
{
    // The address is picked by the kernel, so a request without this flag is turned down before
    // the driver hears of it.
    if ((options & kMapAnywhere) == 0) {
        return kIOReturnUnsupported;
    }
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return kIOReturnBadArgument;
    }
    wire::MapRequest request{memoryType, options};
    wire::Packet reply;
    wire::MapReply answer{};
    const IOReturn status =
        exchangeList<wire::RangeRecord>(*connection, wire::Kind::MapRequest, request, wire::Kind::MapReply,
                                        &wire::MapReply::rangeCount, wire::kMaxRanges, &answer, &reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    constexpr std::uint64_t kMaxLength = 1ull << 40;
    // The bound keeps the page rounding from overflowing. Ranges and descriptor must come
    // together: ranges without one could not be mapped, and a descriptor without ranges would have
    // no use.
    if (answer.length == 0 || answer.length > kMaxLength || (answer.rangeCount > 0) != reply.fd.valid()) {
        return kIOReturnIPCError;
    }
    auto mapping = std::make_shared<detail::Mapping>();
    mapping->length = answer.length;
    mapping->reserved = roundUpPage(answer.length);
    mapping->memoryId = answer.memoryId;
    mapping->connection = connection;
    std::uint64_t previousEnd = 0;
    for (std::uint32_t i = 0; i < answer.rangeCount; ++i) {
        wire::RangeRecord range{};
        wire::read(reply.body, sizeof(answer) + i * sizeof(range), &range);
        // Ranges must be page aligned, ascending and free of overlap, since each is later placed
        // with MAP_FIXED and would silently replace what lies there. Subtracting the offset from
        // the reserved size, instead of adding offset and length, avoids overflow.
        if (range.length == 0 || range.offset % kPageSize != 0 || range.length % kPageSize != 0 ||
            range.fdOffset % kPageSize != 0 || range.offset < previousEnd ||
            range.offset > mapping->reserved || range.length > mapping->reserved - range.offset) {
            return kIOReturnIPCError;
        }
        previousEnd = range.offset + range.length;
        mapping->plain.push_back(range);
    }
    // Reserving everything first gives the ranges one contiguous home, and a direct touch of a gap
    // between them faults instead of reaching unrelated memory.
    void* base = ::mmap(nullptr, mapping->reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return kIOReturnNoMemory;
    }
    for (const wire::RangeRecord& range : mapping->plain) {
        void* placed = ::mmap(static_cast<std::uint8_t*>(base) + range.offset, range.length,
                              PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, reply.fd.get(),
                              static_cast<off_t>(range.fdOffset));
        if (placed == MAP_FAILED) {
            ::munmap(base, mapping->reserved);
            return kIOReturnNoMemory;
        }
    }
    mapping->address = reinterpret_cast<std::uint64_t>(base);
    {
        std::lock_guard lock(connection->mapMutex);
        connection->mappings[mapping->address] = mapping;
    }
    {
        Globals& g = globals();
        std::lock_guard lock(g.mutex);
        g.mappings[mapping->address] = mapping;
    }
    if (address != nullptr) {
        *address = mapping->address;
    }
    if (size != nullptr) {
        *size = mapping->length;
    }
    return kIOReturnSuccess;
}

IOReturn connectUnmapMemory(ConnectionHandle handle, std::uint32_t memoryType, std::uint64_t address)
{
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return kIOReturnBadArgument;
    }
    std::shared_ptr<detail::Mapping> mapping;
    {
        std::lock_guard lock(connection->mapMutex);
        const auto found = connection->mappings.find(address);
        if (found != connection->mappings.end()) {
            mapping = found->second;
        }
    }
    // The driver is asked in every case: the request itself is part of its
    // protocol (it consumes the memory naming).
    wire::UnmapRequest request{memoryType, mapping ? mapping->memoryId : 0};
    // The driver's answer is weighed before the local lookup, so its own refusal reaches the
    // caller even when nothing is mapped at the address.
    wire::StatusReply answer{};
    const IOReturn status =
        exchange(*connection, wire::Kind::UnmapRequest, request, wire::Kind::UnmapReply, &answer);
    if (status != kIOReturnSuccess) {
        return status;
    }
    if (answer.status != kIOReturnSuccess) {
        return answer.status;
    }
    if (!mapping) {
        return kIOReturnBadArgument;
    }
    mapping->unmap();
    {
        std::lock_guard lock(connection->mapMutex);
        connection->mappings.erase(address);
    }
    forgetMapping(address, mapping);
    return kIOReturnSuccess;
}

// Removes the entry only if it still holds this mapping. Once the memory is unmapped, the kernel
// may give the same address to a new mapping, whose entry must survive.
void forgetMapping(std::uint64_t address, const std::shared_ptr<detail::Mapping>& mapping)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.mappings.find(address);
    if (found != g.mappings.end() && found->second == mapping) {
        g.mappings.erase(found);
    }
}

bool vmRegion(std::uint64_t address, std::uint64_t* regionStart, std::uint64_t* regionSize)
{
    platform::base::InputFile maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) {
            continue;
        }
        // The first region ending above the address is taken, so an address in a gap yields the
        // next region up, and the start returned can be greater than the address asked for.
        if (end > address) {
            if (regionStart != nullptr) {
                *regionStart = start;
            }
            if (regionSize != nullptr) {
                *regionSize = end - start;
            }
            return true;
        }
    }
    return false;
}
}  // namespace platform::iokit
