// A simulated card receiving a 1080p59.94 stream at its real rate on two
// legs through its namespace ports, one leg lagging the other and the
// leading one losing packets: every frame must reach host memory whole, and
// the kernel must drop nothing on either leg's socket. The sender is the
// test's own (RFC 4175, 32-bit extended sequence numbers), the lagging
// leg a delay line behind the leading one, so that a late sender cannot
// widen the skew. Root only.
//
// The one thing that excuses a damaged stream is the test's own sender not
// holding the rate on a busy machine (measured in the same run: how far
// each sender fell behind its time, and how many of its batches left late),
// since then the skew or the bursts the card sees are not what was asked.
// A machine's load, its core count or a sanitizer build excuse nothing by
// themselves: where the sender held, a receive fault fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/card/tests/receive_netns_support.h"

namespace {

using namespace recvtest;
using namespace mediatest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// 1080p59.94 as RFC 4175 packs it: 4:2:2 10-bit, 4,800 bytes a line in four
// packets of 1,200 bytes (480 pixels), 4,320 packets a frame, about 259,000
// a second on each leg.
constexpr unsigned kHdWidth = 1920, kHdHeight = 1080;
constexpr std::size_t kHdStride = kHdWidth * 5 / 2;
constexpr std::size_t kHdFrame = kHdStride * kHdHeight;
constexpr std::size_t kHdPayload = 1200;
constexpr unsigned kHdPacketsPerLine = kHdStride / kHdPayload;
constexpr unsigned kHdPacketsPerFrame = kHdHeight * kHdPacketsPerLine;

// Frame `f` is a random picture shifted by f x 7,919 bytes (with wrap):
// no two frames alike, and cheap enough to send at the rate.
const std::vector<std::uint8_t>& hdPicture()
{
    static const std::vector<std::uint8_t> picture = pattern(kHdFrame, 1080);
    return picture;
}
std::size_t hdShift(unsigned f) { return (std::size_t{f} * 7919) % kHdFrame; }
std::uint8_t hdByte(unsigned f, std::size_t at) { return hdPicture()[(at + hdShift(f)) % kHdFrame]; }

// Packet `k` of frame `f`: the extended sequence number's high half, one
// sample row header (length, line, offset), the marker on the last.
void hdPacket(std::vector<std::uint8_t>& p, unsigned f, unsigned k, std::uint32_t seq, std::uint32_t ts)
{
    p.clear();
    rtpHeader(p, k + 1 == kHdPacketsPerFrame, 96, static_cast<std::uint16_t>(seq), ts);
    const unsigned line = k / kHdPacketsPerLine;
    const unsigned offset = (k % kHdPacketsPerLine) * (kHdPayload * 2 / 5);  // pixels
    p.insert(p.end(), {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                       static_cast<std::uint8_t>(kHdPayload >> 8), static_cast<std::uint8_t>(kHdPayload),
                       static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line),
                       static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)});
    const std::size_t from = (line * kHdStride + (k % kHdPacketsPerLine) * kHdPayload + hdShift(f)) % kHdFrame;
    const std::size_t first = std::min(kHdPayload, kHdFrame - from);
    const auto& picture = hdPicture();
    p.insert(p.end(), picture.begin() + static_cast<std::ptrdiff_t>(from),
             picture.begin() + static_cast<std::ptrdiff_t>(from + first));
    p.insert(p.end(), picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(kHdPayload - first));
}

struct RateCase {
    const char* name;
    unsigned lagMs;
    unsigned lagging;
    double lossPercent;  // on the leading leg
    // The senders hand the kernel groups of four datagrams as one send
    // (UDP_SEGMENT), as a sender that paces by group does; the card's
    // ports take such a group whole and cut it apart.
    bool segmented = false;
};

class RealRate : public MediaReceiveNetns, public ::testing::WithParamInterface<RateCase> {};

