// A simulated card receiving outside streams on its namespace ports: a
// sender of the test's own (written from RFC 3550, RFC 4175 and the L24
// payload format, apart from the card's packetiser), FFmpeg's L24 sender and
// GStreamer's RFC 4175 payloader. What reaches host memory is compared
// with what was sent, byte for byte: ST 2022-7 legs with skew and loss,
// senders that restart, and packets that arrive in bursts.
// Root only (namespaces); every stream is bounded in packets and time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/tests/media_support.h"
#include "sim/card/tests/namespace_card_test.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace {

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
platform::base::UniqueFd namespaceSocket(const test::VethNamespace& ns)
{
    return test::namespaceUdpSocket(ns, std::nullopt, [](int fd) {
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
}

void sendTo(int fd, std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& packet)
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
void rtpHeader(std::vector<std::uint8_t>& p, bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts)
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
std::vector<std::vector<std::uint8_t>> videoPackets(const std::uint8_t* frame, std::uint32_t& seq, std::uint32_t ts)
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

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// L24 sample `s` of channel `c`, big-endian: a count no two samples share.
void audioSample(std::uint8_t* p, std::uint64_t s, unsigned c)
{
    const std::uint32_t v = static_cast<std::uint32_t>((s * kAudioChannels + c) & 0xFFFFFF);
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> audioPacket(std::uint32_t n, std::uint16_t seq)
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

// ---------------------------------------------------------- the receiver

struct Record {
    unsigned buffer = 0;
    std::uint64_t word0 = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t written = 0;  // bytes written to the buffer
};

// A receive channel fed as the library feeds it: every buffer goes back into
// the FIFO once its record was read.
struct Receiver {
    sim::Card& card;
    std::uint64_t base;
    Dma ring;
    Dma buffers;
    std::size_t size;
    unsigned count;
    std::uint32_t s = 0, d = 0;
    std::vector<unsigned> slot = std::vector<unsigned>(32, 0);

    Receiver(sim::Card& c, bool audio, std::size_t bytes, unsigned n)
        : card(c), base(channelBase(true, audio, 0)), ring(c, 4096), buffers(c, bytes * n + 4096), size(bytes),
          count(n)
    {
        for (unsigned i = 0; i < 32; ++i) {
            reset(i);
        }
        w32(card, base, 4);
        w64(card, base + 0x18, ring.device);
        w32(card, base + 0x14, 32);
        w32(card, base + 0x10, static_cast<std::uint32_t>(bytes));
        for (unsigned i = 0; i < n; ++i) {
            push(i);
        }
        const std::uint32_t control = audio ? 0 : 1u << 8;
        w32(card, base, 2);
        w32(card, base, 0);
        w32(card, base, control);
        w32(card, base, control | 1);
    }
    void reset(unsigned i)
    {
        const std::uint32_t pattern[4] = {0x00800000, 0, 0, 1};
        std::memcpy(ring.memory.data() + i * 16, pattern, 16);
    }
    const std::uint8_t* data(unsigned i) const { return buffers.memory.data() + i * size; }
    void push(unsigned i)
    {
        reset(s % 32);
        slot[s % 32] = i;
        w64(card, base + 0x08, (buffers.device + i * size) | 3);
        ++s;
    }
    std::optional<Record> poll()
    {
        const std::uint8_t* r = ring.memory.data() + (d % 32) * 16;
        std::uint32_t first = 0;
        std::memcpy(&first, r, 4);
        if ((first & (1u << 23)) != 0) {
            return std::nullopt;
        }
        std::uint64_t w[2];
        std::memcpy(w, r, 16);
        Record out{slot[d % 32], w[0], static_cast<std::uint32_t>(w[1]), static_cast<std::uint32_t>(w[1] >> 32)};
        reset(d % 32);
        ++d;
        return out;
    }
    bool fifoRanEmpty() { return (r32(card, base + 0x04) & 2u) != 0; }
};

// Reads records every 2 ms (as the library's worker does between polls),
// hands each to `take` with its buffer and gives the buffer back, until
// `enough` holds or `limit` passed.
void drain(Receiver& rx, const std::function<void(const Record&, const std::uint8_t*)>& take,
           const std::function<bool()>& enough, std::chrono::milliseconds limit, bool* fifoEmpty = nullptr)
{
    const auto end = Clock::now() + limit;
    while (!enough() && Clock::now() < end) {
        while (auto record = rx.poll()) {
            take(*record, rx.data(record->buffer));
            rx.push(record->buffer);
        }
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
        w32(*card_, kReceiveWindow + 0x08, 0);
        w32(*card_, kReceiveWindow + 0x40, 30u << 16);
        w32(*card_, kReceiveWindow + 0x80, width << 16 | height);
        w32(*card_, kReceiveWindow + 0x84, width * 5 / 2 * height);
        w32(*card_, kReceiveWindow + 0x88, width * 5 / 2);
        programReceiveLeg(*card_, 0, 0, {ip("192.168.10.2"), kVideoPort0});
        programReceiveLeg(*card_, 0x400, 1, {ip("192.168.20.2"), kVideoPort1});
        w32(*card_, kReceiveWindow + 0x08, 0);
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

    sim::St2110Media::PipeCounters counters(sim::Essence e) const
    {
        return card_->st2110().media().counters(true, e, 0);
    }
};

struct Frame {
    std::uint32_t timestamp = 0;
    std::uint64_t word0 = 0;
    std::vector<std::uint8_t> bytes;
};

// ------------------------------------------------------- ST 2022-7 merge

struct SkewCase {
    const char* name;
    unsigned skewMs;   // the lagging leg sends each frame this much later
    unsigned lagging;  // that leg; the other loses 5 % of its packets
};

class LegSkew : public MediaReceiveNetns, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(LegSkew, EveryFrameArrivesOnceAndWholeWhenTheLeadingLegLosesPackets)
{
    const SkewCase c = GetParam();
    programVideo();
    Receiver rx(*card_, false, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kFrames = 30;
    constexpr std::uint32_t kTs0 = 0x7FFF0000;  // the timestamp wraps past 2^31 on the way
    std::vector<std::vector<std::uint8_t>> frames;
    for (unsigned i = 0; i < kFrames; ++i) {
        frames.push_back(pattern(kFrame, 100 + i));
    }
    // Frames at 50 per second; each leg sends a frame's packets at once.
    std::thread sender([&] {
        std::mt19937 rng(2022);
        std::uint32_t seq = 65000;  // the 16-bit sequence number wraps too
        const std::uint32_t address[2] = {ip("192.168.10.2"), ip("192.168.20.2")};
        const std::uint16_t port[2] = {kVideoPort0, kVideoPort1};
        const unsigned leading = 1 - c.lagging;
        std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> lagged;
        const auto t0 = Clock::now() + 20ms;
        auto flushLagged = [&](Clock::time_point until) {
            std::size_t n = 0;
            for (; n < lagged.size() && lagged[n].first <= until; ++n) {
                std::this_thread::sleep_until(lagged[n].first);
                sendTo(socket.get(), address[c.lagging], port[c.lagging], lagged[n].second);
            }
            lagged.erase(lagged.begin(), lagged.begin() + static_cast<std::ptrdiff_t>(n));
        };
        for (unsigned i = 0; i < kFrames; ++i) {
            const auto at = t0 + i * 20ms;
            flushLagged(at);
            std::this_thread::sleep_until(at);
            for (auto& p : videoPackets(frames[i].data(), seq, kTs0 + i * 1800)) {
                if (rng() % 100 >= 5) {
                    sendTo(socket.get(), address[leading], port[leading], p);
                }
                lagged.emplace_back(at + std::chrono::milliseconds(c.skewMs), std::move(p));
            }
            if (c.skewMs == 0) {
                flushLagged(at);
            }
        }
        flushLagged(Clock::time_point::max());
    });

    std::vector<Frame> got;
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
        },
        [&] { return got.size() >= kFrames; }, 30s);
    sender.join();
    // Anything more (a second copy of a frame) would be there by now.
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back({r.timestamp, r.word0, {}}); },
          [] { return false; }, 1s);

    const auto k = counters(sim::Essence::Video);
    const std::string seen = "card: packets " + std::to_string(k.packets) + ", leg losses "
                             + std::to_string(k.legs[0].lost) + "/" + std::to_string(k.legs[1].lost) + ", lost "
                             + std::to_string(k.lost) + ", late " + std::to_string(k.late) + ", duplicates "
                             + std::to_string(k.duplicates) + ", resyncs " + std::to_string(k.resyncs);
    ASSERT_EQ(got.size(), kFrames) << "frames written: none lost, split or written twice; " << seen;
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(got[i].timestamp, kTs0 + i * 1800) << "frame " << i;
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i << ": end, lengths valid, not lost; " << seen;
        EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i << " is what was sent";
    }
    EXPECT_GT(k.legs[1 - c.lagging].lost, 0u) << "the leading leg did lose packets";
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.late, 0u);
    EXPECT_EQ(k.incomplete, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LegSkew,
                         ::testing::Values(SkewCase{"Skew0", 0, 1}, SkewCase{"Skew2ms", 2, 1},
                                           SkewCase{"Skew10ms", 10, 1}, SkewCase{"Skew10msPrimaryLags", 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class AudioLegSkew : public MediaReceiveNetns, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(AudioLegSkew, EveryMillisecondArrivesOnceAndInOrderWhenTheLeadingLegLosesPackets)
{
    const SkewCase c = GetParam();
    programAudio(true);
    Receiver rx(*card_, true, kAudioPacket, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kPackets = 240;
    std::thread sender([&] {
        std::mt19937 rng(2110);
        const std::uint32_t address[2] = {ip("192.168.10.2"), ip("192.168.20.2")};
        const std::uint16_t port[2] = {kAudioPort, kAudioPort1};
        const unsigned leading = 1 - c.lagging;
        std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> lagged;
        const auto t0 = Clock::now() + 10ms;
        for (unsigned n = 0; n < kPackets; ++n) {
            const auto at = t0 + n * 1ms;
            while (!lagged.empty() && lagged.front().first <= at) {
                std::this_thread::sleep_until(lagged.front().first);
                sendTo(socket.get(), address[c.lagging], port[c.lagging], lagged.front().second);
                lagged.pop_front();
            }
            std::this_thread::sleep_until(at);
            auto p = audioPacket(n, static_cast<std::uint16_t>(65500 + n));
            if (rng() % 100 >= 5) {
                sendTo(socket.get(), address[leading], port[leading], p);
            }
            if (c.skewMs == 0) {
                sendTo(socket.get(), address[c.lagging], port[c.lagging], p);
            } else {
                lagged.emplace_back(at + std::chrono::milliseconds(c.skewMs), std::move(p));
            }
        }
        for (auto& [at, p] : lagged) {
            std::this_thread::sleep_until(at);
            sendTo(socket.get(), address[c.lagging], port[c.lagging], p);
        }
    });
    std::vector<std::vector<std::uint8_t>> got;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [&] { return got.size() >= kPackets; }, 30s);
    sender.join();
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [] { return false; }, 200ms);

    const auto k = counters(sim::Essence::Audio);
    ASSERT_EQ(got.size(), kPackets) << "milliseconds written; the card lost " << k.lost << ", late " << k.late;
    for (unsigned n = 0; n < kPackets; ++n) {
        const auto sent = audioPacket(n, 0);
        EXPECT_TRUE(std::equal(got[n].begin(), got[n].end(), sent.begin() + 12)) << "millisecond " << n;
    }
    EXPECT_GT(k.legs[1 - c.lagging].lost, 0u) << "the leading leg did lose packets";
    EXPECT_EQ(k.lost, 0u);
    EXPECT_EQ(k.late, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioLegSkew,
                         ::testing::Values(SkewCase{"Skew0", 0, 1}, SkewCase{"Skew2ms", 2, 1},
                                           SkewCase{"Skew10ms", 10, 1}, SkewCase{"Skew10msPrimaryLags", 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaReceiveNetns, FrameWhoseOtherLegNeverComesIsWrittenOnceTheSkewWindowIsOver)
{
    programVideo();
    Receiver rx(*card_, false, kFrame, 4);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    // Both legs carry frame 0; then the second leg goes silent and the
    // first loses a packet of frame 1, its last frame.
    const auto f0 = pattern(kFrame, 1), f1 = pattern(kFrame, 2);
    std::uint32_t seq = 10;
    const auto p0 = videoPackets(f0.data(), seq, 9000);
    auto p1 = videoPackets(f1.data(), seq, 10800);
    for (const auto& p : p0) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
    }
    p1.erase(p1.begin() + 7);
    for (const auto& p : p1) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
    }
    std::vector<Record> got;
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back(r); }, [&] { return got.size() >= 2; }, 30s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word0 & 0x27u, 0x5u);
    EXPECT_EQ(got[0].written, kFrame);
    EXPECT_EQ(got[1].timestamp, 10800u);
    // The stream goes on (on the first leg): the frame is written with what
    // arrived, not as a lost stream, so the host keeps its channel running.
    EXPECT_EQ(got[1].word0 & 0x27u, 0x5u) << "written, end and lengths valid, not \"stream lost\"";
    EXPECT_EQ(got[1].written, kFrame - kStride) << "the bytes that arrived";
    EXPECT_EQ(counters(sim::Essence::Video).incomplete, 1u) << "what the window could not recover is counted";
}

TEST_F(MediaReceiveNetns, OneDamagedFrameCostsOneFrame)
{
    // Frames 0-9 on both legs; frame 4 misses a line on both. The frames
    // after it arrive whole and no frame is written as a lost stream.
    programVideo();
    Receiver rx(*card_, false, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint32_t seq = 500;
    for (unsigned i = 0; i < 10; ++i) {
        frames.push_back(pattern(kFrame, 700 + i));
        auto packets = videoPackets(frames[i].data(), seq, 4000 + i * 3000);
        if (i == 4) {
            packets.erase(packets.begin() + 90);
        }
        for (const auto& p : packets) {
            sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
            sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
        }
        std::this_thread::sleep_for(5ms);
    }
    std::vector<Frame> got;
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
        },
        [&] { return got.size() >= 10; }, 30s);
    ASSERT_EQ(got.size(), 10u);
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(got[i].timestamp, 4000 + i * 3000) << i;
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i << ": never \"stream lost\"";
        EXPECT_EQ(got[i].word0 >> 32, i == 4 ? kFrame - kStride : kFrame) << "frame " << i << ": bytes that arrived";
        if (i != 4) {
            EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i;
        }
    }
    EXPECT_EQ(counters(sim::Essence::Video).incomplete, 1u);
}

