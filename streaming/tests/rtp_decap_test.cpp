/*
 * Drives qvn_decap with a synthetic two-leg stream of RFC 8331 packets and checks the units it
 * writes to its FIFO and the counters it keeps. cleanSchedule builds the faultless packet list, a
 * test may alter that list, and Rig::run feeds it to the network while it steps a simulated clock
 * and drains the FIFO. Rig::finish stops the decapsulator and hands out its status words, so it
 * comes after run. The fault table states its counters as differences from a clean run made in the
 * same test, so only the effect of the fault is compared.
 */
#include "streaming/core/rtp/qvn_decap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "streaming/core/frame/qvn_exception.h"
#include "streaming/core/time/qvn_time.h"
#include "streaming/tests/support/rfc8331_builder.h"
#include "streaming/tests/support/rtp_test_backends.h"

namespace {

namespace rfc = test::rfc8331;

constexpr std::uint64_t kFrameNs = 20000000;  // 50p
// One 20 ms frame at the 90 kHz RTP clock is 90000 / 50 = 1800 ticks, so this and kFrameNs have to
// change together.
constexpr std::uint32_t kFrameTicks = 1800;
constexpr std::uint64_t kBase = 1700000000ull * 1000000000ull;
constexpr int kFrames = 8;
constexpr int kPerFrame = 3;
constexpr std::uint8_t kPt0 = 100;
constexpr std::uint8_t kPt1 = 101;

// One packet on its way to the receiver. The frame and index are labels for drop and find; the
// receiver sees only the bytes, so a mutation may change the bytes and leave the labels alone.
struct Event {
    std::uint64_t at = 0;
    std::uint32_t leg = 0;
    int frame = 0;
    int index = 0;
    std::vector<std::uint8_t> bytes;
};

struct Unit {
    std::uint32_t timestamp = 0;
    std::vector<std::vector<std::uint8_t>> payloads;  // from the Length field, Length + 6 bytes
    std::vector<std::uint8_t> ancCounts;
    qvn_read_status_t status{};
};

std::vector<std::uint8_t> framePayload(int frame, int index)
{
    rfc::AncPacket p;
    p.line = static_cast<std::uint16_t>(9 + index);
    p.udw.assign(static_cast<std::size_t>(4 + 3 * index), static_cast<std::uint8_t>(frame * 16 + index));
    return rfc::payload({p});
}

// The unsigned sum wraps modulo 2^32, just as RTP timestamps do, so it holds for any base time.
std::uint32_t timestampOf(int frame)
{
    return util_conv_tai_to_rtptime(kBase, 90000) + kFrameTicks * static_cast<std::uint32_t>(frame);
}

// Frame n leaves both legs at kBase + n frames, packets in order, the last
// with the marker bit.
std::vector<Event> cleanSchedule()
{
    std::vector<Event> events;
    // The 24 packets take the numbers 65520 to 65543; the one at 65536 is packet 1 of frame 5, in
    // the middle of a unit.
    std::uint32_t seq = 0xFFF0;  // the extended sequence number crosses 65536 on the way
    for (int n = 0; n < kFrames; ++n) {
        for (int k = 0; k < kPerFrame; ++k, ++seq) {
            // Both copies of a packet share sequence number, timestamp and payload and differ only
            // in payload type, so either leg can stand in for the other.
            for (std::uint32_t leg = 0; leg < 2; ++leg) {
                rfc::RtpFields f;
                f.marker = k == kPerFrame - 1;
                f.payloadType = leg == 0 ? kPt0 : kPt1;
                f.sequence = seq;
                f.timestamp = timestampOf(n);
                f.ssrc = 0x12345678;
                // The extra 1000 ns put the packet just after the frame start, so run delivers it
                // at the next 1 ms step.
                events.push_back({kBase + static_cast<std::uint64_t>(n) * kFrameNs + 1000, leg, n, k,
                                  rfc::rtpPacket(f, framePayload(n, k))});
            }
        }
    }
    return events;
}

// The decapsulator with its FIFO and a fake network. Member order matters: net must exist before
// decap, whose backend factory copies it, and fifo is declared before decap so that it is
// destroyed after the object that was given its address.
struct Rig {
    std::shared_ptr<test::FeedNetwork> net = std::make_shared<test::FeedNetwork>();
    qvn_fifo fifo{QVN_FIFO_WRITE_TO_READ};
    qvn_decap decap{false, [n = net] { return std::make_unique<test::FeedBackend>(n); }};
    std::vector<std::uint8_t> cuda{0};
    qvn_dev_conf_t dev{};
    qvn_media_conf_t media{};
    qvn_ip_conf_v1_t ip{};

