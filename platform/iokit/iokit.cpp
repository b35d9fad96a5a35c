/*
 * Carries user-client calls from this process to a driver host over a Unix-domain socket. A
 * service is opened into a numeric handle, the handle is resolved through one process-wide
 * registry, and each request is packed into a wire packet, sent, and matched to its reply by
 * sequence number. Mapped memory is recorded both in its connection and in the registry, and
 * closing the connection releases what is left. Asynchronous calls also hand the host a duplicate
 * of a notification port's sending socket. Completions arrive at that port's receiving end and run
 * their callouts on whichever thread dispatches the port, either directly or through a run loop.
 */
#include "platform/iokit/iokit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/iokit/iokit_internal.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::iokit {

namespace {

// Must stay a power of two, because roundUpPage uses it as a bit mask. It is also the alignment
// demanded of the ranges the host sends for mapping.
constexpr std::uint64_t kPageSize = 4096;

// Initialisation of the function-local static is thread-safe, so the first log calls may come from
// several threads at once.
const platform::log::Log& log()
{
    // Never destroyed: exit handlers close connections and may log while
    // the process's static objects are destroyed.
    static const platform::log::Log* const instance = new platform::log::Log("zir.iokit", "transport");
    return *instance;
}

// Gives the next multiple of the page size: 1 becomes 4096, 4096 stays 4096, 4097 becomes 8192 and
// 0 stays 0. The addition would wrap for values near the 64-bit limit, so connectMapMemory bounds
// the length before calling it.
std::uint64_t roundUpPage(std::uint64_t value)
{
    return (value + kPageSize - 1) & ~(kPageSize - 1);
}

// The registry behind the handles. The mutex guards the three maps and both counters. Where a
// port's own mutex is needed as well, this one is taken first, and that order must be kept to
// avoid a deadlock.
struct Globals {
    std::mutex mutex;
    // Shared ownership lets a call in flight keep its connection alive after serviceClose has
    // removed the entry.
    std::map<ConnectionHandle, std::shared_ptr<Connection>> connections;
    // Keyed by the base address of the mapping. The same object is also listed in its connection,
    // so removal has to happen in both places.
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;
    // Not owned. A pointer found here may be used only while the mutex is held, because the port's
    // destructor removes the entry under that mutex before the object behind it is freed.
    std::map<PortHandle, NotificationPort::Impl*> ports;
    ConnectionHandle nextConnection = 1;
    PortHandle nextPort = 1;
    // In milliseconds, so 30 seconds by default. It is atomic because transact and connectHost
    // read it without taking the mutex.
    std::atomic<int> timeoutMs{30000};
};

// Never destroyed: handles may be used by other threads while the process
// exits.
Globals& globals()
{
    static Globals* instance = new Globals;
    return *instance;
}

// Folds the errno of a failed connect or send into the interface's status codes, with a general
// transport failure for whatever is not listed.
IOReturn statusForErrno(int error)
{
    switch (error) {
    // A missing socket file and a socket file nobody listens on both mean that no host is running,
    // so they give the same status.
    case ENOENT:
    case ECONNREFUSED:
        return kIOReturnNotFound;
    case EACCES:
    case EPERM:
        return kIOReturnNotPermitted;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return kIOReturnNotResponding;
    case ETIMEDOUT:
    // A send that runs into the SO_SNDTIMEO limit fails with EAGAIN, which is why it counts as a
    // timeout here.
    case EAGAIN:
        return kIOReturnTimeout;
    default:
        return kIOReturnIPCError;
    }
}

// Connects to the driver host.
IOReturn connectHost(UniqueFd* out)
{
    const std::string path = serviceSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below takes size() + 1 bytes to include the
    // terminator. With a 108-byte sun_path the longest accepted path has 107 characters.
    if (path.size() >= sizeof(address.sun_path)) {
        log().write(platform::log::Type::Error, "driver socket path too long: " + path);
        return kIOReturnBadArgument;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Sequenced packets keep message boundaries, so one receive yields one whole message and no
    // framing is needed. Close-on-exec keeps the connection out of programs started by this
    // process.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        return kIOReturnNoResources;
    }
    int result = 0;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        return statusForErrno(errno);
    }
    // A host that stops reading must not wedge the caller's send forever.
    const int ms = globals().timeoutMs.load();
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The send
    // limit is fixed at connect time, so a later setCallTimeout changes only how long this
    // connection waits for replies.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    *out = std::move(fd);
    return kIOReturnSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

IOReturn Connection::transact(wire::Kind kind, const std::vector<wire::Part>& parts, int attachFd,
                              wire::Kind replyKind, wire::Packet* reply)
{
    // Held from the send until the reply, so calls on one connection run one after another and at
    // most one caller is reading the socket. serviceClose takes the same lock to let a running
    // call finish.
    std::lock_guard lock(callMutex);
    // Once broken is set nothing in this file clears it, so later calls fail here without touching
    // the socket.
    if (broken || !fd) {
        return kIOReturnNotResponding;
    }
    // Takes 1 when the increment gives 0, so a request never carries sequence number 0.
    seq = seq + 1 == 0 ? 1 : seq + 1;
    const int error = wire::send(fd.get(), kind, seq, parts, attachFd);
    if (error != 0) {
        // Returns before broken is touched: a request that is too large leaves the connection
        // usable for smaller ones.
        if (error == EMSGSIZE) {
            return kIOReturnMessageTooLarge;
        }
        // A send timeout keeps the connection, while other send errors end it for good.
        broken = error != EAGAIN;
        return statusForErrno(error);
    }
    // Computed once, outside the loop, so discarding stale replies does not extend the total wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(globals().timeoutMs.load());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wire::Packet packet;
        std::string detail;
        // The remaining time is clamped at 0, so a deadline that has just passed does not turn
        // into a negative wait.
        switch (wire::receive(fd.get(), &packet, static_cast<int>(std::max<std::int64_t>(0, left.count())),
                              &detail)) {
        case wire::RecvStatus::Ok:
            if (packet.header.seq != seq) {
                continue;  // the late reply of a call that timed out
            }
            // A descriptor is accepted only where a MapReply was asked for. A wrong kind or a
            // stray descriptor means both ends no longer agree on the conversation, so the
            // connection is given up.
            if (packet.kind() != replyKind || (packet.fd.valid() && replyKind != wire::Kind::MapReply)) {
                broken = true;
                log().write(platform::log::Type::Error, "driver host sent an unexpected reply");
                return kIOReturnIPCError;
            }
            *reply = std::move(packet);
            return kIOReturnSuccess;
        // The connection stays usable. If call 7 times out and its reply comes later, call 8 reads
        // that reply first, sees the different sequence number, drops it and goes on waiting for
        // its own.
        case wire::RecvStatus::Timeout:
            return kIOReturnTimeout;
        case wire::RecvStatus::Eof:
            broken = true;
            return kIOReturnNotResponding;
        case wire::RecvStatus::Malformed:
        case wire::RecvStatus::Error:
            broken = true;
            log().write(platform::log::Type::Error, "driver host reply unreadable: " + detail);
            return kIOReturnIPCError;
        }
    }
}

