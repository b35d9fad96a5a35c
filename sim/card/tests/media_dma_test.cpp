// The media side's DMA channels and pipe register files, driven through the
// function's registers as the streaming library drives them, with the
// card's time moved by the test.

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/tests/media_support.h"

namespace {

using namespace mediatest;

constexpr std::uint64_t kT0 = 1'800'000'000ULL * 1'000'000'000ULL;  // a PTP time, 125 us aligned

std::unique_ptr<sim::Card> makeCard(unsigned index)
{
    auto cards = sim::defaultCards(index + 1);
    auto card = std::make_unique<sim::Card>(cards[index], index);
    card->enableForTest();
    card->st2110().media().stopEngine();  // the test moves time itself
    return card;
}

TEST(MediaRegisters, SelectAddressesOneFilePerPipeAndLeg)
{
    auto card = makeCard(0);
    struct Case {
        std::uint64_t block;
        std::uint32_t select;
        std::uint64_t reg;
        std::uint32_t value;
    };
    const Case cases[] = {
        {kSendWindow + 0x0000, 0, 0x54, 0x00600000},   {kSendWindow + 0x0000, 3, 0x54, 0x00610000},
        {kSendWindow + 0x0400, 3, 0x40, 0x00060200},   {kSendWindow + 0x0C00, 0x003, 0x60, 0xEF810102},
        {kSendWindow + 0x0C00, 0x403, 0x60, 0xEF820102}, {kSendWindow + 0x0C00, 0x103, 0x60, 0xEF830102},
        {kReceiveWindow + 0x1000, 0x203, 0x90, 0xEF840102}, {kReceiveWindow + 0x0C00, 5, 0x84, 0x1D},
        {kSendWindow + 0x2000, 2, 0x1014, 0x1234},       {kReceiveWindow + 0x2000, 2, 0x1084, 0x07800438},
    };
    for (const Case& c : cases) {
        w32(*card, c.block + 0x08, c.select);
        w32(*card, c.block + c.reg, c.value);
    }
    for (const Case& c : cases) {
        w32(*card, c.block + 0x08, c.select);
        EXPECT_EQ(r32(*card, c.block + c.reg), c.value) << std::hex << c.block << " select " << c.select;
        EXPECT_EQ(r32(*card, c.block + 0x08), c.select);
    }
    // Capacity words stay plain storage next to the files.
    EXPECT_EQ(r32(*card, kSendWindow + 0x04) & 0xFF, sim::St2110Function::kDefaultStreamCapacity);
    // The codec is ready at once after a per-pipe reset.
    w32(*card, kSendWindow + 0x2000 + 0x14, 1u << 2);
    w32(*card, kSendWindow + 0x2000 + 0x14, 0);
    w32(*card, kSendWindow + 0x2000 + 0x08, 2);
    EXPECT_NE(r32(*card, kSendWindow + 0x2000 + 0x1038) & 2u, 0u);
    // Packet counts are the card's: writes do not stick.
    w32(*card, kSendWindow + 0x08, 0);
    w32(*card, kSendWindow + 0x50, 77);
    EXPECT_EQ(r32(*card, kSendWindow + 0x50), 0u);
}

TEST(MediaDma, StatusShowsDepthAndStopRequestStopsAtOnce)
{
    auto card = makeCard(0);
    const std::uint64_t ch = channelBase(true, false, 4);
    EXPECT_EQ(r32(*card, ch + 0x04) >> 16, 16u);
    w32(*card, ch + 0x00, 1);
    EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 1u);
    w32(*card, ch + 0x00, (r32(*card, ch) & ~6u) | 4u);
    EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 0u);
}

TEST(MediaDma, StalledChannelIgnoresStopUntilReleased)
{
    auto card = makeCard(0);
    const std::uint64_t ch = channelBase(false, false, 1);
    w32(*card, ch + 0x00, 0x11);
    card->st2110().media().setChannelFault(false, false, 1, true, std::nullopt);
    w32(*card, ch + 0x00, 4);
    EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 1u) << "a stalled engine keeps running";
    card->st2110().media().setChannelFault(false, false, 1, false, std::nullopt);
    EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 0u) << "the pending stop is honoured once released";
}