    explicit Rig(std::uint32_t latencyMs = 40)
    {
        fifo.set_name("rx_anc_app");
        fifo.set_element_type(QVN_FIFO_HOST0);
        fifo.config_size(sizeof(anc_rx_slot));
        fifo.set_row_size(13);
        media.anc.frame_rate = QVN_FRAME_RATE_50P;
        ip.enabled[0] = 1;
        ip.enabled[1] = 1;
        ip.payload_type[0] = kPt0;
        ip.payload_type[1] = kPt1;
        ip.playout_delay_ms = latencyMs;
        dev.stream_id = 7;
        // A pinned core: play never waits, so the clock below is the only one.
        decap.set_sys_conf(&cuda, 0, QVN_MEDIA_ANC, QVN_MEMORY_HOST, &dev, 13, 0);
        decap.set_media_conf(&media);
        decap.set_rtp_fifo(&fifo);
        decap.set_ip_conf(&ip);
        decap.start();
        fifo.start();
        fifo.enable_read_select(true);
    }

    // Empties the FIFO. read_start throws when there is nothing left to read, so the exception is
    // the normal way out of the loop.
    std::vector<Unit> drain()
    {
        std::vector<Unit> out;
        for (;;) {
            try {
                fifo.read_start();
            } catch (const qvn_exception&) {
                return out;
            }
            // The slot belongs to the reader only until read_end, so everything a test looks at is
            // copied into the Unit before that.
            const auto* slot = reinterpret_cast<const anc_rx_slot*>(fifo.get_read_ptr());
            Unit u;
            u.timestamp = fifo.read_rtp_timestamp();
            fifo.read_status(&u.status);
            for (std::uint32_t k = 0; k < slot->count; ++k) {
                const std::uint8_t* p = slot->entries[k].payload;
                // The stored length leaves out the payload header. The six extra bytes are Length
                // (2), ANC_Count (1) and the F and reserved bits (3), which makes the copy start
                // and end where framePayload does.
                u.payloads.emplace_back(p, p + slot->lengths[k] + 6);
                u.ancCounts.push_back(slot->entries[k].anc_count);
            }
            fifo.read_end();
            out.push_back(std::move(u));
        }
    }

    // Runs the clock in 1 ms steps until `end`, delivering each event when
    // its time has come.
    std::vector<Unit> run(std::vector<Event> events, std::uint64_t end)
    {
        // A mutation may move events in time, hence the sort. It has to be stable: packets of a
        // frame share one time, and their list order is their arrival order.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
        std::vector<Unit> units;
        std::size_t next = 0;
        for (std::uint64_t now = kBase; now <= end; now += 1000000) {
            // Everything due is queued before play is called, so the packets of a frame reach both
            // legs within the same step.
            while (next < events.size() && events[next].at <= now) {
                net->push(events[next].leg, events[next].bytes);
                ++next;
            }
            // The limit of 50 keeps a decapsulator that goes on returning true from hanging the
            // test.
            for (int i = 0; i < 50 && decap.play(now); ++i) {
            }
            decap.play(now);
            auto got = drain();
            units.insert(units.end(), got.begin(), got.end());
        }
        return units;
    }

