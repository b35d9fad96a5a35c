// A simulated card whose media ports are UDP sockets in a network namespace
// the test creates: its packets seen by sockets of the namespace and by
// FFmpeg and GStreamer, and a GStreamer stream received by the card.
// Root only (namespaces); every stream is bounded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/tests/host_channel.h"
#include "sim/card/tests/media_support.h"
#include "sim/card/tests/namespace_card_test.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace {

using namespace mediatest;
using namespace std::chrono_literals;

constexpr std::uint64_t kNs = 1'000'000'000ULL;

std::uint32_t ticks(std::uint64_t ns, std::uint64_t rate)
{
    return static_cast<std::uint32_t>(static_cast<unsigned __int128>(ns) * rate / kNs);
}

using test::haveProgram;

// True once a socket in the network namespace of process `pid` is bound to
// UDP port `port`: /proc/<pid>/net lists the sockets of that namespace.
bool udpPortBound(pid_t pid, std::uint16_t port)
{
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
                return true;
            }
        }
    }
    return false;
}

// A UDP socket of namespace `ns` bound to `port`.
platform::base::UniqueFd namespaceUdp(const test::VethNamespace& ns, std::uint16_t port)
{
    return test::namespaceUdpSocket(ns, port, [](int fd) {
        const int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    });
}

class MediaNetns : public NamespaceCardTest {
protected:
    MediaNetns() : NamespaceCardTest("zirmedia", 8u << 20) {}

    std::uint64_t now() const { return card_->ptpClock().now().totalNanoseconds(); }
};

constexpr unsigned kWidth = 320, kHeight = 180;
constexpr std::size_t kStride = kWidth * 5 / 2;
constexpr std::size_t kFrame = kStride * kHeight;

void programVideo(sim::Card& card, std::uint32_t dst0, std::uint16_t port0, std::uint32_t dst1, std::uint16_t port1)
{
    w32(card, kSendWindow + 0x08, 0);
    w32(card, kSendWindow + 0x40, (1200u / 5) << 8);
    w32(card, kSendWindow + 0x80, kWidth << 16 | kHeight);
    w32(card, kSendWindow + 0x90, 59 | 0x1000);
    w32(card, kSendWindow + 0x54, 96u << 16);
    w32(card, kSendWindow + 0x58, 0x51AB);
    programSendLeg(card, 0, 0, {ip("192.168.10.2"), dst0, 5000, port0});
    programSendLeg(card, 0x400, 1, {ip("192.168.20.2"), dst1, 5000, port1});
    w32(card, kSendWindow + 0x08, 0);
    w32(card, kSendWindow + 0x40, r32(card, kSendWindow + 0x40) | 3u);
}

void pattern(std::uint8_t* p, std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(rng());
    }
}