namespace {

// One call whose reply is a single record of fixed size: the transport's
// failure, or kIOReturnIPCError when the reply is not exactly one `Reply`.
template <class Request, class Reply>
IOReturn exchange(Connection& connection, wire::Kind kind, const Request& request, wire::Kind replyKind,
                  Reply* answer)
{
    // Success from this helper means only that a well-formed reply arrived. The status inside the
    // record is the host's verdict, and callers must check it separately.
    wire::Packet reply;
    const IOReturn status = connection.transact(kind, {{&request, sizeof(request)}}, -1, replyKind, &reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    // Compares for equality, so a reply with trailing bytes is refused just like one that is too
    // short.
    if (reply.body.size() != sizeof(*answer) || !wire::read(reply.body, 0, answer)) {
        return kIOReturnIPCError;
    }
    return kIOReturnSuccess;
}

}  // namespace

// Returns an owning pointer, so the caller can go on using the connection after the registry lock
// is dropped, even if another thread closes the handle meanwhile. Null means an unknown or closed
// handle.
std::shared_ptr<Connection> findConnection(std::uint32_t handle)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.connections.find(handle);
    return found == g.connections.end() ? nullptr : found->second;
}

// Matches the exact base address only. An address in the middle of a mapping gives null.
std::shared_ptr<detail::Mapping> findMapping(std::uint64_t address)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.mappings.find(address);
    return found == g.mappings.end() ? nullptr : found->second;
}

// True when the whole access lies inside a single directly mapped range. For a range at offset
// 4096 with length 4096, offset 8188 with width 4 ends at 8192 and fits, while width 8 does not.
// An access spanning two adjacent ranges gives false.
bool detail::Mapping::plainAt(std::uint64_t offset, std::uint64_t width) const
{
    for (const wire::RangeRecord& range : plain) {
        if (offset >= range.offset && offset + width <= range.offset + range.length) {
            return true;
        }
    }
    return false;
}

// Both connectUnmapMemory and serviceClose can reach the same mapping. The flag turns the second
// call into a no-op, which matters because the kernel may already have given the address range to
// something else.
void detail::Mapping::unmap()
{
    std::unique_lock lock(mutex);
    if (!mapped) {
        return;
    }
    mapped = false;
    ::munmap(reinterpret_cast<void*>(address), reserved);
}