    qvn_capsulation_status finish()
    {
        // Stopping first means the counters are read in their final state; a finished rig is not
        // started again.
        decap.stop();
        qvn_capsulation_status st;
        decap.get_status(st, false);
        return st;
    }
};

// Ends after the last frame's unit is due and before the empty unit after
// it would be.
constexpr std::uint64_t kEnd = kBase + (kFrames - 1) * kFrameNs + 50000000;

using W = qvn_decap::Word;

// Holds absolute counters as well as differences between two runs, which is why the fields are
// signed. Index 0 is the primary leg and index 1 the secondary.
struct Counts {
    std::int64_t delivered = 0, hitless = 0;
    std::int64_t lost[2] = {0, 0}, disc[2] = {0, 0}, under[2] = {0, 0}, over[2] = {0, 0}, recv[2] = {0, 0},
                 detect[2] = {0, 0};
};

Counts countsOf(const qvn_capsulation_status& st)
{
    Counts c;
    c.delivered = st.words[W::kDelivered];
    c.hitless = st.words[W::kHitlessLost];
    for (int l = 0; l < 2; ++l) {
        // The words of the two legs lie next to each other, so adding the leg number to the first
        // one selects the leg.
        c.lost[l] = st.words[W::kPacketLost + l];
        c.disc[l] = st.words[W::kDiscontinuous + l];
        c.under[l] = st.words[W::kUnderflow + l];
        c.over[l] = st.words[W::kOverflow + l];
        c.recv[l] = st.words[W::kReceived + l];
        c.detect[l] = st.words[W::kStreamDetect + l];
    }
    return c;
}

TEST(QvnDecap, CleanTwoLegStreamDeliversEveryFrameAfterTheFirstMarker)
{
    Rig rig;
    const auto units = rig.run(cleanSchedule(), kEnd);
    const Counts c = countsOf(rig.finish());
    // Frame 0 only finds the start; frames 1 to 7 are delivered.
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames - 1));
    for (std::size_t i = 0; i < units.size(); ++i) {
        const int frame = static_cast<int>(i) + 1;
        EXPECT_EQ(units[i].timestamp, timestampOf(frame));
        ASSERT_EQ(units[i].payloads.size(), static_cast<std::size_t>(kPerFrame));
        for (int k = 0; k < kPerFrame; ++k) {
            EXPECT_EQ(units[i].payloads[k], framePayload(frame, k)) << "frame " << frame << " packet " << k;
            EXPECT_EQ(units[i].ancCounts[k], 1);
        }
        EXPECT_EQ(units[i].status.received, static_cast<std::uint32_t>(kPerFrame));
        EXPECT_EQ(units[i].status.missing, 0u);
    }
    // Seven units of three packets make 21. Each leg also receives 21, yet the total is not 42,
    // because a packet that came on both legs is delivered once.
    EXPECT_EQ(c.delivered, (kFrames - 1) * kPerFrame);
    EXPECT_EQ(c.hitless, 0);
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(c.recv[l], (kFrames - 1) * kPerFrame);
        EXPECT_EQ(c.lost[l], 0);
        EXPECT_EQ(c.disc[l], 0);
        EXPECT_EQ(c.over[l], 0);
        EXPECT_EQ(c.detect[l], 1);
    }
    // The secondary's copies of frame 0 come after the primary's marker has
    // laid the units out: they are older than the first unit.
    EXPECT_EQ(c.under[0], 0);
    EXPECT_EQ(c.under[1], kPerFrame);
}

struct Case {
    const char* name;
    std::function<void(std::vector<Event>&)> mutate;
    // A counter left at zero here is still checked: it says that the fault must not move it.
    Counts delta;                // against the clean run
    int frame;                   // frame whose unit is checked
    std::vector<int> present;    // packets of that frame delivered
    std::uint32_t missing;       // that unit's missing count
};

// A negative leg removes the packet from both legs. Unlike indexOf, it does not complain when
// nothing matches.
void drop(std::vector<Event>& ev, int leg, int frame, int index)
{
    ev.erase(std::remove_if(ev.begin(), ev.end(),
                            [&](const Event& e) {
                                return (leg < 0 || e.leg == static_cast<std::uint32_t>(leg)) && e.frame == frame &&
                                       e.index == index;
                            }),
             ev.end());
}

std::size_t indexOf(const std::vector<Event>& ev, int leg, int frame, int index)
{
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].leg == static_cast<std::uint32_t>(leg) && ev[i].frame == frame && ev[i].index == index) {
            return i;
        }
    }
    // Throwing makes a case that names a missing packet fail, where carrying on would quietly test
    // the wrong stream.
    throw std::runtime_error("no such event");
}

Event& find(std::vector<Event>& ev, int leg, int frame, int index)
{
    // The reference points into the vector and is good only until an event is inserted or erased.
    return ev[indexOf(ev, leg, frame, index)];
}

