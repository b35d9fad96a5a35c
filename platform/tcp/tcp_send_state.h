#pragma once
// What the kernel knows of the sending side of a TCP connection: how many
// bytes the peer has acknowledged, how many wait for its acknowledgement,
// and for how long sending was held up because the peer's receive window
// was full (its reader did not take what had come). Unlike the times a
// server measures around its own writes, none of these counts the server's
// own delays: a thread late to come back to the connection, a handler at
// work.
//
// Thread-safe: one look at one descriptor's state.

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform::tcp {

struct TcpSendState {
    std::uint64_t bytesAcked = 0;
    std::uint64_t unacked = 0;  // bytes sent or queued, not yet acknowledged
    std::chrono::microseconds windowLimited{0};
};

// Nothing when `fd` is no TCP socket or the kernel does not tell (the
// window-limited time came with Linux 4.10).
std::optional<TcpSendState> tcpSendState(int fd);

}  // namespace platform::tcp
