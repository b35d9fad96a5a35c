#pragma once
// What the namespace receive tests share: an RTP sender of the tests' own
// (written from RFC 3550, RFC 4175 and the L24 payload format, apart from
// the card's packetiser), a receive channel's records read as the library
// reads them, and the fixture with a card whose ports are sockets in a
// namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/tests/host_channel.h"
#include "sim/card/tests/media_support.h"
#include "sim/card/tests/namespace_card_test.h"
#include "tests/support/netns.h"

namespace recvtest {

using namespace mediatest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 320, kHeight = 180;
constexpr std::size_t kStride = kWidth * 5 / 2;
constexpr std::size_t kFrame = kStride * kHeight;
constexpr std::uint16_t kVideoPort0 = 5030, kVideoPort1 = 5032, kAudioPort = 5040, kAudioPort1 = 5042;
constexpr unsigned kAudioChannels = 8;
constexpr std::size_t kAudioPacket = 48 * kAudioChannels * 3;  // 1 ms of L24

// ------------------------------------------------------------ the sender

// An unbound UDP socket of the namespace, the peers' side.
inline platform::base::UniqueFd namespaceSocket(const test::VethNamespace& ns)
{
    return test::namespaceUdpSocket(ns, std::nullopt, [](int fd) {
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
}

inline void sendTo(int fd, std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& packet)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    ASSERT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
}

// RFC 3550 fixed header, version 2, no padding, extension or CSRC.
inline void rtpHeader(std::vector<std::uint8_t>& p, bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts)
{
    const std::uint32_t ssrc = 0x0BADCAFE;
    p.insert(p.end(), {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
                       static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24),
                       static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
                       static_cast<std::uint8_t>(ts), static_cast<std::uint8_t>(ssrc >> 24),
                       static_cast<std::uint8_t>(ssrc >> 16), static_cast<std::uint8_t>(ssrc >> 8),
                       static_cast<std::uint8_t>(ssrc)});
}

// RFC 4175: one packet per line of 4:2:2 10-bit pixel groups, the extended
// sequence number's high half, one sample row header (length, field 0 and
// line, continuation 0 and offset 0); the marker on the frame's last line.
inline std::vector<std::vector<std::uint8_t>> videoPackets(const std::uint8_t* frame, std::uint32_t& seq, std::uint32_t ts)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (unsigned line = 0; line < kHeight; ++line) {
        std::vector<std::uint8_t> p;
        rtpHeader(p, line + 1 == kHeight, 96, static_cast<std::uint16_t>(seq), ts);
        p.insert(p.end(), {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                           static_cast<std::uint8_t>(kStride >> 8), static_cast<std::uint8_t>(kStride),
                           static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line), 0, 0});
        p.insert(p.end(), frame + line * kStride, frame + (line + 1) * kStride);
        out.push_back(std::move(p));
        ++seq;
    }
    return out;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// L24 sample `s` of channel `c`, big-endian: a count no two samples share.
inline void audioSample(std::uint8_t* p, std::uint64_t s, unsigned c)
{
    const std::uint32_t v = static_cast<std::uint32_t>((s * kAudioChannels + c) & 0xFFFFFF);
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}

inline std::vector<std::uint8_t> audioPacket(std::uint32_t n, std::uint16_t seq)
{
    std::vector<std::uint8_t> p;
    rtpHeader(p, false, 97, seq, n * 48);
    p.resize(12 + kAudioPacket);
    for (unsigned s = 0; s < 48; ++s) {
        for (unsigned c = 0; c < kAudioChannels; ++c) {
            audioSample(p.data() + 12 + (s * kAudioChannels + c) * 3, std::uint64_t{n} * 48 + s, c);
        }
    }
    return p;
}

// What a received millisecond holds, for a failure's message: the sample
// count (audioSample's) its first whole sample carries, at the byte it
// starts at, and whether the samples after it go on by one each.
inline std::string describeAudio(const std::vector<std::uint8_t>& b)
{
    const auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(b[i]) << 16 | static_cast<std::uint32_t>(b[i + 1]) << 8 | b[i + 2];
    };
    for (std::size_t o = 0; o < 3 && o + 6 <= b.size(); ++o) {
        bool runs = true;
        for (std::size_t i = o; i + 6 <= b.size(); i += 3) {
            runs = runs && at(i + 3) == ((at(i) + 1) & 0xFFFFFF);
        }
        if (runs) {
            const std::uint32_t v = at(o);
            return "sample count " + std::to_string(v) + " (millisecond " + std::to_string(v / (48 * kAudioChannels))
                   + ", byte " + std::to_string(v % (48 * kAudioChannels) * 3) + ") at byte " + std::to_string(o);
        }
    }
    std::string first;
    for (std::size_t i = 0; i < std::min<std::size_t>(b.size(), 12); ++i) {
        first += " " + std::to_string(b[i]);
    }
    return "no run of samples; first bytes" + first;
}