// A copy of a packet that arrives right behind it.
void repeat(std::vector<Event>& ev, int leg, int frame, int index, const std::function<void(Event&)>& change = {})
{
    const std::size_t i = indexOf(ev, leg, frame, index);
    // Copied by value because the insert below can reallocate the vector. The copy keeps its
    // arrival time, so the stable sort in run leaves it right behind the original.
    Event copy = ev[i];
    if (change) {
        change(copy);
    }
    ev.insert(ev.begin() + static_cast<std::ptrdiff_t>(i) + 1, copy);
}

// Starts from all zeros, so a row names only the counters that its fault moves.
Counts delta(std::function<void(Counts&)> f)
{
    Counts c;
    f(c);
    return c;
}

// Built on the first call, so it is ready for whoever asks first, the test name generator or a
// test body. As an example of the counting, the reordered secondary sees packets 1, 0, 2 after
// frame 2, and each of the three arrivals breaks the sequence, hence 3 discontinuities.
const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        {"loss on the primary only",
         [](auto& ev) { drop(ev, 0, 3, 1); },
         delta([](Counts& c) {
             // The primary jumps from packet 0 to packet 2: one lost, one break in sequence, one
             // fewer received. Delivery does not change, since the secondary has the packet.
             c.lost[0] = 1;
             c.disc[0] = 1;
             c.recv[0] = -1;
         }),
         3, {0, 1, 2}, 0},
        {"loss of the same packet on both legs",
         [](auto& ev) { drop(ev, -1, 3, 1); },
         delta([](Counts& c) {
             // Neither leg can fill the hole, so besides the per-leg counters the loss shows in
             // hitless, in delivered and in the unit's own missing count.
             c.delivered = -1;
             c.hitless = 1;
             c.lost[0] = c.lost[1] = 1;
             c.disc[0] = c.disc[1] = 1;
             c.recv[0] = c.recv[1] = -1;
         }),
         3, {0, 2}, 1},
        {"loss of a unit's marker packet on both legs counts at the next unit",
         [](auto& ev) { drop(ev, -1, 3, 2); },
         delta([](Counts& c) {
             // Packets 0 and 1 alone do not show that another should have followed. The gap
             // appears only with the first packet of frame 4, so the stream counters rise while
             // the missing count of this unit stays 0.
             c.delivered = -1;
             c.hitless = 1;
             c.lost[0] = c.lost[1] = 1;
             c.disc[0] = c.disc[1] = 1;
             c.recv[0] = c.recv[1] = -1;
         }),
         3, {0, 1}, 0},
        {"duplicate on the primary",
         [](auto& ev) { repeat(ev, 0, 3, 1); },
         delta([](Counts& c) {
             // The primary sees 0, 1, 1, 2: the repeat is the single break, and 1 to 2 is in order
             // again. The copy counts as received but is not delivered a second time.
             c.disc[0] = 1;
             c.recv[0] = 1;
         }),
         3, {0, 1, 2}, 0},
        {"reordering on the secondary",
         [](auto& ev) { std::swap(find(ev, 1, 3, 0).bytes, find(ev, 1, 3, 1).bytes); },
         delta([](Counts& c) { c.disc[1] = 3; }),
         3, {0, 1, 2}, 0},
        {"late unit on the secondary",
         [](auto& ev) {
             for (int k = 0; k < kPerFrame; ++k) {
                 // Frame 3 is due at 60 + 40 = 100 ms, but these copies now arrive at about 160
                 // ms, after frame 7.
                 find(ev, 1, 3, k).at += 5 * kFrameNs;
             }
         },
         delta([](Counts& c) {
             c.under[1] = 3;
             c.lost[1] = 3;
             c.recv[1] = -3;
             // One break when frame 4 follows frame 2, and one when the late frame 3 follows frame
             // 7. The late packets are in order among themselves.
             c.disc[1] = 2;
         }),
         3, {0, 1, 2}, 0},
        {"early packet on the primary",
         [](auto& ev) {
             repeat(ev, 0, 3, 1, [](Event& copy) {
                 // Twenty frames ahead is 36000 ticks, or 400 ms of stream time.
                 const std::uint32_t ts = timestampOf(3) + 20 * kFrameTicks;
                 for (int i = 0; i < 4; ++i) {
                     // Bytes 4 to 7 of the RTP header hold the timestamp, most significant byte
                     // first, so the shifts run 24, 16, 8, 0.
                     copy.bytes[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
                 }
             });
         },
         delta([](Counts& c) {
             // The copy counts as overflow and not as received. It still carries the sequence
             // number of the original, which gives the one discontinuity.
             c.over[0] = 1;
             c.disc[0] = 1;
         }),
         3, {0, 1, 2}, 0},
        {"foreign payload type on the primary is neither counted nor delivered",
         [](auto& ev) {
             for (Event& e : ev) {
                 if (e.leg == 0) {
                     // Keeps the marker bit and replaces only the seven bits of the payload type;
                     // 99 is neither kPt0 nor kPt1.
                     e.bytes[1] = static_cast<std::uint8_t>((e.bytes[1] & 0x80) | 99);
                 }
             }
         },
         delta([](Counts& c) {
             c.recv[0] = -(kFrames - 1) * kPerFrame;
             c.lost[0] = (kFrames - 1) * kPerFrame;
             c.detect[0] = -1;
             c.under[1] = -kPerFrame;  // the secondary's frame 0 now starts the stream
         }),
         3, {0, 1, 2}, 0},
    };
    return table;
}

