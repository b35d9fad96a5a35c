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
//                way out, clients' requests to the cards' HPS); the UDP
//                sockets of the cards whose media ports are in a network
//                namespace (a flow each of every send pipe's legs, a port
//                each of every receive pipe's); a sixteenth of the limit
//                (up to 4,096) on top as slack.
//   connections  user-client connections served at once, three descriptors
//                each: its socket, the port of an interrupt registration,
//                kept for the registration's life, and one more a call in
//                flight carries.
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
    static constexpr std::size_t kDescriptorsPerConnection = 3;

    std::size_t limit = 0;
    std::size_t reserve = 0;
    std::size_t connections = 0; // connections, not descriptors
    std::size_t buffers = 0;     // the cards' own and the clients'
    std::size_t cardBuffers = 0; // of them the cards' own
    std::size_t buffersPerProcess = 0;
    std::size_t buffersPerConnection = 0;

    // The most descriptors the shares let the host hold.
    std::size_t total() const { return reserve + connections * kDescriptorsPerConnection + buffers; }
};

inline constexpr std::size_t kSmallestHostLimit = 256;

// The shares of a host of `cards` cards that may hold `limit` descriptors,
// whose media ports hold up to `mediaSockets` sockets together.
HostDescriptorBudget hostDescriptorBudget(std::size_t limit, std::size_t cards, std::size_t mediaSockets = 0);
