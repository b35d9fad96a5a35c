#pragma once
// What the simulated-card media benches share: register access as the host
// driver makes it on the media window (BAR 1), dotted IPv4 text as a
// number, a media DMA channel's record ring with its frame buffers, and the
// floor under a card's receiving.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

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

// Receive pipe `pipe` of a card as 1080p59.94 video, both legs (leg 0 to
// `dst0`:`port0`, leg 1 to `dst1`:`port1`), writing frames into `kBuffers`
// buffers of `frameBytes` that are handed back as soon as their records come.
struct ReceivePipe {
    static constexpr unsigned kBuffers = 4;
    sim::Card& card;
    std::uint64_t base;
    std::size_t frameBytes;
    std::optional<Ring> dma;
    std::uint32_t next = 0;

    ReceivePipe(sim::Card& c, unsigned pipe, std::size_t frame, std::uint32_t dst0, std::uint16_t port0,
                std::uint32_t dst1, std::uint16_t port1)
        : card(c), base(0x2008000 + pipe * 0x100), frameBytes(frame)
    {
        w32(c, 0x30008, pipe);
        w32(c, 0x30040, 59u << 16);
        w32(c, 0x30080, 1920u << 16 | 1080u);
        w32(c, 0x30084, static_cast<std::uint32_t>(frameBytes));
        w32(c, 0x30088, 4800);
        leg(pipe, dst0, port0);
        leg(pipe | 0x400, dst1, port1);
        w32(c, 0x31808, r32(c, 0x31808) | 0x10001);
        w32(c, 0x30008, pipe);
        w32(c, 0x30040, r32(c, 0x30040) | 3u);
        dma.emplace(c, base, frameBytes, kBuffers);
        for (unsigned i = 0; i < kBuffers; ++i) {
            push();
        }
        w32(c, base, 1u << 8);
        w32(c, base, (1u << 8) | 1u);
    }
    void leg(std::uint32_t select, std::uint32_t dst, std::uint16_t dstPort)
    {
        w32(card, 0x31008, select);
        w32(card, 0x31090, dst);
        w32(card, 0x310A0, dstPort);
        w32(card, 0x31040, (1u << 2) | (1u << 4) | 1u);
    }
    void push() { w64(card, base + 0x08, (dma->bufferDevice + (next++ % kBuffers) * frameBytes) | 3); }
    // Hands back the buffers whose records came.
    void refill()
    {
        for (unsigned k = dma->drain(); k > 0; --k) {
            push();
        }
    }
};

// The one copy a receiving card cannot avoid, for one 1080p59.94 stream
// (RFC 4175, 4:2:2 10-bit): each packet number's payload written once,
// where its sample row headers put it (line and pixel offset), into one of
// `kBuffers` frame-sized buffers, the next at each new timestamp. No merge
// window, no frame completion, no records.
class FloorStream {
public:
    static constexpr std::size_t kFrame = 1920 * 5 / 2 * 1080;
    static constexpr unsigned kBuffers = 4;

    FloorStream() : frames_(kBuffers * kFrame, 0), taken_(65536, 0) {}

    // One datagram: RTP header, extended sequence number, sample row
    // headers, their payloads. True when its number was taken (the other
    // leg's copy had not come first).
    bool take(const std::uint8_t* p, std::size_t n)
    {
        if (n < 14 + 6) {
            return false;
        }
        auto get16 = [](const std::uint8_t* q) { return static_cast<unsigned>(q[0] << 8 | q[1]); };
        const std::uint32_t seq = static_cast<std::uint32_t>(get16(p + 12)) << 16 | get16(p + 2);
        // By the number's low 16 bits: the extended number + 1 last written.
        std::uint32_t& taken = taken_[seq & 0xFFFF];
        if (taken == seq + 1) {
            return false;
        }
        taken = seq + 1;
        const std::uint32_t ts = static_cast<std::uint32_t>(get16(p + 4)) << 16 | get16(p + 6);
        if (ts != timestamp_) {
            timestamp_ = ts;
            frame_ = (frame_ + 1) % kBuffers;
        }
        std::uint8_t* frame = frames_.data() + static_cast<std::size_t>(frame_) * kFrame;
        constexpr std::size_t kStride = 1920 * 5 / 2;
        std::size_t header = 14;
        std::size_t data = header;
        while (data + 6 <= n) {
            const bool more = (p[data + 4] & 0x80) != 0;
            data += 6;
            if (!more) {
                break;
            }
        }
        const std::size_t headers = data;
        for (; header + 6 <= headers; header += 6) {
            const std::size_t length = get16(p + header);
            const std::size_t line = get16(p + header + 2) & 0x7FFF;
            const std::size_t offset = get16(p + header + 4) & 0x7FFF;
            const std::size_t to = line * kStride + offset * 5 / 2;
            if (data + length > n || to + length > kFrame) {
                return false;
            }
            std::memcpy(frame + to, p + data, length);
            data += length;
        }
        return true;
    }

private:
    std::vector<std::uint8_t> frames_;
    std::vector<std::uint32_t> taken_;
    std::uint32_t timestamp_ = 0;
    unsigned frame_ = 0;
};

}  // namespace simbench
