// The ST 2022-7 merge alone, fed two legs' packets in the order they would
// reach the card: a sender at 1080p59.94 (4,320 packets a frame, about
// 259,000 a second) or 2160p59.94 (four times that), each leg with its own
// delay (0-100 ms), loss and outages, senders that restart. Every packet
// that either leg brought must be taken exactly once, and every counter
// must say what happened.

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/st2022_7_merge.h"

namespace {

using sim::St2022_7Merge;
using Verdict = St2022_7Merge::Verdict;

constexpr std::uint64_t kWindowNs = 100'000'000;
constexpr double kFramesPerSecond = 60000.0 / 1001;

struct Case {
    const char* name;
    std::uint32_t packetsPerFrame;  // 4320: 1080p59.94; 17280: 2160p59.94
    unsigned frames;
    double lagMs;                   // the lagging leg arrives this much later
    unsigned lagging;               // that leg
    double lossPercent = 0;         // random loss on the other (leading) leg
    std::int64_t restartJump = 0;   // at frame restartFrame the sender's numbers jump by this (0: none)
    unsigned restartFrame = 0;
    unsigned outageLeg = 0;         // this leg loses outage packets from outageAt on
    std::uint32_t outage = 0;
    std::uint32_t outageAt = 0;
    bool highHalf = true;           // the sender keeps RFC 4175's high half
};

struct Sent {
    std::uint32_t seq;  // as the sender numbered it (32 bits)
    std::uint32_t ts;
};

struct Arrival {
    double at;  // ms
    unsigned leg;
    std::uint32_t index;  // into the sent packets
};

class MergeAtRate : public ::testing::TestWithParam<Case> {};

TEST_P(MergeAtRate, EveryPacketEitherLegBroughtIsTakenOnceAndTheCountersSayWhatHappened)
{
    const Case c = GetParam();
    const double pps = c.packetsPerFrame * kFramesPerSecond;
    St2022_7Merge merge(St2022_7Merge::windowFor(pps, kWindowNs));

    // The sender: numbers from near a 16-bit wrap, 90 kHz frame timestamps
    // from near a 32-bit wrap, packets spread evenly over the frame.
    std::vector<Sent> sent;
    std::vector<double> sentAt;
    std::uint32_t seq = 0x0001FF00;
    const std::uint32_t ts0 = 0xFFFF0000;
    for (unsigned f = 0; f < c.frames; ++f) {
        if (c.restartJump != 0 && f == c.restartFrame) {
            seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) + c.restartJump);
        }
        const std::uint32_t ts = ts0 + static_cast<std::uint32_t>(f * 90000ull * 1001 / 60000);
        for (std::uint32_t k = 0; k < c.packetsPerFrame; ++k) {
            sent.push_back({seq++, ts});
            sentAt.push_back((f + static_cast<double>(k) / c.packetsPerFrame) * 1000.0 / kFramesPerSecond);
        }
    }

    // What each leg brings, in arrival order.
    std::mt19937 rng(40);
    const unsigned leading = 1 - c.lagging;
    std::vector<Arrival> arrivals;
    std::array<std::uint64_t, 2> missing{};
    std::vector<unsigned> copies(sent.size(), 0);
    for (unsigned leg = 0; leg < 2; ++leg) {
        for (std::uint32_t i = 0; i < sent.size(); ++i) {
            const bool dropped = (leg == leading && c.lossPercent > 0 && rng() % 10000 < c.lossPercent * 100)
                                 || (c.outage > 0 && leg == c.outageLeg && i >= c.outageAt && i < c.outageAt + c.outage);
            if (dropped) {
                ++missing[leg];
                continue;
            }
            ++copies[i];
            arrivals.push_back({sentAt[i] + (leg == c.lagging ? c.lagMs : 0), leg, i});
        }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    St2022_7Merge::Counters counters;
    std::vector<unsigned> taken(sent.size(), 0);
    std::uint64_t late = 0, duplicates = 0;
    for (const Arrival& a : arrivals) {
        const Sent& s = sent[a.index];
        St2022_7Merge::Packet p;
        p.leg = a.leg;
        p.seq = c.highHalf ? s.seq : (s.seq & 0xFFFF) | 0x00070000;
        p.extended = true;
        p.timestamp = s.ts;
        const Verdict v = merge.offer(p, counters);
        if (v == Verdict::Duplicate) {
            ++duplicates;
        } else if (v == Verdict::Late) {
            ++late;
        } else {
            ++taken[a.index];
        }
    }

    std::uint64_t unique = 0, twice = 0, notTaken = 0, takenTwice = 0;
    for (std::uint32_t i = 0; i < sent.size(); ++i) {
        unique += copies[i] > 0 ? 1 : 0;
        twice += copies[i] > 1 ? 1 : 0;
        notTaken += copies[i] > 0 && taken[i] == 0 ? 1 : 0;
        takenTwice += taken[i] > 1 ? 1 : 0;
    }
    const std::string seen = "window " + std::to_string(merge.window()) + ": packets " + std::to_string(counters.packets)
                             + ", lost " + std::to_string(counters.lost) + ", leg lost "
                             + std::to_string(counters.legLost[0]) + "/" + std::to_string(counters.legLost[1])
                             + ", duplicates " + std::to_string(counters.duplicates) + ", late "
                             + std::to_string(counters.late) + ", resyncs " + std::to_string(counters.resyncs);
    EXPECT_EQ(notTaken, 0u) << "packets a leg brought that the merge gave up; " << seen;
    EXPECT_EQ(takenTwice, 0u) << "packets taken twice; " << seen;
    EXPECT_EQ(late, 0u) << seen;
    EXPECT_EQ(counters.late, 0u) << seen;
    EXPECT_EQ(counters.packets, unique) << seen;
    EXPECT_EQ(counters.duplicates, twice) << seen;
    EXPECT_EQ(duplicates, twice) << seen;
    const bool backward = c.restartJump < 0;
    EXPECT_EQ(counters.resyncs, backward ? 1u : 0u) << seen;
    // A forward jump inside the window looks to the card exactly like
    // packets that never came.
    const std::uint64_t jumped = c.restartJump > 0 ? static_cast<std::uint64_t>(c.restartJump) : 0;
    EXPECT_EQ(counters.lost, jumped) << "numbers no leg brought; " << seen;
    if (!backward) {
        EXPECT_EQ(counters.legLost[0], missing[0] + jumped) << seen;
        EXPECT_EQ(counters.legLost[1], missing[1] + jumped) << seen;
    } else {
        // Each leg's own count starts again at the restart.
        EXPECT_LE(counters.legLost[leading], missing[leading]) << seen;
        EXPECT_EQ(counters.legLost[c.lagging], missing[c.lagging]) << seen;
    }
}