// A FIFO reset pulse rewinds the write-back index; the queued descriptors
// stay only where the host queued them for a start: a receive channel that
// is not enabled, or a send channel that has not run since the last reset.
// A send channel restarted after it ran dry must not send a descriptor that
// raced the stop.
TEST(MediaDma, FifoResetKeepsOnlyTheDescriptorsQueuedForAStart)
{
    struct Case {
        bool receive;
        bool ranBefore;         // enabled, then stopped, before the pushes
        std::uint32_t control;  // at the pulse
        std::size_t kept;
    };
    const Case cases[] = {
        {true, false, 0x0, 2},    // receive, pushed before its start
        {true, true, 0x0, 2},     // receive, pushed after a stop, before its start
        {true, false, 0x1, 0},    // receive, running
        {false, false, 0x0, 2},   // send, pushed before its first start
        {false, true, 0x10, 0},   // send, stopped by itself after a timed start
        {false, false, 0x11, 0},  // send, running
    };
    for (const Case& c : cases) {
        sim::DmaChannel ch(c.receive, true, 3);
        if (c.ranBefore) {
            ch.write32(sim::DmaChannel::kControl, 0x11);
            ch.write32(sim::DmaChannel::kControl, 0x14);
        }
        ch.write32(sim::DmaChannel::kControl, c.control);
        ch.write64(sim::DmaChannel::kPush, 0x10000 | 3);
        ch.write64(sim::DmaChannel::kPush, 0x20000 | 3);
        ASSERT_EQ(ch.queued(), 2u);
        ch.write32(sim::DmaChannel::kControl, c.control | 2u);
        ch.write32(sim::DmaChannel::kControl, c.control);
        EXPECT_EQ(ch.queued(), c.kept) << "receive " << c.receive << " ran " << c.ranBefore << " control "
                                       << c.control;
        EXPECT_EQ(ch.writebackIndex(), 0u);
    }
}

// Host side of one send audio channel, as the library keeps it: submitted
// and done counts, the ring, and which buffer each slot holds.
struct AudioHost {
    sim::Card& card;
    std::uint64_t ch;
    Dma& ring;
    std::uint32_t ringSize = 32;
    std::uint32_t s = 0, d = 0;
    std::map<std::uint32_t, int> slotId;

    bool recordWritten(std::uint32_t slot) const
    {
        std::uint32_t first = 0, last = 0;
        std::memcpy(&first, ring.memory.data() + slot * 16, 4);
        std::memcpy(&last, ring.memory.data() + slot * 16 + 12, 4);
        return (first & (1u << 23)) == 0 && (last & 1u) == 0;
    }
    void resetRecord(std::uint32_t slot)
    {
        const std::uint32_t pattern[4] = {0x00800000, 0, 0, 1};
        std::memcpy(ring.memory.data() + slot * 16, pattern, 16);
    }
    void resetRing()
    {
        for (std::uint32_t i = 0; i < ringSize; ++i) {
            resetRecord(i);
        }
        s = d = 0;
        slotId.clear();
    }
    void push(std::uint64_t address, int id)
    {
        const std::uint32_t slot = s % ringSize;
        resetRecord(slot);
        w64(card, ch + 0x08, address | 3);
        slotId[slot] = id;
        ++s;
    }
    // Next finished descriptor: its id, -2 for "No-Desc", -1 for none.
    int poll()
    {
        const std::uint32_t slot = d % ringSize;
        if (!recordWritten(slot)) {
            return -1;
        }
        std::uint64_t word0 = 0;
        std::memcpy(&word0, ring.memory.data() + slot * 16, 8);
        resetRecord(slot);
        if ((word0 & 8) != 0) {
            return -2;
        }
        EXPECT_EQ(word0 & 1, 1u);
        ++d;
        return slotId[slot];
    }
};