// 10-bit 4:2:2 pixel groups (Cb Y0 Cr Y1, big-endian bit order) as the
// planar little-endian frame FFmpeg writes for yuv422p10le.
std::vector<std::uint8_t> toPlanar(const std::uint8_t* pg)
{
    std::vector<std::uint16_t> y(kWidth * kHeight), cb(kWidth / 2 * kHeight), cr(kWidth / 2 * kHeight);
    for (unsigned line = 0; line < kHeight; ++line) {
        for (unsigned g = 0; g < kWidth / 2; ++g) {
            const std::uint8_t* p = pg + line * kStride + g * 5;
            const std::uint64_t bits = static_cast<std::uint64_t>(p[0]) << 32 | static_cast<std::uint64_t>(p[1]) << 24
                                       | static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 8
                                       | p[4];
            cb[line * kWidth / 2 + g] = static_cast<std::uint16_t>((bits >> 30) & 0x3FF);
            y[line * kWidth + 2 * g] = static_cast<std::uint16_t>((bits >> 20) & 0x3FF);
            cr[line * kWidth / 2 + g] = static_cast<std::uint16_t>((bits >> 10) & 0x3FF);
            y[line * kWidth + 2 * g + 1] = static_cast<std::uint16_t>(bits & 0x3FF);
        }
    }
    std::vector<std::uint8_t> out;
    for (const auto* plane : {&y, &cb, &cr}) {
        for (std::uint16_t v : *plane) {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    return out;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps a send channel fed with buffers 0..n-1 in turn until `done` (a
// receiver has what it wanted) and `atLeast` passed, or `atMost` passed.
// A card that ran dry (a test thread held up on a loaded machine) is
// restarted as the library restarts it: FIFO reset, buffers, timed start.
void feed(HostChannel& f, std::uint64_t clockRate, const std::function<std::uint64_t()>& now,
          std::chrono::milliseconds atLeast, std::chrono::milliseconds atMost, const std::function<bool()>& done,
          const std::function<void(unsigned)>& refill = {})
{
    auto start = [&] {
        f.restartSend([&] { return ticks(now() + 20'000'000, clockRate); }, f.bufferCount(), refill);
    };
    start();
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const auto t = std::chrono::steady_clock::now();
        if (t - begin >= atMost || (t - begin >= atLeast && done())) {
            break;
        }
        bool dry = false;
        while (auto finished = f.next()) {
            if ((finished->word0 & 8) != 0) {
                dry = true;  // "No-Desc"
                break;
            }
            if (refill) {
                refill(finished->buffer);
            }
            f.push(finished->buffer);
        }
        if (dry || (r32(f.card, f.base + 0x04) & 1u) == 0) {
            start();
        }
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(MediaNetns, PacketsOnBothLegsParseAsRfc4175OnTheFrameGrid)
{
    auto sockP = namespaceUdp(*ns_, 6000);
    auto sockS = namespaceUdp(*ns_, 6001);
    ASSERT_TRUE(sockP.valid() && sockS.valid());
    programVideo(*card_, ip("192.168.10.1"), 6000, ip("192.168.20.1"), 6001);
    HostChannel tx(*card_, false, false, 0, kFrame, 4);
    for (unsigned i = 0; i < 4; ++i) {
        pattern(tx.data(i), kFrame, 40 + i);
        tx.push(i);
    }
    const std::uint64_t start = now() + 50'000'000;
    tx.startSend(ticks(start, 90000));

    // Four frames of 180 packets on each leg, then the engine runs dry.
    std::array<std::vector<std::vector<std::uint8_t>>, 2> got;
    ASSERT_TRUE(test::eventually([&] {
        for (int legIndex = 0; legIndex < 2; ++legIndex) {
            const int fd = legIndex == 0 ? sockP.get() : sockS.get();
            std::vector<std::uint8_t> b(2048);
            for (;;) {
                const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
                if (n < 0) {
                    break;
                }
                got[legIndex].emplace_back(b.begin(), b.begin() + n);
            }
        }
        return got[0].size() >= 4 * kHeight && got[1].size() >= 4 * kHeight;
    }));
    ASSERT_EQ(got[0].size(), 4 * kHeight);
    ASSERT_EQ(got[0], got[1]) << "the second leg carries the same packets";

    std::vector<std::uint8_t> frame(kFrame);
    unsigned frames = 0;
    std::optional<std::uint16_t> seq;
    std::vector<std::uint32_t> stamps;
    for (const auto& p : got[0]) {
        const auto rtp = parseRtp(p);
        ASSERT_TRUE(rtp.has_value());
        const auto v = parseRfc4175(p, rtp->payloadOffset);
        ASSERT_TRUE(v.has_value());
        if (seq) {
            EXPECT_EQ(rtp->seq, static_cast<std::uint16_t>(*seq + 1));
        }
        seq = rtp->seq;
        std::size_t at = v->dataOffset;
        for (const Row& r : v->rows) {
            ASSERT_LE(r.offset * 5 / 2 + r.length, kStride);
            std::memcpy(frame.data() + r.line * kStride + r.offset * 5 / 2, p.data() + at, r.length);
            at += r.length;
        }
        if (rtp->marker) {
            EXPECT_EQ(std::memcmp(frame.data(), tx.data(frames), kFrame), 0) << "frame " << frames;
            stamps.push_back(rtp->ts);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 4u);
    // Timestamps are those of frame boundaries of 60000/1001 Hz.
    const std::uint64_t n0 = static_cast<std::uint64_t>(static_cast<unsigned __int128>(start) * 60000 / (1001 * kNs));
    bool onGrid = false;
    for (std::uint64_t n = n0 - 5; n < n0 + 600 && !onGrid; ++n) {
        const auto boundary =
            static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 1001 * kNs + 59999) / 60000);
        onGrid = ticks(boundary, 90000) == stamps[0];
    }
    EXPECT_TRUE(onGrid);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        const std::uint32_t step = stamps[i] - stamps[i - 1];
        EXPECT_TRUE(step == 1501 || step == 1502) << step;
    }
}

// What a receiver in the namespace learns of a datagram: the sender's
// address and port, the IPv4 TOS and TTL, its arrival time (kernel
// timestamp, ns) and the bytes.
struct Arrival {
    std::uint32_t srcIp = 0;
    std::uint16_t srcPort = 0;
    int tos = -1;
    int ttl = -1;
    std::uint64_t ns = 0;
    std::vector<std::uint8_t> payload;
};

// A receiving socket that reports TOS, TTL and arrival times.
platform::base::UniqueFd inspectingUdp(const test::VethNamespace& ns, std::uint16_t port)
{
    auto fd = namespaceUdp(ns, port);
    const int one = 1;
    if (fd.valid()) {
        ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
        ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    return fd;
}

void drain(int fd, std::vector<Arrival>& into)
{
    std::vector<std::uint8_t> buffer(2048);
    while (const auto d = test::receiveDatagram(fd, buffer)) {
        into.push_back({d->srcIp, d->srcPort, d->tos, d->ttl, d->arrivalNs,
                        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d->size))});
    }
}

// The extended sequence number of RFC 4175: the RTP sequence number below,
// the payload header's extension above.
std::uint32_t extendedSeq(const std::vector<std::uint8_t>& p)
{
    return static_cast<std::uint32_t>(p[12] << 8 | p[13]) << 16 | static_cast<std::uint32_t>(p[2] << 8 | p[3]);
}

// Sends `frames` frames of send pipe 0 (programmed by the caller) from a
// fresh FIFO at a timed start, and collects what reaches the two sockets.
std::array<std::vector<Arrival>, 2> sendAndCollect(HostChannel& tx, unsigned frames,
                                                   const std::function<std::uint64_t()>& now, int fd0, int fd1)
{
    tx.restartSend([&] { return ticks(now() + 50'000'000, 90000); }, frames,
                   [&](unsigned i) { pattern(tx.data(i), kFrame, 90 + i); });
    std::array<std::vector<Arrival>, 2> got;
    EXPECT_TRUE(test::eventually([&] {
        drain(fd0, got[0]);
        drain(fd1, got[1]);
        return got[0].size() >= frames * kHeight && got[1].size() >= frames * kHeight;
    })) << got[0].size() << " and " << got[1].size() << " packets";
    return got;
}

TEST_F(MediaNetns, PacketsLeaveFromTheProgrammedSourcePortWithThePortsDscpAndTheLegsTtl)
{
    auto sockP = inspectingUdp(*ns_, 6100);
    auto sockS = inspectingUdp(*ns_, 6101);
    ASSERT_TRUE(sockP.valid() && sockS.valid());
    // The ports' TOS as the HPS has it: the default 184 (DSCP 46) on the
    // first, 104 (DSCP 26) on the second.
    auto hooks = twoPortHooks();
    hooks.portTos = [](unsigned leg) -> std::uint8_t { return leg == 0 ? 184 : 104; };
    card_->st2110().media().setHooks(hooks);
    card_->st2110().media().refreshMembership();
    programVideo(*card_, ip("192.168.10.1"), 6100, ip("192.168.20.1"), 6101);
    // The second leg from its own source port and with a TTL of 33.
    const std::uint64_t ipBlock = kSendWindow + 0x0C00;
    w32(*card_, ipBlock + 0x08, 0x400);
    w32(*card_, ipBlock + 0x78, 5002u << 16 | 6101);
    w32(*card_, ipBlock + 0x58, 33u << 24);
    HostChannel tx(*card_, false, false, 0, kFrame, 4);
    const auto got = sendAndCollect(tx, 2, [this] { return now(); }, sockP.get(), sockS.get());

    struct Case {
        const char* leg;
        std::uint32_t srcIp;
        std::uint16_t srcPort;
        int tos;
        int ttl;
    };
    const Case cases[] = {
        {"primary", ip("192.168.10.2"), 5000, 184, 64},
        {"secondary", ip("192.168.20.2"), 5002, 104, 33},
    };
    for (unsigned leg = 0; leg < 2; ++leg) {
        const Case& c = cases[leg];
        SCOPED_TRACE(c.leg);
        ASSERT_FALSE(got[leg].empty());
        for (const Arrival& a : got[leg]) {
            ASSERT_EQ(a.srcIp, c.srcIp);
            ASSERT_EQ(a.srcPort, c.srcPort) << "from the programmed source port";
            ASSERT_EQ(a.tos, c.tos) << "the port's DSCP, ECN clear";
            ASSERT_EQ(a.ttl, c.ttl) << "the leg's TTL";
        }
    }
}

TEST_F(MediaNetns, EachNewStreamStartsAtARandomSequenceNumber)
{
    auto sockP = inspectingUdp(*ns_, 6110);
    auto sockS = inspectingUdp(*ns_, 6111);
    ASSERT_TRUE(sockP.valid() && sockS.valid());
    HostChannel tx(*card_, false, false, 0, kFrame, 4);
    // Two streams, the pipe programmed anew for the second, as the host
    // does for every stream it starts.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> streams;  // first and last extended number
    for (int stream = 0; stream < 2; ++stream) {
        programVideo(*card_, ip("192.168.10.1"), 6110, ip("192.168.20.1"), 6111);
        const auto got = sendAndCollect(tx, 2, [this] { return now(); }, sockP.get(), sockS.get());
        ASSERT_EQ(got[0].size(), 2 * kHeight);
        for (std::size_t i = 1; i < got[0].size(); ++i) {
            ASSERT_EQ(extendedSeq(got[0][i].payload), extendedSeq(got[0][i - 1].payload) + 1) << "consecutive";
        }
        ASSERT_EQ(extendedSeq(got[1].front().payload), extendedSeq(got[0].front().payload)) << "the legs agree";
        streams.emplace_back(extendedSeq(got[0].front().payload), extendedSeq(got[0].back().payload));
    }
    // 32 random bits: a chance of 2^-32 that either equality holds by luck.
    EXPECT_NE(streams[1].first, streams[0].second + 1) << "the second stream does not go on counting";
    EXPECT_NE(streams[1].first, streams[0].first);
}

TEST_F(MediaNetns, PacketsAreSpacedAsThePacingRegistersSay)
{
    auto sockP = inspectingUdp(*ns_, 6120);
    auto sockS = inspectingUdp(*ns_, 6121);
    ASSERT_TRUE(sockP.valid() && sockS.valid());
    programVideo(*card_, ip("192.168.10.1"), 6120, ip("192.168.20.1"), 6121);
    // 180 packets a frame, programmed to fill a quarter of the frame
    // period: an interval of 23.17 us, 4634 ticks of the 200 MHz pipe clock.
    constexpr std::uint32_t kInterval = 4634;
    w32(*card_, kSendWindow + 0x08, 0);
    w32(*card_, kSendWindow + 0x88, kInterval | 0x80000000u);
    w32(*card_, kSendWindow + 0x94, static_cast<std::uint32_t>(kHeight) | 0x80000000u);
    constexpr unsigned kFrames = 16;
    HostChannel tx(*card_, false, false, 0, kFrame, kFrames);
    const auto got = sendAndCollect(tx, kFrames, [this] { return now(); }, sockP.get(), sockS.get());

    // The time from a frame's first packet to its last, per whole frame.
    std::map<std::uint32_t, std::vector<std::uint64_t>> byFrame;
    for (const Arrival& a : got[0]) {
        ASSERT_NE(a.ns, 0u);
        byFrame[parseRtp(a.payload)->ts].push_back(a.ns);
    }
    const double programmed = (kHeight - 1) * kInterval * 5.0;  // ns
    // A machine that holds the card up stretches a frame (or squeezes the
    // ones it catches up on), never the other way round: frames that went
    // out undisturbed span what the registers program. Spread over the
    // whole frame period (16.7 ms) or sent at once, none would.
    unsigned whole = 0, paced = 0;
    for (const auto& [ts, times] : byFrame) {
        if (times.size() == kHeight) {
            ++whole;
            const double span = static_cast<double>(times.back() - times.front());
            paced += span > programmed / 2 && span < programmed * 2 ? 1 : 0;
        }
    }
    ASSERT_GE(whole, kFrames / 2);
    EXPECT_GE(paced, 2u) << "of " << whole << " frames, spread over " << programmed << " ns as programmed";
}

// The multicast memberships the namespace holds on "va": groups (any
// source or not) from /proc/net/igmp, source filters from
// /proc/net/mcfilter, read by a thread inside the namespace.
struct Memberships {
    std::set<std::uint32_t> groups;
    std::set<std::pair<std::uint32_t, std::uint32_t>> sources;  // group, source
};

Memberships memberships(const test::VethNamespace& ns)
{
    Memberships m;
    test::runInNamespace(ns, [&] {
        std::ifstream igmp("/proc/thread-self/net/igmp");
        std::string line, device;
        while (std::getline(igmp, line)) {
            std::istringstream fields(line);
            if (!line.empty() && line[0] != '\t') {
                std::string index;
                fields >> index >> device;
                continue;
            }
            std::string group;
            fields >> group;
            if (device == "va" && group.size() == 8) {
                // The address as the kernel holds it (network order) printed as a number.
                m.groups.insert(ntohl(static_cast<std::uint32_t>(std::stoul(group, nullptr, 16))));
            }
        }
        std::ifstream filters("/proc/thread-self/net/mcfilter");
        std::getline(filters, line);  // the header
        while (std::getline(filters, line)) {
            std::istringstream fields(line);
            std::string index, dev, group, source;
            fields >> index >> dev >> group >> source;
            if (dev == "va") {
                m.sources.emplace(static_cast<std::uint32_t>(std::stoul(group, nullptr, 16)),
                                  static_cast<std::uint32_t>(std::stoul(source, nullptr, 16)));
            }
        }
    });
    return m;
}

TEST_F(MediaNetns, MulticastIsJoinedSourceSpecificWhenASourceIsNamedAndLeftWhenThePipeStops)
{
    struct Case {
        const char* name;
        std::uint32_t source;
    };
    const Case cases[] = {{"any source", 0}, {"source-specific", ip("192.168.10.1")}};
    const std::uint32_t group = ip("239.1.2.3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Receive pipe 0, primary leg, to the group; the source register
        // names the sender or is 0.
        w32(*card_, kReceiveWindow + 0x08, 0);
        w32(*card_, kReceiveWindow + 0x40, 30u << 16);
        w32(*card_, kReceiveWindow + 0x80, kWidth << 16 | kHeight);
        programReceiveLeg(*card_, 0, 0, {group, 5040});
        w32(*card_, kReceiveWindow + 0x1000 + 0x80, c.source);
        w32(*card_, kReceiveWindow + 0x08, 0);
        w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) | 3u);
        card_->st2110().media().refreshMembership();
        const Memberships joined = memberships(*ns_);
        EXPECT_EQ(joined.groups.count(group), 1u) << "the group is joined on the port's interface";
        if (c.source != 0) {
            EXPECT_EQ(joined.sources.count({group, c.source}), 1u) << "joined for that source only";
        } else {
            for (const auto& [g, source] : joined.sources) {
                EXPECT_NE(g, group) << "no source filter for an any-source join";
            }
        }

        // The pipe stops: its group is left.
        w32(*card_, kReceiveWindow + 0x08, 0);
        w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) & ~1u);
        card_->st2110().media().refreshMembership();
        const Memberships left = memberships(*ns_);
        EXPECT_EQ(left.groups.count(group), 0u) << "the group is left once no pipe uses it";
        EXPECT_TRUE(left.sources.empty());
    }
}