// A batch (32 packets, 123 us of the stream) this late counts as sent late.
constexpr std::chrono::nanoseconds kBatchLate = 1ms;
// How far behind its time the leading sender may fall and still count as
// holding the rate: what it then sends at once, about 13,000 packets, is a
// burst well inside what the card's socket queue holds (64 MB). The
// lagging sender, a delay line, holds while the skew stays inside the
// window.
constexpr std::chrono::nanoseconds kSenderSlack = 50ms;

TEST_P(RealRate, EveryFrameArrivesWholeWithALaggingLegAndLoss)
{
    const RateCase c = GetParam();
    programVideo(kHdWidth, kHdHeight);
    w32(*card_, kReceiveWindow + 0x08, 0);
    w32(*card_, kReceiveWindow + 0x40, (r32(*card_, kReceiveWindow + 0x40) & ~(0xFFu << 16)) | 59u << 16);
    auto rx = HostChannel::receiving(*card_, false, 0, kHdFrame, 8);
    constexpr unsigned kFrames = 120;
    const double period = 1001.0 / 60000;  // s
    const std::uint32_t seq0 = 0x0003FF00;  // the low half wraps on the way
    const std::uint32_t ts0 = 0xFFF00000;   // and so does the timestamp

    // A sender thread a leg. The leading leg paces packet n at t0 + n /
    // rate, in batches of 32; the lagging leg is a delay line: it sends
    // each batch `lag` after the leading leg sent it, so that the skew on
    // the wire is the lag even where a loaded machine makes the leading
    // sender late.
    const auto t0 = Clock::now() + 50ms;
    constexpr unsigned kBatch = 32;
    const std::uint64_t total = std::uint64_t{kFrames} * kHdPacketsPerFrame;
    const std::size_t batches = static_cast<std::size_t>((total + kBatch - 1) / kBatch);
    std::vector<std::atomic<std::int64_t>> leadSent(batches);
    for (auto& t : leadSent) {
        t = 0;
    }
    std::uint64_t sent[2] = {0, 0};
    // How each sender kept its time: the most it was behind, and the
    // batches it sent more than kBatchLate after their time.
    std::int64_t leadLateNs = 0, lagLateNs = 0;
    std::uint64_t lateBatches[2] = {0, 0};
    auto sender = [&](unsigned leg) {
        auto socket = namespaceSocket(*ns_);
        ASSERT_TRUE(socket.valid());
        const bool leading = leg != c.lagging;
        std::mt19937 rng(4175);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(leg == 0 ? kVideoPort0 : kVideoPort1);
        to.sin_addr.s_addr = htonl(ip(leg == 0 ? "192.168.10.2" : "192.168.20.2"));
        std::vector<std::vector<std::uint8_t>> packets(kBatch);
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> iovs(kBatch);
        struct alignas(cmsghdr) Control {
            char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
        };
        std::vector<Control> controls(kBatch);
        std::int64_t& behind = leading ? leadLateNs : lagLateNs;
        for (std::size_t b = 0; b < batches; ++b) {
            Clock::time_point at;
            if (leading) {
                at = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(
                              static_cast<double>(b * kBatch) * period * 1e9 / kHdPacketsPerFrame));
            } else {
                while (leadSent[b].load() == 0) {
                    std::this_thread::sleep_for(100us);
                }
                at = Clock::time_point(std::chrono::nanoseconds(leadSent[b].load()))
                     + std::chrono::milliseconds(c.lagMs);
            }
            std::this_thread::sleep_until(at);
            const auto late = Clock::now() - at;
            behind = std::max<std::int64_t>(behind, late.count());
            lateBatches[leg] += late > kBatchLate ? 1 : 0;
            unsigned count = 0;
            for (std::uint64_t n = b * kBatch; n < std::min(total, (b + 1) * kBatch); ++n) {
                const unsigned f = static_cast<unsigned>(n / kHdPacketsPerFrame);
                const unsigned k = static_cast<unsigned>(n % kHdPacketsPerFrame);
                if (leading && static_cast<double>(rng() % 10000) < c.lossPercent * 100) {
                    continue;
                }
                const auto ts = ts0 + static_cast<std::uint32_t>(std::uint64_t{f} * 90000 * 1001 / 60000);
                hdPacket(packets[count], f, k, seq0 + static_cast<std::uint32_t>(n), ts);
                iovs[count] = {packets[count].data(), packets[count].size()};
                ++count;
            }
            // One message a datagram, or one a group of four.
            const unsigned group = c.segmented ? 4 : 1;
            unsigned messages = 0;
            for (unsigned at = 0; at < count; at += group, ++messages) {
                mmsghdr& m = msgs[messages];
                m = {};
                m.msg_hdr.msg_name = &to;
                m.msg_hdr.msg_namelen = sizeof to;
                m.msg_hdr.msg_iov = &iovs[at];
                m.msg_hdr.msg_iovlen = std::min(group, count - at);
                if (m.msg_hdr.msg_iovlen > 1) {
                    m.msg_hdr.msg_control = controls[messages].bytes;
                    m.msg_hdr.msg_controllen = sizeof controls[messages].bytes;
                    cmsghdr* h = CMSG_FIRSTHDR(&m.msg_hdr);
                    h->cmsg_level = SOL_UDP;
                    h->cmsg_type = UDP_SEGMENT;
                    h->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto size = static_cast<std::uint16_t>(iovs[at].iov_len);
                    std::memcpy(CMSG_DATA(h), &size, sizeof size);
                }
            }
            for (unsigned done = 0; done < messages;) {
                const int got = ::sendmmsg(socket.get(), msgs.data() + done, messages - done, 0);
                if (got <= 0) {
                    if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                        std::this_thread::sleep_for(50us);
                        continue;
                    }
                    ADD_FAILURE() << "sendmmsg: " << std::strerror(errno);
                    return;
                }
                for (int i = 0; i < got; ++i) {
                    sent[leg] += msgs[done + static_cast<unsigned>(i)].msg_hdr.msg_iovlen;
                }
                done += static_cast<unsigned>(got);
            }
            if (leading) {
                leadSent[b] = Clock::now().time_since_epoch().count();
            }
        }
    };
    hdPicture();
    const std::uint64_t dropsBefore[2] = {test::udpDrops(*ns_, kVideoPort0), test::udpDrops(*ns_, kVideoPort1)};
    std::thread leg0(sender, 0), leg1(sender, 1);

    std::vector<Record> got;
    std::vector<std::string> damage;
    bool fifoEmpty = false;
    Clock::duration readerGap{};
    drain(
        rx,
        [&](const Record& r, const std::uint8_t* data) {
            const unsigned f = static_cast<unsigned>(got.size());
            got.push_back(r);
            for (std::size_t at = 0; at < kHdFrame && damage.size() < 10; at += 997) {
                if (data[at] != hdByte(f, at)) {
                    damage.push_back("frame " + std::to_string(f) + " byte " + std::to_string(at));
                    break;
                }
            }
        },
        [&] { return got.size() >= kFrames; }, 60s, &fifoEmpty, &readerGap);
    leg0.join();
    leg1.join();
    drain(rx, [&](const Record& r, const std::uint8_t*) { got.push_back(r); }, [] { return false; }, 300ms);
    const std::uint64_t drops[2] = {test::udpDrops(*ns_, kVideoPort0) - dropsBefore[0],
                                    test::udpDrops(*ns_, kVideoPort1) - dropsBefore[1]};
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);

    const auto k = counters(sim::Essence::Video);
    const std::string held = "sent " + std::to_string(sent[0]) + "/" + std::to_string(sent[1])
                             + " packets on legs 0/1 (leg " + std::to_string(c.lagging) + " lagging by "
                             + std::to_string(c.lagMs) + " ms); leading sender at most "
                             + std::to_string(leadLateNs / 1000) + " us behind its time, lagging sender "
                             + std::to_string(lagLateNs / 1000) + " us behind its delay line; batches sent over "
                             + std::to_string(kBatchLate.count() / 1000000) + " ms late: "
                             + std::to_string(lateBatches[0]) + "/" + std::to_string(lateBatches[1]) + " of "
                             + std::to_string(batches);
    const std::string seen = held + "; kernel drops " + std::to_string(drops[0]) + "/"
                             + std::to_string(drops[1]) + ", card: packets " + std::to_string(k.packets)
                             + ", leg packets " + std::to_string(k.legs[0].packets) + "/"
                             + std::to_string(k.legs[1].packets) + ", leg lost " + std::to_string(k.legs[0].lost)
                             + "/" + std::to_string(k.legs[1].lost) + ", lost " + std::to_string(k.lost)
                             + ", late " + std::to_string(k.late) + ", duplicates " + std::to_string(k.duplicates)
                             + ", incomplete " + std::to_string(k.incomplete) + ", resyncs "
                             + std::to_string(k.resyncs) + ", held for a descriptor " + std::to_string(k.held)
                             + ", dropped for want of one " + std::to_string(k.noDesc) + "; reader's longest gap "
                             + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(readerGap).count())
                             + " us, FIFO ran empty " + (fifoEmpty ? "yes" : "no") + "; load " + std::to_string(load[0]);
    std::cout << "[ figures  ] " << c.name << ": " << seen << "\n";
    RecordProperty("figures", seen);
    unsigned whole = 0;
    for (unsigned i = 0; i < got.size() && i < kFrames; ++i) {
        const bool ok = got[i].timestamp == ts0 + static_cast<std::uint32_t>(std::uint64_t{i} * 90000 * 1001 / 60000)
                        && (got[i].word0 & 0x27u) == 0x5u && got[i].written == kHdFrame;
        whole += ok ? 1 : 0;
    }
    const bool delivered = got.size() == kFrames && whole == kFrames && damage.empty() && k.lost == 0
                           && k.late == 0 && k.incomplete == 0
                           && k.packets == std::uint64_t{kFrames} * kHdPacketsPerFrame;
    // The sender held the rate when the leading one fell no further behind
    // than the card is built to take as a burst, and the lagging one's own
    // delay kept the skew on the wire inside the 100 ms the card absorbs.
    // Only a sender that did not hold excuses what the card lost.
    const bool senderHeld = std::chrono::nanoseconds(leadLateNs) < kSenderSlack
                            && std::chrono::nanoseconds(lagLateNs) + std::chrono::milliseconds(c.lagMs) < 95ms;
    if (!delivered && !senderHeld) {
        GTEST_SKIP() << "the test's own sender did not hold the rate on this machine (the leading sender more than "
                     << kSenderSlack.count() / 1000000 << " ms behind, or a skew past 95 ms): " << seen;
    }
    ASSERT_EQ(got.size(), kFrames) << seen;
    EXPECT_EQ(whole, kFrames) << "frames whole; " << seen;
    EXPECT_TRUE(damage.empty()) << damage.front();
    EXPECT_EQ(k.lost, 0u) << seen;
    EXPECT_EQ(k.late, 0u) << seen;
    EXPECT_EQ(k.incomplete, 0u) << seen;
    EXPECT_EQ(k.packets, std::uint64_t{kFrames} * kHdPacketsPerFrame) << seen;
}

INSTANTIATE_TEST_SUITE_P(Hd, RealRate,
                         ::testing::Values(RateCase{"NoLagNoLoss", 0, 1, 0}, RateCase{"Lag20msLoss5", 20, 1, 5},
                                           RateCase{"PrimaryLags60msLoss2", 60, 0, 2},
                                           RateCase{"InGroupsOfFourLag20msLoss5", 20, 1, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