TEST(MediaDma, TenThousandRandomDescriptorsNoneLostOrDuplicated)
{
    auto card = makeCard(0);
    auto& media = card->st2110().media();
    constexpr int kCount = 10000;
    constexpr std::uint32_t kPacket = 2 * 6 * 3;  // two channels, 125 us, L24
    const std::uint32_t src = ip("10.99.0.1");

    // Send audio pipe 0: two channels, 125 us packets, one leg to a unicast
    // address nobody has.
    w32(*card, kSendWindow + 0x0408, 0);
    w32(*card, kSendWindow + 0x0440, (2u << 8) | 0x60000u);
    w32(*card, kSendWindow + 0x0454, 97u << 16);
    w32(*card, kSendWindow + 0x0458, 0x1234);
    programSendLeg(*card, 0x100, 0, {src, ip("10.99.0.2"), 5004, 5004});
    w32(*card, kSendWindow + 0x0408, 0);
    w32(*card, kSendWindow + 0x0440, r32(*card, kSendWindow + 0x0440) | 3u);
    Capture capture({src});

    Dma buffers(*card, kCount * 64);
    Dma ring(*card, 4096);
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> sent(kCount);
    std::vector<std::uint64_t> address(kCount);
    for (int i = 0; i < kCount; ++i) {
        // Buffers in random order in memory, random bytes, the id in front.
        address[i] = buffers.device + static_cast<std::uint64_t>(i) * 64;
        sent[i].resize(kPacket);
        for (auto& b : sent[i]) {
            b = static_cast<std::uint8_t>(rng());
        }
        std::memcpy(sent[i].data(), &i, sizeof i);
        std::memcpy(buffers.at(address[i]), sent[i].data(), kPacket);
    }

    const std::uint64_t ch = channelBase(false, true, 0);
    AudioHost host{*card, ch, ring};
    w32(*card, ch + 0x00, 4);
    w64(*card, ch + 0x18, ring.device);
    w32(*card, ch + 0x14, host.ringSize);
    host.resetRing();
    auto start = [&](std::uint64_t) {
        w32(*card, ch + 0x00, 2);
        w32(*card, ch + 0x00, 0);
        w32(*card, ch + 0x10, kPacket);
        host.resetRing();
    };
    auto enable = [&](std::uint64_t t) {
        w32(*card, ch + 0x2c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(t) * 48000 / 1000000000));
        w32(*card, ch + 0x00, 0x10);
        w32(*card, ch + 0x00, 0x11);
    };

    std::deque<int> pending;
    for (int i = 0; i < kCount; ++i) {
        pending.push_back(i);
    }
    std::vector<int> completions(kCount, 0);
    std::deque<int> inFlight;  // pushed, not yet finished, in order
    std::uint64_t t = kT0;
    start(t);
    bool enabled = false;
    int finished = 0;
    bool stoppedOnce = false, resetOnce = false;
    int noDesc = 0;
    for (int step = 0; finished < kCount && step < 4 * kCount; ++step) {
        while (!pending.empty() && host.s - host.d < 16) {
            host.push(address[pending.front()], pending.front());
            inFlight.push_back(pending.front());
            pending.pop_front();
        }
        if (!enabled) {
            enable(t);
            enabled = true;
        }
        media.advance(t);
        for (int id; (id = host.poll()) != -1;) {
            if (id == -2) {
                ++noDesc;
                continue;
            }
            ASSERT_FALSE(inFlight.empty());
            EXPECT_EQ(id, inFlight.front()) << "completions come in submission order";
            inFlight.pop_front();
            ++completions[id];
            ++finished;
        }
        auto requeue = [&] {
            while (!inFlight.empty()) {
                pending.push_front(inFlight.back());
                inFlight.pop_back();
            }
        };
        if (!stoppedOnce && finished >= 3000) {
            // The library's stop: enable off with the stop request.
            w32(*card, ch + 0x00, (r32(*card, ch) & ~1u) | 4u);
            EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 0u);
            for (int id; (id = host.poll()) >= 0;) {
                ++completions[id];
                ++finished;
                inFlight.pop_front();
            }
            requeue();
            stoppedOnce = true;
            start(t);
            enabled = false;
        } else if (!resetOnce && finished >= 6000) {
            // FIFO reset while the engine runs: the queue goes, the ring
            // starts over.
            const std::uint32_t c = r32(*card, ch);
            w32(*card, ch + 0x00, c | 2u);
            w32(*card, ch + 0x00, c & ~2u);
            requeue();
            host.resetRing();
            resetOnce = true;
        } else if (enabled && (r32(*card, ch + 0x04) & 1u) == 0 && !pending.empty()) {
            // The engine stopped by itself (ran dry): restart as the library does.
            requeue();
            start(t);
            enabled = false;
        }
        t += 125000;
    }
    EXPECT_TRUE(stoppedOnce);
    EXPECT_TRUE(resetOnce);
    ASSERT_EQ(finished, kCount);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(completions[i], 1) << "descriptor " << i;
    }
    // The wire carries each buffer exactly once, in order.
    const auto packets = capture.take();
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kCount));
    std::uint16_t seq = 0;
    for (int i = 0; i < kCount; ++i) {
        const auto rtp = parseRtp(packets[i].payload);
        ASSERT_TRUE(rtp.has_value());
        ASSERT_EQ(packets[i].payload.size(), 12 + kPacket);
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), packets[i].payload.begin() + 12)) << "packet " << i;
        if (i > 0) {
            EXPECT_EQ(rtp->seq, static_cast<std::uint16_t>(seq + 1));
        }
        seq = rtp->seq;
        EXPECT_EQ(rtp->pt, 97);
        EXPECT_EQ(rtp->ssrc, 0x1234u);
    }
    EXPECT_EQ(noDesc, 0);
    media.advance(t);
    EXPECT_EQ(host.poll(), -2) << "the ring ran dry at the end and said so";
}

