// Streams between two simulated cards on the driver host's simulated
// network: what one card's send pipe puts on the wire (checked by the
// tests' own RTP reader) and what the other card's receive pipe writes into
// host memory.

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/media_time.h"
#include "sim/card/tests/host_channel.h"
#include "sim/card/tests/media_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace mediatest;

constexpr std::uint64_t kNs = 1'000'000'000ULL;

std::uint32_t ticks(std::uint64_t ns, std::uint64_t rate)
{
    return static_cast<std::uint32_t>(static_cast<unsigned __int128>(ns) * rate / kNs);
}

// Frame boundary `i` of 60000/1001 Hz counted from one some time in 2027.
std::uint64_t frameBoundary(std::uint64_t i = 0)
{
    const std::uint64_t n = 1'800'000'000ULL * 60000 / 1001 + i;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 1001 * kNs + 59999) / 60000);
}

struct Pair {
    std::vector<sim::CardDescription> descriptions = sim::defaultCards(2);
    std::unique_ptr<sim::Card> a, b;
    std::set<std::uint32_t> joinedB;  // what B's HPS was asked to join

    Pair()
    {
        a = std::make_unique<sim::Card>(descriptions[0], 0);
        b = std::make_unique<sim::Card>(descriptions[1], 1);
        for (sim::Card* c : {a.get(), b.get()}) {
            c->enableForTest();
            c->st2110().media().stopEngine();
        }
        sim::St2110Media::Hooks hooks;
        hooks.portAddress = [](unsigned leg) { return leg == 0 ? ip("192.168.11.2") : ip("192.168.21.2"); };
        hooks.joined = [this](unsigned, std::uint32_t group) { return joinedB.count(group) != 0; };
        hooks.ancReceive = [this](unsigned pipe, bool second, const std::vector<std::uint8_t>& packet) {
            b->st2110().anc().receive(static_cast<std::uint8_t>(pipe), second, packet);
        };
        b->st2110().media().setHooks(hooks);
        b->st2110().media().refreshMembership();
    }
    void join(std::uint32_t group)
    {
        joinedB.insert(group);
        b->st2110().media().refreshMembership();
    }
    void advance(std::uint64_t t)
    {
        a->st2110().media().advance(t);
        b->st2110().media().advance(t);
    }
};

const std::uint32_t kSrcP = ip("192.168.10.2");
const std::uint32_t kSrcS = ip("192.168.20.2");

struct VideoFormat {
    unsigned width = 1920, height = 1080;
    unsigned payload = 1200;
    std::size_t frameBytes() const { return static_cast<std::size_t>(width) * 5 / 2 * height; }
};

void programSendVideo(sim::Card& card, unsigned pipe, const VideoFormat& f, std::uint32_t g0, std::uint32_t g1)
{
    w32(card, kSendWindow + 0x08, pipe);
    w32(card, kSendWindow + 0x40, (f.payload / 5) << 8);
    w32(card, kSendWindow + 0x80, f.width << 16 | f.height);
    w32(card, kSendWindow + 0x90, 59 | 0x1000);
    w32(card, kSendWindow + 0x84, 127535 | 0x80000000u);
    w32(card, kSendWindow + 0x88, 772 | 0x80000000u);
    w32(card, kSendWindow + 0x94, 4320 | 0x80000000u);
    w32(card, kSendWindow + 0x54, 96u << 16);
    w32(card, kSendWindow + 0x58, 0xCAFE0001);
    programSendLeg(card, pipe, 0, {kSrcP, g0, 5000, 5000});
    if (g1 != 0) {
        programSendLeg(card, pipe | 0x400, 1, {kSrcS, g1, 5000, 5000});
    }
    w32(card, kSendWindow + 0x08, pipe);
    w32(card, kSendWindow + 0x40, r32(card, kSendWindow + 0x40) | 3u);
}

void programReceiveVideo(sim::Card& card, unsigned pipe, const VideoFormat& f, std::uint32_t g0, std::uint32_t g1,
                         bool prores = false)
{
    w32(card, kReceiveWindow + 0x08, pipe);
    w32(card, kReceiveWindow + 0x40, 59u << 16 | (prores ? 1u << 13 : 0u));
    w32(card, kReceiveWindow + 0x80, f.width << 16 | f.height);
    w32(card, kReceiveWindow + 0x84, static_cast<std::uint32_t>(f.frameBytes()));
    w32(card, kReceiveWindow + 0x88, f.width * 5 / 2);
    programReceiveLeg(card, pipe, 0, {g0, 5000});
    if (g1 != 0) {
        programReceiveLeg(card, pipe | 0x400, 1, {g1, 5000});
    }
    w32(card, kReceiveWindow + 0x08, pipe);
    w32(card, kReceiveWindow + 0x40, r32(card, kReceiveWindow + 0x40) | 3u);
}

void fill(std::uint8_t* p, std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(rng());
    }
}

// What the tests' own reader finds in one leg's RFC 4175 packets.
struct VideoCheck {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint32_t> timestamps;
};

VideoCheck readVideo(const std::vector<sim::Datagram>& packets, const VideoFormat& f)
{
    VideoCheck out;
    std::vector<std::uint8_t> frame(f.frameBytes(), 0);
    std::optional<std::uint32_t> seq;
    bool inFrame = false;
    std::uint32_t ts = 0;
    const std::size_t stride = f.width * 5 / 2;
    for (const auto& d : packets) {
        const auto rtp = parseRtp(d.payload);
        EXPECT_TRUE(rtp.has_value());
        if (!rtp) {
            return out;
        }
        EXPECT_EQ(rtp->pt, 96);
        EXPECT_EQ(rtp->ssrc, 0xCAFE0001u);
        const auto v = parseRfc4175(d.payload, rtp->payloadOffset);
        EXPECT_TRUE(v.has_value()) << "sample-row headers add up";
        if (!v) {
            return out;
        }
        const std::uint32_t full = static_cast<std::uint32_t>(v->extSeq) << 16 | rtp->seq;
        if (seq) {
            EXPECT_EQ(full, *seq + 1) << "extended sequence numbers follow each other";
        }
        seq = full;
        if (inFrame && ts != rtp->ts) {
            ADD_FAILURE() << "timestamp changed without a marker";
        }
        inFrame = true;
        ts = rtp->ts;
        std::size_t at = v->dataOffset;
        EXPECT_LE(d.payload.size() - v->dataOffset, f.payload);
        for (const Row& r : v->rows) {
            // Packing mode 2: no packet crosses a line.
            EXPECT_LE(r.offset * 5 / 2 + r.length, stride);
            std::memcpy(frame.data() + r.line * stride + r.offset * 5 / 2, d.payload.data() + at, r.length);
            at += r.length;
        }
        if (rtp->marker) {
            out.frames.push_back(frame);
            out.timestamps.push_back(rtp->ts);
            inFrame = false;
        }
    }
    return out;
}

std::vector<sim::Datagram> leg(const std::vector<sim::Datagram>& all, std::uint32_t src)
{
    std::vector<sim::Datagram> out;
    for (const auto& d : all) {
        if (d.srcIp == src) {
            out.push_back(d);
        }
    }
    return out;
}

TEST(MediaStream, VideoOnBothLegsIsRfc4175OnTheFrameGridAndArrivesIntact)
{
    Pair pair;
    VideoFormat f;
    const std::uint32_t g0 = ip("239.10.0.1"), g1 = ip("239.20.0.1");
    programSendVideo(*pair.a, 0, f, g0, g1);
    programReceiveVideo(*pair.b, 0, f, g0, g1);
    pair.join(g0);
    pair.join(g1);

    HostChannel tx(*pair.a, false, false, 0, f.frameBytes(), 3);
    HostChannel rx(*pair.b, true, false, 0, f.frameBytes(), 3);
    for (unsigned i = 0; i < 3; ++i) {
        fill(tx.data(i), f.frameBytes(), 100 + i);
        tx.push(i);
        rx.push(i);
    }
    rx.startReceive();
    Capture capture({kSrcP, kSrcS});
    const std::uint64_t t0 = frameBoundary();
    tx.startSend(ticks(t0, 90000));
    for (std::uint64_t t = t0; t < t0 + 3 * 16683334 + 1000000; t += 1000000) {
        pair.advance(t);
    }

    const auto all = capture.take();
    const auto p = leg(all, kSrcP);
    const auto s = leg(all, kSrcS);
    ASSERT_EQ(p.size(), 3u * 4320u) << "1080 lines of 4 packets, three frames";
    ASSERT_EQ(s.size(), p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        ASSERT_EQ(p[i].payload, s[i].payload) << "the second leg is a duplicate, packet " << i;
        ASSERT_EQ(p[i].dstIp, g0);
        ASSERT_EQ(s[i].dstIp, g1);
    }
    const VideoCheck check = readVideo(p, f);
    ASSERT_EQ(check.frames.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::equal(check.frames[i].begin(), check.frames[i].end(), tx.data(i))) << "frame " << i;
        // 90 kHz timestamps of the frame boundaries.
        EXPECT_EQ(check.timestamps[i], ticks(frameBoundary(i), 90000)) << "frame " << i;
    }
    // Three send records, three received frames.
    for (unsigned i = 0; i < 3; ++i) {
        const auto sent = tx.next();
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->word0 & 1u, 1u);
        const auto got = rx.next();
        ASSERT_TRUE(got.has_value()) << "frame " << i;
        EXPECT_EQ(got->word0 & 0x7u, 0x5u) << "end and lengths valid";
        EXPECT_EQ(got->word0 >> 32, f.frameBytes());
        EXPECT_EQ(got->word1 >> 32, f.frameBytes());
        EXPECT_EQ(static_cast<std::uint32_t>(got->word1), check.timestamps[i]);
        EXPECT_EQ(std::memcmp(rx.data(i), tx.data(i), f.frameBytes()), 0) << "frame " << i;
    }
    const auto counters = pair.b->st2110().media().counters(true, sim::Essence::Video, 0);
    EXPECT_EQ(counters.legs[0].packets, p.size());
    EXPECT_EQ(counters.legs[1].packets, s.size());
    EXPECT_EQ(counters.duplicates, s.size());
    EXPECT_EQ(counters.lost, 0u);
}

