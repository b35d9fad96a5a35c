#pragma once
// What a daemon's local peers may make it hold, out of its descriptor
// limit (RLIMIT_NOFILE as the process runs with it). Every daemon takes
// these shares from the skeleton, which sets them up before it listens, so
// none can run without them; a daemon with other servers (the NMOS node's
// HTTP) shares out what is left after them.
//
// The shares, in the order they are taken:
//   reserve            the process's own: standard streams and logs, the
//                      I/O threads' epoll, event and timer descriptors, the
//                      listening sockets, the settings file and the
//                      temporary of its atomic write, the connection an
//                      accepting thread holds before it knows whether it
//                      keeps it, and whatever outgoing work the daemon does
//                      of its own; a sixteenth of the limit (up to 4,096)
//                      on top as slack.
//   connections        the IPC listener's connection limit (one descriptor
//                      each), of which one process holds `perProcess` and
//                      one user the listener's user share.
//   clients            registered clients: each holds the callback
//                      connection made from the endpoint it registered, of
//                      which one process holds `clientsPerProcess` and one
//                      user xpc::userShareOf(clients, clientsPerProcess).
//
// The caps stop growing at 512 connections and 128 clients: beyond those a
// large limit is left unused rather than handed to a flood.
//
// Thread model: pure functions.

#include <algorithm>
#include <cstddef>

namespace daemons {

struct IpcBudget {
    std::size_t connections = 0;
    std::size_t perProcess = 0;
    std::size_t clients = 0;
    std::size_t clientsPerProcess = 0;

    // The most descriptors IPC peers may make the process hold.
    std::size_t total() const { return connections + clients; }
};

namespace budget_detail {

// What the process holds of its own, whatever the limit.
inline constexpr std::size_t kReserveBase = 48;
// Slack on top: room for what a loaded process holds for a moment.
inline constexpr std::size_t kReserveSlackDivisor = 16;
inline constexpr std::size_t kReserveSlackUpTo = 4096;

// The local clients are a few applications: a quarter of what is left
// serves them generously, and an eighth of that a process.
inline constexpr std::size_t kIpcDivisor = 4;
inline constexpr std::size_t kIpcFloor = 16;
inline constexpr std::size_t kIpcCeiling = 512;
inline constexpr std::size_t kIpcProcessDivisor = 8;
// A client registers once per connection it keeps; a quarter of the
// connections may have registered one.
inline constexpr std::size_t kClientsDivisor = 4;
inline constexpr std::size_t kClientsFloor = 4;
inline constexpr std::size_t kClientsCeiling = 128;
inline constexpr std::size_t kClientsProcessFloor = 4;

}  // namespace budget_detail

// The descriptors a daemon with `limit` keeps for its own work.
inline std::size_t reserveOf(std::size_t limit)
{
    using namespace budget_detail;
    return kReserveBase + std::min(limit, kReserveSlackUpTo) / kReserveSlackDivisor;
}

// The IPC shares of `pool`, the descriptors left after the reserve.
inline IpcBudget ipcBudgetOf(std::size_t pool)
{
    using namespace budget_detail;
    IpcBudget b;
    b.connections = std::clamp(pool / kIpcDivisor, kIpcFloor, kIpcCeiling);
    b.perProcess = std::max<std::size_t>(1, b.connections / kIpcProcessDivisor);
    b.clients = std::clamp(b.connections / kClientsDivisor, kClientsFloor, kClientsCeiling);
    b.clientsPerProcess = std::min(b.clients, std::max(kClientsProcessFloor, b.clients / kIpcProcessDivisor));
    return b;
}

// The IPC shares of a daemon that may hold `limit` descriptors.
inline IpcBudget daemonIpcBudget(std::size_t limit)
{
    const std::size_t reserve = reserveOf(limit);
    return ipcBudgetOf(limit > reserve ? limit - reserve : 0);
}

}  // namespace daemons