TEST_F(MediaReceiveNetns, AStreamThatStopsMidFrameIsWrittenAsLost)
{
    programVideo();
    Receiver rx(*card_, false, kFrame, 4);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());
    const auto f0 = pattern(kFrame, 1), f1 = pattern(kFrame, 2);
    std::uint32_t seq = 10;
    const auto p0 = videoPackets(f0.data(), seq, 9000);
    const auto p1 = videoPackets(f1.data(), seq, 10800);
    for (const auto& p : p0) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p);
    }
    // Both legs stop half way through frame 1.
    for (std::size_t i = 0; i < p1.size() / 2; ++i) {
        sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p1[i]);
        sendTo(socket.get(), ip("192.168.20.2"), kVideoPort1, p1[i]);
    }
    std::vector<Record> got;
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back(r); }, [&] { return got.size() >= 2; }, 30s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].word0 & 0x27u, 0x5u);
    EXPECT_EQ(got[1].timestamp, 10800u);
    EXPECT_EQ(got[1].word0 & 0x27u, 0x25u) << "\"stream lost\": nothing more came";
    EXPECT_EQ(got[1].written, kFrame / 2) << "with the bytes that arrived";
}

// ------------------------------------------------------- sender restarts

struct RestartCase {
    const char* name;
    std::int32_t jump;   // the new sender's first sequence number minus the old one's last
    bool pipeRestarted;  // the receiver stopped and started its pipe between the two
};