TEST(MediaStream, TimedStartAlreadyPastSendsEachFrameLateUnderItsOwnTimestamp)
{
    Pair pair;
    VideoFormat f{256, 32, 1200};
    const std::uint32_t g0 = ip("239.10.0.5");
    programSendVideo(*pair.a, 2, f, g0, 0);
    HostChannel tx(*pair.a, false, false, 2, f.frameBytes(), 3);
    for (unsigned i = 0; i < 3; ++i) {
        fill(tx.data(i), f.frameBytes(), 300 + i);
        tx.push(i);
    }
    Capture capture({kSrcP});
    // The host asked for frame boundary 0; the engine sees the request only
    // after boundary 2 went by.
    tx.startSend(ticks(frameBoundary(0), 90000));
    for (std::uint64_t t = frameBoundary(2) + 1000000; t < frameBoundary(4); t += 1000000) {
        pair.a->st2110().media().advance(t);
    }
    EXPECT_NE(r32(*pair.a, tx.base + 0x04) & 8u, 0u) << "the late start is shown";
    const VideoCheck check = readVideo(leg(capture.take(), kSrcP), f);
    ASSERT_EQ(check.frames.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::equal(check.frames[i].begin(), check.frames[i].end(), tx.data(i))) << "frame " << i;
        EXPECT_EQ(check.timestamps[i], ticks(frameBoundary(i), 90000)) << "frame " << i;
        const auto sent = tx.next();
        ASSERT_TRUE(sent.has_value()) << "frame " << i;
        EXPECT_EQ(sent->word0 & 1u, 1u) << "frame " << i;
    }
}

TEST(MediaStream, FramesSentLateAreCountedAndALateStartIsShownToTheHost)
{
    // The host starts the stream at frame boundary 1 in good time; the
    // engine then looks every millisecond, or first only at boundary 5 (a
    // card held up for four frames, which catches up by itself) or a second
    // after boundary 1 (a stream that began far behind its time).
    struct Case {
        const char* name;
        std::uint64_t firstLook;
        std::uint64_t late;  // frames begun a frame period or more behind
        bool lateStart;      // shown in the channel's status
    };
    const Case cases[] = {
        {"on time", frameBoundary(0) + 1000000, 0, false},
        // Frames 0-2 (due at boundaries 1-3); frame 3, due just after
        // boundary 4, is less than a frame behind.
        {"four frames behind", frameBoundary(5), 3, false},
        {"a second behind", frameBoundary(1) + kNs, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        VideoFormat f{256, 32, 1200};
        programSendVideo(*pair.a, 3, f, ip("239.10.0.7"), 0);
        HostChannel tx(*pair.a, false, false, 3, f.frameBytes(), 4);
        for (unsigned i = 0; i < 4; ++i) {
            fill(tx.data(i), f.frameBytes(), 400 + i);
            tx.push(i);
        }
        tx.startSend(ticks(frameBoundary(1), 90000));
        pair.a->st2110().media().advance(frameBoundary(0));  // takes the start request
        for (std::uint64_t t = c.firstLook; t < c.firstLook + 10 * 16683334; t += 1000000) {
            pair.a->st2110().media().advance(t);
        }
        const auto counters = pair.a->st2110().media().counters(false, sim::Essence::Video, 3);
        EXPECT_EQ(counters.frames, 4u) << "every frame is sent";
        EXPECT_EQ(counters.late, c.late) << "frames begun a frame period or more behind their time";
        EXPECT_EQ((r32(*pair.a, tx.base + 0x04) & 8u) != 0, c.lateStart) << "the old-timestamp status";
    }
}

TEST(MediaStream, VideoLeavesInGroupsOfFourSpacedByFourPacketIntervals)
{
    // 1080p59.94 paced by its registers (a packet every 772 ticks, 3.86
    // us): the card's clock moved on a microsecond at a time over the start
    // of a frame releases the packets four at a time, a group every 15.44
    // us, never one by one, and never more than a group at once.
    Pair pair;
    VideoFormat f;  // 1920x1080, 1,200-byte payloads: 4,320 packets a frame
    programSendVideo(*pair.a, 0, f, ip("239.10.0.9"), 0);
    HostChannel video(*pair.a, false, false, 0, f.frameBytes(), 2);
    for (unsigned i = 0; i < 2; ++i) {
        fill(video.data(i), f.frameBytes(), 900 + i);
        video.push(i);
    }
    Capture capture({kSrcP});
    video.startSend(ticks(frameBoundary(1), 90000));
    pair.a->st2110().media().advance(frameBoundary(0));  // takes the start request

    struct Release {
        std::uint64_t at;
        std::size_t packets;
    };
    std::vector<Release> releases;
    std::size_t total = 0;
    for (std::uint64_t t = frameBoundary(1); t < frameBoundary(1) + 400'000 && total < 80; t += 1000) {
        pair.a->st2110().media().advance(t);
        const std::size_t n = capture.take().size();
        if (n > 0) {
            releases.push_back({t, n});
            total += n;
        }
    }
    ASSERT_GE(releases.size(), 10u) << "the frame's first packets left";
    for (std::size_t i = 0; i < releases.size(); ++i) {
        EXPECT_EQ(releases[i].packets, 4u) << "release " << i;
        if (i > 0) {
            const std::uint64_t gap = releases[i].at - releases[i - 1].at;
            EXPECT_TRUE(gap == 15000 || gap == 16000) << "release " << i << " came " << gap << " ns after the last";
        }
    }
}

TEST(MediaStream, ABufferUnmappedWhileItsFrameIsSentAbortsThatFrameAndTheNextGoesOut)
{
    // The card reads a send buffer as its packets go, as a DMA engine
    // does: a buffer the host takes away halfway through its frame ends
    // that frame with an abort record, and the next frame goes out whole.
    Pair pair;
    VideoFormat f{1920, 108, 1200};  // 432 packets, half a megabyte a frame
    programSendVideo(*pair.a, 0, f, ip("239.10.0.11"), 0);
    HostChannel video(*pair.a, false, false, 0, f.frameBytes(), 2);
    Dma doomed(*pair.a, f.frameBytes());
    fill(doomed.memory.data(), f.frameBytes(), 41);
    fill(video.data(1), f.frameBytes(), 42);
    w64(*pair.a, channelBase(false, false, 0) + 0x08, doomed.device | 3);
    video.push(1);
    Capture capture({kSrcP});
    video.startSend(ticks(frameBoundary(1), 90000));
    pair.a->st2110().media().advance(frameBoundary(0));  // takes the start request

    // After the TR offset (637.7 us), 432 packets 3.86 us apart: half of
    // them are out 1.47 ms after the frame's time.
    pair.a->st2110().media().advance(frameBoundary(1) + 1'470'000);
    const std::size_t before = capture.size();
    ASSERT_GT(before, 0u);
    ASSERT_LT(before, 432u) << "half the frame left before the buffer went";
    ASSERT_TRUE(pair.a->iommu().unmap(doomed.device, f.frameBytes()));
    pair.a->st2110().media().advance(frameBoundary(3) - 1);

    const auto first = video.next();
    const auto second = video.next();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->word0 & 3u, 3u) << "the frame whose buffer went is aborted";
    EXPECT_EQ(second->word0 & 3u, 1u) << "the next frame ends normally";
    std::size_t firstFrame = 0;
    std::vector<sim::Datagram> next;
    for (auto& d : capture.take()) {
        const auto rtp = parseRtp(d.payload);
        ASSERT_TRUE(rtp.has_value());
        if (rtp->ts == ticks(frameBoundary(1), 90000)) {
            EXPECT_FALSE(rtp->marker) << "an aborted frame has no last packet";
            ++firstFrame;
        } else {
            next.push_back(std::move(d));
        }
    }
    EXPECT_LT(firstFrame, 432u);
    EXPECT_EQ(next.size(), 432u);
    const VideoCheck got = readVideo(next, f);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(std::memcmp(got.frames[0].data(), video.data(1), f.frameBytes()), 0) << "the next frame is intact";
}