// Performs one read or write in the driver host instead of through the mapped pages. For a write,
// value is the input. For a read, it is filled only when both the exchange and the access
// succeeded, and is otherwise left alone.
IOReturn forwardAccess(const detail::Mapping& mapping, std::uint64_t offset, std::uint8_t width, bool write,
                       std::uint64_t* value)
{
    // The mapping does not keep its connection alive. The connection owns its mappings, so an
    // owning pointer back would be a cycle that is never freed.
    const std::shared_ptr<Connection> connection = mapping.connection.lock();
    if (!connection) {
        return kIOReturnNotOpen;
    }
    wire::AccessRequest request{};
    request.memoryId = mapping.memoryId;
    request.offset = offset;
    // A read sends 0, so the caller's variable may be uninitialised.
    request.value = write ? *value : 0;
    request.width = width;
    request.write = write ? 1 : 0;
    wire::AccessReply answer{};
    const IOReturn status =
        exchange(*connection, wire::Kind::AccessRequest, request, wire::Kind::AccessReply, &answer);
    if (status != kIOReturnSuccess) {
        return status;
    }
    if (answer.status == kIOReturnSuccess && !write) {
        *value = answer.value;
    }
    return answer.status;
}

// ---------------------------------------------------------------------------
// Matching and connections

std::filesystem::path serviceSocketPath()
{
    return platform::paths::runDir() / "zirPCIService.sock";
}

void setCallTimeout(std::chrono::milliseconds timeout)
{
    // Zero and negative values become 1 ms. A zero SO_SNDTIMEO would mean no limit at all, the
    // opposite of a very short one.
    globals().timeoutMs.store(static_cast<int>(std::max<std::int64_t>(1, timeout.count())));
}

