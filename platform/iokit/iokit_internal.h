#pragma once
// Process-wide state of the user side shared by its files (connection,
// user client calls, notification ports, run loops, memory mapping and the
// register accessor). Internal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/iokit/io_return.h"
#include "platform/iokit/iokit.h"
#include "platform/iokit/transport.h"
#include "platform/log/log.h"

namespace platform::iokit {

struct Connection;

namespace detail {

// One mapping of client memory in this process.
struct Mapping {
    // Held shared by accessors while they touch the memory, exclusively by
    // the unmapping, so no access touches unmapped memory.
    mutable std::shared_mutex mutex;
    bool mapped = true;
    std::uint64_t address = 0;
    std::uint64_t length = 0;    // bytes, as the driver gave it
    std::uint64_t reserved = 0;  // bytes of address space held (page-rounded)
    std::uint64_t memoryId = 0;
    std::vector<wire::RangeRecord> plain;
    std::weak_ptr<Connection> connection;

    bool plainAt(std::uint64_t offset, std::uint64_t width) const;
    // Unmaps (exclusive lock); idempotent.
    void unmap();
};

}  // namespace detail

// One open connection.
struct Connection {
    base::UniqueFd fd;
    std::mutex callMutex;  // one request in flight
    std::uint32_t seq = 0;
    // Set under callMutex; read without it by connectionLost.
    std::atomic<bool> broken{false};
    std::mutex mapMutex;
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;  // by address

    // Sends a request and waits for its reply of `replyKind`.
    IOReturn transact(wire::Kind kind, const std::vector<wire::Part>& parts, int attachFd,
                      wire::Kind replyKind, wire::Packet* reply);
};

// The handle tables of this process.
struct Globals {
    std::mutex mutex;
    std::map<ConnectionHandle, std::shared_ptr<Connection>> connections;
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;
    std::map<PortHandle, NotificationPort::Impl*> ports;
    ConnectionHandle nextConnection = 1;
    PortHandle nextPort = 1;
    std::atomic<int> timeoutMs{30000};
};

Globals& globals();

// The transport's logger.
const platform::log::Log& log();

// When a call started now must have its reply (the call timeout from now).
std::chrono::steady_clock::time_point callDeadline();
// Milliseconds left until `deadline`, at least 0.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// A free handle of `table` (never 0), searched from `*next`, which then moves
// past it. The caller holds globals().mutex.
template <class Table>
std::uint32_t takeHandle(const Table& table, std::uint32_t* next)
{
    std::uint32_t handle = *next;
    while (handle == 0 || table.count(handle) != 0) {
        ++handle;
    }
    *next = handle + 1;
    return handle;
}

// One call whose reply is a single record of fixed size: the transport's
// failure, or kIOReturnIPCError when the reply is not exactly one `Reply`.
template <class Request, class Reply>
IOReturn exchange(Connection& connection, wire::Kind kind, const Request& request, wire::Kind replyKind,
                  Reply* answer)
{
    wire::Packet reply;
    const IOReturn status = connection.transact(kind, {{&request, sizeof(request)}}, -1, replyKind, &reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    if (reply.body.size() != sizeof(*answer) || !wire::read(reply.body, 0, answer)) {
        return kIOReturnIPCError;
    }
    return kIOReturnSuccess;
}

// One call whose reply is a `Head` followed by `head.*count` records of
// `Record` (at most `maxCount`): the transport's failure, kIOReturnIPCError
// when the reply is not exactly that, else the head's status. The records
// stay in `reply->body` after the head.
template <class Record, class Request, class Head>
IOReturn exchangeList(Connection& connection, wire::Kind kind, const Request& request, wire::Kind replyKind,
                      std::uint32_t Head::*count, std::uint32_t maxCount, Head* head, wire::Packet* reply)
{
    const IOReturn status = connection.transact(kind, {{&request, sizeof(request)}}, -1, replyKind, reply);
    if (status != kIOReturnSuccess) {
        return status;
    }
    if (!wire::read(reply->body, 0, head) || head->*count > maxCount ||
        reply->body.size() != sizeof(*head) + head->*count * sizeof(Record)) {
        return kIOReturnIPCError;
    }
    return head->status;
}

// The connection behind a handle, or null.
std::shared_ptr<Connection> findConnection(std::uint32_t handle);
// The mapping that starts at `address`, or null.
std::shared_ptr<detail::Mapping> findMapping(std::uint64_t address);

// A forwarded register access on `mapping`'s connection.
IOReturn forwardAccess(const detail::Mapping& mapping, std::uint64_t offset, std::uint8_t width, bool write,
                       std::uint64_t* value);

// Removes `mapping` from the process table if it is still the one at `address`.
void forgetMapping(std::uint64_t address, const std::shared_ptr<detail::Mapping>& mapping);

// For an asynchronous call: registers `callout` on `port` (its token in
// `*token`) and gives a copy of the port's send end to hand to the driver.
IOReturn borrowPortSender(PortHandle port, AsyncCallout callout, void* refcon, std::uint64_t* token,
                          base::UniqueFd* sender);
// Drops the callout of a call that failed.
void forgetCallout(PortHandle port, std::uint64_t token);

}  // namespace platform::iokit
