#pragma once
// Helpers of the media-side tests: host memory the card reaches through its
// IOMMU, register writes as the streaming library makes them, and an RTP
// reader written apart from the card's packetiser.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/host_memory.h"
#include "sim/card/media_network.h"

namespace mediatest {

constexpr std::uint64_t kSendWindow = 0x20000;
constexpr std::uint64_t kReceiveWindow = 0x30000;

struct Dma {
    sim::HostMemory memory;
    std::uint64_t device = 0;

    Dma(sim::Card& card, std::size_t size)
    {
        std::string error;
        memory = sim::HostMemory::create(size, "media test", &error);
        EXPECT_TRUE(memory.valid()) << error;
        auto address = card.iommu().map(memory.fd(), 0, size, &error);
        EXPECT_TRUE(address.has_value()) << error;
        device = address.value_or(0);
    }
    std::uint8_t* at(std::uint64_t deviceAddress) const { return memory.data() + (deviceAddress - device); }
};

inline void w32(sim::Card& card, std::uint64_t offset, std::uint32_t value)
{
    ASSERT_TRUE(card.st2110().write32(1, offset, value)) << std::hex << offset;
}
inline void w64(sim::Card& card, std::uint64_t offset, std::uint64_t value)
{
    ASSERT_TRUE(card.st2110().write64(1, offset, value)) << std::hex << offset;
}
inline std::uint32_t r32(sim::Card& card, std::uint64_t offset)
{
    std::uint32_t v = 0;
    EXPECT_TRUE(card.st2110().read32(1, offset, v)) << std::hex << offset;
    return v;
}

// The 16-byte write-back record at `r`: words 0 and 1 once the card wrote
// it, nothing while it still holds the host's not-written mark (bit 23 of
// word 0).
inline std::optional<std::array<std::uint64_t, 2>> writtenRecord(const std::uint8_t* r)
{
    std::array<std::uint64_t, 2> w{};
    std::memcpy(w.data(), r, 16);
    if ((w[0] & (1u << 23)) != 0) {
        return std::nullopt;
    }
    return w;
}

inline std::uint64_t channelBase(bool receive, bool audio, unsigned n)
{
    return 0x2000000 + n * 0x100 + (receive ? 0x8000 : 0) + (audio ? 0x2000 : 0);
}

inline std::uint32_t ip(const char* text)
{
    std::uint32_t v = 0;
    EXPECT_TRUE(sim::parseIp(text, v)) << text;
    return v;
}

// One send leg as the library programs it (select = pipe | essence bits |
// 0x400 for the second leg).
struct SendLeg {
    std::uint32_t src = 0, dst = 0;
    std::uint16_t srcPort = 0, dstPort = 0;
    std::uint16_t vlan = 0xFFFF;
};

inline void programSendLeg(sim::Card& card, std::uint32_t select, unsigned leg, const SendLeg& l)
{
    const std::uint64_t ipBlock = kSendWindow + 0x0C00;
    w32(card, ipBlock + 0x08, select);
    w32(card, ipBlock + 0x5C, l.src);
    w32(card, ipBlock + 0x60, l.dst);
    w32(card, ipBlock + 0x78, static_cast<std::uint32_t>(l.srcPort) << 16 | l.dstPort);
    w32(card, ipBlock + 0x58, 0x40000000);
    if (l.vlan != 0xFFFF) {
        w32(card, ipBlock + 0x84, 0x81000000 | l.vlan);
        w32(card, ipBlock + 0x80, 3);
    } else {
        w32(card, ipBlock + 0x84, 0x81000000);
        w32(card, ipBlock + 0x80, 1);
    }
    const std::uint32_t enable = r32(card, kSendWindow + 0x1408);
    w32(card, kSendWindow + 0x1408, enable | (leg == 0 ? 1u : 0x10000u));
}

struct ReceiveLeg {
    std::uint32_t dst = 0;
    std::uint16_t dstPort = 0;
};

inline void programReceiveLeg(sim::Card& card, std::uint32_t select, unsigned leg, const ReceiveLeg& l)
{
    const std::uint64_t ipBlock = kReceiveWindow + 0x1000;
    w32(card, ipBlock + 0x08, select);
    w32(card, ipBlock + 0x90, l.dst);
    w32(card, ipBlock + 0xA0, l.dstPort);
    // destination address and port matched, enabled
    w32(card, ipBlock + 0x40, (1u << 2) | (1u << 4) | 1u);
    const std::uint32_t enable = r32(card, kReceiveWindow + 0x1808);
    w32(card, kReceiveWindow + 0x1808, enable | (leg == 0 ? 1u : 0x10000u));
}

// ---------------------------------------------------------------- capture

struct Captured {
    sim::Datagram datagram;
};

// Collects what the shared switch carries from one source address.
class Capture {
public:
    explicit Capture(std::vector<std::uint32_t> sources) : sources_(std::move(sources))
    {
        id_ = sim::MediaSwitch::shared().addTap([this](const sim::Datagram& d) {
            for (std::uint32_t s : sources_) {
                if (d.srcIp == s) {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(d);
                }
            }
        });
    }
    ~Capture() { sim::MediaSwitch::shared().removeTap(id_); }
    std::vector<sim::Datagram> take()
    {
        std::lock_guard lock(mutex_);
        return std::move(seen_);
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::vector<std::uint32_t> sources_;
    int id_ = 0;
    std::mutex mutex_;
    std::vector<sim::Datagram> seen_;
};

// ----------------------------------------------------- independent parser

struct Rtp {
    bool marker = false;
    std::uint8_t pt = 0;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    std::uint32_t ssrc = 0;
    std::size_t payloadOffset = 0;
};

inline std::optional<Rtp> parseRtp(const std::vector<std::uint8_t>& p)
{
    if (p.size() < 12 || (p[0] & 0xC0) != 0x80 || (p[0] & 0x3F) != 0) {
        return std::nullopt;  // version 2, no padding, extension or CSRC
    }
    Rtp r;
    r.marker = (p[1] & 0x80) != 0;
    r.pt = p[1] & 0x7F;
    r.seq = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    r.ts = static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16
           | static_cast<std::uint32_t>(p[6]) << 8 | p[7];
    r.ssrc = static_cast<std::uint32_t>(p[8]) << 24 | static_cast<std::uint32_t>(p[9]) << 16
             | static_cast<std::uint32_t>(p[10]) << 8 | p[11];
    r.payloadOffset = 12;
    return r;
}

struct Row {
    unsigned length = 0, line = 0, offset = 0;
    bool field = false;
};

// The sample-row headers and data of one RFC 4175 packet; nothing when the
// headers do not add up to the packet.
struct VideoPacket {
    std::uint16_t extSeq = 0;
    std::vector<Row> rows;
    std::size_t dataOffset = 0;
};

inline std::optional<VideoPacket> parseRfc4175(const std::vector<std::uint8_t>& p, std::size_t at)
{
    VideoPacket v;
    if (p.size() < at + 2) {
        return std::nullopt;
    }
    v.extSeq = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
    bool more = true;
    std::size_t total = 0;
    while (more) {
        if (p.size() < at + 6) {
            return std::nullopt;
        }
        Row r;
        r.length = static_cast<unsigned>(p[at] << 8 | p[at + 1]);
        r.field = (p[at + 2] & 0x80) != 0;
        r.line = static_cast<unsigned>((p[at + 2] & 0x7F) << 8 | p[at + 3]);
        more = (p[at + 4] & 0x80) != 0;
        r.offset = static_cast<unsigned>((p[at + 4] & 0x7F) << 8 | p[at + 5]);
        total += r.length;
        v.rows.push_back(r);
        at += 6;
    }
    if (p.size() != at + total) {
        return std::nullopt;
    }
    v.dataOffset = at;
    return v;
}

// The HPS side of a card on a namespace's veth: its two ports hold
// 192.168.10.2 and 192.168.20.2, and every join is granted.
inline sim::St2110Media::Hooks twoPortHooks()
{
    sim::St2110Media::Hooks hooks;
    hooks.portAddress = [](unsigned leg) { return leg == 0 ? ip("192.168.10.2") : ip("192.168.20.2"); };
    hooks.joined = [](unsigned, std::uint32_t) { return true; };
    return hooks;
}

// An enabled card whose media ports are UDP sockets of network namespace
// `netns`, with twoPortHooks() in force.
inline std::unique_ptr<sim::Card> cardInNamespace(const std::string& netns)
{
    auto descriptions = sim::defaultCards(1);
    descriptions[0].mediaNetns = netns;
    auto card = std::make_unique<sim::Card>(descriptions[0], 0);
    card->enableForTest();
    card->st2110().media().setHooks(twoPortHooks());
    card->st2110().media().refreshMembership();
    return card;
}

}  // namespace mediatest