// Asks the host over a temporary connection that gets no handle and closes when this function
// returns. The list is cleared once the arguments are accepted, so a later failure leaves it
// empty, while an invalid argument leaves it as it was.
IOReturn getMatchingServices(std::string_view name, std::vector<ServiceInfo>* services)
{
    // A name as long as the field is refused rather than cut, since a shortened name could match
    // something else.
    if (services == nullptr || name.empty() || name.size() >= sizeof(wire::MatchRequest::name)) {
        return kIOReturnBadArgument;
    }
    services->clear();
    Connection connection;
    IOReturn status = connectHost(&connection.fd);
    if (status != kIOReturnSuccess) {
        return status;
    }
    wire::MatchRequest request{};
    wire::copyName(request.name, sizeof(request.name), std::string(name));
    wire::Packet reply;
    status = connection.transact(wire::Kind::MatchRequest, {{&request, sizeof(request)}}, -1,
                                 wire::Kind::MatchReply, &reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    wire::MatchReply header{};
    // The count is bounded before it enters the size calculation, and the body must be exactly the
    // header plus that many records. This is why the reads in the loop below need no check of
    // their own.
    if (!wire::read(reply.body, 0, &header) || header.count > wire::kMaxServices ||
        reply.body.size() != sizeof(header) + header.count * sizeof(wire::ServiceRecord)) {
        return kIOReturnIPCError;
    }
    if (header.status != kIOReturnSuccess) {
        return header.status;
    }
    for (std::uint32_t i = 0; i < header.count; ++i) {
        wire::ServiceRecord record{};
        wire::read(reply.body, sizeof(header) + i * sizeof(record), &record);
        ServiceInfo info;
        info.registryId = record.registryId;
        info.name = wire::fieldText(record.name, sizeof(record.name));
        info.bus = record.bus;
        info.device = record.device;
        info.function = record.function;
        info.vendorId = record.vendorId;
        info.deviceId = record.deviceId;
        info.subsystemVendorId = record.subsystemVendorId;
        info.subsystemId = record.subsystemId;
        info.revision = record.revision;
        info.classCode = record.classCode;
        info.slotName = wire::fieldText(record.slotName, sizeof(record.slotName));
        services->push_back(std::move(info));
    }
    return kIOReturnSuccess;
}

// Each open gets a socket of its own, and the handle is published only after the host has accepted
// the request. On failure the handle is 0, a value never given out, and the socket closes with the
// local object.
IOReturn serviceOpen(const ServiceInfo& service, std::uint32_t type, ConnectionHandle* connection)
{
    if (connection == nullptr) {
        return kIOReturnBadArgument;
    }
    *connection = 0;
    auto opened = std::make_shared<Connection>();
    IOReturn status = connectHost(&opened->fd);
    if (status != kIOReturnSuccess) {
        return status;
    }
    wire::OpenRequest request{service.registryId, type, 0};
    wire::StatusReply answer{};
    status = exchange(*opened, wire::Kind::OpenRequest, request, wire::Kind::OpenReply, &answer);
    if (status != kIOReturnSuccess) {
        return status;
    }
    if (answer.status != kIOReturnSuccess) {
        return answer.status;
    }
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    ConnectionHandle handle = g.nextConnection;
    // Skips 0 and handles still in use, which matters once the counter has wrapped. With the
    // counter at 0 and handle 1 still open, the result is 2 and the search starts at 3 next time.
    while (handle == 0 || g.connections.count(handle) != 0) {
        ++handle;
    }
    g.nextConnection = handle + 1;
    g.connections.emplace(handle, std::move(opened));
    *connection = handle;
    return kIOReturnSuccess;
}

IOReturn serviceClose(ConnectionHandle handle)
{
    std::shared_ptr<Connection> connection;
    {
        Globals& g = globals();
        std::lock_guard lock(g.mutex);
        const auto found = g.connections.find(handle);
        if (found == g.connections.end()) {
            return kIOReturnBadArgument;
        }
        // Taking the entry out first means new calls cannot find the connection and a second close
        // of the same handle gets kIOReturnBadArgument.
        connection = found->second;
        g.connections.erase(found);
    }
    // End of file is the release: announce it, let a call in flight on
    // another thread take its reply, then wait until the host has released
    // the user client (it closes its end afterwards), so that whatever the
    // driver tied to this connection is gone when close returns.
    {
        std::lock_guard lock(connection->callMutex);
        if (connection->fd) {
            ::shutdown(connection->fd.get(), SHUT_WR);
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(globals().timeoutMs.load());
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Replies still queued are read and thrown away, readable or not. End of file, an
                // error or the deadline ends the loop, and only the deadline is logged. The local
                // cleanup below runs in each case.
                wire::Packet ignored;
                const wire::RecvStatus status = wire::receive(
                    connection->fd.get(), &ignored, static_cast<int>(std::max<std::int64_t>(0, left.count())));
                if (status != wire::RecvStatus::Ok && status != wire::RecvStatus::Malformed) {
                    if (status == wire::RecvStatus::Timeout) {
                        log().write(platform::log::Type::Error,
                                    "driver host did not confirm the release of a connection in time");
                    }
                    break;
                }
            }
        }
        // A thread that looked up the connection before it was removed may still be waiting for
        // callMutex. It then finds this flag and returns kIOReturnNotResponding.
        connection->broken = true;
        connection->fd.reset();
    }
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;
    {
        std::lock_guard lock(connection->mapMutex);
        // Moves the whole list out under the lock, so the unmapping below runs without holding
        // mapMutex.
        mappings.swap(connection->mappings);
    }
    for (auto& [address, mapping] : mappings) {
        mapping->unmap();
        Globals& g = globals();
        std::lock_guard lock(g.mutex);
        const auto found = g.mappings.find(address);
        // Compares the object and not just the address. After unmap the kernel may hand the same
        // address to a new mapping on another thread, and that newer entry must stay.
        if (found != g.mappings.end() && found->second == mapping) {
            g.mappings.erase(found);
        }
    }
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------
// External methods

namespace {

// Where the completion of an asynchronous call goes. callMethod takes a null pointer to this as a
// synchronous call.
struct AsyncTarget {
    PortHandle port = 0;
    AsyncCallout callout = nullptr;
    void* refcon = nullptr;
};

// Declared ahead because their bodies need the port's Impl, which is defined further down.
std::uint64_t registerCallout(NotificationPort::Impl& port, AsyncCallout callout, void* refcon);
void forgetCallout(PortHandle port, std::uint64_t token);
IOReturn borrowPortSender(PortHandle port, AsyncCallout callout, void* refcon, std::uint64_t* token,
                          UniqueFd* sender);

// The common path of the public call functions. The two output counts are capacities on entry and
// actual amounts on return. Once the arguments pass the check, a failure leaves both counts at 0
// and the output buffers unwritten.
IOReturn callMethod(ConnectionHandle handle, std::uint32_t selector, const AsyncTarget* async,
                    const std::uint64_t* scalarInput, std::uint32_t scalarInputCount, const void* input,
                    std::size_t inputSize, std::uint64_t* scalarOutput, std::uint32_t* scalarOutputCount,
                    void* output, std::size_t* outputSize)
{
    // Read before the counts are zeroed below. A null count pointer means a capacity of 0, so the
    // host may return nothing of that kind.
    const std::uint32_t scalarCapacity = scalarOutputCount != nullptr ? *scalarOutputCount : 0;
    const std::size_t outputCapacity = outputSize != nullptr ? *outputSize : 0;
    if (scalarInputCount > kMaxScalars || scalarCapacity > kMaxScalars || inputSize > kMaxStructureSize ||
        outputCapacity > kMaxStructureSize || (scalarInputCount > 0 && scalarInput == nullptr) ||
        (inputSize > 0 && input == nullptr) || (scalarCapacity > 0 && scalarOutput == nullptr) ||
        (outputCapacity > 0 && output == nullptr)) {
        return kIOReturnBadArgument;
    }
    if (scalarOutputCount != nullptr) {
        *scalarOutputCount = 0;
    }
    if (outputSize != nullptr) {
        *outputSize = 0;
    }
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return kIOReturnBadArgument;
    }

    wire::CallRequest request{};
    request.selector = selector;
    request.scalarInputCount = scalarInputCount;
    request.scalarOutputCapacity = scalarCapacity;
    request.structureInputSize = static_cast<std::uint32_t>(inputSize);
    request.structureOutputCapacity = static_cast<std::uint32_t>(outputCapacity);
    UniqueFd sender;
    if (async != nullptr) {
        // The callout is registered before the request is sent, because the completion may arrive
        // before the reply does. The duplicated sender is owned by this call and closes when it
        // returns.
        const IOReturn status =
            borrowPortSender(async->port, async->callout, async->refcon, &request.asyncToken, &sender);
        if (status != kIOReturnSuccess) {
            return status;
        }
        request.flags |= wire::kCallAsync;
    }
    wire::Packet reply;
    IOReturn status = connection->transact(
        wire::Kind::CallRequest,
        {{&request, sizeof(request)}, {scalarInput, scalarInputCount * sizeof(std::uint64_t)}, {input, inputSize}},
        sender.get(), wire::Kind::CallReply, &reply);
    wire::CallReply answer{};
    if (status == kIOReturnSuccess) {
        // Both amounts are held against the caller's capacities before anything is copied, and the
        // body must match them exactly. With two scalars and a 12-byte structure it has to be
        // sizeof(answer) + 28 bytes long.
        if (!wire::read(reply.body, 0, &answer) || answer.scalarOutputCount > scalarCapacity ||
            answer.structureOutputSize > outputCapacity ||
            reply.body.size() != sizeof(answer) + answer.scalarOutputCount * sizeof(std::uint64_t) +
                                      answer.structureOutputSize) {
            status = kIOReturnIPCError;
        } else {
            status = answer.status;
        }
    }
    if (status != kIOReturnSuccess) {
        // A failed call should produce no callback, so its token is withdrawn. A completion that
        // arrives afterwards, for instance following a timeout, finds no entry and is dropped by
        // dispatchPending.
        if (async != nullptr) {
            forgetCallout(async->port, request.asyncToken);
        }
        return status;
    }
    // The scalars follow the reply header directly and the structure follows the scalars, so the
    // position moves on only by what is present.
    std::size_t at = sizeof(answer);
    if (answer.scalarOutputCount > 0) {
        std::memcpy(scalarOutput, reply.body.data() + at, answer.scalarOutputCount * sizeof(std::uint64_t));
        at += answer.scalarOutputCount * sizeof(std::uint64_t);
    }
    if (answer.structureOutputSize > 0) {
        std::memcpy(output, reply.body.data() + at, answer.structureOutputSize);
    }
    if (scalarOutputCount != nullptr) {
        *scalarOutputCount = answer.scalarOutputCount;
    }
    if (outputSize != nullptr) {
        *outputSize = answer.structureOutputSize;
    }
    return kIOReturnSuccess;
}

}  // namespace