TEST_F(MediaNetns, ARefreshReadBeforeAPipeStoppedDoesNotRejoinTheGroupALaterOneLeft)
{
    // Two membership refreshes at once (the joins thread's and one after a
    // register write): the first reads the pipes while the pipe still runs
    // and is held up before it applies; the second reads them once the pipe
    // stopped and leaves the group. The group must stay left, whatever order
    // the two finish in.
    card_->st2110().media().stopEngine();  // no joins thread of the card's own
    const std::uint32_t group = ip("239.1.2.4");
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    thread_local bool holdThisThread = false;
    auto hooks = twoPortHooks();
    hooks.joined = [&](unsigned, std::uint32_t) {
        if (holdThisThread) {
            std::unique_lock lock(m);
            held = true;
            cv.notify_all();
            // Bounded: a refresh that waits for this one must not wait forever.
            cv.wait_for(lock, 2s, [&] { return release; });
        }
        return true;
    };
    card_->st2110().media().setHooks(hooks);
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, 30u << 16);
    w32(*card_, kReceiveWindow + 0x80, kWidth << 16 | kHeight);
    programReceiveLeg(*card_, 0, 0, {group, 5044});
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) | 3u);
    card_->st2110().media().refreshMembership();
    ASSERT_EQ(memberships(*ns_).groups.count(group), 1u);

    std::thread stale([&] {
        holdThisThread = true;
        card_->st2110().media().refreshMembership();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
    }
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) & ~1u);
    std::atomic<bool> latestDone{false};
    std::thread latest([&] {
        card_->st2110().media().refreshMembership();
        latestDone = true;
    });
    // The later refresh either finishes first or waits for the held one.
    test::eventually([&] { return latestDone.load(); }, 300ms);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    stale.join();
    latest.join();
    EXPECT_EQ(memberships(*ns_).groups.count(group), 0u) << "a refresh read before the pipe stopped joined again";
}