TEST(MediaStream, AVideoPipeFarBehindDoesNotHoldBackAnotherPipesPackets)
{
    // A card whose engine comes late to a 1080-line video stream: three
    // frames are due at once, more than one batch of packets. An audio
    // stream of the same card, due in the meantime, is not kept waiting
    // until all of them are out: none of its packets leaves after a video
    // packet that was due later than itself. So in one call, and batch by
    // batch as the engine sends when it cannot keep pace.
    for (const std::size_t maxBatches : {SIZE_MAX, std::size_t{1}}) {
        SCOPED_TRACE(maxBatches == 1 ? "batch by batch" : "in one call");
        Pair pair;
        VideoFormat f{1920, 108, 1200};  // 432 packets a frame
        programSendVideo(*pair.a, 3, f, ip("239.10.0.7"), 0);
        HostChannel video(*pair.a, false, false, 3, f.frameBytes(), 4);
        for (unsigned i = 0; i < 4; ++i) {
            fill(video.data(i), f.frameBytes(), 700 + i);
            video.push(i);
        }
        const unsigned pipe = 2;
        w32(*pair.a, kSendWindow + 0x0408, pipe);
        w32(*pair.a, kSendWindow + 0x0440, 2u << 8 | 0x300000u);  // two channels, 1 ms packets
        w32(*pair.a, kSendWindow + 0x0454, 97u << 16);
        w32(*pair.a, kSendWindow + 0x0458, 0xA0D10);
        programSendLeg(*pair.a, pipe | 0x100, 0, {kSrcP, ip("239.30.0.1"), 5004, 5004});
        w32(*pair.a, kSendWindow + 0x0408, pipe);
        w32(*pair.a, kSendWindow + 0x0440, r32(*pair.a, kSendWindow + 0x0440) | 3u);
        const std::size_t audioBuffer = 2 * 48 * 3 * 8;  // 8 packets a descriptor
        HostChannel audio(*pair.a, false, true, pipe, audioBuffer, 4);
        for (unsigned i = 0; i < 4; ++i) {
            fill(audio.data(i), audioBuffer, 800 + i);
            audio.push(i);
        }

        Capture capture({kSrcP});
        video.startSend(ticks(frameBoundary(1), 90000));
        audio.startSend(ticks(frameBoundary(1), 48000));
        pair.a->st2110().media().advance(frameBoundary(0));  // takes the start requests
        const std::uint64_t t = frameBoundary(4) + 1000000;
        std::uint64_t next = pair.a->st2110().media().advance(t, maxBatches);
        if (maxBatches == 1) {
            EXPECT_EQ(next, t) << "more is due after one batch";
            for (int calls = 0; next == t && calls < 100; ++calls) {
                next = pair.a->st2110().media().advance(t, maxBatches);
            }
        }
        EXPECT_GT(next, t);

        const auto all = capture.take();
        std::size_t audioPackets = 0, lastAudio = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto rtp = parseRtp(all[i].payload);
            ASSERT_TRUE(rtp.has_value());
            if (rtp->pt == 97) {
                ++audioPackets;
                lastAudio = i;
            }
        }
        // The 32 audio packets are due from boundary 1 to 31 ms after it, before
        // boundary 3 (33.4 ms after it).
        ASSERT_EQ(audioPackets, 32u);
        std::size_t videoDueLaterBefore = 0, videoPackets = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto rtp = parseRtp(all[i].payload);
            if (rtp->pt == 96) {
                ++videoPackets;
                if (i < lastAudio && static_cast<std::int32_t>(rtp->ts - ticks(frameBoundary(3), 90000)) >= 0) {
                    ++videoDueLaterBefore;
                }
            }
        }
        EXPECT_GE(videoPackets, 3u * 432) << "frames 1 to 3 are all due";
        EXPECT_EQ(videoDueLaterBefore, 0u) << "video packets of frames 3 and 4 sent before the last audio packet";
    }
}

TEST(MediaStream, MergeOfTwoLegsRecoversWhatOneLegLost)
{
    Pair pair;
    VideoFormat f{256, 32, 1200};
    const std::uint32_t g0 = ip("239.10.0.2"), g1 = ip("239.20.0.2");
    programSendVideo(*pair.a, 1, f, g0, g1);
    programReceiveVideo(*pair.b, 1, f, g0, g1);
    pair.join(g0);
    pair.join(g1);
    sim::St2110Media::LegFault drop;
    drop.dropPercent = 40;
    pair.a->st2110().media().setLegFault(sim::Essence::Video, 1, 0, drop);
    sim::St2110Media::LegFault shuffle;
    shuffle.reorder = true;
    shuffle.duplicate = true;
    pair.a->st2110().media().setLegFault(sim::Essence::Video, 1, 1, shuffle);

    HostChannel tx(*pair.a, false, false, 1, f.frameBytes(), 4);
    HostChannel rx(*pair.b, true, false, 1, f.frameBytes(), 4);
    for (unsigned i = 0; i < 4; ++i) {
        fill(tx.data(i), f.frameBytes(), 7 + i);
        tx.push(i);
        rx.push(i);
    }
    rx.startReceive();
    const std::uint64_t t0 = frameBoundary();
    tx.startSend(ticks(t0, 90000));
    for (std::uint64_t t = t0; t < t0 + 4 * 16683334 + 1000000; t += 1000000) {
        pair.advance(t);
    }
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(rx.next().has_value()) << "frame " << i;
        EXPECT_EQ(std::memcmp(rx.data(i), tx.data(i), f.frameBytes()), 0) << "frame " << i;
    }
    const auto c = pair.b->st2110().media().counters(true, sim::Essence::Video, 1);
    EXPECT_GT(c.legs[0].lost, 0u) << "the primary leg's loss is counted";
    EXPECT_EQ(c.lost, 0u) << "the merged stream lost nothing";
    const auto sent = pair.a->st2110().media().counters(false, sim::Essence::Video, 1);
    EXPECT_GT(sent.legs[0].dropped, 0u);
}

// `n` frames of `bytes` random bytes, from `seed` on.
std::vector<std::vector<std::uint8_t>> randomFrames(unsigned n, std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::vector<std::uint8_t>> frames(n, std::vector<std::uint8_t>(bytes));
    for (unsigned i = 0; i < n; ++i) {
        fill(frames[i].data(), bytes, seed + i);
    }
    return frames;
}

// Line `line` of `frame` (`height` lines of `stride` bytes) as one RFC 4175
// datagram from UDP port 5000 to port 5000: the extended sequence number's
// high half, one sample row header, the line's bytes; the marker on the
// frame's last line.
sim::Datagram lineDatagram(const std::vector<std::uint8_t>& frame, std::size_t stride, unsigned height,
                           unsigned line, std::uint32_t seq, std::uint32_t ts)
{
    sim::Datagram d;
    d.srcPort = 5000;
    d.dstPort = 5000;
    const std::uint8_t header[20] = {0x80, static_cast<std::uint8_t>((line + 1 == height ? 0x80 : 0) | 96),
                                     static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                     static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                     static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0, 0, 0, 1,
                                     static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                     static_cast<std::uint8_t>(stride >> 8), static_cast<std::uint8_t>(stride), 0,
                                     static_cast<std::uint8_t>(line), 0, 0};
    d.payload.resize(sizeof header + stride);
    std::memcpy(d.payload.data(), header, sizeof header);
    std::memcpy(d.payload.data() + sizeof header, frame.data() + line * stride, stride);
    return d;
}

// A sender on both legs that restarts 1,000 numbers back with timestamps
// that start anew, the secondary leg lagging: the datagrams go straight into
// card B's ports, stamped with the times they reached them (a few hundred
// milliseconds back, so that the merge's skew window and the legs' silence
// are judged on those times).
struct ResyncCase {
    const char* name;
    unsigned lagMs;
    bool newFramesWhole;    // the lag is inside the skew window: the lagging leg fills what the other lost
    std::uint32_t newClock;  // the new stream's first timestamp (the old one's is 0x10000000)
    std::uint32_t seqBack = 1000;  // how far the new stream's numbers start behind; 0: they go on
    std::uint64_t resyncs = 1;
};

class ReceiveAcrossAResync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(ReceiveAcrossAResync, EachFrameIsWrittenOnceInItsStreamsOrder)
{
    const ResyncCase c = GetParam();
    Pair pair;
    const VideoFormat f{256, 32, 1200};
    const std::size_t stride = f.width * 5 / 2;
    const std::uint32_t g0 = ip("239.10.0.7"), g1 = ip("239.20.0.7");
    programReceiveVideo(*pair.b, 2, f, g0, g1);
    pair.join(g0);
    pair.join(g1);
    constexpr unsigned kEach = 6;  // frames of each stream
    HostChannel rx(*pair.b, true, false, 2, f.frameBytes(), 2 * kEach + 4);
    for (unsigned i = 0; i < 2 * kEach + 4; ++i) {
        rx.push(i);
    }
    rx.startReceive();