IOReturn connectCallMethod(ConnectionHandle connection, std::uint32_t selector, const std::uint64_t* scalarInput,
                           std::uint32_t scalarInputCount, const void* input, std::size_t inputSize,
                           std::uint64_t* scalarOutput, std::uint32_t* scalarOutputCount, void* output,
                           std::size_t* outputSize)
{
    return callMethod(connection, selector, nullptr, scalarInput, scalarInputCount, input, inputSize,
                      scalarOutput, scalarOutputCount, output, outputSize);
}

IOReturn connectCallStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                                 std::size_t inputSize, void* output, std::size_t* outputSize)
{
    return callMethod(connection, selector, nullptr, nullptr, 0, input, inputSize, nullptr, nullptr, output,
                      outputSize);
}

// Returns once the host has accepted the call; the callout runs later, when the port is
// dispatched. The refcon is stored as a bare pointer, so what it points to must outlive the
// completion.
IOReturn connectCallAsyncStructMethod(ConnectionHandle connection, std::uint32_t selector, PortHandle wakePort,
                                      AsyncCallout callout, void* refcon, const void* input,
                                      std::size_t inputSize, void* output, std::size_t* outputSize)
{
    // No port is ever given handle 0, so this is refused before anything is sent.
    if (wakePort == 0) {
        return kIOReturnBadArgument;
    }
    const AsyncTarget target{wakePort, callout, refcon};
    return callMethod(connection, selector, &target, nullptr, 0, input, inputSize, nullptr, nullptr, output,
                      outputSize);
}

// ---------------------------------------------------------------------------
// Memory mapping