class QvnDecapCases : public ::testing::TestWithParam<std::size_t> {};

// Runs the clean stream and the faulted one in separate rigs and compares the differences. Effects
// common to both, such as the secondary's three underflows from frame 0, cancel out.
TEST_P(QvnDecapCases, CountersAndDeliveryMatchTheNetworkFault)
{
    const Case& tc = cases()[GetParam()];
    SCOPED_TRACE(tc.name);
    Rig clean;
    clean.run(cleanSchedule(), kEnd);
    const Counts base = countsOf(clean.finish());

    Rig rig;
    std::vector<Event> events = cleanSchedule();
    tc.mutate(events);
    const auto units = rig.run(events, kEnd);
    const Counts got = countsOf(rig.finish());

    EXPECT_EQ(got.delivered - base.delivered, tc.delta.delivered);
    EXPECT_EQ(got.hitless - base.hitless, tc.delta.hitless);
    for (int l = 0; l < 2; ++l) {
        SCOPED_TRACE("leg " + std::to_string(l));
        EXPECT_EQ(got.lost[l] - base.lost[l], tc.delta.lost[l]);
        EXPECT_EQ(got.disc[l] - base.disc[l], tc.delta.disc[l]);
        EXPECT_EQ(got.under[l] - base.under[l], tc.delta.under[l]);
        EXPECT_EQ(got.over[l] - base.over[l], tc.delta.over[l]);
        EXPECT_EQ(got.recv[l] - base.recv[l], tc.delta.recv[l]);
        EXPECT_EQ(got.detect[l] - base.detect[l], tc.delta.detect[l]);
    }
    // Looked up by timestamp and not by position, so the check does not depend on which unit came
    // out first.
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [&](const Unit& u) { return u.timestamp == timestampOf(tc.frame); });
    ASSERT_NE(unit, units.end());
    ASSERT_EQ(unit->payloads.size(), tc.present.size());
    for (std::size_t i = 0; i < tc.present.size(); ++i) {
        EXPECT_EQ(unit->payloads[i], framePayload(tc.frame, tc.present[i]));
    }
    EXPECT_EQ(unit->status.missing, tc.missing);
    EXPECT_EQ(unit->status.received, static_cast<std::uint32_t>(tc.present.size()));
}