    std::vector<std::vector<std::uint8_t>> frames(2 * kEach, std::vector<std::uint8_t>(f.frameBytes()));
    std::vector<std::uint32_t> stamps(2 * kEach);
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        fill(frames[i].data(), f.frameBytes(), 50 + i);
        stamps[i] = (i < kEach ? 0x10000000u : c.newClock) + (i % kEach) * 1501;
    }
    // The primary leg lost line 3 of the old stream's last frame and lines
    // 5 and 7 of the new stream's first two.
    const auto lost = [](unsigned frame, unsigned line) {
        return (frame == kEach - 1 && line == 3) || (frame == kEach && line == 5)
               || (frame == kEach + 1 && line == 7);
    };
    struct Arrival {
        std::uint64_t at;
        unsigned leg;
        sim::Datagram d;
    };
    constexpr std::uint64_t kFrameNs = 16'683'333;
    const std::uint64_t lagNs = c.lagMs * 1'000'000ULL;
    std::vector<Arrival> arrivals;
    std::uint32_t seq = 20000;
    for (unsigned i = 0; i < 2 * kEach; ++i) {
        if (i == kEach) {
            seq -= c.seqBack;
        }
        for (unsigned line = 0; line < f.height; ++line, ++seq) {
            sim::Datagram d = lineDatagram(frames[i], stride, f.height, line, seq, stamps[i]);
            d.srcIp = kSrcP;
            const std::uint64_t sentAt = i * kFrameNs + line * kFrameNs / f.height;
            if (!lost(i, line)) {
                d.dstIp = g0;
                arrivals.push_back({sentAt, 0, d});
            }
            d.dstIp = g1;
            arrivals.push_back({sentAt + lagNs, 1, std::move(d)});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    // The last datagram reached the port just now. A leg silent for a
    // second no longer holds frames back: delivering everything must take
    // well under what is left of that second.
    const std::uint64_t span = arrivals.back().at;
    const std::uint64_t start = sim::media::steadyNs();
    for (Arrival& a : arrivals) {
        a.d.arrivalNs = start - span + a.at;
        pair.b->st2110().media().deliver(a.leg, a.d);
    }
    const std::uint64_t took = sim::media::steadyNs() - start;
    if (span + took > 800'000'000) {
        GTEST_SKIP() << "delivering took " << took / 1000000 << " ms: the legs' arrivals " << span / 1000000
                     << " ms back passed for silence";
    }

    std::vector<std::uint32_t> written;
    for (unsigned r = 0; r < 2 * kEach + 2; ++r) {
        const auto record = rx.next();
        if (!record) {
            break;
        }
        written.push_back(static_cast<std::uint32_t>(record->word1));
    }
    EXPECT_EQ(written, stamps) << "each frame once, the old stream's before the new one's";
    for (unsigned i = 0; i < std::min<std::size_t>(written.size(), 2 * kEach); ++i) {
        for (unsigned line = 0; line < f.height; ++line) {
            const bool arrived = !lost(i, line) || (i >= kEach && c.newFramesWhole);
            if (arrived) {
                const std::size_t at = line * stride;
                EXPECT_EQ(std::memcmp(rx.data(i) + at, frames[i].data() + at, stride), 0)
                    << "frame " << i << " line " << line;
            }
        }
    }
    const auto k = pair.b->st2110().media().counters(true, sim::Essence::Video, 2);
    EXPECT_EQ(k.resyncs, c.resyncs);
    if (c.newFramesWhole) {
        EXPECT_EQ(k.lost, 0u) << "the lagging leg brought what the other lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Lags, ReceiveAcrossAResync,
                         ::testing::Values(
                             // The new clock a quarter turn behind the old: the old stream's
                             // timestamps read as later than the new one's.
                             ResyncCase{"Lag50msNewClockBehind", 50, true, 0xD0000000},
                             ResyncCase{"Lag50msNewClockAhead", 50, true, 0x50000000},
                             // The sender's clock steps a second back while its numbers go on
                             // (a grandmaster change): no restart, and the frames after the
                             // step are written once each, in the sender's order.
                             ResyncCase{"Lag50msClockStepsBackASecond", 50, true, 0x10000000u - 90000, 0, 0},
                             // Beyond the skew window: the new stream's frames go out without
                             // the lagging leg, which brings the old stream's last frame after
                             // they did.
                             ResyncCase{"Lag140msNewClockBehind", 140, false, 0xD0000000},
                             ResyncCase{"Lag140msNewClockAhead", 140, false, 0x50000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Receive pipes 2 and 3 on both legs, from groups `two` and `three` (one a
// leg): pipe 2 on UDP port 5000, pipe 3 on 5002. B's HPS joined all four.
void programPipesTwoAndThree(Pair& pair, const VideoFormat& f, std::array<std::uint32_t, 2> two,
                             std::array<std::uint32_t, 2> three)
{
    programReceiveVideo(*pair.b, 2, f, two[0], two[1]);
    programReceiveVideo(*pair.b, 3, f, three[0], three[1]);
    programReceiveLeg(*pair.b, 3, 0, {three[0], 5002});
    programReceiveLeg(*pair.b, 3 | 0x400, 1, {three[1], 5002});
    for (const std::uint32_t g : {two[0], two[1], three[0], three[1]}) {
        pair.join(g);
    }
}

// Each receive pipe has a lock of its own: a pipe held up inside its
// delivery (here a write into host memory that faults, and the host's fault
// handler takes its time) holds back only its own stream. Another pipe's
// frame, delivered meanwhile from another thread, still reaches host memory.
TEST(MediaStream, APipeHeldUpHoldsBackNoOtherPipesStream)
{
    Pair pair;
    const VideoFormat f{256, 32, 1200};
    const std::size_t stride = f.width * 5 / 2;
    const std::uint32_t g0 = ip("239.10.0.11"), g1 = ip("239.20.0.11");
    const std::uint32_t h0 = ip("239.10.0.12"), h1 = ip("239.20.0.12");
    programPipesTwoAndThree(pair, f, {g0, g1}, {h0, h1});
    // Pipe 2's buffers are taken away after they were pushed.
    HostChannel stalled(*pair.b, true, false, 2, f.frameBytes(), 4);
    stalled.startReceiving();
    ASSERT_TRUE(pair.b->iommu().unmap(stalled.buffers.device));
    HostChannel rx(*pair.b, true, false, 3, f.frameBytes(), 4);
    rx.startReceiving();

    std::mutex m;
    std::condition_variable cv;
    bool letGo = false;
    std::atomic<bool> faulted{false};
    pair.b->iommu().setFaultHandler([&](const sim::Iommu::Fault&) {
        faulted = true;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return letGo; });
    });
    const auto release = [&] {
        {
            std::lock_guard lock(m);
            letGo = true;
        }
        cv.notify_all();
    };
    auto& media = pair.b->st2110().media();
    const auto frames = randomFrames(2, f.frameBytes(), 120);
    const auto line = [&](unsigned frame, std::uint32_t group, std::uint16_t port, unsigned l) {
        sim::Datagram d = lineDatagram(frames[frame], stride, f.height, l, 9000 + l, 0x30000000u);
        d.srcIp = kSrcP;
        d.dstIp = group;
        d.dstPort = port;
        return d;
    };
    std::thread held([&] { media.deliver(0, line(0, g0, 5000, 0)); });
    ASSERT_TRUE(test::eventually([&] { return faulted.load(); }));
    std::atomic<bool> delivered{false};
    std::thread other([&] {
        for (unsigned l = 0; l < f.height; ++l) {
            media.deliver(0, line(1, h0, 5002, l));
        }
        delivered = true;
    });
    const bool passed = test::eventually([&] { return delivered.load(); });
    release();
    other.join();
    held.join();
    pair.b->iommu().setFaultHandler(nullptr);
    EXPECT_TRUE(passed) << "pipe 3's frame waited for pipe 2";
    const auto record = rx.next();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(std::memcmp(rx.data(0), frames[1].data(), f.frameBytes()), 0);
    EXPECT_EQ(media.counters(true, sim::Essence::Video, 3).frames, 1u);
}

// A port says so for each socket it read empty: that tells the pipes on
// that socket, and no other, that their leg brought everything before. A
// lagging leg of one pipe still fills the frame it owes when the socket of
// another pipe on the same leg was read empty far later (it may be read by
// another thread, or earlier in the pass).
TEST(MediaStream, ASocketReadEmptyTellsOnlyThePipesOnIt)
{
    Pair pair;
    const VideoFormat f{256, 32, 1200};
    const std::size_t stride = f.width * 5 / 2;
    const std::uint32_t g0 = ip("239.10.0.9"), g1 = ip("239.20.0.9");
    const std::uint32_t h0 = ip("239.10.0.10"), h1 = ip("239.20.0.10");
    programPipesTwoAndThree(pair, f, {g0, g1}, {h0, h1});
    HostChannel rx(*pair.b, true, false, 2, f.frameBytes(), 4);
    rx.startReceiving();
    const auto frames = randomFrames(3, f.frameBytes(), 90);
    // Arrival times a few hundred milliseconds back, so that the skew
    // window (100 ms) is judged on them.
    const std::uint64_t t0 = sim::media::steadyNs() - 400'000'000;
    auto& media = pair.b->st2110().media();
    const auto send = [&](unsigned leg, unsigned frame, unsigned line, std::uint64_t atUs) {
        const std::uint32_t seq = 7000 + frame * f.height + line;
        sim::Datagram d = lineDatagram(frames[frame], stride, f.height, line, seq, 0x20000000u + frame * 1501);
        d.srcIp = leg == 0 ? kSrcP : kSrcS;
        d.dstIp = leg == 0 ? g0 : g1;
        d.arrivalNs = t0 + atUs * 1000;
        media.deliver(leg, d);
    };
    const auto readEmpty = [&](unsigned leg, std::uint16_t port, std::uint64_t atUs) {
        sim::DatagramView mark;
        mark.dstPort = port;
        mark.arrivalNs = t0 + atUs * 1000;
        media.deliver(leg, std::span<const sim::DatagramView>(&mark, 1));
    };
    // Leg 0 leads and loses line 3 of frame 1; leg 1 lags 50 ms. Each leg's
    // socket is read on its own: leg 1's first frame is handed over first.
    for (unsigned line = 0; line < f.height; ++line) {
        send(1, 0, line, 50'000 + line * 100);
    }
    for (unsigned line = 0; line < f.height; ++line) {
        send(0, 0, line, line * 100);
    }
    for (unsigned line = 0; line < f.height; ++line) {
        if (line != 3) {
            send(0, 1, line, 17'000 + line * 100);
        }
    }
    send(0, 2, 0, 34'000);
    // Pipe 3's socket was read empty on both legs 300 ms in, pipe 2's only
    // on leg 0: its leg 1 socket still holds frame 1.
    readEmpty(0, 5002, 300'000);
    readEmpty(1, 5002, 300'000);
    readEmpty(0, 5000, 300'000);
    send(0, 2, 1, 34'100);
    for (unsigned line = 0; line < f.height; ++line) {
        send(1, 1, line, 67'000 + line * 100);
    }
    // A leg silent for a second no longer holds a frame back: delivering
    // must have taken well under what was left of that second.
    const std::uint64_t took = sim::media::steadyNs() - (t0 + 400'000'000);
    if (took > 500'000'000) {
        GTEST_SKIP() << "delivering took " << took / 1000000 << " ms: leg 1 passed for silent";
    }

    for (unsigned i = 0; i < 2; ++i) {
        const auto record = rx.next();
        ASSERT_TRUE(record.has_value()) << "frame " << i;
        EXPECT_EQ(static_cast<std::uint32_t>(record->word1), 0x20000000u + i * 1501);
        EXPECT_EQ(std::memcmp(rx.data(i), frames[i].data(), f.frameBytes()), 0) << "frame " << i << " whole";
    }
    const auto k = media.counters(true, sim::Essence::Video, 2);
    EXPECT_EQ(k.incomplete, 0u);
    EXPECT_EQ(k.late, 0u) << "the lagging leg's frame was still open";
    EXPECT_EQ(k.lost, 0u);
}

// Page faults this thread took so far.
long threadPageFaults()
{
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// A port's thread that finds a pipe programmed anew only takes the new
// settings: the pipe's spare frame buffers (half a dozen 1080p frames, 31 MB)
// are made by the host's side, while the other pipes' streams go on.
TEST(MediaStream, APortsThreadDoesNotMakeTheStagingsOfAPipeProgrammedAnew)
{
    Pair pair;
    const VideoFormat f;  // 1080p
    const std::uint32_t g0 = ip("239.10.0.11");
    pair.join(g0);
    programReceiveVideo(*pair.b, 4, f, g0, 0);
    sim::Datagram d;
    d.srcIp = kSrcP;
    d.dstIp = g0;
    d.srcPort = 5000;
    d.dstPort = 5000;
    d.payload.assign(12, 0);  // an RTP header alone: counted, nothing to stage
    d.payload[0] = 0x80;
    d.payload[1] = 96;
    const long before = threadPageFaults();
    pair.b->st2110().media().deliver(0, d);
    const long onThePort = threadPageFaults() - before;
    EXPECT_LT(onThePort, 500) << "page faults on the port's thread";
    EXPECT_EQ(pair.b->st2110().media().counters(true, sim::Essence::Video, 4).legs[0].packets, 1u)
        << "the pipe took the datagram with its new settings";
    const long hostBefore = threadPageFaults();
    pair.b->st2110().media().refreshMembership();
    EXPECT_GT(threadPageFaults() - hostBefore, 5000) << "the host's refresh made the stagings";
}

// Two receive pipes on one port whose legs differ in one matched field: in
// a batch that mixes their flows (and one neither takes), each datagram
// goes to the pipe it matches, whichever came before it.
TEST(MediaStream, EachDatagramOfAMixedBatchGoesToThePipeItMatches)
{
    struct Flow {
        std::uint32_t src, dst;
        std::uint16_t srcPort;
        std::uint8_t payloadType;
    };
    struct Case {
        const char* field;
        std::uint32_t matchBit;
        Flow a, b, neither;
    };
    const std::uint32_t g = ip("239.10.0.7");
    const Case cases[] = {
        {"destination address", 0, {kSrcP, g, 5000, 96}, {kSrcP, g + 1, 5000, 96}, {kSrcP, g + 2, 5000, 96}},
        {"source address", 1u << 1, {kSrcP, g, 5000, 96}, {kSrcS, g, 5000, 96}, {kSrcP + 7, g, 5000, 96}},
        {"source port", 1u << 3, {kSrcP, g, 6000, 96}, {kSrcP, g, 6001, 96}, {kSrcP, g, 6002, 96}},
        {"payload type", 1u << 5, {kSrcP, g, 5000, 96}, {kSrcP, g, 5000, 97}, {kSrcP, g, 5000, 98}},
    };
    const VideoFormat f{256, 32, 1200};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Pair pair;
        const std::uint64_t ipBlock = kReceiveWindow + 0x1000;
        for (unsigned pipe = 0; pipe < 2; ++pipe) {
            const Flow& flow = pipe == 0 ? c.a : c.b;
            programReceiveVideo(*pair.b, pipe, f, flow.dst, 0);
            w32(*pair.b, ipBlock + 0x08, pipe);
            w32(*pair.b, ipBlock + 0x80, flow.src);
            w32(*pair.b, ipBlock + 0xA0, static_cast<std::uint32_t>(flow.srcPort) << 16 | 5000u);
            w32(*pair.b, ipBlock + 0xA4, flow.payloadType);
            w32(*pair.b, ipBlock + 0x40, (1u << 2) | (1u << 4) | c.matchBit | 1u);
        }
        const std::string order = "abanbbna";
        std::vector<std::vector<std::uint8_t>> packets;
        std::vector<sim::DatagramView> batch;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const Flow& flow = order[i] == 'a' ? c.a : order[i] == 'b' ? c.b : c.neither;
            // RTP, the extended sequence number, one sample row header, 10 bytes.
            std::vector<std::uint8_t> p(12 + 2 + 6 + 10, 0);
            p[0] = 0x80;
            p[1] = flow.payloadType;
            p[3] = static_cast<std::uint8_t>(i + 1);
            p[7] = 1;
            p[15] = 10;
            packets.push_back(std::move(p));
            sim::DatagramView d;
            d.srcIp = flow.src;
            d.dstIp = flow.dst;
            d.srcPort = flow.srcPort;
            d.dstPort = 5000;
            batch.push_back(d);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].payload = packets[i];
        }
        pair.b->st2110().media().deliver(0, batch);
        EXPECT_EQ(pair.b->st2110().media().counters(true, sim::Essence::Video, 0).legs[0].packets, 3u);
        EXPECT_EQ(pair.b->st2110().media().counters(true, sim::Essence::Video, 1).legs[0].packets, 3u);
    }
}

TEST(MediaStream, MulticastArrivesOnlyAfterTheHpsJoined)
{
    Pair pair;
    VideoFormat f{64, 8, 1200};
    const std::uint32_t g0 = ip("239.10.0.3");
    programSendVideo(*pair.a, 2, f, g0, 0);
    programReceiveVideo(*pair.b, 2, f, g0, 0);
    HostChannel tx(*pair.a, false, false, 2, f.frameBytes(), 8);
    HostChannel rx(*pair.b, true, false, 2, f.frameBytes(), 8);
    for (unsigned i = 0; i < 8; ++i) {
        tx.push(i);
        rx.push(i);
    }
    rx.startReceive();
    const std::uint64_t t0 = frameBoundary();
    tx.startSend(ticks(t0, 90000));
    std::uint64_t t = t0;
    for (; t < t0 + 2 * 16683334; t += 1000000) {
        pair.advance(t);
    }
    EXPECT_EQ(pair.b->st2110().media().counters(true, sim::Essence::Video, 2).packets, 0u);
    pair.join(g0);
    for (; t < t0 + 5 * 16683334; t += 1000000) {
        pair.advance(t);
    }
    EXPECT_GT(pair.b->st2110().media().counters(true, sim::Essence::Video, 2).frames, 0u);
}

TEST(MediaStream, LegClearedFromTheLegEnableWordStopsSending)
{
    Pair pair;
    VideoFormat f{64, 8, 1200};
    const std::uint32_t g0 = ip("239.10.0.4"), g1 = ip("239.20.0.4");
    programSendVideo(*pair.a, 3, f, g0, g1);
    // A reconfiguration to one leg clears the second leg's bit.
    w32(*pair.a, kSendWindow + 0x1408, r32(*pair.a, kSendWindow + 0x1408) & ~0x10000u);
    HostChannel tx(*pair.a, false, false, 3, f.frameBytes(), 2);
    tx.push(0);
    tx.push(1);
    Capture capture({kSrcP, kSrcS});
    const std::uint64_t t0 = frameBoundary();
    tx.startSend(ticks(t0, 90000));
    for (std::uint64_t t = t0; t < t0 + 2 * 16683334; t += 1000000) {
        pair.advance(t);
    }
    const auto all = capture.take();
    EXPECT_EQ(leg(all, kSrcP).size(), 16u);
    EXPECT_TRUE(leg(all, kSrcS).empty());
}

TEST(MediaStream, AudioPacketsFollowThePacketTimeGrid)
{
    struct Case {
        unsigned channels;
        bool shortPackets;
        unsigned samples;  // per packet
    };
    for (const Case c : {Case{8, true, 6}, Case{2, false, 48}, Case{16, true, 6}}) {
        SCOPED_TRACE(c.channels);
        Pair pair;
        const unsigned pipe = c.channels % 16;
        const std::uint32_t g0 = ip("239.30.0.1"), g1 = ip("239.40.0.1");
        w32(*pair.a, kSendWindow + 0x0408, pipe);
        w32(*pair.a, kSendWindow + 0x0440, c.channels << 8 | (c.shortPackets ? 0x60000u : 0x300000u));
        w32(*pair.a, kSendWindow + 0x0454, 97u << 16);
        w32(*pair.a, kSendWindow + 0x0458, 0xA0D10);
        programSendLeg(*pair.a, pipe | 0x100, 0, {kSrcP, g0, 5004, 5004});
        programSendLeg(*pair.a, pipe | 0x500, 1, {kSrcS, g1, 5004, 5004});
        w32(*pair.a, kSendWindow + 0x0408, pipe);
        w32(*pair.a, kSendWindow + 0x0440, r32(*pair.a, kSendWindow + 0x0440) | 3u);

        const std::size_t packetBytes = c.channels * c.samples * 3;
        const std::size_t buffer = packetBytes * 8;  // 8 packets per descriptor
        HostChannel tx(*pair.a, false, true, pipe, buffer, 4);
        for (unsigned i = 0; i < 4; ++i) {
            fill(tx.data(i), buffer, 50 + i);
            tx.push(i);
        }
        Capture capture({kSrcP, kSrcS});
        const std::uint64_t t0 = 1'800'000'000ULL * kNs;
        tx.startSend(ticks(t0, 48000));
        const std::uint64_t pt = c.shortPackets ? 125000 : 1000000;
        for (std::uint64_t t = t0; t < t0 + 32 * pt; t += pt / 2) {
            pair.advance(t);
        }
        const auto all = capture.take();
        const auto p = leg(all, kSrcP);
        const auto s = leg(all, kSrcS);
        ASSERT_EQ(p.size(), 32u);
        ASSERT_EQ(s.size(), 32u);
        for (std::size_t i = 0; i < p.size(); ++i) {
            ASSERT_EQ(p[i].payload, s[i].payload);
            const auto rtp = parseRtp(p[i].payload);
            ASSERT_TRUE(rtp.has_value());
            EXPECT_EQ(p[i].payload.size(), 12 + packetBytes);
            EXPECT_EQ(rtp->ts, ticks(t0 + i * pt, 48000)) << "packet " << i;
            EXPECT_EQ(rtp->pt, 97);
            EXPECT_EQ(std::memcmp(p[i].payload.data() + 12, tx.data(static_cast<unsigned>(i / 8)) + (i % 8) * packetBytes,
                                  packetBytes), 0);
        }
    }
}

TEST(MediaStream, AudioTimedStartAlreadyPastSendsEveryPacketUnderItsOwnTimestamp)
{
    Pair pair;
    const unsigned pipe = 5, channels = 2;
    const std::uint32_t g0 = ip("239.30.0.5");
    w32(*pair.a, kSendWindow + 0x0408, pipe);
    w32(*pair.a, kSendWindow + 0x0440, channels << 8 | 0x300000u);
    w32(*pair.a, kSendWindow + 0x0454, 97u << 16);
    programSendLeg(*pair.a, pipe | 0x100, 0, {kSrcP, g0, 5004, 5004});
    w32(*pair.a, kSendWindow + 0x0408, pipe);
    w32(*pair.a, kSendWindow + 0x0440, r32(*pair.a, kSendWindow + 0x0440) | 3u);

    const std::size_t packetBytes = channels * 48 * 3;
    const std::size_t buffer = packetBytes * 4;  // 4 packets per descriptor
    HostChannel tx(*pair.a, false, true, pipe, buffer, 3);
    for (unsigned i = 0; i < 3; ++i) {
        fill(tx.data(i), buffer, 70 + i);
        tx.push(i);
    }
    Capture capture({kSrcP});
    const std::uint64_t pt = 1000000;
    const std::uint64_t t0 = 1'800'000'000ULL * kNs;
    tx.startSend(ticks(t0, 48000));
    // The engine first looks 5.5 packet times after the named start.
    for (std::uint64_t t = t0 + 5 * pt + pt / 2; t < t0 + 20 * pt; t += pt / 2) {
        pair.advance(t);
    }
    const auto channel = tx.base;
    EXPECT_NE(r32(*pair.a, channel + 0x04) & 8u, 0u) << "the late start is shown";
    const auto p = leg(capture.take(), kSrcP);
    ASSERT_EQ(p.size(), 12u);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto rtp = parseRtp(p[i].payload);
        ASSERT_TRUE(rtp.has_value());
        EXPECT_EQ(rtp->ts, ticks(t0 + i * pt, 48000)) << "packet " << i;
        EXPECT_EQ(std::memcmp(p[i].payload.data() + 12, tx.data(static_cast<unsigned>(i / 4)) + (i % 4) * packetBytes,
                              packetBytes),
                  0)
            << "packet " << i;
    }
}

// A stream started and stopped again before its time (a sender stopped and
// configured anew while its units still waited) sends nothing: the next
// stream's first number keeps a receiver's reorder window away from the
// last number that went out, however many such starts came between.
TEST(MediaStream, AStreamAfterStartsThatSentNothingBeginsAwayFromTheLastNumberSent)
{
    Pair pair;
    const unsigned pipe = 6, channels = 2;
    const std::uint32_t control = channels << 8 | 0x300000u;
    w32(*pair.a, kSendWindow + 0x0408, pipe);
    w32(*pair.a, kSendWindow + 0x0440, control);
    w32(*pair.a, kSendWindow + 0x0454, 97u << 16);
    programSendLeg(*pair.a, pipe | 0x100, 0, {kSrcP, ip("239.30.0.6"), 5004, 5004});
    // The pipe programmed anew with its enable cleared, as a stop and a new
    // configuration leave it: a new stream.
    const auto programAnew = [&] {
        w32(*pair.a, kSendWindow + 0x0408, pipe);
        w32(*pair.a, kSendWindow + 0x0440, control);
        w32(*pair.a, kSendWindow + 0x0440, control | 3u);
    };
    const std::size_t packetBytes = channels * 48 * 3;
    HostChannel tx(*pair.a, false, true, pipe, packetBytes, 1);
    fill(tx.data(0), packetBytes, 90);
    Capture capture({kSrcP});
    const std::uint64_t pt = 1000000;
    std::uint64_t t = 1'800'000'000ULL * kNs;
    constexpr int kReorderWindow = 4096;  // numbers a receiver's merge follows a stream by
    // One packet at `t`, sent; its sequence number.
    const auto sendOne = [&]() -> std::optional<std::uint16_t> {
        programAnew();
        tx.restartSend([&] { return ticks(t, 48000); }, 1);
        pair.advance(t);
        pair.advance(t + 2 * pt);
        t += 10 * pt;
        const auto p = leg(capture.take(), kSrcP);
        const auto rtp = p.size() == 1 ? parseRtp(p[0].payload) : std::nullopt;
        if (!rtp) {
            ADD_FAILURE() << p.size() << " packets, or not RTP";
            return std::nullopt;
        }
        return rtp->seq;
    };
    // A start due a second ahead that the engine takes, then a stop before
    // that time comes.
    const auto startNothingSent = [&] {
        programAnew();
        tx.restartSend([&] { return ticks(t + kNs, 48000); }, 1);
        pair.advance(t);
        w32(*pair.a, tx.base, 4);
        pair.advance(t + pt);
        t += 10 * pt;
    };
    // Each round's offsets are random: with starts that sent nothing counted
    // from, one round in seven on average lands inside the window.
    for (unsigned round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        const auto last = sendOne();
        ASSERT_TRUE(last.has_value());
        for (unsigned k = 0; k < 1 + round % 3; ++k) {
            startNothingSent();
        }
        EXPECT_TRUE(capture.take().empty()) << "a start stopped before its time sends nothing";
        const auto first = sendOne();
        ASSERT_TRUE(first.has_value());
        const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(*first - *last - 1));
        EXPECT_GE(std::abs(static_cast<int>(step)), kReorderWindow)
            << "last sent " << *last << ", next stream's first " << *first;
    }
}

// An RTP packet of a ProRes stream (payload type 98) from the primary
// leg's source to `group`, carrying `n` bytes of `data`.
sim::Datagram proresPacket(std::uint32_t group, std::uint16_t seq, bool marker, const std::uint8_t* data,
                           std::size_t n)
{
    sim::Datagram d;
    d.srcIp = kSrcP;
    d.dstIp = group;
    d.srcPort = 5000;
    d.dstPort = 5000;
    d.payload.resize(12 + n);
    d.payload[0] = 0x80;
    d.payload[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 98);
    d.payload[2] = static_cast<std::uint8_t>(seq >> 8);
    d.payload[3] = static_cast<std::uint8_t>(seq);
    d.payload[7] = 9;
    std::memcpy(d.payload.data() + 12, data, n);
    return d;
}

// Line `line` of a small uncompressed frame as one RFC 4175 packet from the
// leg's source to `group`: extended sequence number, one sample row header.
sim::Datagram videoLine(std::uint32_t group, unsigned leg, std::uint32_t seq, std::uint32_t ts, unsigned line,
                        bool marker, const std::uint8_t* data, std::size_t n)
{
    sim::Datagram d;
    d.srcIp = leg == 0 ? kSrcP : kSrcS;
    d.dstIp = group;
    d.srcPort = 5000;
    d.dstPort = 5000;
    const std::uint8_t header[20] = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                     static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                     static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                     static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0, 0, 0, 1,
                                     static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0,
                                     static_cast<std::uint8_t>(line), 0, 0};
    d.payload.resize(sizeof header + n);
    std::memcpy(d.payload.data(), header, sizeof header);
    std::memcpy(d.payload.data() + sizeof header, data, n);
    return d;
}

TEST(MediaStream, AFrameOnlyTheLaggingLegBroughtKeepsItsPlaceAmongTheBuffers)
{
    // The leading leg lost frame 2 whole and is halfway through frame 3
    // when the lagging leg brings frame 2: each frame must land in the
    // buffer whose record carries its timestamp, in the order the host
    // pushed them, however far the card had written frame 3 already.
    Pair pair;
    const VideoFormat f{96, 4, 240};
    const std::uint32_t g0 = ip("239.10.0.7"), g1 = ip("239.20.0.7");
    programReceiveVideo(*pair.b, 2, f, g0, g1);
    pair.join(g0);
    pair.join(g1);
    const std::size_t line = f.width * 5 / 2;
    HostChannel rx(*pair.b, true, false, 2, f.frameBytes(), 4);
    rx.startReceiving();
    const auto frames = randomFrames(3, f.frameBytes(), 40);
    const std::uint32_t ts[3] = {90000, 91501, 93003};
    auto send = [&](unsigned leg, unsigned frame, unsigned from, unsigned to) {
        for (unsigned l = from; l < to; ++l) {
            pair.b->st2110().media().deliver(leg, videoLine(leg == 0 ? g0 : g1, leg, 0x10000 + frame * f.height + l,
                                                            ts[frame], l, l + 1 == f.height,
                                                            frames[frame].data() + l * line, line));
        }
    };
    send(0, 0, 0, f.height);  // frame 1 on the leading leg
    send(1, 0, 0, f.height);  // and on the lagging one
    send(0, 2, 0, f.height / 2);  // frame 3 begins; frame 2 never came on the leading leg
    send(1, 1, 0, f.height);  // the lagging leg's frame 2
    send(0, 2, f.height / 2, f.height);
    send(1, 2, 0, f.height);
    for (unsigned i = 0; i < 3; ++i) {
        const auto r = rx.next();
        ASSERT_TRUE(r.has_value()) << "record " << i;
        EXPECT_EQ(r->word0 & 0x27u, 0x5u) << "record " << i << " ends a whole frame";
        EXPECT_EQ(static_cast<std::uint32_t>(r->word1), ts[i]) << "record " << i;
        EXPECT_EQ(std::memcmp(rx.data(i), frames[i].data(), f.frameBytes()), 0)
            << "buffer " << i << " holds frame " << i + 1;
    }
    EXPECT_FALSE(rx.next().has_value());
    const auto c = pair.b->st2110().media().counters(true, sim::Essence::Video, 2);
    EXPECT_EQ(c.frames, 3u);
    EXPECT_EQ(c.incomplete, 0u);
}

TEST(MediaStream, ReceivedRecordWithOddByteCountIsWholeOnceBit23Clears)
{
    // ProRes frames of any length: an odd count sets the bit the second
    // not-written marker shares, so readers must rely on bit 23, which the
    // card writes last.
    Pair pair;
    VideoFormat f{1920, 1080, 1448};
    const std::uint32_t g0 = ip("239.10.0.5");
    programReceiveVideo(*pair.b, 4, f, g0, 0, true);
    pair.join(g0);
    HostChannel rx(*pair.b, true, false, 4, 100000, 2, 1);
    rx.push(0);
    rx.push(1);
    rx.startReceive();
    std::vector<std::uint8_t> frame(3001);
    fill(frame.data(), frame.size(), 3);
    auto send = [&](std::size_t from, std::size_t n, std::uint16_t seq, bool marker) {
        pair.b->st2110().media().deliver(0, proresPacket(g0, seq, marker, frame.data() + from, n));
    };
    send(0, 1448, 1, false);
    send(1448, 1448, 2, false);
    send(2896, 105, 3, true);
    const auto r = rx.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->word0 >> 32, 3001u);
    EXPECT_EQ(r->word1 >> 32, 3001u);
    EXPECT_EQ((r->word1 >> 32) & 1u, 1u) << "the count itself is odd";
    EXPECT_EQ(std::memcmp(rx.data(0), frame.data(), frame.size()), 0);
}

// Where else than at `own` this process maps the memory file `fd`: the
// simulated card's IOMMU mapping of a host buffer.
std::optional<std::uintptr_t> otherMapping(int fd, const void* own)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, device;
        unsigned long inode = 0;
        in >> range >> perms >> offset >> device >> inode;
        if (inode != st.st_ino) {
            continue;
        }
        const auto start = static_cast<std::uintptr_t>(std::stoull(range.substr(0, range.find('-')), nullptr, 16));
        if (start != reinterpret_cast<std::uintptr_t>(own)) {
            return start;
        }
    }
    return std::nullopt;
}

// Holds the card's writes into a range of host memory: the first one
// waits, as a thread preempted mid-copy would, until release().
class WriteGate {
public:
    // Empty with `why` set where this kernel or this process cannot.
    static std::unique_ptr<WriteGate> over(std::uintptr_t start, std::size_t length, std::string& why)
    {
        const int fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
        if (fd < 0) {
            why = std::string("userfaultfd: ") + std::strerror(errno);
            return nullptr;
        }
        auto gate = std::unique_ptr<WriteGate>(new WriteGate(platform::base::UniqueFd(fd), start, length));
        uffdio_api api{};
        api.api = UFFD_API;
        api.features = UFFD_FEATURE_WP_HUGETLBFS_SHMEM;
        uffdio_register reg{};
        reg.range = {start, length};
        reg.mode = UFFDIO_REGISTER_MODE_WP;
        uffdio_writeprotect wp{};
        wp.range = {start, length};
        wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
        if (::ioctl(fd, UFFDIO_API, &api) != 0 || ::ioctl(fd, UFFDIO_REGISTER, &reg) != 0
            || ::ioctl(fd, UFFDIO_WRITEPROTECT, &wp) != 0) {
            why = std::string("write-protecting shared memory with userfaultfd: ") + std::strerror(errno);
            return nullptr;
        }
        return gate;
    }
    // True once a write reached the range (and waits there).
    bool held(std::chrono::milliseconds deadline)
    {
        return test::eventually([&] {
            pollfd p{fd_.get(), POLLIN, 0};
            uffd_msg msg{};
            return ::poll(&p, 1, 0) == 1 && ::read(fd_.get(), &msg, sizeof msg) == sizeof msg
                   && msg.event == UFFD_EVENT_PAGEFAULT && (msg.arg.pagefault.flags & UFFD_PAGEFAULT_FLAG_WP) != 0;
        }, deadline, std::chrono::milliseconds(1));
    }
    void release()
    {
        uffdio_writeprotect wp{};
        wp.range = {start_, length_};
        wp.mode = 0;  // writable again, and the waiting writer goes on
        EXPECT_EQ(::ioctl(fd_.get(), UFFDIO_WRITEPROTECT, &wp), 0) << std::strerror(errno);
    }

private:
    WriteGate(platform::base::UniqueFd fd, std::uintptr_t start, std::size_t length)
        : fd_(std::move(fd)), start_(start), length_(length)
    {
    }
    platform::base::UniqueFd fd_;
    std::uintptr_t start_;
    std::size_t length_;
};

// One ProRes frame of `bytes` from the primary leg into `card`.
void deliverFrame(sim::Card& card, std::uint32_t group, const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t seq = 1;
    for (std::size_t at = 0; at < bytes.size(); at += 1448, ++seq) {
        const std::size_t n = std::min<std::size_t>(1448, bytes.size() - at);
        card.st2110().media().deliver(0, proresPacket(group, seq, at + n == bytes.size(), bytes.data() + at, n));
    }
}

// A 4 MB frame received on pipe 4 of card B whose copy into host memory is
// held at its first write until release().
struct HeldFrame {
    static constexpr std::size_t kBytes = 4 << 20;
    Pair pair;
    const std::uint32_t group = ip("239.10.0.6");
    HostChannel rx{*pair.b, true, false, 4, kBytes, 1, 1};
    std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kBytes);
    std::unique_ptr<WriteGate> gate;
    std::thread writer;

    // False, with `why`, where the copy cannot be held here.
    bool start(std::string& why)
    {
        programReceiveVideo(*pair.b, 4, VideoFormat{1920, 1080, 1448}, group, 0, true);
        pair.join(group);
        rx.push(0);
        rx.startReceive();
        const auto mapped = otherMapping(rx.buffers.memory.fd(), rx.buffers.memory.data());
        if (!mapped) {
            why = "the card's mapping of the receive buffer is not in /proc/self/maps";
            return false;
        }
        gate = WriteGate::over(*mapped, kBytes, why);
        if (!gate) {
            return false;
        }
        fill(frame.data(), frame.size(), 11);
        writer = std::thread([this] { deliverFrame(*pair.b, group, frame); });
        return gate->held(std::chrono::seconds(30));
    }
    void release()
    {
        if (gate) {
            gate->release();
        }
        if (writer.joinable()) {
            writer.join();
        }
    }
    ~HeldFrame() { release(); }
};

TEST(MediaStream, AFrameOnItsWayToHostMemoryHoldsUpNeitherTheCardsOtherPipesNorItsRegisters)
{
    // A frame's bytes go to host memory after the card let go of its media
    // lock: a thread held up in that copy (preempted on a loaded machine)
    // once held every pipe of the card, the sending card that delivers to
    // it and the host's register accesses. Here the copy is held at its
    // first write while another pipe's frame comes in.
    HeldFrame held;
    const std::uint32_t gSmall = ip("239.10.0.7");
    programReceiveVideo(*held.pair.b, 5, VideoFormat{1920, 1080, 1448}, gSmall, 0, true);
    held.pair.join(gSmall);
    HostChannel small(*held.pair.b, true, false, 5, 4096, 1, 1);
    small.push(0);
    small.startReceive();
    std::string why;
    if (!held.start(why)) {
        ASSERT_FALSE(why.empty()) << "the big frame's copy never reached host memory";
        GTEST_SKIP() << why;
    }

    std::vector<std::uint8_t> other(3000);
    fill(other.data(), other.size(), 12);
    std::atomic<bool> done{false};
    std::uint32_t status = 0;
    std::thread meanwhile([&] {
        deliverFrame(*held.pair.b, gSmall, other);
        status = r32(*held.pair.b, channelBase(true, false, 5) + 0x04);
        done = true;
    });
    const bool through = test::eventually([&] { return done.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(through) << "another pipe's frame and a register read waited for the held copy";
    std::optional<HostChannel::Record> first;
    if (through) {
        first = small.next();
        EXPECT_TRUE(first.has_value()) << "the other pipe's frame was written";
        EXPECT_FALSE(held.rx.next().has_value()) << "a record never comes before its bytes";
    }
    held.release();
    meanwhile.join();
    EXPECT_EQ(status & 1u, 1u) << "the other channel runs";
    const auto record = held.rx.next();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->word0 >> 32, HeldFrame::kBytes);
    EXPECT_EQ(std::memcmp(held.rx.data(0), held.frame.data(), HeldFrame::kBytes), 0);
    if (!first) {
        first = small.next();
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::memcmp(small.data(0), other.data(), other.size()), 0);
}

TEST(MediaStream, AStopWhileAFrameIsOnItsWayToHostMemoryLeavesNoRecordInTheRingOfTheNextRun)
{
    // The host stops the channel (and may start it again at once, its
    // write-back index back at 0) while a frame's copy is in flight: the
    // stop returns once the copy is over, and the frame of the run before
    // writes no record into the ring.
    HeldFrame held;
    std::string why;
    if (!held.start(why)) {
        ASSERT_FALSE(why.empty()) << "the frame's copy never reached host memory";
        GTEST_SKIP() << why;
    }
    const std::uint64_t control = channelBase(true, false, 4);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        w32(*held.pair.b, control, 4);  // stop request
        stopped = true;
    });
    // Seen from the card's side: the stopping register write itself waits
    // for the copy, and the function's registers with it.
    EXPECT_TRUE(test::eventually([&] {
        return held.pair.b->st2110().media().view(true, sim::Essence::Video, 4).channel["running"] == 0;
    })) << "the stop took effect while the copy was held";
    held.release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(held.rx.next().has_value()) << "no record for the stopped run";
}

}  // namespace

namespace {

// RFC 8331: the header after RTP and the first ANC packet's words.
struct Anc {
    unsigned count = 0;
    unsigned line = 0;
    unsigned did = 0, sdid = 0, dataCount = 0;
    std::vector<unsigned> words;  // user data words, 10 bits each
};

unsigned bits(const std::vector<std::uint8_t>& p, std::size_t bitOffset, unsigned n)
{
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::size_t b = bitOffset + i;
        v = v << 1 | ((p[b / 8] >> (7 - b % 8)) & 1u);
    }
    return v;
}

std::optional<Anc> parseRfc8331(const std::vector<std::uint8_t>& p)
{
    // 12 RTP, extended sequence (2), length (2), count (1), F and reserved (3)
    if (p.size() < 20 + 4 + 3 * 2) {
        return std::nullopt;
    }
    const unsigned length = static_cast<unsigned>(p[14] << 8 | p[15]);
    if (20 + length != p.size()) {
        return std::nullopt;
    }
    Anc a;
    a.count = p[16];
    std::size_t at = 20 * 8;
    at += 1;  // C
    a.line = bits(p, at, 11);
    at += 11 + 12 + 1 + 7;  // line, horizontal offset, S, stream number
    a.did = bits(p, at, 10) & 0xFF;
    a.sdid = bits(p, at + 10, 10) & 0xFF;
    a.dataCount = bits(p, at + 20, 10) & 0xFF;
    at += 30;
    if ((at + 10 * (a.dataCount + 1)) > p.size() * 8) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < a.dataCount; ++i) {
        a.words.push_back(bits(p, at, 10));
        at += 10;
    }
    return a;
}

