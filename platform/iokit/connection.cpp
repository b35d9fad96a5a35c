// Connections to the driver host: the process-wide handle tables, one
// request and its reply on a connection, matching, opening and closing.

#include "platform/iokit/iokit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/iokit/iokit_internal.h"
#include "platform/paths/paths.h"

namespace platform::iokit {

const platform::log::Log& log()
{
    // Never destroyed: exit handlers close connections and may log while
    // the process's static objects are destroyed.
    static const platform::log::Log* const instance = new platform::log::Log("zir.iokit", "transport");
    return *instance;
}

// Never destroyed: handles may be used by other threads while the process
// exits.
Globals& globals()
{
    static Globals* instance = new Globals;
    return *instance;
}

std::chrono::steady_clock::time_point callDeadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(globals().timeoutMs.load());
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

namespace {

IOReturn statusForErrno(int error)
{
    switch (error) {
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
    case EAGAIN:
        return kIOReturnTimeout;
    default:
        return kIOReturnIPCError;
    }
}

// Connects to the driver host.
IOReturn connectHost(base::UniqueFd* out)
{
    const std::string path = serviceSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        log().write(platform::log::Type::Error, "driver socket path too long: " + path);
        return kIOReturnBadArgument;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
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
    std::lock_guard lock(callMutex);
    if (broken || !fd) {
        return kIOReturnNotResponding;
    }
    seq = seq + 1 == 0 ? 1 : seq + 1;
    const int error = wire::send(fd.get(), kind, seq, parts, attachFd);
    if (error != 0) {
        if (error == EMSGSIZE) {
            return kIOReturnMessageTooLarge;
        }
        broken = error != EAGAIN;
        return statusForErrno(error);
    }
    const auto deadline = callDeadline();
    for (;;) {
        wire::Packet packet;
        std::string detail;
        switch (wire::receive(fd.get(), &packet, millisecondsUntil(deadline), &detail)) {
        case wire::RecvStatus::Ok:
            if (packet.header.seq != seq) {
                continue;  // the late reply of a call that timed out
            }
            if (packet.kind() != replyKind || (packet.fd.valid() && replyKind != wire::Kind::MapReply)) {
                broken = true;
                log().write(platform::log::Type::Error, "driver host sent an unexpected reply");
                return kIOReturnIPCError;
            }
            *reply = std::move(packet);
            return kIOReturnSuccess;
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

std::shared_ptr<Connection> findConnection(std::uint32_t handle)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.connections.find(handle);
    return found == g.connections.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------
// Matching and connections

std::filesystem::path serviceSocketPath()
{
    return platform::paths::runDir() / "zirPCIService.sock";
}

void setCallTimeout(std::chrono::milliseconds timeout)
{
    globals().timeoutMs.store(static_cast<int>(std::max<std::int64_t>(1, timeout.count())));
}

IOReturn getMatchingServices(std::string_view name, std::vector<ServiceInfo>* services)
{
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
    wire::MatchReply header{};
    status = exchangeList<wire::ServiceRecord>(connection, wire::Kind::MatchRequest, request, wire::Kind::MatchReply,
                                               &wire::MatchReply::count, wire::kMaxServices, &header, &reply);
    if (status != kIOReturnSuccess) {
        return status;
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
    const ConnectionHandle handle = takeHandle(g.connections, &g.nextConnection);
    g.connections.emplace(handle, std::move(opened));
    *connection = handle;
    return kIOReturnSuccess;
}

bool connectionLost(ConnectionHandle handle)
{
    const std::shared_ptr<Connection> connection = findConnection(handle);
    if (!connection) {
        return true;
    }
    if (connection->broken.load()) {
        return true;
    }
    std::unique_lock lock(connection->callMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    if (!connection->fd) {
        return true;
    }
    // The host's end of the socket closes when it ends or drops the client;
    // a late reply waiting to be read is no sign either way.
    pollfd watch{connection->fd.get(), POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
        connection->broken = true;
        return true;
    }
    return false;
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
            const auto deadline = callDeadline();
            for (;;) {
                wire::Packet ignored;
                const wire::RecvStatus status =
                    wire::receive(connection->fd.get(), &ignored, millisecondsUntil(deadline));
                if (status != wire::RecvStatus::Ok && status != wire::RecvStatus::Malformed) {
                    if (status == wire::RecvStatus::Timeout) {
                        log().write(platform::log::Type::Error,
                                    "driver host did not confirm the release of a connection in time");
                    }
                    break;
                }
            }
        }
        connection->broken = true;
        connection->fd.reset();
    }
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;
    {
        std::lock_guard lock(connection->mapMutex);
        mappings.swap(connection->mappings);
    }
    for (auto& [address, mapping] : mappings) {
        mapping->unmap();
        forgetMapping(address, mapping);
    }
    return kIOReturnSuccess;
}

}  // namespace platform::iokit
