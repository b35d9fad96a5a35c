#pragma once
// How the driver host shares out its memory mappings: a process may hold at
// most vm.max_map_count of them, and past it every mmap fails, a new
// thread's stack among them, so that no client could connect any more.
// Whatever clients can make the host map is therefore bounded by what the
// host leaves of that limit:
//   reserve  the host's own: the program, its libraries, heap and logs; a
//            card's threads, registers and memory (its own buffers aside);
//            a thread for every connection (its stack and guard page); the
//            allocator's arenas (at most eight a core); slack.
//   buffers  the DMA buffers, the cards' own and the clients': two
//            mappings each whatever their depth (the host's of the buffer's
//            memory file and the card's, which maps the file once for
//            every element), refused past this share with the other
//            shares of the buffers (DmaBufferAccount.h).
// At the common limit (65,530) the descriptor shares bind first; this
// bound holds wherever the limit was set lower, and makes elements free of
// mappings whatever their count.
//
// Thread model: pure functions, and one read of /proc.

#include <cstddef>

struct HostMappingBudget {
    std::size_t limit = 0;
    std::size_t reserve = 0;
    std::size_t buffers = 0; // mappings the DMA buffers may hold
};

// vm.max_map_count, or the kernel's default when it cannot be read.
std::size_t systemMappingLimit();

// The shares of a host of `cards` cards serving up to `connections`
// connections on a machine of `cores` cores that may hold `limit`
// mappings. Below what the host needs itself the buffers get nothing.
HostMappingBudget hostMappingBudget(std::size_t limit, std::size_t cards, std::size_t connections,
                                    std::size_t cores);