// The host reads the flag before it queues its next buffer; a frame that
// found no descriptor in between must still be seen at the read after.
TEST(MediaDma, ReceiveFifoRanEmptyStaysUntilTheEngineStartsAgain)
{
    sim::DmaChannel ch(true, true, 3);
    ch.write32(sim::DmaChannel::kControl, 0x1);
    ch.setFifoEmpty(true);
    ch.write64(sim::DmaChannel::kPush, 0x10000 | 3);
    EXPECT_NE(ch.read32(sim::DmaChannel::kStatus) & 2u, 0u) << "a push cleared the report of a dropped frame";
    ch.write32(sim::DmaChannel::kControl, 0x4);
    ch.write32(sim::DmaChannel::kControl, 0x1);
    EXPECT_EQ(ch.read32(sim::DmaChannel::kStatus) & 2u, 0u) << "a restart clears it";
}

TEST(MediaDma, SendChannelThatRunsDryWritesNoDescAndStops)
{
    auto card = makeCard(0);
    auto& media = card->st2110().media();
    w32(*card, kSendWindow + 0x0408, 1);
    w32(*card, kSendWindow + 0x0440, (2u << 8) | 0x60000u | 3u);
    Dma ring(*card, 4096);
    Dma buffer(*card, 4096);
    const std::uint64_t ch = channelBase(false, true, 1);
    AudioHost host{*card, ch, ring};
    w64(*card, ch + 0x18, ring.device);
    w32(*card, ch + 0x14, host.ringSize);
    w32(*card, ch + 0x00, 2);
    w32(*card, ch + 0x00, 0);
    w32(*card, ch + 0x10, 36);
    host.resetRing();
    host.push(buffer.device, 0);
    w32(*card, ch + 0x2c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(kT0) * 48000 / 1000000000));
    w32(*card, ch + 0x00, 0x11);
    media.advance(kT0);
    EXPECT_EQ(host.poll(), 0);
    media.advance(kT0 + 125000);
    EXPECT_EQ(host.poll(), -2) << "No-Desc at the same slot, end flag clear";
    EXPECT_EQ(host.d, 1u);
    EXPECT_EQ(r32(*card, ch + 0x04) & 1u, 0u) << "the engine stopped by itself";
}