class SenderRestart : public MediaReceiveNetns, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SenderRestart, TheNewSendersFramesAllArriveWithoutFalseLoss)
{
    const RestartCase c = GetParam();
    programVideo();
    Receiver rx(*card_, false, kFrame, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kEach = 8;
    std::vector<std::vector<std::uint8_t>> frames;
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        frames.push_back(pattern(kFrame, 300 + i));
    }
    std::vector<Frame> got;
    auto take = [&](const Record& r, const std::uint8_t* data) {
        got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kFrame)});
    };
    std::uint32_t seq = 30000;
    const std::uint32_t ts[2] = {123456, 98765};  // a restarted sender's clock starts anew too
    auto sendRun = [&](unsigned run) {
        for (unsigned i = 0; i < kEach; ++i) {
            for (const auto& p : videoPackets(frames[run * kEach + i].data(), seq, ts[run] + i * 1800)) {
                sendTo(socket.get(), ip("192.168.10.2"), kVideoPort0, p);
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    sendRun(0);
    drain(rx, take, [&] { return got.size() >= kEach; }, 30s);
    ASSERT_EQ(got.size(), kEach);
    if (c.pipeRestarted) {
        restartVideoPipe();
    }
    seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) - 1 + c.jump);
    sendRun(1);
    drain(rx, take, [&] { return got.size() >= 2 * kEach; }, 30s);

    ASSERT_EQ(got.size(), 2 * kEach) << "every frame of both senders";
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        EXPECT_EQ(got[i].timestamp, ts[i / kEach] + (i % kEach) * 1800) << "frame " << i;
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i;
        EXPECT_TRUE(got[i].bytes == frames[i]) << "frame " << i;
    }
    const auto k = counters(sim::Essence::Video);
    EXPECT_EQ(k.lost, 0u) << "a restart is no loss";
    EXPECT_EQ(k.duplicates, 0u);
    EXPECT_EQ(k.resyncs, c.pipeRestarted ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderRestart,
                         ::testing::Values(RestartCase{"FarBelow", -10000, false}, RestartCase{"FarAbove", 10000, false},
                                           RestartCase{"HalfTheNumberSpaceAway", 32768, false},
                                           RestartCase{"JustBelowAfterAPipeRestart", -100, true},
                                           RestartCase{"FarBelowAfterAPipeRestart", -30000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ audio bursts

class AudioBurst : public MediaReceiveNetns, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AudioBurst, EveryMillisecondArrivesInOrderWhenPacketsComeInBursts)
{
    const unsigned burst = GetParam();
    programAudio();
    // 1 ms per descriptor, 16 of them: as many as the FIFO holds.
    Receiver rx(*card_, true, kAudioPacket, 16);
    auto socket = namespaceSocket(*ns_);
    ASSERT_TRUE(socket.valid());

    constexpr unsigned kPackets = 192;
    std::thread sender([&] {
        const auto t0 = Clock::now() + 10ms;
        for (unsigned n = 0; n < kPackets; n += burst) {
            std::this_thread::sleep_until(t0 + n * 1ms);
            for (unsigned i = n; i < std::min(kPackets, n + burst); ++i) {
                sendTo(socket.get(), ip("192.168.10.2"), kAudioPort, audioPacket(i, static_cast<std::uint16_t>(40000 + i)));
            }
        }
    });
    std::vector<std::vector<std::uint8_t>> got;
    bool fifoEmpty = false;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.emplace_back(data, data + kAudioPacket); },
        [&] { return got.size() >= kPackets; }, 30s, &fifoEmpty);
    sender.join();

    EXPECT_FALSE(fifoEmpty);
    EXPECT_EQ(counters(sim::Essence::Audio).noDesc, 0u);
    ASSERT_EQ(got.size(), kPackets);
    for (unsigned n = 0; n < kPackets; ++n) {
        const auto sent = audioPacket(n, 0);
        ASSERT_TRUE(std::equal(got[n].begin(), got[n].end(), sent.begin() + 12)) << "millisecond " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, AudioBurst, ::testing::Values(1u, 4u, 16u, 20u, 21u, 32u));

TEST_F(MediaReceiveNetns, FfmpegL24SenderArrivesWhole)
{
    if (!test::haveProgram("ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg";
    }
    programAudio();
    Receiver rx(*card_, true, kAudioPacket, 16);
    // FFmpeg sends each 1536-sample frame of its source (32 ms) as one
    // burst of packets; the same samples go to a file.
    const auto sentFile = root_.path() / "sent.s24be";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "ffmpeg.log");
    quiet.err = test::Redirect::append(root_.path() / "ffmpeg.log");
    std::string exprs;
    for (unsigned c = 0; c < kAudioChannels; ++c) {
        exprs += (c == 0 ? "" : "|") + std::string("0.5*sin(") + std::to_string(2 * (c + 1)) + "*PI*110*t)";
    }
    auto ffmpeg = test::ChildProcess::spawn(
        ns_->exec({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "aevalsrc=exprs=" + exprs + ":s=48000:n=1536:d=1", "-map", "0", "-c:a", "pcm_s24be", "-f", "rtp",
                   "rtp://192.168.10.2:" + std::to_string(kAudioPort), "-map", "0", "-c:a", "pcm_s24be", "-f",
                   "s24be", sentFile.string()}),
        quiet);
    ASSERT_TRUE(ffmpeg.started());
    std::vector<std::uint8_t> got;
    bool fifoEmpty = false;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.insert(got.end(), data, data + kAudioPacket); },
        [&] { return ffmpeg.reaped() || ffmpeg.waitFor(0ms).has_value(); }, 60s, &fifoEmpty);
    const auto status = ffmpeg.waitFor(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(test::exitCodeOf(*status), 0) << test::readFile(root_.path() / "ffmpeg.log");
    std::ifstream in(sentFile, std::ios::binary);
    const std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sent.size(), 48000u * kAudioChannels * 3);
    // The last packets may still be on their way.
    const std::size_t whole = sent.size() / kAudioPacket;
    drain(
        rx, [&](const Record&, const std::uint8_t* data) { got.insert(got.end(), data, data + kAudioPacket); },
        [&] { return got.size() >= whole * kAudioPacket; }, 10s, &fifoEmpty);

    EXPECT_FALSE(fifoEmpty);
    EXPECT_EQ(counters(sim::Essence::Audio).noDesc, 0u);
    ASSERT_EQ(got.size(), whole * kAudioPacket) << "every millisecond FFmpeg sent";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "the samples, in order";
}