// An RFC 8331 packet with one ANC packet (DID 0x41, SDID 0x07, two words on
// line 9) as the streaming library builds them.
std::vector<std::uint8_t> ancPacket(std::uint16_t seq)
{
    std::vector<std::uint8_t> p = {0x80, 0x80 | 100, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                   0, 0, 0x10, 0, 0, 0, 0x0A, 0x0B, 0, 0, 0, 0, 1, 0, 0, 0};
    std::vector<bool> b;
    auto put = [&b](unsigned v, unsigned n) {
        for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
            b.push_back(((v >> i) & 1u) != 0);
        }
    };
    auto parity = [](unsigned v8) {
        const bool odd = __builtin_popcount(v8) % 2 == 1;
        return (odd ? 0x100u : 0x200u) | v8;
    };
    put(0, 1);
    put(9, 11);
    put(0xFFF, 12);
    put(0, 1);
    put(0, 7);
    const unsigned words[] = {parity(0x41), parity(0x07), parity(2), parity(0x12), parity(0x34)};
    unsigned sum = 0;
    for (unsigned w : words) {
        put(w, 10);
        sum += w;
    }
    sum &= 0x1FF;
    put(sum | ((~sum & 0x100) << 1), 10);
    while (b.size() % 32 != 0) {
        b.push_back(false);
    }
    for (std::size_t i = 0; i < b.size(); i += 8) {
        std::uint8_t v = 0;
        for (int k = 0; k < 8; ++k) {
            v = static_cast<std::uint8_t>(v << 1 | (b[i + k] ? 1 : 0));
        }
        p.push_back(v);
    }
    const std::size_t length = p.size() - 20;
    p[14] = static_cast<std::uint8_t>(length >> 8);
    p[15] = static_cast<std::uint8_t>(length);
    return p;
}