// One 125-microsecond audio descriptor per push on send channel `n`, its
// ring set up and the FIFO reset, the engine not yet started.
struct HeldDryChannel {
    sim::Card& card;
    unsigned n;
    Dma ring;
    Dma buffer;
    std::uint64_t ch;
    AudioHost host;

    HeldDryChannel(sim::Card& c, unsigned channel)
        : card(c), n(channel), ring(c, 4096), buffer(c, 4096), ch(channelBase(false, true, channel)),
          host{c, ch, ring}
    {
        w32(card, kSendWindow + 0x0408, n);
        w32(card, kSendWindow + 0x0440, (2u << 8) | 0x60000u | 3u);
        w64(card, ch + 0x18, ring.device);
        w32(card, ch + 0x14, host.ringSize);
        w32(card, ch + 0x00, 2);
        w32(card, ch + 0x00, 0);
        w32(card, ch + 0x10, 36);
        host.resetRing();
    }
    void start()
    {
        const auto ticks = static_cast<unsigned __int128>(kT0) * 48000 / 1000000000;
        w32(card, ch + 0x2c, static_cast<std::uint32_t>(ticks));
        w32(card, ch + 0x00, 0x11);
    }
    bool running() { return (r32(card, ch + 0x04) & 1u) != 0; }
    const sim::DmaChannel& channel() { return card.st2110().media().channel(false, true, n); }
};

// Held, a send engine that ran out of descriptors keeps running and keeps
// the record of its last descriptor back, whatever the host reads. Released,
// it runs dry right after the next status read, which still says running:
// the record and "No-Desc" follow at once, and a push after the read lands
// in a stopped FIFO, never taken, dropped by the restart's FIFO reset.
TEST(MediaDma, HeldDryEngineRunsDryRightAfterTheStatusReadThatFollowsTheRelease)
{
    auto card = makeCard(0);
    auto& media = card->st2110().media();
    HeldDryChannel c(*card, 4);
    media.setChannelFault(false, true, 4, std::nullopt, std::nullopt, true);
    c.host.push(c.buffer.device, 0);
    c.start();
    media.advance(kT0);
    EXPECT_EQ(c.host.poll(), -1) << "the last descriptor's record is kept back";
    media.advance(kT0 + 125000);
    EXPECT_TRUE(c.channel().dryDue());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(c.running()) << "held, a status read changes nothing";
        media.advance(kT0 + 125000 * (2 + i));
    }
    EXPECT_EQ(c.host.poll(), -1);
    EXPECT_EQ(c.channel().counters().noDesc, 0u);

    media.setChannelFault(false, true, 4, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(c.channel().holdDry()) << "released, it waits for the next status read";
    EXPECT_TRUE(c.running()) << "the read after the release still says running";
    EXPECT_FALSE(c.running()) << "and the engine ran dry right after it";
    EXPECT_FALSE(c.channel().holdDry());
    EXPECT_FALSE(c.channel().dryDue());
    EXPECT_EQ(c.host.poll(), 0);
    EXPECT_EQ(c.host.poll(), -2) << "No-Desc at the next slot";
    EXPECT_EQ(c.channel().counters().noDesc, 1u);

    w64(*card, c.ch + 0x08, c.buffer.device | 3);
    media.advance(kT0 + 125000 * 10);
    EXPECT_EQ(c.channel().queued(), 1u) << "the push found the engine stopped";
    EXPECT_EQ(c.channel().counters().taken, 1u);
    EXPECT_EQ(c.host.poll(), -1);
    w32(*card, c.ch + 0x00, 2);
    w32(*card, c.ch + 0x00, 0);
    EXPECT_EQ(c.channel().queued(), 0u);
    EXPECT_EQ(c.channel().counters().dropped, 1u);
}

