// The simulated card's ST 2022-7 merge alone: the time one packet costs it,
// two legs of one sender in steady state, the second leg lagging and the
// first losing one packet in a hundred (which the second fills in). Rates:
// 1080p59.94, 2160p59.94, 2160p119.88 and 5,520 x 3,120 at 120 frames a
// second; 32-bit numbers, and 16-bit ones at 2160p59.94.
//
// The figure is ns per packet offered (both legs' copies); compare it with
// the same benchmark built from another tree, run on the same machine in
// the same session. `offerLatency` times each call alone at 2160p59.94 with
// 50 ms of skew and gives its 50th, 99th and 99.9th percentiles (less the
// cost of reading the clock, measured in the same run), and the bytes a
// pipe's merge holds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/card/st2022_7_merge.h"

namespace {

// One sender on two legs in steady state: leg 1 `lagMs` behind leg 0, and
// leg 0 losing one packet in a hundred (spread, not periodic), which leg 1
// fills in. `high`: the high half of a 32-bit number (`full`), else 16 bits.
struct TwoLegs {
    TwoLegs(std::uint32_t perFrame, double fps, double lagMs, bool full, std::uint32_t high)
        : perFrame(perFrame), full(full), high(high), pps(perFrame * fps),
          merge(sim::St2022_7Merge::windowFor(pps, 100'000'000)),
          lag(static_cast<std::uint32_t>(pps * lagMs / 1000.0)), nsPer(1e9 / pps),
          ticksPerFrame(static_cast<std::uint32_t>(90000.0 / fps))
    {
    }
    sim::St2022_7Merge::Packet packet(unsigned leg, std::uint32_t n) const
    {
        sim::St2022_7Merge::Packet p;
        p.leg = leg;
        p.seq = full ? (high << 16) + n : (n & 0xFFFF);
        p.extended = full;
        p.timestamp = 0x10000000u + n / perFrame * ticksPerFrame;
        p.arrivalNs = 1'000'000'000ull + static_cast<std::uint64_t>(i * nsPer);
        return p;
    }
    // The next 1,024 numbers' arrivals, each to `offer`.
    template <class F>
    void next(F&& offer)
    {
        for (unsigned k = 0; k < 1024; ++k, ++i) {
            if ((i * 2654435761u) % 100 != 0) {
                offer(packet(0, i));
            }
            if (i >= lag) {
                offer(packet(1, i - lag));
            }
        }
    }
    std::uint64_t takenTwice() const { return counters.packets > i ? counters.packets - i : 0; }

    std::uint32_t perFrame;
    bool full;
    std::uint32_t high;
    double pps;
    sim::St2022_7Merge merge;
    sim::St2022_7Merge::Counters counters;
    std::uint32_t lag;
    double nsPer;
    std::uint32_t ticksPerFrame;
    std::uint32_t i = 0;
};

void offer(benchmark::State& state)
{
    TwoLegs legs(static_cast<std::uint32_t>(state.range(0)), static_cast<double>(state.range(1)) / 1000.0,
                 static_cast<double>(state.range(2)), state.range(3) != 0, 0x00FF);
    std::uint64_t offered = 0;
    for (auto _ : state) {
        legs.next([&](const sim::St2022_7Merge::Packet& p) {
            benchmark::DoNotOptimize(legs.merge.offer(p, legs.counters));
            ++offered;
        });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(offered));
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["taken_twice"] = static_cast<double>(legs.takenTwice());
    state.counters["late"] = static_cast<double>(legs.counters.late);
}

void offerLatency(benchmark::State& state)
{
    // 2160p59.94, 50 ms of skew; the high half 0, or 16-bit numbers.
    TwoLegs legs(17280, 60000.0 / 1001, 50, state.range(0) != 0, 0);
    using Clock = std::chrono::steady_clock;
    const auto ns = [](Clock::duration d) {
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    std::vector<std::uint32_t> samples, clock;
    samples.reserve(1u << 22);
    clock.reserve(1u << 16);
    for (auto _ : state) {
        legs.next([&](const sim::St2022_7Merge::Packet& p) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(legs.merge.offer(p, legs.counters));
            const auto t1 = Clock::now();
            samples.push_back(ns(t1 - t0));
        });
        const auto t0 = Clock::now();
        const auto t1 = Clock::now();
        clock.push_back(ns(t1 - t0));
    }
    const auto at = [](std::vector<std::uint32_t>& v, double q) {
        const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return static_cast<double>(v[k]);
    };
    const double overhead = clock.empty() ? 0 : at(clock, 0.5);
    state.counters["p50_ns"] = std::max(0.0, at(samples, 0.5) - overhead);
    state.counters["p99_ns"] = std::max(0.0, at(samples, 0.99) - overhead);
    state.counters["p99.9_ns"] = std::max(0.0, at(samples, 0.999) - overhead);
    state.counters["clock_ns"] = overhead;
    state.counters["pipe_bytes"] = static_cast<double>(legs.merge.bytes());
    state.counters["taken_twice"] = static_cast<double>(legs.takenTwice());
}

BENCHMARK(offerLatency)->ArgNames({"full"})->Arg(1)->Arg(0)->MinTime(0.5);

// packets a frame, frames a second x 1000, lag (ms), 32-bit numbers
BENCHMARK(offer)
    ->ArgNames({"perFrame", "fpsX1000", "lagMs", "full"})
    ->Args({4320, 59940, 8, 1})
    ->Args({4320, 59940, 50, 1})
    ->Args({17280, 59940, 50, 1})
    ->Args({17280, 59940, 50, 0})
    ->Args({17280, 119880, 50, 1})
    ->Args({43056, 120000, 70, 1})
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
