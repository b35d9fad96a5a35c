#pragma once
// Process-wide state of the user side shared by iokit.cpp and
// mapped_bar.cpp. Internal.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/iokit/io_return.h"
#include "platform/iokit/transport.h"
#include "platform/iokit/unique_fd.h"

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
    UniqueFd fd;
    std::mutex callMutex;  // one request in flight
    std::uint32_t seq = 0;
    bool broken = false;   // guarded by callMutex
    std::mutex mapMutex;
    std::map<std::uint64_t, std::shared_ptr<detail::Mapping>> mappings;  // by address

    // Sends a request and waits for its reply of `replyKind`.
    IOReturn transact(wire::Kind kind, const std::vector<wire::Part>& parts, int attachFd,
                      wire::Kind replyKind, wire::Packet* reply);
};

// The connection behind a handle, or null.
std::shared_ptr<Connection> findConnection(std::uint32_t handle);
// The mapping that starts at `address`, or null.
std::shared_ptr<detail::Mapping> findMapping(std::uint64_t address);

// A forwarded register access on `mapping`'s connection.
IOReturn forwardAccess(const detail::Mapping& mapping, std::uint64_t offset, std::uint8_t width, bool write,
                       std::uint64_t* value);

}  // namespace platform::iokit