// The range has to match the number of rows in cases(): a row added there is not run until the
// upper bound grows with it.
INSTANTIATE_TEST_SUITE_P(Faults, QvnDecapCases, ::testing::Range<std::size_t>(0, 8),
                         [](const auto& info) {
                             std::string n = cases()[info.param].name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must stay distinct after the replacement.
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST(QvnDecap, PacketsWithoutMarkerNeverStartTheStream)
{
    Rig rig;
    std::vector<Event> events = cleanSchedule();
    for (Event& e : events) {
        // Clears the marker bit, the top bit of the second RTP byte, and leaves the payload type
        // as it was.
        e.bytes[1] &= 0x7F;
    }
    const auto units = rig.run(events, kEnd);
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(rig.decap.state(), 0u);
}

TEST(QvnDecap, AMarkerTooCloseToItsPlayoutIsUnderflowAndTheNextStarts)
{
    // 1 ms latency and packets 5 ms behind their frame: each marker's next
    // frame is due sooner than a frame period from its arrival.
    Rig rig(1);
    std::vector<Event> events = cleanSchedule();
    for (Event& e : events) {
        // Frame n now arrives at the 20n + 6 ms step while frame n + 1 is due at 20n + 21 ms. That
        // leaves 15 ms, less than the 20 ms period.
        e.at += 5000000;
    }
    const auto units = rig.run(events, kEnd);
    EXPECT_TRUE(units.empty());
    const Counts c = countsOf(rig.finish());
    // Eight per leg, although 24 packets arrived on each: only the marker packets are counted
    // here.
    EXPECT_EQ(c.under[0], kFrames);
    EXPECT_EQ(c.under[1], kFrames);
    EXPECT_EQ(c.delivered, 0);
}

// Lengths from the wire never reach past what an entry keeps.
TEST(QvnDecap, OversizedLengthFieldIsBoundedByTheEntry)
{
    Rig rig;
    std::vector<Event> events = cleanSchedule();
    for (Event& e : events) {
        // Both legs get the bad length, so no good copy can take the packet's place.
        if (e.frame == 3 && e.index == 1) {
            e.bytes[14] = 0xFF;  // Length 0xFFxx on both legs
        }
    }
    const auto units = rig.run(events, kEnd);
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [&](const Unit& u) { return u.timestamp == timestampOf(3); });
    ASSERT_NE(unit, units.end());
    ASSERT_EQ(unit->payloads.size(), 3u);
    // 514 bytes kept from the Length field on, 6 of them the header.
    EXPECT_EQ(unit->payloads[1].size(), kAncRxPayloadBytes);
    EXPECT_EQ(unit->payloads[0], framePayload(3, 0));
    EXPECT_EQ(unit->payloads[2], framePayload(3, 2));
}

TEST(QvnDecap, RefusesUnknownFrameRatesAndMediaTypes)
{
    struct Bad {
        qvn_media_type_t media;
        std::uint32_t rate;
    };
    // Each row has one bad value: a frame rate of 10 with a known media type, then media type 4.
    for (const Bad& b : {Bad{QVN_MEDIA_ANC, 10}, Bad{static_cast<qvn_media_type_t>(4), 3}}) {
        auto net = std::make_shared<test::FeedNetwork>();
        qvn_fifo fifo(QVN_FIFO_WRITE_TO_READ);
        fifo.config_size(sizeof(anc_rx_slot));
        fifo.set_row_size(4);
        qvn_decap d(false, [net] { return std::make_unique<test::FeedBackend>(net); });
        std::vector<std::uint8_t> cuda{0};
        qvn_dev_conf_t dev{};
        qvn_media_conf_t media{};
        media.anc.frame_rate = static_cast<qvn_frame_rate_t>(b.rate);
        d.set_sys_conf(&cuda, 0, b.media, QVN_MEMORY_HOST, &dev, 4, 0);
        d.set_media_conf(&media);
        // The refusal is expected from set_rtp_fifo. The two setters before it stand outside the
        // try block, so an exception from them would fail the test.
        try {
            d.set_rtp_fifo(&fifo);
            ADD_FAILURE() << "accepted";
        } catch (const qvn_exception& e) {
            EXPECT_EQ(static_cast<std::uint32_t>(e.num()), QVN_ERR_BAD_ARGUMENT);
        }
    }
}

// Taken literally, 0 ms would leave 19 ms between a marker's step and the next frame, too little
// to start. Seven units by kEnd show that the default was applied.
TEST(QvnDecap, LatencyZeroMeansFortyMilliseconds)
{
    Rig rig(0);
    const auto units = rig.run(cleanSchedule(), kEnd);
    EXPECT_EQ(units.size(), static_cast<std::size_t>(kFrames - 1));
}

}  // namespace