TEST_F(MediaNetns, FfmpegAndGstreamerDecodeTheVideoTheCardSends)
{
    if (!haveProgram("ffmpeg") || !haveProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "needs ffmpeg and gst-launch-1.0";
    }
    const auto sdp = root_.write("/video.sdp",
                                 "v=0\r\no=- 1 1 IN IP4 192.168.10.2\r\ns=sim card\r\nc=IN IP4 192.168.10.1\r\nt=0 0\r\n"
                                 "m=video 6010 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"
                                 "a=fmtp:96 sampling=YCbCr-4:2:2; width=320; height=180; depth=10; "
                                 "exactframerate=60000/1001; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; "
                                 "TP=2110TPN\r\n");
    const auto ffOut = root_.path() / "ffmpeg.yuv";
    const auto gstOut = root_.path() / "gst.uyvp";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "tools.log");
    quiet.err = test::Redirect::append(root_.path() / "tools.log");
    auto ffmpeg = test::ChildProcess::spawn(
        ns_->exec({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-buffer_size",
                   "4194304", "-i", sdp.string(), "-frames:v", "10", "-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-y", ffOut.string()}),
        quiet);
    auto gst = test::ChildProcess::spawn(
        ns_->exec({"gst-launch-1.0", "-q", "-e", "udpsrc", "port=6014", "buffer-size=4194304",
                   "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:2,"
                   "depth=(string)10,width=(string)320,height=(string)180,colorimetry=BT709,payload=96",
                   "!", "rtpvrawdepay", "!", "video/x-raw,format=UYVP", "!", "filesink",
                   "location=" + gstOut.string()}),
        quiet);
    ASSERT_TRUE(ffmpeg.started() && gst.started());
    // Both receivers listen before the stream starts.
    ASSERT_TRUE(test::eventually([&] { return udpPortBound(ffmpeg.pid(), 6010) && udpPortBound(gst.pid(), 6014); },
                                 20000ms))
        << "the receivers did not bind their ports";

    programVideo(*card_, ip("192.168.10.1"), 6010, ip("192.168.20.1"), 6014);
    HostChannel tx(*card_, false, false, 0, kFrame, 12);
    for (unsigned i = 0; i < 12; ++i) {
        pattern(tx.data(i), kFrame, 70 + i % 4);
    }
    // At least a second (60 frames for GStreamer), until FFmpeg has its
    // frames; then the card runs dry.
    feed(tx, 90000, [this] { return now(); }, 1000ms, 15000ms, [&] {
        std::error_code ec;
        return ffmpeg.waitFor(0ms).has_value() && std::filesystem::file_size(gstOut, ec) >= 40 * kFrame;
    });

    const bool ffmpegDone = ffmpeg.waitFor(20s).has_value();
    const auto log = readFile(root_.path() / "tools.log");
    ASSERT_TRUE(ffmpegDone) << "ffmpeg decoded 10 frames\n" << std::string(log.begin(), log.end());
    gst.signal(SIGINT);
    ASSERT_TRUE(gst.waitFor(20s).has_value());
    std::vector<std::vector<std::uint8_t>> planar;
    for (unsigned i = 0; i < 4; ++i) {
        planar.push_back(toPlanar(tx.data(i)));
    }
    const auto ff = readFile(ffOut);
    const std::size_t planarSize = planar[0].size();
    ASSERT_GE(ff.size(), 10 * planarSize) << std::string(log.begin(), log.end());
    unsigned matched = 0;
    for (std::size_t at = 0; at + planarSize <= ff.size(); at += planarSize) {
        for (const auto& p : planar) {
            if (std::equal(p.begin(), p.end(), ff.begin() + static_cast<std::ptrdiff_t>(at))) {
                ++matched;
                break;
            }
        }
    }
    // A loaded machine may make a receiver drop packets; the frames it then
    // fills from older ones are the receiver's, the rest must be exact.
    EXPECT_GE(matched, 8u) << "FFmpeg's frames are the frames sent";
    const auto g = readFile(gstOut);
    ASSERT_GE(g.size(), 30 * kFrame);
    unsigned gMatched = 0;
    std::string why;
    for (std::size_t at = 0; at + kFrame <= g.size(); at += kFrame) {
        bool ok = false;
        for (unsigned i = 0; i < 4; ++i) {
            if (std::memcmp(g.data() + at, tx.data(i), kFrame) == 0) {
                ++gMatched;
                ok = true;
                break;
            }
        }
        if (!ok) {
            // Which sent frame each line comes from (x: none).
            why += "\n";
            for (unsigned line = 0; line < kHeight; ++line) {
                char c = 'x';
                for (unsigned i = 0; i < 4; ++i) {
                    if (std::memcmp(g.data() + at + line * kStride, tx.data(i) + line * kStride, kStride) == 0) {
                        c = static_cast<char>('0' + i);
                    }
                }
                why += c;
            }
        }
    }
    EXPECT_GE(gMatched * 5, g.size() / kFrame * 4) << "GStreamer's frames are the frames sent" << why;
    EXPECT_GE(gMatched, 30u);
}