// ---------------------------------------------------------- the receiver

using Record = HostChannel::Record;

// Reads records every 2 ms (as the library's worker does between polls),
// hands each to `take` with its buffer and gives the buffer back, until
// `enough` holds or `limit` passed. `longestGap`, where asked, grows to the
// longest time between two reads: how long the card went without buffers
// given back.
inline void drain(HostChannel& rx, const std::function<void(const Record&, const std::uint8_t*)>& take,
           const std::function<bool()>& enough, std::chrono::milliseconds limit, bool* fifoEmpty = nullptr,
           Clock::duration* longestGap = nullptr)
{
    const auto end = Clock::now() + limit;
    auto last = Clock::now();
    while (!enough() && Clock::now() < end) {
        const auto now = Clock::now();
        if (longestGap != nullptr) {
            *longestGap = std::max(*longestGap, now - last);
        }
        last = now;
        rx.drain(take);
        if (fifoEmpty != nullptr && rx.fifoRanEmpty()) {
            *fifoEmpty = true;
        }
        std::this_thread::sleep_for(2ms);
    }
}

class MediaReceiveNetns : public NamespaceCardTest {
protected:
    MediaReceiveNetns() : NamespaceCardTest("zirrecv", 32u << 20) {}

    // Receive video pipe 0, 320x180, its legs on the card's two addresses.
    void programVideo(std::uint32_t width = kWidth, std::uint32_t height = kHeight)
    {
        programVideoPipe(0, kVideoPort0, kVideoPort1, width, height);
    }

    // Receive video pipe `pipe` on UDP ports `port0` and `port1`.
    void programVideoPipe(unsigned pipe, std::uint16_t port0, std::uint16_t port1, std::uint32_t width = kWidth,
                          std::uint32_t height = kHeight)
    {
        w32(*card_, kReceiveWindow + 0x08, pipe);
        w32(*card_, kReceiveWindow + 0x40, 30u << 16);
        w32(*card_, kReceiveWindow + 0x80, width << 16 | height);
        w32(*card_, kReceiveWindow + 0x84, width * 5 / 2 * height);
        w32(*card_, kReceiveWindow + 0x88, width * 5 / 2);
        programReceiveLeg(*card_, pipe, 0, {ip("192.168.10.2"), port0});
        programReceiveLeg(*card_, pipe | 0x400, 1, {ip("192.168.20.2"), port1});
        w32(*card_, kReceiveWindow + 0x08, pipe);
        w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) | 3u);
        card_->st2110().media().refreshMembership();
    }

    // Receive audio pipe 0, 8 channels of L24, on the first address (and
    // the second).
    void programAudio(bool twoLegs = false)
    {
        w32(*card_, kReceiveWindow + 0x408, 0);
        w32(*card_, kReceiveWindow + 0x440, kAudioChannels << 8);
        programReceiveLeg(*card_, 0x100, 0, {ip("192.168.10.2"), kAudioPort});
        if (twoLegs) {
            programReceiveLeg(*card_, 0x500, 1, {ip("192.168.20.2"), kAudioPort1});
        }
        w32(*card_, kReceiveWindow + 0x408, 0);
        w32(*card_, kReceiveWindow + 0x440, r32(*card_, kReceiveWindow + 0x440) | 1u);
        card_->st2110().media().refreshMembership();
    }

    void restartVideoPipe()
    {
        w32(*card_, kReceiveWindow + 0x08, 0);
        const std::uint32_t control = r32(*card_, kReceiveWindow + 0x40);
        w32(*card_, kReceiveWindow + 0x40, control & ~1u);
        w32(*card_, kReceiveWindow + 0x40, control | 1u);
    }

    sim::St2110Media::PipeCounters counters(sim::Essence e, unsigned pipe = 0) const
    {
        return card_->st2110().media().counters(true, e, pipe);
    }
};

struct Frame {
    std::uint32_t timestamp = 0;
    std::uint64_t word0 = 0;
    std::vector<std::uint8_t> bytes;
};

}  // namespace recvtest
