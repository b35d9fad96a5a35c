#pragma once
// How the driver host shares out its descriptors (RLIMIT_NOFILE as it runs
// with it, after raising the soft limit to the hard one). Whatever clients
// can make the host hold is counted against that one limit, so that one
// process cannot take what every other one needs to connect and stream.
//
// The shares, in the order they are taken:
//   reserve      the host's own at rest: a few of the process (standard
//                streams, log, lock files, the listening and control
//                sockets, the runtime's event descriptors) and two a card
//                (the memory file of its BAR, its HPS listener); room for
//                accepting and serving newcomers (a connection accepted
//                past the cap before it is closed, connections on their
//                way out, clients' requests to the cards' HPS); a
//                sixteenth of the limit (up to 4,096) on top as slack.
//   connections  user-client connections served at once (one descriptor
//                each).
//   buffers      DMA buffers, one memory file each whatever its depth: the
//                cards' own (six a card, the ancillary engine's) and the
//                clients', which are refused past this total, past a
//                quarter of the clients' part (at least two a card, where
//                it holds them) for one process and past half that for
//                one connection (over every card the host serves).
//
// From kSmallestHostLimit on, with at most a card for every 16 descriptors
// of the limit (64 at 1,024), reserve + connections + buffers is at most
// the limit, and the buffers hold the cards' own with room for clients. Below it
// the floors (what makes the host usable at all) win and the sum may pass
// the limit. Connections stop growing at 256 and the clients' buffers at
// 16,384 (4,096 a process): beyond those a large limit is left unused
// rather than handed to one client.
//
// Thread model: pure functions.

#include <cstddef>

struct HostDescriptorBudget {
    std::size_t limit = 0;
    std::size_t reserve = 0;
    std::size_t connections = 0;
    std::size_t buffers = 0;     // the cards' own and the clients'
    std::size_t cardBuffers = 0; // of them the cards' own
    std::size_t buffersPerProcess = 0;
    std::size_t buffersPerConnection = 0;

    // The most descriptors the shares let the host hold.
    std::size_t total() const { return reserve + connections + buffers; }
};

inline constexpr std::size_t kSmallestHostLimit = 256;

// The shares of a host of `cards` cards that may hold `limit` descriptors.
HostDescriptorBudget hostDescriptorBudget(std::size_t limit, std::size_t cards);