TEST_F(MediaNetns, FfmpegAndGstreamerDecodeTheAudioTheCardSends)
{
    if (!haveProgram("ffmpeg") || !haveProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "needs ffmpeg and gst-launch-1.0";
    }
    const auto sdp = root_.write("/audio.sdp",
                                 "v=0\r\no=- 1 1 IN IP4 192.168.10.2\r\ns=sim card\r\nc=IN IP4 192.168.10.1\r\nt=0 0\r\n"
                                 "m=audio 6020 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n");
    const auto ffOut = root_.path() / "ffmpeg.pcm";
    const auto gstOut = root_.path() / "gst.pcm";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "tools.log");
    quiet.err = test::Redirect::append(root_.path() / "tools.log");
    auto ffmpeg = test::ChildProcess::spawn(
        ns_->exec({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-i", sdp.string(),
                   "-t", "1", "-f", "s24be", "-acodec", "pcm_s24be", "-y", ffOut.string()}),
        quiet);
    auto gst = test::ChildProcess::spawn(
        ns_->exec({"gst-launch-1.0", "-q", "-e", "udpsrc", "port=6024",
                   "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=97", "!",
                   "rtpL24depay", "!", "filesink", "location=" + gstOut.string()}),
        quiet);
    ASSERT_TRUE(ffmpeg.started() && gst.started());
    ASSERT_TRUE(test::eventually([&] { return udpPortBound(ffmpeg.pid(), 6020) && udpPortBound(gst.pid(), 6024); },
                                 20000ms))
        << "the receivers did not bind their ports";

    w32(*card_, kSendWindow + 0x0408, 0);
    w32(*card_, kSendWindow + 0x0440, (2u << 8) | 0x300000u);
    w32(*card_, kSendWindow + 0x0454, 97u << 16);
    programSendLeg(*card_, 0x100, 0, {ip("192.168.10.2"), ip("192.168.10.1"), 5004, 6020});
    programSendLeg(*card_, 0x500, 1, {ip("192.168.20.2"), ip("192.168.20.1"), 5004, 6024});
    w32(*card_, kSendWindow + 0x0408, 0);
    w32(*card_, kSendWindow + 0x0440, r32(*card_, kSendWindow + 0x0440) | 3u);

    // 10 ms buffers; sample frame k holds k on the first channel and k with
    // its bits flipped on the second.
    constexpr std::size_t kBuffer = 480 * 2 * 3;
    HostChannel tx(*card_, false, true, 0, kBuffer, 16);
    std::uint32_t next = 1;
    auto refill = [&](unsigned b) {
        std::uint8_t* p = tx.data(b);
        for (unsigned k = 0; k < 480; ++k, ++next) {
            const std::uint32_t v[2] = {next & 0xFFFFFF, ~next & 0xFFFFFF};
            for (unsigned c = 0; c < 2; ++c) {
                p[(k * 2 + c) * 3] = static_cast<std::uint8_t>(v[c] >> 16);
                p[(k * 2 + c) * 3 + 1] = static_cast<std::uint8_t>(v[c] >> 8);
                p[(k * 2 + c) * 3 + 2] = static_cast<std::uint8_t>(v[c]);
            }
        }
    };
    feed(tx, 48000, [this] { return now(); }, 1500ms, 15000ms, [&] { return ffmpeg.waitFor(0ms).has_value(); },
         refill);

    ASSERT_TRUE(ffmpeg.waitFor(20s).has_value());
    gst.signal(SIGINT);
    ASSERT_TRUE(gst.waitFor(20s).has_value());
    const auto log = readFile(root_.path() / "tools.log");
    SCOPED_TRACE(std::string(log.begin(), log.end()));
    for (const auto& path : {ffOut, gstOut}) {
        SCOPED_TRACE(path.string());
        const auto pcm = readFile(path);
        ASSERT_GE(pcm.size(), 48000u / 2 * 6) << "at least half a second";
        std::optional<std::uint32_t> last;
        std::size_t steps = 0, breaks = 0;
        const std::size_t frames = pcm.size() / 6;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint8_t* s = pcm.data() + f * 6;
            const std::uint32_t a = static_cast<std::uint32_t>(s[0]) << 16 | s[1] << 8 | s[2];
            const std::uint32_t b = static_cast<std::uint32_t>(s[3]) << 16 | s[4] << 8 | s[5];
            if (a == 0 && b == 0) {
                continue;  // silence a receiver puts in before the first packet
            }
            ASSERT_EQ(b, ~a & 0xFFFFFF) << "frame " << f;
            if (last) {
                (a == ((*last + 1) & 0xFFFFFF) ? steps : breaks) += 1;
            }
            last = a;
        }
        // A restart after the card ran dry skips what was queued.
        EXPECT_LE(breaks, 3u) << "samples in order";
        EXPECT_GE(steps, 48000u / 2) << "half a second of consecutive samples";
    }
}

