#pragma once
// What the simulated-card media benches share: register access as the host
// driver makes it on the media window (BAR 1), dotted IPv4 text as a
// number, and a media DMA channel's record ring with its frame buffers.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sim/card/card.h"
#include "sim/card/host_memory.h"
#include "sim/card/media_network.h"

namespace simbench {

inline void w32(sim::Card& c, std::uint64_t offset, std::uint32_t value) { c.st2110().write32(1, offset, value); }
inline void w64(sim::Card& c, std::uint64_t offset, std::uint64_t value) { c.st2110().write64(1, offset, value); }
inline std::uint32_t r32(sim::Card& c, std::uint64_t offset)
{
    std::uint32_t v = 0;
    c.st2110().read32(1, offset, v);
    return v;
}
inline std::uint32_t ip(const char* text)
{
    std::uint32_t v = 0;
    sim::parseIp(text, v);
    return v;
}

// The record ring and `count` frame buffers of the media DMA channel at
// `base`, mapped through the card's IOMMU and programmed (channel reset,
// ring, buffer size) as the host library does; the channel is left stopped.
struct Ring {
    sim::HostMemory ring;
    sim::HostMemory buffers;
    std::uint64_t ringDevice = 0;
    std::uint64_t bufferDevice = 0;
    std::uint32_t d = 0;

    Ring(sim::Card& c, std::uint64_t base, std::size_t frameBytes, unsigned count)
    {
        ring = sim::HostMemory::create(4096, "bench ring");
        buffers = sim::HostMemory::create(frameBytes * count, "bench buffers");
        ringDevice = c.iommu().map(ring.fd(), 0, 4096).value_or(0);
        bufferDevice = c.iommu().map(buffers.fd(), 0, frameBytes * count).value_or(0);
        for (unsigned i = 0; i < 32; ++i) {
            reset(i);
        }
        w32(c, base, 4);
        w64(c, base + 0x18, ringDevice);
        w32(c, base + 0x14, 32);
        w32(c, base + 0x10, static_cast<std::uint32_t>(frameBytes));
        w32(c, base, 2);
        w32(c, base, 0);
    }
    void reset(unsigned i)
    {
        const std::uint32_t pattern[4] = {0x00800000, 0, 0, 1};
        std::memcpy(ring.data() + i * 16, pattern, 16);
    }
    // Takes every written record back; their number.
    unsigned drain()
    {
        unsigned n = 0;
        for (;;) {
            std::uint32_t first = 0;
            std::memcpy(&first, ring.data() + (d % 32) * 16, 4);
            if ((first & (1u << 23)) != 0) {
                return n;
            }
            reset(d % 32);
            ++d;
            ++n;
        }
    }
};

}  // namespace simbench