TEST(MediaStream, ASendPipeHeldUpInsideTheCardDoesNotHoldBackThePipesOfTheOtherEngines)
{
    // Each engine thread sends its own pipes: one held up while it sends (a
    // thread preempted on a loaded machine, here held at the write of its
    // pipe's first record) once held every other engine of the card, which
    // waited for the same lock, and four streams on four engine threads fell
    // behind. Pipe 0 (engine 0) is held; pipe 1 (engine 1) sends on.
    Pair pair;
    const VideoFormat f{320, 180, 1200};
    const std::uint32_t g0 = ip("239.10.0.20"), g1 = ip("239.10.0.21");
    programSendVideo(*pair.a, 0, f, g0, 0);
    programSendVideo(*pair.a, 1, f, g1, 0);
    HostChannel held(*pair.a, false, false, 0, f.frameBytes(), 1);
    HostChannel other(*pair.a, false, false, 1, f.frameBytes(), 1);
    for (HostChannel* c : {&held, &other}) {
        fill(c->data(0), f.frameBytes(), 41);
    }
    const auto mapped = otherMapping(held.ring.memory.fd(), held.ring.memory.data());
    ASSERT_TRUE(mapped.has_value()) << "the card's mapping of the write-back ring is in /proc/self/maps";
    std::string why;
    auto gate = WriteGate::over(*mapped, 4096, why);
    if (!gate) {
        GTEST_SKIP() << why;
    }
    std::atomic<std::size_t> otherPackets{0};
    const int tap = sim::MediaSwitch::shared().addTap([&](const sim::Datagram& d) {
        if (d.dstIp == g1) {
            ++otherPackets;
        }
    });
    // A second of frames for each: the host pushes one buffer again and again.
    for (unsigned i = 0; i < 60; ++i) {
        held.push(0);
        other.push(0);
    }
    auto& media = pair.a->st2110().media();
    media.startEngine(sim::St2110Media::kEngineThreads);
    const std::uint32_t start = ticks(pair.a->ptpClock().now().totalNanoseconds() + 20'000'000, 90000);
    held.startSend(start);
    other.startSend(start);

    ASSERT_TRUE(gate->held(std::chrono::seconds(30))) << "pipe 0's first frame ended in a record";
    const std::size_t atHold = otherPackets.load();
    // Three frames of pipe 1 (a packet a line) while pipe 0 is held.
    const bool sentOn =
        test::eventually([&] { return otherPackets.load() >= atHold + 3 * f.height; }, std::chrono::seconds(5));
    const std::size_t whileHeld = otherPackets.load() - atHold;
    gate->release();
    media.stopEngine();
    sim::MediaSwitch::shared().removeTap(tap);
    EXPECT_TRUE(sentOn) << "pipe 1 sent " << whileHeld << " packets while pipe 0 was held";
    EXPECT_TRUE(held.next().has_value()) << "pipe 0's record, once let go";
}

