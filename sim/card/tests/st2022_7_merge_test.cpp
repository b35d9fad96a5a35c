// The ST 2022-7 merge alone, fed two legs' packets in the order they would
// reach the card: a sender at 1080p59.94 (4,320 packets a frame, about
// 259,000 a second) or 2160p59.94 (four times that), each leg with its own
// delay (0-100 ms), loss and outages, senders that restart. Every packet
// that either leg brought must be taken exactly once, and every counter
// must say what happened. A sender that restarts (its numbers elsewhere,
// its timestamps going on or starting anew) or whose clock steps is two
// streams to the card, or one: each number of each is taken once, whatever
// its leg, its lag, or what the other leg did since.

#include <algorithm>
#include <array>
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

// The sender's timestamps from its restart frame on.
enum class Stamps {
    GoOn,    // on the same clock (a PTP-locked sender)
    Anew,    // from a random number (RFC 3550's random initial timestamp)
    Stepped  // stepped by `tsStep` ticks (a start time already past, a grandmaster change)
};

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
    Stamps stamps = Stamps::GoOn;
    std::int64_t tsStep = 0;        // with Stamps::Stepped
    bool randomRestart = false;     // at restartFrame the numbers go on from a random one
    bool low16 = false;             // only RTP's 16-bit number (no high half)
    std::uint32_t seed = 1;         // of the random number and timestamp
    int resyncs = -1;               // restarts the card follows; -1: one for a jump back, else none
    bool laggingSwaps = false;      // the lagging leg's packets arrive in swapped pairs
    // A second restart at restart2Frame (0: none), its numbers jumping by
    // restart2Jump and its timestamps as stamps2 say.
    unsigned restart2Frame = 0;
    std::int64_t restart2Jump = 0;
    Stamps stamps2 = Stamps::GoOn;
    std::int64_t tsStep2 = 0;
    // A second outage, on any leg.
    unsigned outage2Leg = 0;
    std::uint32_t outage2 = 0;
    std::uint32_t outage2At = 0;
    // The frame rate (fpsNum / fpsDen) and the timestamps' clock.
    unsigned fpsNum = 60000;
    unsigned fpsDen = 1001;
    std::uint32_t tsHz = 90000;
    // The lagging leg's delay is lagStepMs in frames [lagStepFrame,
    // lagBackFrame) (0: never): a path change, or a network emulator.
    unsigned lagStepFrame = 0;
    unsigned lagBackFrame = 0;
    double lagStepMs = 0;
    // One further copy on staleLeg, when frame staleFrame begins there, of
    // the packet sent staleAgoMs before (0: none).
    unsigned staleFrame = 0;
    unsigned staleLeg = 0;
    double staleAgoMs = 0;
    // The pipe sits idle this long before restartFrame (the sender stopped).
    double pauseMs = 0;
    // The lagging leg brings, in place of each of its copies, a packet of
    // a random number and timestamp (none goes on from another).
    bool randomLeg = false;
};

// The most a leg may lag the other: the table holds copies this long.
constexpr double kBudgetMs = St2022_7Merge::kDefaultKeepNs / 1e6;

struct Sent {
    std::uint32_t seq;  // as the sender numbered it (32 bits)
    std::uint32_t ts;
};

struct Arrival {
    double at;  // ms
    unsigned leg;
    std::uint32_t index;  // into the sent packets
    bool late = false;    // further behind its twin than the budget, or a stale copy
    bool random = false;  // of the leg of random identities
};

class MergeAtRate : public ::testing::TestWithParam<Case> {};

