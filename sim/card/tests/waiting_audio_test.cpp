// The audio a receive pipe keeps while a packet before it is missing goes
// out in the sender's order, wherever the 32-bit numbers wrap.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/st2110_receive_state.h"

namespace {

using sim::media::WaitingAudio;

// Takes every packet that waits, earliest first: its number, and the
// number its payload was made for.
std::vector<std::pair<std::uint32_t, std::uint32_t>> takeAll(WaitingAudio& w)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    while (!w.empty()) {
        out.emplace_back(w.firstSeq(), w.first().timestamp);
        w.dropFirst();
    }
    return out;
}

struct Arrivals {
    const char* name;
    std::vector<std::uint32_t> seqs;  // in the order they come
};

class WaitingAudioOrder : public ::testing::TestWithParam<Arrivals> {};

TEST_P(WaitingAudioOrder, PacketsGoOutInTheSendersOrder)
{
    WaitingAudio w;
    std::vector<std::uint32_t> sorted = GetParam().seqs;
    for (const std::uint32_t seq : GetParam().seqs) {
        EXPECT_TRUE(w.add(seq, {{}, seq})) << seq;
    }
    EXPECT_FALSE(w.add(GetParam().seqs.back(), {{}, 0})) << "a number that waits already";
    std::sort(sorted.begin(), sorted.end(),
              [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    for (const std::uint32_t seq : sorted) {
        want.emplace_back(seq, seq);
    }
    EXPECT_EQ(takeAll(w), want);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, WaitingAudioOrder,
    ::testing::Values(
        Arrivals{"InOneRun", {1000, 1002, 1001, 1005}},
        // A 16-bit sender's first number 65,526 reads as 2^32 - 10: its
        // 11th is 0. The leading leg's packets wait across the wrap.
        Arrivals{"AcrossTheWrap", {0xFFFFFFF6, 0xFFFFFFF7, 0xFFFFFFFF, 0, 1, 2, 0xFFFFFFF9}},
        // The lagging leg's first packets come after the leading leg's and
        // lie before them, on the other side of the wrap.
        Arrivals{"EarlierOnesBehindTheWrap", {3, 4, 5, 0xFFFFFFFE, 0xFFFFFFFF, 0, 1}},
        Arrivals{"AroundHalfTheSpace", {0x80000001, 0x7FFFFFFF, 0x80000000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitingAudio, AQueueThatNeverEmptiesKeepsItsOrderAllTheWayRound)
{
    // Always one waiting, the numbers going round the whole space twice
    // (in steps of 2^20, far larger than a stream takes, to get round
    // quickly): the order does not depend on where the queue last ran
    // empty, however long ago.
    WaitingAudio w;
    constexpr std::uint32_t kStep = 1u << 20;
    std::uint32_t next = 0x7FF00000;
    ASSERT_TRUE(w.add(next, {{}, 0}));
    for (std::uint32_t k = 1; k <= 2 * 4096; ++k) {
        ASSERT_TRUE(w.add(next + kStep, {{}, k}));
        ASSERT_EQ(w.firstSeq(), next) << "step " << k;
        ASSERT_EQ(w.first().timestamp, k - 1) << "step " << k;
        w.dropFirst();
        next += kStep;
    }
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w.firstSeq(), next);
}

}  // namespace