// What else a held engine meets: a push it takes (the record kept back goes
// out first, in order), a release before it ran out (the fault simply
// ends: it runs dry at its time), a stop (nothing of the run is written).
TEST(MediaDma, HeldDryEngineKeepsTheRingInOrder)
{
    enum class Step { push, release, stop };
    struct Case {
        const char* name;
        bool due;  // the engine ran out before the step
        Step step;
        std::vector<int> polls;  // what the host then finds, in order
        bool running;
    };
    const Case cases[] = {
        {"push while held", true, Step::push, {0, -1}, true},
        {"release before it ran out", false, Step::release, {0, -2, -1}, false},
        {"stop while held", true, Step::stop, {-1}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto card = makeCard(0);
        auto& media = card->st2110().media();
        HeldDryChannel c(*card, 5);
        media.setChannelFault(false, true, 5, std::nullopt, std::nullopt, true);
        c.host.push(c.buffer.device, 0);
        c.start();
        media.advance(kT0);
        std::uint64_t t = kT0 + 125000;
        if (k.due) {
            media.advance(t);
            ASSERT_TRUE(c.channel().dryDue());
            t += 125000;
        }
        switch (k.step) {
        case Step::push:
            w64(*card, c.ch + 0x08, c.buffer.device | 3);
            break;
        case Step::release:
            media.setChannelFault(false, true, 5, std::nullopt, std::nullopt, false);
            EXPECT_FALSE(c.channel().holdDry());
            break;
        case Step::stop:
            w32(*card, c.ch + 0x00, 4);
            break;
        }
        media.advance(t);
        media.advance(t + 125000);
        for (const int expected : k.polls) {
            EXPECT_EQ(c.host.poll(), expected);
        }
        EXPECT_EQ(c.running(), k.running);
    }
}

TEST(MediaDma, TimedStartInThePastLatchesOldTimestamp)
{
    auto card = makeCard(0);
    auto& media = card->st2110().media();
    w32(*card, kSendWindow + 0x0408, 2);
    w32(*card, kSendWindow + 0x0440, (2u << 8) | 0x60000u | 3u);
    Dma ring(*card, 4096);
    Dma buffer(*card, 4096);
    const std::uint64_t ch = channelBase(false, true, 2);
    AudioHost host{*card, ch, ring};
    w64(*card, ch + 0x18, ring.device);
    w32(*card, ch + 0x14, host.ringSize);
    w32(*card, ch + 0x10, 36);
    host.resetRing();
    host.push(buffer.device, 0);
    const auto past = static_cast<std::uint32_t>(static_cast<unsigned __int128>(kT0) * 48000 / 1000000000) - 4800;
    w32(*card, ch + 0x2c, past);
    w32(*card, ch + 0x00, 0x11);
    media.advance(kT0);
    EXPECT_NE(r32(*card, ch + 0x04) & 8u, 0u);
}

TEST(MediaDma, StoppedWritebacksLeaveTheRingUntouched)
{
    auto card = makeCard(0);
    auto& media = card->st2110().media();
    w32(*card, kSendWindow + 0x0408, 3);
    w32(*card, kSendWindow + 0x0440, (2u << 8) | 0x60000u | 3u);
    Dma ring(*card, 4096);
    Dma buffer(*card, 4096);
    const std::uint64_t ch = channelBase(false, true, 3);
    AudioHost host{*card, ch, ring};
    w64(*card, ch + 0x18, ring.device);
    w32(*card, ch + 0x14, host.ringSize);
    w32(*card, ch + 0x10, 36);
    host.resetRing();
    for (int i = 0; i < 4; ++i) {
        host.push(buffer.device, i);
    }
    media.setChannelFault(false, true, 3, std::nullopt, false);
    w32(*card, ch + 0x2c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(kT0) * 48000 / 1000000000));
    w32(*card, ch + 0x00, 0x11);
    media.advance(kT0);
    media.advance(kT0 + 125000);
    EXPECT_EQ(host.poll(), -1);
    EXPECT_EQ(media.channel(false, true, 3).counters().taken, 2u);
    media.setChannelFault(false, true, 3, std::nullopt, true);
    media.advance(kT0 + 250000);
    EXPECT_FALSE(host.recordWritten(0)) << "the host waits at slot 0 for ever";
    EXPECT_TRUE(host.recordWritten(2)) << "the next record lands after the silent ones";
}

}  // namespace