// ------------------------------------------------------------ video bursts

TEST_F(MediaReceiveNetns, GstreamerFramesSentAsBurstsAllArrive)
{
    if (!test::haveProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "needs gst-launch-1.0";
    }
    // 1080p at 5 frames per second: each frame's 3,700 packets leave at once.
    constexpr unsigned kW = 1920, kH = 1080, kFrames = 12;
    constexpr std::size_t kBytes = std::size_t{kW} * 5 / 2 * kH;
    programVideo(kW, kH);
    Receiver rx(*card_, false, kBytes, 4);
    const auto sentFile = root_.path() / "sent.uyvp";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "gst.log");
    quiet.err = test::Redirect::append(root_.path() / "gst.log");
    auto gst = test::ChildProcess::spawn(
        ns_->exec({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames), "pattern=snow",
                   "!", "video/x-raw,width=1920,height=1080,framerate=5/1", "!", "videoconvert", "!",
                   "video/x-raw,format=UYVP", "!", "tee", "name=t", "t.", "!", "queue", "!", "rtpvrawpay", "pt=96",
                   "!", "udpsink", "host=192.168.10.2", "port=" + std::to_string(kVideoPort0), "sync=true", "t.",
                   "!", "queue", "!", "filesink", "location=" + sentFile.string()}),
        quiet);
    ASSERT_TRUE(gst.started());
    std::vector<Frame> got;
    auto take = [&](const Record& r, const std::uint8_t* data) {
        got.push_back({r.timestamp, r.word0, std::vector<std::uint8_t>(data, data + kBytes)});
    };
    drain(rx, take, [&] { return got.size() >= kFrames || gst.reaped() || gst.waitFor(0ms).has_value(); }, 60s);
    const auto status = gst.waitFor(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(test::exitCodeOf(*status), 0) << test::readFile(root_.path() / "gst.log");
    // The last frame may still be on its way.
    drain(rx, take, [&] { return got.size() >= kFrames; }, 10s);

    std::ifstream in(sentFile, std::ios::binary);
    const std::vector<std::uint8_t> sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sent.size(), kFrames * kBytes);
    const auto k = counters(sim::Essence::Video);
    ASSERT_EQ(got.size(), kFrames) << "frames written; the card took " << k.packets << " packets, lost " << k.lost;
    EXPECT_EQ(k.lost, 0u) << "packets, of " << k.packets << " the card took";
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(got[i].word0 & 0x27u, 0x5u) << "frame " << i;
        EXPECT_TRUE(std::equal(got[i].bytes.begin(), got[i].bytes.end(),
                               sent.begin() + static_cast<std::ptrdiff_t>(i * kBytes)))
            << "frame " << i << " is what GStreamer sent";
    }
}

}  // namespace
