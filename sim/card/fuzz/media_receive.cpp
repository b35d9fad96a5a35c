// Datagrams from the network into the simulated card's receive pipes: the
// first byte picks the leg (bit 0) and the pipe's UDP port (bits 1-2:
// uncompressed video, audio, ProRes video, ancillary data), the rest is the
// datagram. Frames land in host memory through the IOMMU; nothing may
// write outside the buffers or the ring.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/host_memory.h"

namespace {

constexpr std::uint64_t kChannelWindow = 0x2000000;

// One card and one block of host memory, holding three 4096-byte rings followed by twelve buffers,
// four for each kind of channel.
struct Setup {
    std::unique_ptr<sim::Card> card;
    sim::HostMemory memory;
    std::uint64_t device = 0;
    static constexpr std::size_t kRing = 4096;
    // Works out as 64 * 5 / 2 = 160 bytes per line, times 8 lines, so 1280 bytes.
    static constexpr std::size_t kBuffer = 64 * 5 / 2 * 8;  // a 64x8 frame, also the audio and ProRes size

    void w32(std::uint64_t offset, std::uint32_t value) { card->st2110().write32(1, offset, value); }
    void w64(std::uint64_t offset, std::uint64_t value) { card->st2110().write64(1, offset, value); }

    // Gives 0x2008000, 0x200A000 and 0x2008100 for kinds 0, 1 and 2.
    std::uint64_t channel(int kind) const
    {
        // video 0, audio 0, video 1 (ProRes)
        return kChannelWindow + 0x8000 + (kind == 1 ? 0x2000 : 0) + (kind == 2 ? 0x100 : 0);
    }
    std::uint64_t ring(int kind) const { return device + kind * kRing; }
    // Kind 1, buffer 2 starts 3 * 4096 + 6 * 1280 = 19968 bytes into the mapping.
    std::uint64_t buffer(int kind, unsigned i) const { return device + 3 * kRing + (kind * 4 + i) * kBuffer; }

    Setup()
    {
        auto descriptions = sim::defaultCards(1);
        card = std::make_unique<sim::Card>(descriptions[0], 0);
        card->enableForTest();
        card->st2110().media().stopEngine();
        memory = sim::HostMemory::create(3 * kRing + 12 * kBuffer, "fuzz");
        device = card->iommu().map(memory.fd(), 0, 3 * kRing + 12 * kBuffer).value_or(0);
        struct Pipe {
            std::uint64_t block;
            unsigned pipe;
            std::uint32_t control;
            std::uint32_t select;
            std::uint16_t port;
        };
        // The ports must match those the fuzz entry computes from its first byte. The last pipe
        // has no DMA channel in the loop further down.
        const Pipe pipes[] = {
            {0x30000, 0, 60u << 16, 0, 5000},
            {0x30400, 0, 2u << 8 | 0x60000u, 0x100, 5002},
            {0x30000, 1, 60u << 16 | 1u << 13, 1, 5004},
            {0x30800, 0, 0, 0x200, 5006},
        };
        for (const Pipe& p : pipes) {
            // Both video pipes use block 0x30000 and differ in this number, so it is written
            // before the pipe's other registers.
            w32(p.block + 0x08, p.pipe);
            w32(p.block + 0x40, p.control | 3);
            w32(p.block + 0x80, 64u << 16 | 8u);
            w32(p.block + 0x84, kBuffer);
            w32(p.block + 0x88, 160);
            for (std::uint32_t leg : {0u, 0x400u}) {
                // Each port and leg goes through the same two registers below, so this selection
                // has to come first.
                w32(0x31008, p.select | leg);
                w32(0x31000 + 0xA0, p.port);
                w32(0x31000 + 0x40, (1u << 4) | 1u);
            }
        }
        w32(0x31808, 0x10001);
        for (int kind = 0; kind < 3; ++kind) {
            const std::uint64_t base = channel(kind);
            // Ring and buffers are set up before the control write that starts the channel; a
            // receive channel keeps descriptors queued before its start.
            w64(base + 0x18, ring(kind));
            w32(base + 0x14, 32);
            w32(base + 0x10, kBuffer);
            for (unsigned i = 0; i < 4; ++i) {
                // The 3 marks first and last of frame, so each buffer takes a whole frame.
                w64(base + 0x08, buffer(kind, i) | 3);
            }
            // Gives 0x101, 0x1 and 0x1101. Bit 12 is ProRes with one buffer, which keeps records
            // at the 16 bytes recycle steps by.
            w32(base, (kind == 1 ? 0 : 1u << 8) | (kind == 2 ? 0x1000u : 0u) | 1u);
        }
    }

    // Gives every buffer back once its record is written.
    void recycle()
    {
        for (int kind = 0; kind < 3; ++kind) {
            std::uint8_t* r = memory.data() + kind * kRing;
            for (unsigned slot = 0; slot < 32; ++slot) {
                std::uint32_t first = 0;
                std::memcpy(&first, r + slot * 16, 4);
                // A clear bit 23 means the card has written the slot. The marker is set again
                // before the push, or the next call would return the same buffer twice.
                if ((first & (1u << 23)) == 0) {
                    const std::uint32_t pattern[4] = {0x00800000, 0, 0, 1};
                    std::memcpy(r + slot * 16, pattern, 16);
                    // Buffers go round in slot order, and 32 is a multiple of 4, so slot 31 with
                    // buffer 3 is followed by slot 0 with buffer 0.
                    w64(channel(kind) + 0x08, buffer(kind, slot % 4) | 3);
                }
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first call and kept, so ring positions and pipe state carry over from one input
    // to the next.
    static Setup setup;
    if (size < 1) {
        return 0;
    }
    sim::Datagram d;
    const unsigned leg = data[0] & 1;
    // Byte 0x05 means leg 1 and port 5004, the ProRes pipe; bits 3 to 7 are ignored.
    d.dstPort = static_cast<std::uint16_t>(5000 + ((data[0] >> 1) & 3) * 2);
    d.dstIp = 0;
    // An input of one byte gives an empty datagram, which is delivered as well.
    d.payload.assign(data + 1, data + size);
    setup.card->st2110().media().deliver(leg, d);
    // Runs after each datagram so that the channels do not run out of descriptors over many
    // inputs.
    setup.recycle();
    return 0;
}