constexpr std::uint32_t k1080 = 4320, k2160 = 17280;

INSTANTIATE_TEST_SUITE_P(
    Rates, MergeAtRate,
    ::testing::Values(
        // Skew inside the window, either leg lagging, loss on the other.
        Case{"HD_NoSkew", k1080, 60, 0, 1, 5},
        Case{"HD_Lag1ms", k1080, 60, 1, 1, 5},
        Case{"HD_Lag16ms", k1080, 60, 16, 1, 5},
        Case{"HD_Lag50msPrimaryLags", k1080, 60, 50, 0, 5},
        Case{"HD_Lag100ms", k1080, 60, 100, 1, 5},
        Case{"HD_Lag100msPrimaryLags", k1080, 60, 100, 0, 5},
        Case{"UHD_Lag4ms", k2160, 30, 4, 1, 5},
        Case{"UHD_Lag50ms", k2160, 30, 50, 0, 5},
        Case{"UHD_Lag100ms", k2160, 30, 100, 1, 5},
        // Outages on one leg.
        Case{"HD_Outage3000", k1080, 30, 0, 1, 0, 0, 0, 1, 3000, 40000},
        Case{"HD_Outage6000", k1080, 30, 0, 1, 0, 0, 0, 1, 6000, 40000},
        Case{"HD_Outage6000LaggingLeg", k1080, 30, 30, 1, 0, 0, 0, 1, 6000, 40000},
        Case{"HD_Outage6000LeadingLeg", k1080, 30, 30, 1, 0, 0, 0, 0, 6000, 40000},
        Case{"UHD_Outage6000", k2160, 20, 10, 0, 0, 0, 0, 1, 6000, 100000},
        // Senders that restart, behind and ahead of their last number.
        Case{"HD_RestartBack100", k1080, 30, 0, 1, 0, -100, 15},
        Case{"HD_RestartBack3000", k1080, 30, 0, 1, 0, -3000, 15},
        Case{"HD_RestartBack5000", k1080, 30, 0, 1, 0, -5000, 15},
        Case{"HD_RestartBack30000", k1080, 30, 0, 1, 0, -30000, 15},
        Case{"HD_RestartBack3000Lag50ms", k1080, 30, 50, 1, 5, -3000, 15},
        Case{"HD_RestartBack30000Lag100msPrimaryLags", k1080, 30, 100, 0, 5, -30000, 15},
        Case{"UHD_RestartBack5000Lag20ms", k2160, 20, 20, 1, 5, -5000, 10},
        Case{"HD_RestartAhead100", k1080, 30, 0, 1, 0, 100, 15},
        Case{"HD_RestartAhead3000", k1080, 30, 10, 1, 5, 3000, 15},
        Case{"HD_RestartAhead5000", k1080, 30, 0, 1, 0, 5000, 15},
        Case{"HD_RestartAhead30000Lag50ms", k1080, 30, 50, 1, 5, 30000, 15},
        // A sender whose high half stays the same: 16-bit numbers.
        Case{"HD_NoHighHalfLag30ms", k1080, 60, 30, 1, 5, 0, 0, 0, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(St2022_7Merge, WindowIsSizedByTimeForTheRate)
{
    // 100 ms of the stream, twice over, as a power of two.
    EXPECT_GE(St2022_7Merge::windowFor(k1080 * kFramesPerSecond, kWindowNs), 2 * 25900u);
    EXPECT_GE(St2022_7Merge::windowFor(k2160 * kFramesPerSecond, kWindowNs), 2 * 103600u);
    EXPECT_EQ(St2022_7Merge::windowFor(1000, kWindowNs), St2022_7Merge::kMinWindow);
    EXPECT_EQ(St2022_7Merge::windowFor(0, kWindowNs), St2022_7Merge::kMinWindow);
}

TEST(St2022_7Merge, PacketsTooOldForTheWindowAreLateNotDuplicates)
{
    St2022_7Merge merge(St2022_7Merge::kMinWindow);
    St2022_7Merge::Counters c;
    for (std::uint32_t s = 0; s < 3 * St2022_7Merge::kMinWindow; ++s) {
        ASSERT_EQ(merge.offer({0, 1000 + s, true, s / 100}, c), Verdict::Accept);
    }
    // Leg 1 brings a copy from further back than the window holds.
    EXPECT_EQ(merge.offer({1, 1000, true, 0}, c), Verdict::Late);
    EXPECT_EQ(c.late, 1u);
    EXPECT_EQ(c.duplicates, 0u);
    EXPECT_EQ(c.resyncs, 0u);
}

struct ProbationCase {
    const char* name;
    std::int32_t jump;
    std::uint32_t tsStep;  // the restarted sender's first timestamp minus the last one
};

class RestartWithoutTimestamps : public ::testing::TestWithParam<ProbationCase> {};

TEST_P(RestartWithoutTimestamps, TwoPacketsInSequenceOnOneLegConfirmTheRestart)
{
    // 16-bit numbers (audio): a sender that restarted behind its last
    // number with a timestamp that does not say so.
    const ProbationCase c = GetParam();
    St2022_7Merge merge;
    St2022_7Merge::Counters counters;
    std::uint32_t seq = 100, ts = 5000000;
    for (unsigned i = 0; i < 1000; ++i, ++seq, ts += 48) {
        for (unsigned leg = 0; leg < 2; ++leg) {
            merge.offer({leg, seq & 0xFFFF, false, ts}, counters);
        }
    }
    seq = static_cast<std::uint32_t>(static_cast<std::int32_t>(seq) + c.jump);
    ts += c.tsStep;
    std::vector<Verdict> first;
    for (unsigned i = 0; i < 10; ++i, ++seq, ts += 48) {
        for (unsigned leg = 0; leg < 2; ++leg) {
            const Verdict v = merge.offer({leg, seq & 0xFFFF, false, ts}, counters);
            if (leg == 0) {
                first.push_back(v);
            }
        }
    }
    EXPECT_EQ(counters.resyncs, 1u);
    EXPECT_EQ(counters.lost, 0u);
    EXPECT_EQ(counters.late, 0u);
    // At most the packet before the confirmation is given up.
    const auto givenUp = std::count_if(first.begin(), first.end(),
                                       [](Verdict v) { return v == Verdict::Duplicate || v == Verdict::Late; });
    EXPECT_LE(givenUp, 1);
    EXPECT_EQ(counters.packets, 1000u + 10 - givenUp);
}

INSTANTIATE_TEST_SUITE_P(Jumps, RestartWithoutTimestamps,
                         ::testing::Values(ProbationCase{"Back100SameClock", -1100, 0},
                                           ProbationCase{"Back3000ClockBack", -4000, static_cast<std::uint32_t>(-90000)},
                                           ProbationCase{"Back500ClockBack", -1500, static_cast<std::uint32_t>(-48 * 2000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(St2022_7Merge, ARestartResetsBothLegsPositions)
{
    St2022_7Merge merge;
    St2022_7Merge::Counters c;
    for (std::uint32_t s = 0; s < 2000; ++s) {
        merge.offer({0, s, false, s * 48}, c);
        merge.offer({1, s, false, s * 48}, c);
    }
    ASSERT_TRUE(merge.legHave(1));
    // Leg 0 brings the restarted sender (behind, timestamps ahead).
    EXPECT_EQ(merge.offer({0, 500, false, 2000 * 48}, c), Verdict::Restart);
    EXPECT_EQ(c.resyncs, 1u);
    EXPECT_FALSE(merge.legHave(1)) << "the other leg's position belonged to the sender before";
    EXPECT_EQ(merge.legHighest(0), merge.highest());
}

}  // namespace