IOReturn connectMapMemory(ConnectionHandle handle, std::uint32_t memoryType, std::uint32_t options,
                          std::uint64_t* address, std::uint64_t* size)
{
    // The caller cannot choose the address, so the request has to allow any placement.
    if ((options & kMapAnywhere) == 0) {
        return kIOReturnUnsupported;
    }
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return kIOReturnBadArgument;
    }
    wire::MapRequest request{memoryType, options};
    wire::Packet reply;
    IOReturn status = connection->transact(wire::Kind::MapRequest, {{&request, sizeof(request)}}, -1,
                                           wire::Kind::MapReply, &reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    wire::MapReply answer{};
    // As with matching, the count is bounded first and the body size must be exact, so the range
    // reads below cannot run short.
    if (!wire::read(reply.body, 0, &answer) || answer.rangeCount > wire::kMaxRanges ||
        reply.body.size() != sizeof(answer) + answer.rangeCount * sizeof(wire::RangeRecord)) {
        return kIOReturnIPCError;
    }
    if (answer.status != kIOReturnSuccess) {
        return answer.status;
    }
    // One tebibyte. The bound also keeps the page rounding from wrapping.
    constexpr std::uint64_t kMaxLength = 1ull << 40;
    // A descriptor must come exactly when there are ranges to map from it. A reply with one but
    // not the other is refused.
    if (answer.length == 0 || answer.length > kMaxLength || (answer.rangeCount > 0) != reply.fd.valid()) {
        return kIOReturnIPCError;
    }
    auto mapping = std::make_shared<detail::Mapping>();
    mapping->length = answer.length;
    // Whole pages are reserved, while the caller is told the exact length: 5000 bytes reserve 8192
    // and report 5000.
    mapping->reserved = roundUpPage(answer.length);
    mapping->memoryId = answer.memoryId;
    mapping->connection = connection;
    std::uint64_t previousEnd = 0;
    for (std::uint32_t i = 0; i < answer.rangeCount; ++i) {
        wire::RangeRecord range{};
        wire::read(reply.body, sizeof(answer) + i * sizeof(range), &range);
        // Ranges must be non-empty, page-aligned, ascending and free of overlap, though they may
        // touch: after 0 to 4096, offset 4096 is fine and offset 0 is not. They must also end
        // inside the reservation. The offset is compared first, so the subtraction cannot go below
        // zero.
        if (range.length == 0 || range.offset % kPageSize != 0 || range.length % kPageSize != 0 ||
            range.fdOffset % kPageSize != 0 || range.offset < previousEnd ||
            range.offset > mapping->reserved || range.length > mapping->reserved - range.offset) {
            return kIOReturnIPCError;
        }
        previousEnd = range.offset + range.length;
        mapping->plain.push_back(range);
    }
    // Reserves the full span with no access rights. Pages not covered by a range stay that way, so
    // touching them directly faults, and plainAt tells the two kinds apart.
    void* base = ::mmap(nullptr, mapping->reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return kIOReturnNoMemory;
    }
    for (const wire::RangeRecord& range : mapping->plain) {
        // MAP_FIXED replaces whatever lies at the address, which is acceptable only because the
        // checks above keep each range within the reservation. The pages stay mapped after the
        // reply's descriptor is closed.
        void* placed = ::mmap(static_cast<std::uint8_t*>(base) + range.offset, range.length,
                              PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, reply.fd.get(),
                              static_cast<off_t>(range.fdOffset));
        // Unmapping the full reservation also removes the ranges placed so far, so a failure
        // leaves nothing behind.
        if (placed == MAP_FAILED) {
            ::munmap(base, mapping->reserved);
            return kIOReturnNoMemory;
        }
    }
    mapping->address = reinterpret_cast<std::uint64_t>(base);
    {
        // The two records are made one after the other, each under its own lock, so mapMutex and
        // the registry mutex are not held together.
        std::lock_guard lock(connection->mapMutex);
        connection->mappings[mapping->address] = mapping;
    }
    {
        Globals& g = globals();
        std::lock_guard lock(g.mutex);
        g.mappings[mapping->address] = mapping;
    }
    // Both outputs are optional. A mapping whose address was not asked for is still registered, so
    // serviceClose releases it.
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
        // The copied pointer keeps the mapping alive after the lock is dropped, through the
        // exchange with the host below.
        std::lock_guard lock(connection->mapMutex);
        const auto found = connection->mappings.find(address);
        if (found != connection->mappings.end()) {
            mapping = found->second;
        }
    }
    // The driver is asked in every case: the request itself is part of its
    // protocol (it consumes the memory naming).
    wire::UnmapRequest request{memoryType, mapping ? mapping->memoryId : 0};
    wire::StatusReply answer{};
    const IOReturn status =
        exchange(*connection, wire::Kind::UnmapRequest, request, wire::Kind::UnmapReply, &answer);
    if (status != kIOReturnSuccess) {
        return status;
    }
    // If the host refuses, the local mapping stays in place and registered.
    if (answer.status != kIOReturnSuccess) {
        return answer.status;
    }
    // An address this connection does not know is reported only now, after the host has answered.
    if (!mapping) {
        return kIOReturnBadArgument;
    }
    mapping->unmap();
    {
        std::lock_guard lock(connection->mapMutex);
        connection->mappings.erase(address);
    }
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.mappings.find(address);
    // Same object comparison as in serviceClose, because the address may already belong to a newer
    // mapping.
    if (found != g.mappings.end() && found->second == mapping) {
        g.mappings.erase(found);
    }
    return kIOReturnSuccess;
}

// Finds the first region that ends above the address, so an address in a gap gives the next
// region. With regions 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 yields start 0x5000 and
// size 0x1000, and so does 0x2000, since ends are exclusive. Returns false when nothing lies
// above.
bool vmRegion(std::uint64_t address, std::uint64_t* regionStart, std::uint64_t* regionSize)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The kernel lists regions in ascending order, so the first hit is the lowest one.
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) {
            continue;
        }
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