TEST(MediaStream, AncillaryPacketsOfTheEngineGoOutOnBothLegsAndComeIntoTheOtherEngine)
{
    Pair pair;
    const std::uint32_t g0 = ip("239.70.0.1"), g1 = ip("239.80.0.1");
    // Send ancillary pipe 3 on card a, receive pipe 5 on card b.
    w32(*pair.a, kSendWindow + 0x0808, 3);
    w32(*pair.a, kSendWindow + 0x0840, 3);
    programSendLeg(*pair.a, 0x203, 0, {kSrcP, g0, 5006, 5006});
    programSendLeg(*pair.a, 0x603, 1, {kSrcS, g1, 5006, 5006});
    w32(*pair.b, kReceiveWindow + 0x0808, 5);
    w32(*pair.b, kReceiveWindow + 0x0840, 3);
    ReceiveLeg r0{g0, 5006}, r1{g1, 5006};
    programReceiveLeg(*pair.b, 0x205, 0, r0);
    programReceiveLeg(*pair.b, 0x605, 1, r1);
    pair.join(g0);
    pair.join(g1);

    Dma txRing(*pair.a, 2048 * 16), txPacket(*pair.a, 4096);
    Dma rxRing(*pair.b, 2048 * 16), rxMedia(*pair.b, 2048 * 2048);
    const std::uint64_t tx = sim::AncEngine::kTxBase, rx = sim::AncEngine::kRxBase;
    w64(*pair.a, tx + 0x18, txRing.device);
    w64(*pair.b, rx + 0x18, rxRing.device);
    w64(*pair.b, rx + 0x20, rxMedia.device);
    for (auto [card, base] : {std::pair{pair.a.get(), tx}, std::pair{pair.b.get(), rx}}) {
        w32(*card, base, 2);
        w32(*card, base, 0);
        w32(*card, base, 0xB09);
    }
    Capture capture({kSrcP, kSrcS});
    const auto packet = ancPacket(41);
    std::memcpy(txPacket.memory.data(), packet.data(), packet.size());
    w64(*pair.a, tx + 0x08, txPacket.device);
    w64(*pair.a, tx + 0x10, 7u | 3u << 24 | static_cast<std::uint64_t>(packet.size()) << 32);
    pair.a->st2110().anc().drain();

    const auto all = capture.take();
    const auto p = leg(all, kSrcP);
    const auto s = leg(all, kSrcS);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(p[0].payload, s[0].payload);
    EXPECT_EQ(p[0].dstIp, g0);
    EXPECT_EQ(s[0].dstIp, g1);
    const auto rtp = parseRtp(p[0].payload);
    ASSERT_TRUE(rtp.has_value());
    EXPECT_TRUE(rtp->marker);
    EXPECT_EQ(rtp->pt, 100);
    const auto anc = parseRfc8331(p[0].payload);
    ASSERT_TRUE(anc.has_value());
    EXPECT_EQ(anc->count, 1u);
    EXPECT_EQ(anc->line, 9u);
    EXPECT_EQ(anc->did, 0x41u);
    EXPECT_EQ(anc->sdid, 0x07u);
    ASSERT_EQ(anc->words.size(), 2u);
    EXPECT_EQ(anc->words[0] & 0xFF, 0x12u);
    EXPECT_EQ(anc->words[1] & 0xFF, 0x34u);
    // Both copies reach the other card's engine, one per port queue.
    EXPECT_EQ(pair.b->st2110().anc().counters().rxPackets, 2u);
    EXPECT_EQ(std::memcmp(rxMedia.memory.data(), packet.data(), packet.size()), 0);
    EXPECT_EQ(std::memcmp(rxMedia.memory.data() + 2048, packet.data(), packet.size()), 0);
}

}  // namespace

namespace {

TEST(MediaStream, NamespaceThatDoesNotExistIsRefusedWithItsName)
{
    auto descriptions = sim::defaultCards(1);
    sim::Card card(descriptions[0], 0);
    for (const char* name : {"zir-no-such-namespace", "../etc", ""}) {
        std::string error;
        EXPECT_FALSE(card.st2110().media().attachNamespace(name, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    std::string error;
    card.st2110().media().attachNamespace("zir-no-such-namespace", &error);
    EXPECT_NE(error.find("zir-no-such-namespace"), std::string::npos) << error;
}

}  // namespace