TEST_F(MediaNetns, GstreamerVideoIsWrittenIntactIntoHostMemory)
{
    if (!haveProgram("gst-launch-1.0")) {
        GTEST_SKIP() << "needs gst-launch-1.0";
    }
    // Receive pipe 0: 320x180, primary leg to the card's own address.
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, 30u << 16);
    w32(*card_, kReceiveWindow + 0x80, kWidth << 16 | kHeight);
    w32(*card_, kReceiveWindow + 0x84, static_cast<std::uint32_t>(kFrame));
    w32(*card_, kReceiveWindow + 0x88, static_cast<std::uint32_t>(kStride));
    programReceiveLeg(*card_, 0, 0, {ip("192.168.10.2"), 5030});
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, r32(*card_, kReceiveWindow + 0x40) | 3u);
    auto rx = HostChannel::receiving(*card_, false, 0, kFrame, 16);
    card_->st2110().media().refreshMembership();

    const auto sent = root_.path() / "sent.uyvp";
    test::SpawnOptions quiet;
    quiet.out = test::Redirect::append(root_.path() / "tools.log");
    quiet.err = test::Redirect::append(root_.path() / "tools.log");
    auto gst = test::ChildProcess::spawn(
        ns_->exec({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=30", "pattern=snow", "!",
                   "video/x-raw,width=320,height=180,framerate=30/1", "!", "videoconvert", "!",
                   "video/x-raw,format=UYVP", "!", "tee", "name=t", "t.", "!", "queue", "!", "rtpvrawpay", "!",
                   "udpsink", "host=192.168.10.2", "port=5030", "sync=true", "t.", "!", "queue", "!", "filesink",
                   "location=" + sent.string()}),
        quiet);
    ASSERT_TRUE(gst.started());
    std::vector<std::vector<std::uint8_t>> received;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        rx.drain([&](const HostChannel::Record& r, const std::uint8_t* data) {
            EXPECT_EQ(r.word0 & 0x5u, 0x5u);
            received.emplace_back(data, data + kFrame);
        });
        if (gst.reaped() || gst.waitFor(0ms).has_value()) {
            if (received.size() >= 30) {
                break;
            }
            // The last packets may still be on their way.
            std::this_thread::sleep_for(100ms);
            rx.drain([&](const HostChannel::Record&, const std::uint8_t* data) {
                received.emplace_back(data, data + kFrame);
            });
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(gst.reaped());
    const auto frames = readFile(sent);
    ASSERT_EQ(frames.size(), 30 * kFrame);
    ASSERT_GE(received.size(), 25u) << "nearly every frame arrived";
    for (std::size_t i = 0; i < received.size(); ++i) {
        bool found = false;
        for (std::size_t f = 0; f < 30 && !found; ++f) {
            found = std::equal(received[i].begin(), received[i].end(), frames.begin() + static_cast<std::ptrdiff_t>(f * kFrame));
        }
        EXPECT_TRUE(found) << "received frame " << i << " is one GStreamer sent";
    }
}

}  // namespace