// ---------------------------------------------------------------------------
// Notification ports

struct NotificationPort::Impl {
    UniqueFd receiver;  // non-blocking; completions arrive here
    // Kept open as long as the port exists, so the receiver does not reach end of file when the
    // copies given to calls are closed.
    UniqueFd sender;    // dup'd into each asynchronous call
    // Guards the callouts and the token counter. It is released before a callout runs.
    std::mutex mutex;
    // An entry stays after its callout has run, so further completions with the same token are
    // delivered too. forgetCallout removes the entries of failed calls.
    std::map<std::uint64_t, std::pair<AsyncCallout, void*>> callouts;
    std::uint64_t nextToken = 1;
};

namespace {

// Holds the registry mutex throughout, so the port cannot be destroyed between the lookup and the
// registration.
IOReturn borrowPortSender(PortHandle port, AsyncCallout callout, void* refcon, std::uint64_t* token,
                          UniqueFd* sender)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.ports.find(port);
    if (found == g.ports.end()) {
        return kIOReturnBadArgument;
    }
    // Duplicated before the callout is registered, so running out of descriptors leaves no stale
    // entry behind.
    UniqueFd copy(::fcntl(found->second->sender.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return kIOReturnNoResources;
    }
    *token = registerCallout(*found->second, callout, refcon);
    *sender = std::move(copy);
    return kIOReturnSuccess;
}

std::uint64_t registerCallout(NotificationPort::Impl& port, AsyncCallout callout, void* refcon)
{
    // The caller already holds the registry mutex, and the port's mutex comes second, the same
    // order as in forgetCallout.
    std::lock_guard lock(port.mutex);
    const std::uint64_t token = port.nextToken++;
    port.callouts[token] = {callout, refcon};
    return token;
}

void forgetCallout(PortHandle port, std::uint64_t token)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.ports.find(port);
    // The port may have been destroyed during the call. Its callouts went with it, so there is
    // nothing left to remove.
    if (found != g.ports.end()) {
        std::lock_guard portLock(found->second->mutex);
        found->second->callouts.erase(token);
    }
}

}  // namespace

// Builds the port around a connected socket pair and returns null if the pair cannot be made. The
// handle is published last, when both ends are in place.
std::shared_ptr<NotificationPort> NotificationPort::create()
{
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    std::shared_ptr<NotificationPort> port(new NotificationPort);
    port->impl_ = std::make_unique<Impl>();
    port->impl_->receiver.reset(pair[0]);
    port->impl_->sender.reset(pair[1]);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Nothing is ever sent the other way.
    ::shutdown(pair[0], SHUT_WR);
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    PortHandle handle = g.nextPort;
    // Same search as for connection handles: 0 and handles still in use are skipped.
    while (handle == 0 || g.ports.count(handle) != 0) {
        ++handle;
    }
    g.nextPort = handle + 1;
    g.ports[handle] = port->impl_.get();
    port->handle_ = handle;
    return port;
}

NotificationPort::~NotificationPort()
{
    Globals& g = globals();
    // Members are destroyed after this body, so the registry entry is gone before the object it
    // points to is freed. A lookup under the mutex never sees a dangling pointer.
    std::lock_guard lock(g.mutex);
    g.ports.erase(handle_);
}

// For use with poll or epoll. The port keeps ownership, so callers must not close it.
int NotificationPort::fd() const
{
    return impl_->receiver.get();
}

// Takes completions without waiting until none is queued, and runs their callouts on the calling
// thread. The result counts callouts that were run, including those that threw, but not dropped
// messages.
std::size_t NotificationPort::dispatchPending()
{
    std::size_t ran = 0;
    for (;;) {
        wire::Packet packet;
        std::string detail;
        const wire::RecvStatus status = wire::receive(impl_->receiver.get(), &packet, 0, &detail);
        if (status == wire::RecvStatus::Timeout || status == wire::RecvStatus::Eof) {
            return ran;
        }
        if (status != wire::RecvStatus::Ok) {
            log().write(platform::log::Type::Error, "notification port: dropped an unreadable message: " + detail);
            continue;
        }
        wire::Completion completion{};
        // Besides kind and size, the argument count is bounded here, because the callout receives
        // it together with the argument array and will index by it.
        if (packet.kind() != wire::Kind::Completion || packet.fd.valid() ||
            packet.body.size() != sizeof(completion) || !wire::read(packet.body, 0, &completion) ||
            completion.count > wire::kMaxArgs) {
            log().write(platform::log::Type::Error, "notification port: dropped a message that is no completion");
            continue;
        }
        std::pair<AsyncCallout, void*> target{nullptr, nullptr};
        {
            // The target is copied out and the lock dropped before the call, so a callout may
            // itself start another asynchronous call on this port without deadlocking.
            std::lock_guard lock(impl_->mutex);
            const auto found = impl_->callouts.find(completion.token);
            if (found != impl_->callouts.end()) {
                target = found->second;
            }
        }
        // Reached for a token withdrawn after a failed call, or one registered with a null
        // callout. Neither counts as run.
        if (target.first == nullptr) {
            continue;
        }
        // With one argument the callout receives the value itself in place
        // of the argument array, as the platform's single-argument form does.
        void* args = completion.count == 1 ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(completion.args[0]))
                                           : static_cast<void*>(completion.args);
        // For counts other than 1, args points into the local completion record, so a callout must
        // copy what it wants to keep. An exception is stopped here so that the remaining
        // completions are still delivered.
        try {
            target.first(target.second, completion.status, args, completion.count);
        } catch (...) {
            log().write(platform::log::Type::Error, "notification port: a completion callout threw");
        }
        ++ran;
    }
}