TEST_P(MergeAtRate, EveryPacketEitherLegBroughtIsTakenOnceAndTheCountersSayWhatHappened)
{
    const Case c = GetParam();
    const double fps = static_cast<double>(c.fpsNum) / c.fpsDen;
    const double pps = c.packetsPerFrame * fps;
    St2022_7Merge merge(St2022_7Merge::windowFor(pps, kWindowNs));

    // The sender: numbers from near a 16-bit wrap, 90 kHz frame timestamps
    // from near a 32-bit wrap, packets spread evenly over the frame.
    std::vector<Sent> sent;
    std::vector<double> sentAt;
    std::uint32_t seq = 0x0001FF00;
    std::uint32_t ts0 = 0xFFFF0000;
    std::mt19937 restartRng(c.seed);
    std::int64_t jump = c.restartJump;  // the numbers' jump at the restart
    for (unsigned f = 0; f < c.frames; ++f) {
        const auto frameTicks = [&c](unsigned frame) {
            return static_cast<std::uint32_t>(frame * std::uint64_t{c.tsHz} * c.fpsDen / c.fpsNum);
        };
        if (c.restartFrame > 0 && f == c.restartFrame) {
            if (c.randomRestart) {
                const std::uint32_t to = restartRng();
                jump = c.low16 ? static_cast<std::int16_t>(to - seq) : static_cast<std::int32_t>(to - seq);
                seq = to;
            } else {
                seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) + c.restartJump);
            }
            if (c.stamps == Stamps::Anew) {
                ts0 = restartRng() - frameTicks(f);
            } else if (c.stamps == Stamps::Stepped) {
                ts0 = static_cast<std::uint32_t>(static_cast<std::int64_t>(ts0) + c.tsStep);
            }
        }
        if (c.restart2Frame > 0 && f == c.restart2Frame) {
            seq = static_cast<std::uint32_t>(static_cast<std::int64_t>(seq) + c.restart2Jump);
            if (c.stamps2 == Stamps::Anew) {
                ts0 = restartRng() - frameTicks(f);
            } else if (c.stamps2 == Stamps::Stepped) {
                ts0 = static_cast<std::uint32_t>(static_cast<std::int64_t>(ts0) + c.tsStep2);
            }
        }
        const std::uint32_t ts = ts0 + frameTicks(f);
        for (std::uint32_t k = 0; k < c.packetsPerFrame; ++k) {
            sent.push_back({seq++, ts});
            sentAt.push_back((f + static_cast<double>(k) / c.packetsPerFrame) * 1000.0 / fps
                             + (c.restartFrame > 0 && f >= c.restartFrame ? c.pauseMs : 0));
        }
    }

    // What each leg brings, in arrival order. A copy that reaches the card
    // further behind its twin than the budget is late, whatever the other
    // leg did: the leg did not bring it in time.
    std::mt19937 rng(40);
    const unsigned leading = 1 - c.lagging;
    const auto lagOf = [&c](unsigned leg, std::uint32_t i) {
        const unsigned frame = i / c.packetsPerFrame;
        return leg != c.lagging ? 0.0
               : c.lagStepFrame > 0 && frame >= c.lagStepFrame && frame < c.lagBackFrame ? c.lagStepMs
                                                                                            : c.lagMs;
    };
    std::vector<Arrival> arrivals;
    std::array<std::uint64_t, 2> missing{};
    std::uint64_t expectLate = 0;
    std::vector<unsigned> copies(sent.size(), 0);
    std::array<std::vector<bool>, 2> broughtBy{std::vector<bool>(sent.size()), std::vector<bool>(sent.size())};
    for (unsigned leg = 0; leg < 2; ++leg) {
        for (std::uint32_t i = 0; i < sent.size(); ++i) {
            const bool dropped = (leg == leading && c.lossPercent > 0 && rng() % 10000 < c.lossPercent * 100)
                                 || (c.outage > 0 && leg == c.outageLeg && i >= c.outageAt && i < c.outageAt + c.outage)
                                 || (c.outage2 > 0 && leg == c.outage2Leg && i >= c.outage2At
                                     && i < c.outage2At + c.outage2);
            if (dropped || (c.randomLeg && leg == c.lagging)) {
                ++missing[leg];
            }
            if (c.randomLeg && leg == c.lagging) {
                arrivals.push_back({sentAt[i] + lagOf(leg, i), leg, i, false, true});
                continue;
            }
            if (dropped) {
                continue;
            }
            const bool late = lagOf(leg, i) > kBudgetMs;
            if (late) {
                ++missing[leg];
                ++expectLate;
            } else {
                ++copies[i];
                broughtBy[leg][i] = true;
            }
            const std::uint32_t at = leg == c.lagging && c.laggingSwaps && (i ^ 1) < sent.size() ? i ^ 1 : i;
            arrivals.push_back({sentAt[at] + lagOf(leg, i), leg, i, late});
        }
    }
    if (c.staleFrame > 0) {
        const std::uint32_t first = c.staleFrame * c.packetsPerFrame;
        const double at = sentAt[first] + lagOf(c.staleLeg, first);
        const auto j = static_cast<std::uint32_t>(
            std::upper_bound(sentAt.begin(), sentAt.end(), at - c.staleAgoMs) - sentAt.begin() - 1);
        arrivals.push_back({at, c.staleLeg, j, true});
        ++expectLate;
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    // Where the sender restarted in a way the card follows: the packet of
    // each such run that reaches the card first may be what shows the
    // restart, and where one leg alone brought it, it is not taken.
    const int resyncs = c.resyncs >= 0 ? c.resyncs : c.restartJump < 0 ? 1 : 0;
    std::vector<std::uint32_t> restartsAt;
    for (const unsigned f : {c.restartFrame, c.restart2Frame}) {
        if (resyncs > 0 && f > 0) {
            restartsAt.push_back(f * c.packetsPerFrame);
        }
    }
    std::vector<std::int64_t> showsRestart(restartsAt.size(), -1);
    std::vector<bool> shownLate(restartsAt.size());

    St2022_7Merge::Counters counters;
    std::vector<unsigned> taken(sent.size(), 0);
    std::uint64_t late = 0, duplicates = 0, lateNotJudgedLate = 0;
    std::uint64_t randomTaken = 0, randomLate = 0, randomCopies = 0;
    std::mt19937 strays(c.seed + 1000);
    for (const Arrival& a : arrivals) {
        if (a.random) {
            St2022_7Merge::Packet p;
            p.leg = a.leg;
            p.seq = c.low16 ? strays() & 0xFFFF : strays();
            p.extended = !c.low16;
            p.timestamp = strays();
            p.arrivalNs = static_cast<std::uint64_t>(a.at * 1e6);
            const Verdict v = merge.offer(p, counters);
            randomCopies += v == Verdict::Duplicate ? 1 : 0;
            randomLate += v == Verdict::Late ? 1 : 0;
            randomTaken += v != Verdict::Duplicate && v != Verdict::Late ? 1 : 0;
            continue;
        }
        for (std::size_t k = 0; k < restartsAt.size(); ++k) {
            const bool inRun = a.index >= restartsAt[k] && (k + 1 == restartsAt.size() || a.index < restartsAt[k + 1]);
            if (inRun && !a.late && !shownLate[k] && counters.resyncs <= k) {
                showsRestart[k] = a.index;  // before the merge followed the restart
            }
        }
        const Sent& s = sent[a.index];
        St2022_7Merge::Packet p;
        p.leg = a.leg;
        p.seq = c.low16 ? s.seq & 0xFFFF : c.highHalf ? s.seq : (s.seq & 0xFFFF) | 0x00070000;
        p.extended = !c.low16;
        p.timestamp = s.ts;
        p.arrivalNs = static_cast<std::uint64_t>(a.at * 1e6);
        const Verdict v = merge.offer(p, counters);
        for (std::size_t k = 0; k < restartsAt.size(); ++k) {
            if (showsRestart[k] == a.index && !shownLate[k]) {
                shownLate[k] = v == Verdict::Late;  // the jump that showed it, not yet confirmed
            }
        }
        if (a.late && v != Verdict::Late) {
            ++lateNotJudgedLate;
            continue;
        }
        if (v == Verdict::Duplicate) {
            ++duplicates;
        } else if (v == Verdict::Late) {
            ++late;
        } else {
            ++taken[a.index];
        }
    }

    // The copy that showed a restart came before the restart was known: it
    // is late, and the packet is taken only where the other leg brings it
    // too.
    std::vector<bool> shownAlone(sent.size());
    std::uint64_t shown = 0, shownTwice = 0;
    for (std::size_t k = 0; k < restartsAt.size(); ++k) {
        if (shownLate[k]) {
            ++shown;
            shownAlone[showsRestart[k]] = copies[showsRestart[k]] == 1;
            shownTwice += copies[showsRestart[k]] > 1 ? 1 : 0;
        }
    }
    std::uint64_t unique = 0, twice = 0, notTaken = 0, takenTwice = 0;
    for (std::uint32_t i = 0; i < sent.size(); ++i) {
        unique += copies[i] > 0 && !shownAlone[i] ? 1 : 0;
        twice += copies[i] > 1 ? 1 : 0;
        notTaken += copies[i] > 0 && taken[i] == 0 && !shownAlone[i] ? 1 : 0;
        takenTwice += taken[i] > 1 ? 1 : 0;
    }
    const std::string seen = "window " + std::to_string(merge.window()) + ": packets " + std::to_string(counters.packets)
                             + ", lost " + std::to_string(counters.lost) + ", leg lost "
                             + std::to_string(counters.legLost[0]) + "/" + std::to_string(counters.legLost[1])
                             + ", duplicates " + std::to_string(counters.duplicates) + ", late "
                             + std::to_string(counters.late) + ", resyncs " + std::to_string(counters.resyncs);
    EXPECT_EQ(notTaken, 0u) << "packets a leg brought that the merge gave up; " << seen;
    EXPECT_EQ(takenTwice, 0u) << "packets taken twice; " << seen;
    EXPECT_EQ(lateNotJudgedLate, 0u) << "copies beyond the budget taken or judged copies; " << seen;
    EXPECT_EQ(late, expectLate + shown) << seen;
    // A packet of random identity is late, or taken for a stream to come
    // that no packet goes on from; it is no copy.
    EXPECT_EQ(randomCopies, 0u) << seen;
    EXPECT_EQ(counters.late, expectLate + shown + randomLate) << seen;
    EXPECT_EQ(counters.packets, unique + randomTaken) << seen;
    EXPECT_EQ(counters.duplicates, twice - shownTwice) << seen;
    EXPECT_EQ(duplicates, twice - shownTwice) << seen;
    EXPECT_EQ(counters.resyncs, static_cast<std::uint64_t>(resyncs)) << seen;
    // A forward jump the card does not take for a restart looks to it
    // exactly like packets that never came; a restart loses nothing.
    const std::uint64_t jumped = resyncs == 0 && jump > 0 ? static_cast<std::uint64_t>(jump) : 0;
    // A number neither leg brought is lost inside a stream; at the seam of
    // two (before the first or after the last any leg brought of one) it
    // cannot be told. Nor is what a leg missed before its first packet.
    std::vector<std::uint32_t> seams{0};
    for (const unsigned f : {c.restartFrame, c.restart2Frame}) {
        if (resyncs > 0 && f > 0) {
            seams.push_back(f * c.packetsPerFrame);
        }
    }
    seams.push_back(static_cast<std::uint32_t>(sent.size()));
    std::uint64_t lostInside = 0;
    std::vector<bool> atSeam(sent.size());
    for (std::size_t k = 0; k + 1 < seams.size(); ++k) {
        std::uint32_t first = seams[k];
        std::uint32_t last = seams[k + 1];
        while (first < last && copies[first] == 0) {
            ++first;
        }
        while (last > first && copies[last - 1] == 0) {
            --last;
        }
        for (std::uint32_t i = seams[k]; i < seams[k + 1]; ++i) {
            if (copies[i] == 0 && i >= first && i < last) {
                ++lostInside;
            } else if (copies[i] == 0) {
                atSeam[i] = true;
            }
        }
    }
    std::array<std::uint64_t, 2> untold{};
    for (unsigned leg = 0; leg < 2; ++leg) {
        bool listening = false;
        for (std::uint32_t i = 0; i < sent.size(); ++i) {
            listening = listening || broughtBy[leg][i];
            untold[leg] += !broughtBy[leg][i] && (atSeam[i] || !listening) ? 1 : 0;
        }
    }
    EXPECT_EQ(counters.lost, jumped + lostInside) << "numbers no leg brought; " << seen;
    EXPECT_EQ(counters.legLost[0], missing[0] + jumped - untold[0]) << "numbers leg 0 did not bring; " << seen;
    EXPECT_EQ(counters.legLost[1], missing[1] + jumped - untold[1]) << "numbers leg 1 did not bring; " << seen;
}

