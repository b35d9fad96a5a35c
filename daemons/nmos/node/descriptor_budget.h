#pragma once
// How the NMOS daemon shares out its descriptors. Whatever a peer can make
// the process hold is counted against one limit (RLIMIT_NOFILE as the
// process runs with it), so that a flood on one listener never takes what
// the other listener, or the node's own outgoing work, needs: the daemon
// sizes its IPC listener from it, the node its HTTP server, both from the
// same limit.
//
// The reserve and the IPC shares are those of every daemon
// (daemons/common/daemon_budget.h), which the daemon skeleton sets up from
// the same limit; the HTTP shares are the node's.
//
// The shares, in the order they are taken:
//   reserve          the process's own: standard streams and logs; the I/O
//                    threads' epoll, event and timer descriptors (up to
//                    four HTTP threads, the IPC reactor, the dispatch
//                    timers); the listening sockets; registration and its
//                    heartbeats; DNS-SD; the network path monitor; the
//                    settings file and the temporary of its atomic write;
//                    and the connection each accepting thread holds before
//                    it knows whether it keeps it. A dozen of them are
//                    held at rest, a few dozen under a flood (an I/O
//                    thread's own come with its first connection); the
//                    rest is slack that grows with the limit.
//   ipcConnections   the IPC listener's connection limit (one descriptor
//                    each), of which one process holds `ipcPerProcess`.
//                    Descriptors that come beside a frame and are not its
//                    endpoints end the connection at once; a connection is
//                    not read further while a call's endpoint (one at most
//                    in this protocol) waits for its handler.
//   ipcClients       registered clients: each holds the callback
//                    connection made from the endpoint it registered, of
//                    which one process holds `ipcClientsPerProcess` and one
//                    user a quarter of them (never less than a process).
//   httpConnections  the node's HTTP connection cap.
//   httpClosing      closes queued to make room may take the HTTP server
//                    past its cap by this much (accepting waits for them
//                    beyond it); as much again is kept as slack.
//
// From kSmallestLimit on, reserve + ipcConnections + ipcClients +
// httpConnections + 2 * httpClosing is at most the limit. Below it the
// floors of the shares (what makes each service usable at all) win and the
// sum may pass the limit. The caps stop growing at 512 IPC connections, 128
// clients and 4096 HTTP connections: beyond those a large limit is left
// unused rather than handed to a flood.
//
// Thread model: pure functions.

#include <cstddef>

namespace nmos {

struct DescriptorBudget {
    std::size_t limit = 0;
    std::size_t reserve = 0;
    std::size_t ipcConnections = 0;
    std::size_t ipcPerProcess = 0;
    std::size_t ipcClients = 0;
    std::size_t ipcClientsPerProcess = 0;
    std::size_t httpConnections = 0;
    std::size_t httpClosing = 0;

    // The most descriptors the shares let the process hold.
    std::size_t total() const { return reserve + ipcConnections + ipcClients + httpConnections + 2 * httpClosing; }
};

inline constexpr std::size_t kSmallestLimit = 256;

// The shares of a process that may hold `limit` descriptors.
DescriptorBudget descriptorBudget(std::size_t limit);

// The shares of this process, from its soft RLIMIT_NOFILE now (the daemon
// raises it to the hard limit before anything asks).
DescriptorBudget processDescriptorBudget();

}  // namespace nmos