// Returns 0 on a timeout or a poll failure. Otherwise it runs everything queued, not just the
// completion that ended the wait. A negative timeout waits without limit, as poll defines it.
std::size_t NotificationPort::waitAndDispatch(std::chrono::milliseconds timeout)
{
    pollfd waitFor{impl_->receiver.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&waitFor, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return 0;
    }
    return dispatchPending();
}

// ---------------------------------------------------------------------------
// Run loops

struct RunLoop::Impl {
    UniqueFd epoll;
    UniqueFd wake;  // eventfd
    // Guards the stop flag, the port table and the key counter, which other threads may change
    // while the loop runs.
    std::mutex mutex;
    bool stopPending = false;
    // Weak, so registering a port does not keep it alive. Events carry the key instead of a
    // pointer, so one that arrives for a port already removed simply finds no entry.
    std::map<std::uint64_t, std::weak_ptr<NotificationPort>> ports;
    // Starts at 1 because 0 marks the wake event.
    std::uint64_t nextKey = 1;
};

namespace {
constexpr std::uint64_t kWakeKey = 0;
}

RunLoop::RunLoop() : impl_(std::make_unique<Impl>())
{
    impl_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    // Non-blocking, so reading it in run cannot hang the loop.
    impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, impl_->wake.get(), &event);
}

RunLoop::~RunLoop() = default;

// One loop per thread, created on first use. Another thread that wants to stop it needs a copy of
// this pointer, since calling current() there gives that thread's own loop.
std::shared_ptr<RunLoop> RunLoop::current()
{
    thread_local std::shared_ptr<RunLoop> loop(new RunLoop);
    return loop;
}

void RunLoop::addPort(const std::shared_ptr<NotificationPort>& port)
{
    if (!port) {
        return;
    }
    // Held across both steps: a completion may be ready as soon as epoll knows the descriptor, and
    // run must then wait for the table entry instead of missing it.
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t key = impl_->nextKey++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    // epoll refuses a descriptor it already watches, so adding the same port twice leaves a single
    // entry.
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, port->fd(), &event) == 0) {
        impl_->ports[key] = port;
    }
}

void RunLoop::removePort(const NotificationPort& port)
{
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->ports.begin(); it != impl_->ports.end();) {
        const auto held = it->second.lock();
        // Also clears out entries whose port no longer exists. Those need no epoll call, because a
        // closed descriptor leaves the set by itself.
        if (!held || held.get() == &port) {
            if (held) {
                ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, held->fd(), nullptr);
            }
            it = impl_->ports.erase(it);
        } else {
            ++it;
        }
    }
}

// Dispatches ports on the calling thread until stop is called or waiting fails with something
// other than an interruption.
void RunLoop::run()
{
    epoll_event events[16];
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            // The request is consumed here, so the loop can be run again later. A stop issued
            // before run makes the next run return at once, and several stops before this check
            // count as one.
            if (impl_->stopPending) {
                impl_->stopPending = false;
                return;
            }
        }
        const int count = ::epoll_wait(impl_->epoll.get(), events, 16, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeKey) {
                // The read resets the eventfd counter. Without it the level-triggered wait would
                // return again and again. The flag is examined at the top of the loop, so ports in
                // the same batch are still dispatched first.
                std::uint64_t ignored = 0;
                [[maybe_unused]] const ssize_t n = ::read(impl_->wake.get(), &ignored, sizeof(ignored));
                continue;
            }
            std::shared_ptr<NotificationPort> port;
            {
                std::lock_guard lock(impl_->mutex);
                const auto found = impl_->ports.find(events[i].data.u64);
                if (found != impl_->ports.end()) {
                    // The owning pointer keeps the port alive during dispatch, even if a callout
                    // drops the last other reference. The lock is not held by then, so callouts
                    // may call addPort, removePort or stop.
                    port = found->second.lock();
                    if (!port) {
                        impl_->ports.erase(found);
                    }
                }
            }
            if (port) {
                port->dispatchPending();
            }
        }
    }
}

// May be called from another thread or from a callout on the loop's own thread.
void RunLoop::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        // Set before the wake-up is written. In the other order the loop could consume the
        // wake-up, find no request and go back to sleep.
        impl_->stopPending = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof(one));
}

}  // namespace platform::iokit