constexpr std::uint32_t k1080 = 4320, k2160 = 17280;
// 5,520 x 3,120 at 4:2:2 10-bit, 1,000-byte payloads: about 5.2 M packets
// a second at 120 frames.
constexpr std::uint32_t kLargest = 43056;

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
        Case{"HD_NoHighHalfLag30ms", k1080, 60, 30, 1, 5, 0, 0, 0, 0, 0, false},
        Case{"UHD_NoHighHalfLag30ms", k2160, 20, 30, 1, 5, 0, 0, 0, 0, 0, false},
        // The lagging leg's packets reordered (each pair swapped).
        Case{.name = "HD_NoSkewLaggingLegReorders", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0,
             .lagging = 1, .lossPercent = 5, .laggingSwaps = true},
        Case{.name = "HD_Lag8msLaggingLegReorders", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .laggingSwaps = true},
        Case{.name = "HD_AnewBack3000Lag8msLaggingLegReorders", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 8, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Anew, .seed = 32, .laggingSwaps = true},
        // Restarts whose timestamps go on, with 16-bit numbers.
        Case{.name = "HD_RestartBack3000Lag8ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .low16 = true},
        Case{.name = "HD_RestartBack3000Lag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .restartJump = -3000, .restartFrame = 15, .low16 = true},
        // Restarts whose timestamps start anew: numbers 3,000 behind, far
        // (millions away) or random.
        Case{.name = "HD_AnewBack3000", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew, .seed = 11},
        Case{.name = "HD_AnewBack3000Lag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew, .seed = 12},
        Case{.name = "HD_AnewBack3000Lag8msLoss", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew,
             .seed = 13},
        Case{.name = "HD_AnewBack3000Lag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew,
             .seed = 14},
        Case{.name = "HD_AnewBack3000Lag100msPrimaryLags", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 0, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Anew, .seed = 15},
        Case{.name = "HD_AnewBack3000Lag8ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew, .low16 = true,
             .seed = 16},
        Case{.name = "HD_AnewBack3000Lag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Anew,
             .low16 = true, .seed = 17},
        Case{.name = "HD_AnewAhead1900000Lag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartJump = 1'900'000, .restartFrame = 15,
             .stamps = Stamps::Anew, .seed = 18, .resyncs = 1},
        Case{.name = "HD_AnewAhead122356789Lag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = 122'356'789, .restartFrame = 15,
             .stamps = Stamps::Anew, .seed = 19, .resyncs = 1},
        Case{.name = "HD_AnewBack1900000Lag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = -1'900'000, .restartFrame = 15,
             .stamps = Stamps::Anew, .seed = 20},
        Case{.name = "HD_AnewRandom", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew, .randomRestart = true, .seed = 21,
             .resyncs = 1},
        Case{.name = "HD_AnewRandomLag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8, .lagging = 1,
             .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew, .randomRestart = true, .seed = 22,
             .resyncs = 1},
        Case{.name = "HD_AnewRandomLag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew,
             .randomRestart = true, .seed = 23, .resyncs = 1},
        Case{.name = "HD_AnewRandom16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew, .randomRestart = true,
             .low16 = true, .seed = 24, .resyncs = 1},
        Case{.name = "HD_AnewRandomLag8ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew,
             .randomRestart = true, .low16 = true, .seed = 25, .resyncs = 1},
        Case{.name = "HD_AnewRandomLag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Anew,
             .randomRestart = true, .low16 = true, .seed = 26, .resyncs = 1},
        Case{.name = "HD_AnewAhead4537_16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0,
             .lagging = 1, .lossPercent = 5, .restartJump = 4537, .restartFrame = 15, .stamps = Stamps::Anew,
             .low16 = true, .seed = 27, .resyncs = 1},
        Case{.name = "HD_AnewAhead4537Lag8ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartJump = 4537, .restartFrame = 15, .stamps = Stamps::Anew,
             .low16 = true, .seed = 28, .resyncs = 1},
        Case{.name = "HD_AnewAhead4537Lag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = 4537, .restartFrame = 15, .stamps = Stamps::Anew,
             .low16 = true, .seed = 29, .resyncs = 1},
        Case{.name = "HD_AnewAhead4537Lag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = 4537, .restartFrame = 15, .stamps = Stamps::Anew,
             .seed = 30, .resyncs = 1},
        Case{.name = "UHD_AnewBack5000Lag50msPrimaryLags", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 0, .lossPercent = 5, .restartJump = -5000, .restartFrame = 10,
             .stamps = Stamps::Anew, .seed = 31},
        // The sender restarts before the lagging leg's first packet came.
        Case{.name = "HD_AnewBack3000Lag100msRestartBeforeTheLaggingLegsFirst", .packetsPerFrame = k1080,
             .frames = 20, .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -3000,
             .restartFrame = 3, .stamps = Stamps::Anew, .seed = 33},
        Case{.name = "HD_RestartBack3000Lag100msRestartBeforeTheLaggingLegsFirst", .packetsPerFrame = k1080,
             .frames = 20, .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -3000,
             .restartFrame = 3},
        // A sender that restarts 3,000 behind with a start time already
        // past: its timestamps a second back.
        Case{.name = "HD_PastBack3000", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartJump = -3000, .restartFrame = 15, .stamps = Stamps::Stepped,
             .tsStep = -90000},
        Case{.name = "HD_PastBack3000Lag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Stepped, .tsStep = -90000},
        Case{.name = "HD_PastBack3000Lag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Stepped, .tsStep = -90000, .low16 = true},
        // The sender's clock steps (a grandmaster change) while its numbers
        // go on: back 10 s or an hour, forward 10 s or an hour.
        Case{.name = "HD_TimeStepBack", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = -900000},
        Case{.name = "HD_TimeStepBackLag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped,
             .tsStep = -900000},
        Case{.name = "HD_TimeStepBackLag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped,
             .tsStep = -900000},
        Case{.name = "HD_TimeStepBackAnHourLag100msPrimaryLags", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 0, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped,
             .tsStep = -324'000'000},
        Case{.name = "HD_TimeStepBackLag8ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = -900000,
             .low16 = true},
        Case{.name = "HD_TimeStepBackLag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = -900000,
             .low16 = true},
        Case{.name = "HD_TimeStepForward", .packetsPerFrame = k1080, .frames = 30, .lagMs = 0, .lagging = 1,
             .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = 900000},
        Case{.name = "HD_TimeStepForwardLag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = 900000},
        Case{.name = "HD_TimeStepForwardAnHourLag100ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped,
             .tsStep = 324'000'000},
        Case{.name = "HD_TimeStepForwardLag100ms16Bit", .packetsPerFrame = k1080, .frames = 30, .lagMs = 100,
             .lagging = 1, .lossPercent = 5, .restartFrame = 15, .stamps = Stamps::Stepped, .tsStep = 900000,
             .low16 = true},
        // One leg loses the last 50 packets before a restart and the first
        // 100 after it (a path still coming up): its own numbers go on
        // across the restart.
        Case{.name = "HD_RestartBack3000BurstAcrossTheRestartNoSkew", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 0, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .outageLeg = 1, .outage = 150, .outageAt = 15 * k1080 - 50},
        Case{.name = "HD_RestartBack3000BurstAcrossTheRestartOnTheLaggingLegLag8ms", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 8, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .outageLeg = 1, .outage = 150, .outageAt = 15 * k1080 - 50},
        Case{.name = "HD_RestartBack3000BurstAcrossTheRestartOnTheLeadingLegLag50ms", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50},
        Case{.name = "HD_AnewBack3000BurstAcrossTheRestartLag100ms16Bit", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .outageLeg = 1, .outage = 150, .outageAt = 15 * k1080 - 50, .stamps = Stamps::Anew, .low16 = true,
             .seed = 41},
        Case{.name = "UHD_RestartBack5000BurstAcrossTheRestartLag50ms", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -5000, .restartFrame = 10,
             .outageLeg = 1, .outage = 150, .outageAt = 10 * k2160 - 50},
        Case{.name = "UHD_AnewBack5000BurstAcrossTheRestartOnTheLeadingLegLag16ms16Bit", .packetsPerFrame = k2160,
             .frames = 20, .lagMs = 16, .lagging = 1, .lossPercent = 5, .restartJump = -5000, .restartFrame = 10,
             .outageLeg = 0, .outage = 150, .outageAt = 10 * k2160 - 50, .stamps = Stamps::Anew, .low16 = true,
             .seed = 42},
        // A restart 100 back: the leg that lost the burst sees its own
        // numbers go on across it.
        Case{.name = "HD_RestartBack100BurstAcrossTheRestartNoSkew", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 0, .lagging = 1, .lossPercent = 5, .restartJump = -100, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50},
        Case{.name = "HD_PastBack100BurstAcrossTheRestartOnTheLeadingLegLag8ms", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 8, .lagging = 1, .lossPercent = 5, .restartJump = -100, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50, .stamps = Stamps::Stepped,
             .tsStep = -90000},
        Case{.name = "HD_RestartBack100BurstAcrossTheRestartOnTheLeadingLegLag50ms", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -100, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50},
        Case{.name = "HD_AnewBack100BurstAcrossTheRestartOnTheLeadingLegLag100ms16Bit", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -100, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50, .stamps = Stamps::Anew, .low16 = true,
             .seed = 46},
        Case{.name = "UHD_RestartBack100BurstAcrossTheRestartOnTheLeadingLegLag50ms", .packetsPerFrame = k2160,
             .frames = 20, .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -100, .restartFrame = 10,
             .outageLeg = 0, .outage = 150, .outageAt = 10 * k2160 - 50},
        // Bursts on both legs around a restart, overlapping on 30 numbers.
        Case{.name = "HD_PastBack3000BurstsOnBothLegsAcrossTheRestartLag8ms16Bit", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 8, .lagging = 1, .restartJump = -3000, .restartFrame = 15, .outageLeg = 1,
             .outage = 150, .outageAt = 15 * k1080 - 50, .stamps = Stamps::Stepped, .tsStep = -90000,
             .low16 = true, .outage2Leg = 0, .outage2 = 80, .outage2At = 15 * k1080 - 100},
        Case{.name = "HD_RestartBack3000BurstsOnBothLegsAcrossTheRestartLag50ms", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 50, .lagging = 0, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .outageLeg = 0, .outage = 150, .outageAt = 15 * k1080 - 50, .outage2Leg = 1, .outage2 = 300,
             .outage2At = 15 * k1080 + 20},
        // Two restarts closer together than the skew: the lagging leg is
        // two streams back when the leading leg shows the second.
        Case{.name = "HD_TwoRestartsBack3000_17msApartLag50ms", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 10,
             .resyncs = 2, .restart2Frame = 11, .restart2Jump = -3000},
        Case{.name = "HD_TwoRestartsBack3000_17msApartLag50ms16Bit", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 10,
             .low16 = true, .resyncs = 2, .restart2Frame = 11, .restart2Jump = -3000},
        Case{.name = "HD_TwoRestartsAnew33msApartLag100msPrimaryLags", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 0, .lossPercent = 5, .restartJump = -3000, .restartFrame = 10,
             .stamps = Stamps::Anew, .seed = 43, .resyncs = 2, .restart2Frame = 12, .restart2Jump = -3000,
             .stamps2 = Stamps::Anew},
        Case{.name = "HD_TwoRestartsAnewBackThenAhead17msApartLag50ms16Bit", .packetsPerFrame = k1080,
             .frames = 30, .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 10,
             .stamps = Stamps::Anew, .low16 = true, .seed = 44, .resyncs = 2, .restart2Frame = 11,
             .restart2Jump = 4537, .stamps2 = Stamps::Anew},
        Case{.name = "UHD_TwoRestartsBack5000_17msApartLag50msPrimaryLags", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 0, .lossPercent = 5, .restartJump = -5000, .restartFrame = 8, .resyncs = 2,
             .restart2Frame = 9, .restart2Jump = -5000},
        Case{.name = "UHD_TwoRestartsBack5000_17msApartLag100ms16Bit", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -5000, .restartFrame = 8,
             .low16 = true, .resyncs = 2, .restart2Frame = 9, .restart2Jump = -5000},
        // A 32-bit sender restarting 32,769 to 65,535 numbers back within
        // the same high half: no 16-bit sender.
        Case{.name = "HD_RestartBack40000SameHighHalfLag50ms", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 50, .lagging = 1, .lossPercent = 5, .restartJump = -40000, .restartFrame = 15},
        Case{.name = "HD_RestartBack60000SameHighHalfLag100ms", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -60000, .restartFrame = 15},
        Case{.name = "UHD_RestartBack40000SameHighHalfLag32ms", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 32, .lagging = 1, .lossPercent = 5, .restartJump = -40000, .restartFrame = 10},
        Case{.name = "UHD_AnewBack40000SameHighHalfLag50msPrimaryLags", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 0, .lossPercent = 5, .restartJump = -40000, .restartFrame = 10,
             .stamps = Stamps::Anew, .seed = 45},
        // Two restarts in quick succession, each with timestamps a second
        // back.
        Case{.name = "HD_TwoRestartsBack3000TimestampsBackNoSkew", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 0, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Stepped, .tsStep = -90000, .resyncs = 2, .restart2Frame = 16,
             .restart2Jump = -3000, .stamps2 = Stamps::Stepped, .tsStep2 = -90000},
        Case{.name = "HD_TwoRestartsBack3000TimestampsBackLag8ms", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 8, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Stepped, .tsStep = -90000, .resyncs = 2, .restart2Frame = 16,
             .restart2Jump = -3000, .stamps2 = Stamps::Stepped, .tsStep2 = -90000},
        Case{.name = "HD_TwoRestartsBack3000TimestampsBackLag100ms16Bit", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 100, .lagging = 1, .lossPercent = 5, .restartJump = -3000, .restartFrame = 15,
             .stamps = Stamps::Stepped, .tsStep = -90000, .low16 = true, .resyncs = 2, .restart2Frame = 16,
             .restart2Jump = -3000, .stamps2 = Stamps::Stepped, .tsStep2 = -90000},
        Case{.name = "UHD_TwoRestartsBack5000TimestampsBackNoSkew", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 0, .lagging = 1, .lossPercent = 5, .restartJump = -5000, .restartFrame = 10,
             .stamps = Stamps::Stepped, .tsStep = -90000, .resyncs = 2, .restart2Frame = 11,
             .restart2Jump = -5000, .stamps2 = Stamps::Stepped, .tsStep2 = -90000},
        // A leg whose delay grows past the budget and comes back: its copies
        // meanwhile are late, the other leg's stream goes on untouched.
        Case{.name = "HD_LagGrowsFrom8To250msAndBack", .packetsPerFrame = k1080, .frames = 60, .lagMs = 8,
             .lagging = 1, .lagStepFrame = 15, .lagBackFrame = 40, .lagStepMs = 250},
        Case{.name = "UHD_LagGrowsFrom8To250msAndBackLoss", .packetsPerFrame = k2160, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 1, .lagStepFrame = 8, .lagBackFrame = 20, .lagStepMs = 250},
        Case{.name = "UHD_LagGrowsFrom8To250msAndBack16Bit", .packetsPerFrame = k2160, .frames = 30,
             .lagMs = 8, .lagging = 1, .low16 = true, .lagStepFrame = 8, .lagBackFrame = 20, .lagStepMs = 250},
        // One stale copy, older than the table holds, on either leg.
        Case{.name = "HD_StaleCopy250msOnTheLaggingLeg", .packetsPerFrame = k1080, .frames = 60, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .staleFrame = 30, .staleLeg = 1, .staleAgoMs = 250},
        Case{.name = "HD_StaleCopy250msOnTheLeadingLeg", .packetsPerFrame = k1080, .frames = 60, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .staleFrame = 30, .staleLeg = 0, .staleAgoMs = 250},
        Case{.name = "UHD_StaleCopy250msOnTheLeadingLeg16Bit", .packetsPerFrame = k2160, .frames = 30,
             .lagMs = 30, .lagging = 1, .lossPercent = 5, .low16 = true, .staleFrame = 20, .staleLeg = 0,
             .staleAgoMs = 250},
        // Audio: one packet a millisecond, 48 kHz timestamps.
        Case{.name = "Audio_StaleCopy210msOnTheLaggingLeg16Bit", .packetsPerFrame = 1, .frames = 3000,
             .lagMs = 8, .lagging = 1, .lossPercent = 5, .low16 = true, .fpsNum = 1000, .fpsDen = 1,
             .tsHz = 48000, .staleFrame = 1500, .staleLeg = 1, .staleAgoMs = 210},
        // A pipe idle for 40 minutes (its copies' ages must not wrap), then
        // the sender again, its timestamps 40 minutes on.
        Case{.name = "UHD_Lag70msAfterA40MinutePause", .packetsPerFrame = k2160, .frames = 24, .lagMs = 70,
             .lagging = 1, .restartFrame = 16, .stamps = Stamps::Stepped, .tsStep = 40ll * 60 * 90000,
             .resyncs = 1, .pauseMs = 40.0 * 60 * 1000},
        Case{.name = "UHD120_Lag40msAfterA40MinutePause", .packetsPerFrame = k2160, .frames = 40, .lagMs = 40,
             .lagging = 1, .restartFrame = 32, .stamps = Stamps::Stepped, .tsStep = 40ll * 60 * 90000,
             .resyncs = 1, .fpsNum = 120000, .fpsDen = 1001, .pauseMs = 40.0 * 60 * 1000},
        // The top rates the card accepts: 2160p119.88 and 5,520 x 3,120 at
        // 120 frames a second.
        Case{.name = "UHD120_Lag95msOneLostPacket", .packetsPerFrame = k2160, .frames = 40, .lagMs = 95,
             .lagging = 1, .outageLeg = 0, .outage = 1, .outageAt = 200000, .fpsNum = 120000, .fpsDen = 1001},
        Case{.name = "UHD120_Lag100msLossOneIn10000", .packetsPerFrame = k2160, .frames = 40, .lagMs = 100,
             .lagging = 1, .lossPercent = 0.01, .fpsNum = 120000, .fpsDen = 1001},
        Case{.name = "UHD120_Lag100msLoss2PrimaryLags", .packetsPerFrame = k2160, .frames = 40, .lagMs = 100,
             .lagging = 0, .lossPercent = 2, .fpsNum = 120000, .fpsDen = 1001},
        Case{.name = "UHD_TwoRestartsBack5000_33msApartLoss2Lag70ms", .packetsPerFrame = k2160, .frames = 24,
             .lagMs = 70, .lagging = 1, .lossPercent = 2, .restartJump = -5000, .restartFrame = 10, .resyncs = 2,
             .restart2Frame = 12, .restart2Jump = -5000},
        Case{.name = "Largest_Lag70ms", .packetsPerFrame = kLargest, .frames = 36, .lagMs = 70, .lagging = 1,
             .fpsNum = 120, .fpsDen = 1},
        Case{.name = "Largest_Lag100msLoss1PrimaryLags", .packetsPerFrame = kLargest, .frames = 36,
             .lagMs = 100, .lagging = 0, .lossPercent = 1, .fpsNum = 120, .fpsDen = 1},
        // 16-bit numbers (a video sender that leaves the high half alone,
        // and RTP's own): the leading leg joins 100,000 packets late.
        Case{.name = "UHD_LeadingLegJoinsLateNoHighHalfLag50ms", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 1, .outageLeg = 0, .outage = 100000, .outageAt = 0, .highHalf = false},
        Case{.name = "UHD_LeadingLegJoinsLate16BitLag50msLoss", .packetsPerFrame = k2160, .frames = 20,
             .lagMs = 50, .lagging = 1, .lossPercent = 2, .outageLeg = 0, .outage = 100000, .outageAt = 0,
             .low16 = true},
        // A leg of random identities beside a good one (that loses 5 %).
        Case{.name = "HD_RandomLegBesideAGoodOneLag8ms", .packetsPerFrame = k1080, .frames = 30, .lagMs = 8,
             .lagging = 1, .lossPercent = 5, .randomLeg = true},
        Case{.name = "HD_RandomLegBesideAGoodOnePrimaryRandomLag1ms", .packetsPerFrame = k1080, .frames = 30,
             .lagMs = 1, .lagging = 0, .lossPercent = 5, .randomLeg = true},
        Case{.name = "UHD_RandomLegBesideAGoodOneLag30ms", .packetsPerFrame = k2160, .frames = 20, .lagMs = 30,
             .lagging = 1, .lossPercent = 5, .randomLeg = true}),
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
    // A packet a millisecond, 3 windows of them: the first passed 12 s ago.
    St2022_7Merge merge(St2022_7Merge::kMinWindow);
    St2022_7Merge::Counters c;
    constexpr std::uint32_t kPackets = 3 * St2022_7Merge::kMinWindow;
    for (std::uint32_t s = 0; s < kPackets; ++s) {
        ASSERT_EQ(merge.offer({0, 1000 + s, true, s / 100, s * 1'000'000ull}, c), Verdict::Accept);
    }
    // Leg 1 brings a copy from further back than the table holds.
    EXPECT_EQ(merge.offer({1, 1000, true, 0, kPackets * 1'000'000ull}, c), Verdict::Late);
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

TEST_P(RestartWithoutTimestamps, TheRestartIsFollowedAndNoPacketOfItGivenUp)
{
    // 16-bit numbers (audio): a sender that restarted behind its last
    // number with a timestamp that does not say so.
    const ProbationCase c = GetParam();
    St2022_7Merge merge;
    St2022_7Merge::Counters counters;
    // A packet a millisecond.
    std::uint32_t seq = 100, ts = 5000000;
    std::uint64_t at = 0;
    for (unsigned i = 0; i < 1000; ++i, ++seq, ts += 48, at += 1'000'000) {
        for (unsigned leg = 0; leg < 2; ++leg) {
            merge.offer({leg, seq & 0xFFFF, false, ts, at}, counters);
        }
    }
    seq = static_cast<std::uint32_t>(static_cast<std::int32_t>(seq) + c.jump);
    ts += c.tsStep;
    // Each packet of the restarted sender is taken once, from one leg or
    // the other: the first copy of its first packet waits for the other
    // leg's to confirm the jump.
    std::vector<unsigned> taken;
    for (unsigned i = 0; i < 10; ++i, ++seq, ts += 48, at += 1'000'000) {
        unsigned times = 0;
        for (unsigned leg = 0; leg < 2; ++leg) {
            const Verdict v = merge.offer({leg, seq & 0xFFFF, false, ts, at}, counters);
            times += v != Verdict::Duplicate && v != Verdict::Late ? 1 : 0;
        }
        taken.push_back(times);
    }
    EXPECT_EQ(counters.resyncs, 1u);
    EXPECT_EQ(counters.lost, 0u);
    EXPECT_LE(counters.late, 1u);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1u), 10);
    EXPECT_EQ(counters.packets, 1000u + 10);
}

INSTANTIATE_TEST_SUITE_P(Jumps, RestartWithoutTimestamps,
                         ::testing::Values(ProbationCase{"Back100SameClock", -1100, 0},
                                           ProbationCase{"Back3000ClockBack", -4000, static_cast<std::uint32_t>(-90000)},
                                           ProbationCase{"Back500ClockBack", -1500, static_cast<std::uint32_t>(-48 * 2000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(St2022_7Merge, PacketsReorderedOnTheirLegPastReorderingAreNoRestart)
{
    // 1080p59.94 frames (one timestamp a frame); leg 1 lost ten packets,
    // leg 0 brings them a hundred packets late: they have the timestamp
    // the stream had at their numbers.
    St2022_7Merge merge(St2022_7Merge::windowFor(k1080 * kFramesPerSecond, kWindowNs));
    St2022_7Merge::Counters c;
    const auto ts = [](std::uint32_t s) { return s / k1080 * 1501; };
    std::vector<Verdict> reordered;
    for (std::uint32_t s = 0; s < 20000; ++s) {
        if (s < 10000 || s >= 10010) {
            ASSERT_EQ(merge.offer({0, s, true, ts(s)}, c), Verdict::Accept) << s;
        }
        if (s == 10100) {
            for (std::uint32_t late = 10000; late < 10010; ++late) {
                reordered.push_back(merge.offer({0, late, true, ts(late)}, c));
            }
        }
        if (s < 10000 || s >= 10010) {
            ASSERT_EQ(merge.offer({1, s, true, ts(s)}, c), Verdict::Duplicate) << s;
        }
    }
    EXPECT_EQ(std::count(reordered.begin(), reordered.end(), Verdict::Accept), 10);
    EXPECT_EQ(c.resyncs, 0u);
    EXPECT_EQ(c.packets, 20000u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_EQ(c.legLost[0], 0u);
    EXPECT_EQ(c.legLost[1], 10u);
}

TEST(St2022_7Merge, APacketOfTheStreamBeforeReorderedBehindTheRestartIsTakenForIt)
{
    // Leg 0 brings the restarted sender's first packet (3,000 behind, its
    // timestamps anew) before two of the stream before, one leg 1 brought
    // and one it lost.
    St2022_7Merge merge(St2022_7Merge::windowFor(k1080 * kFramesPerSecond, kWindowNs));
    St2022_7Merge::Counters c;
    const auto ts = [](std::uint32_t s) { return 900000 + s / k1080 * 1501; };
    const std::uint32_t last = 20000, first = last - 3000, anew = 0x80000000;
    for (std::uint32_t s = 0; s <= last; ++s) {
        if (s != last - 5 && s != last - 105) {
            merge.offer({0, s, true, ts(s)}, c);
        }
        if (s != last - 105) {
            merge.offer({1, s, true, ts(s)}, c);
        }
    }
    // The jump waits for a packet that goes on from it; the two of the
    // stream before are still of the current stream.
    EXPECT_EQ(merge.offer({0, first, true, anew}, c), Verdict::Late);
    EXPECT_EQ(merge.offer({0, last - 5, true, ts(last - 5)}, c), Verdict::Duplicate) << "leg 1 brought it";
    EXPECT_EQ(merge.offer({0, last - 105, true, ts(last - 105)}, c), Verdict::Accept) << "no leg had brought it";
    EXPECT_EQ(merge.offer({1, first, true, anew}, c), Verdict::Resync) << "both legs show the jump";
    for (std::uint32_t s = first + 1; s < first + 100; ++s) {
        EXPECT_EQ(merge.offer({0, s, true, anew}, c), Verdict::Accept) << s;
        EXPECT_EQ(merge.offer({1, s, true, anew}, c), Verdict::Duplicate) << s;
    }
    EXPECT_EQ(c.resyncs, 1u);
    EXPECT_EQ(c.packets, last + 1 + 100);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.late, 1u);
    EXPECT_EQ(c.legLost[0], 0u);
    EXPECT_EQ(c.legLost[1], 1u);
}

TEST(St2022_7Merge, ALegBackAfterALongSilenceJoinsTheStream)
{
    // 16-bit numbers at 1,000 packets a second (48 kHz): leg 1 is silent
    // for 100 s, longer than timestamps tell a restart from a clock going
    // on, and its numbers wrapped meanwhile.
    St2022_7Merge merge;
    St2022_7Merge::Counters c;
    constexpr std::uint32_t kSilent = 100000;
    for (std::uint32_t s = 0; s < kSilent + 2000; ++s) {
        const std::uint64_t at = s * 1'000'000ull;
        merge.offer({0, s & 0xFFFF, false, s * 48, at}, c);
        if (s < 1000 || s >= 1000 + kSilent) {
            merge.offer({1, s & 0xFFFF, false, s * 48, at}, c);
        }
    }
    EXPECT_EQ(c.resyncs, 0u);
    EXPECT_EQ(c.packets, kSilent + 2000);
    EXPECT_EQ(c.duplicates, 2000u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_EQ(c.legLost[1], kSilent);
    EXPECT_TRUE(merge.legHave(1));
    EXPECT_EQ(merge.legHighest(1), merge.highest());
}

TEST(St2022_7Merge, AStreamWhoseTimestampsCameBackToItsFirstStillPlacesALegAheadOfIt)
{
    // 16-bit numbers whose timestamps step twice and come back to the first
    // (a clock flipping between two values): they tell no rate. Leg 1's
    // first packet, later in time and a few numbers ahead, joins the stream.
    St2022_7Merge merge;
    St2022_7Merge::Counters c;
    constexpr std::uint32_t kTs = 900000;
    const std::array<std::uint32_t, 3> stamps{kTs, kTs + 3000, kTs};
    for (std::uint32_t s = 0; s < stamps.size(); ++s) {
        EXPECT_EQ(merge.offer({0, 100 + s, false, stamps[s], s * 1'000'000ull}, c), Verdict::Accept) << s;
    }
    EXPECT_EQ(merge.offer({1, 110, false, kTs + 1500, 3'000'000}, c), Verdict::Accept);
    EXPECT_EQ(c.packets, 4u);
    EXPECT_EQ(c.lost, 7u);
}

TEST(St2022_7Merge, ASenderThatRestartsOnEveryPacketHasEachTakenOnce)
{
    // At the 2160p59.94 window: every packet's number and timestamp start
    // anew, leg 1 bringing each right after leg 0. A restart costs the same
    // whatever the window, so this many of them end at once. Each jump
    // waits on leg 0 until leg 1 shows it too: taken once, from leg 1.
    St2022_7Merge merge(St2022_7Merge::windowFor(k2160 * kFramesPerSecond, kWindowNs));
    St2022_7Merge::Counters c;
    std::mt19937 rng(5);
    constexpr unsigned kPackets = 50000;
    unsigned taken = 0, restarts = 0;
    for (unsigned i = 0; i < kPackets; ++i) {
        const std::uint32_t seq = rng(), ts = rng();
        const std::uint64_t at = i * 1000ull;
        for (const auto& [leg, when] : {std::pair{0u, at}, std::pair{1u, at + 500}}) {
            const Verdict v = merge.offer({leg, seq, true, ts, when}, c);
            taken += v != Verdict::Duplicate && v != Verdict::Late ? 1 : 0;
            restarts += v == Verdict::Resync || v == Verdict::Restart ? 1 : 0;
        }
    }
    EXPECT_EQ(taken, kPackets);
    EXPECT_EQ(restarts, kPackets - 1);
    EXPECT_EQ(c.packets, kPackets);
    EXPECT_EQ(c.duplicates, 1u);
    EXPECT_EQ(c.resyncs, kPackets - 1u);
    EXPECT_EQ(c.late, kPackets - 1u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.legLost[0], 0u);
    EXPECT_EQ(c.legLost[1], 0u);
}

TEST(St2022_7Merge, ARestartResetsBothLegsPositions)
{
    St2022_7Merge merge;
    St2022_7Merge::Counters c;
    for (std::uint32_t s = 0; s < 2000; ++s) {
        merge.offer({0, s, false, s * 48}, c);
        merge.offer({1, s, false, s * 48}, c);
    }
    ASSERT_TRUE(merge.legHave(1));
    // Leg 0 brings the restarted sender (behind, timestamps ahead): its
    // jump waits for its next packet, which shows the restart.
    EXPECT_EQ(merge.offer({0, 500, false, 2000 * 48}, c), Verdict::Late);
    EXPECT_EQ(merge.offer({0, 501, false, 2001 * 48}, c), Verdict::Restart);
    EXPECT_EQ(c.resyncs, 1u);
    EXPECT_FALSE(merge.legHave(1)) << "the other leg's position belonged to the sender before";
    EXPECT_EQ(merge.legHighest(0), merge.highest());
}

}  // namespace
