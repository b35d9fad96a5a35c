// The simulated card's packetiser and depacketiser for 1080p59.94 video
// (4320 RFC 4175 packets a frame) on the driver host's simulated network,
// in packets per second of one core, and as a count of real-time streams:
// the ratio of that rate to the 258,941 packets a second one stream needs
// (the goal is at least 4).
//
// "send": one card packetises, no card listens. "send_receive": a second
// card takes both legs, merges them, depacketises and writes the frames.
// Card time is moved by the benchmark, a frame per iteration, so that the
// figure is work per packet rather than waiting.

#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/sim/sim_media_support.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/host_memory.h"
#include "sim/card/media_network.h"

namespace {

constexpr double kRealTimePacketRate = 4320.0 * 60000.0 / 1001.0;
constexpr std::size_t kFrame = 1920 * 5 / 2 * 1080;
constexpr std::uint64_t kNs = 1'000'000'000ULL;

using simbench::ip;
using simbench::Ring;
using simbench::r32;
using simbench::w32;
using simbench::w64;

std::uint64_t unitStart(std::uint64_t n)
{
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 1001 * kNs + 59999) / 60000);
}

void programLeg(sim::Card& c, std::uint64_t ipBlock, std::uint32_t select, bool receive, std::uint32_t group,
                std::uint32_t src)
{
    w32(c, ipBlock + 0x08, select);
    if (receive) {
        w32(c, ipBlock + 0x90, group);
        w32(c, ipBlock + 0xA0, 5000);
        w32(c, ipBlock + 0x40, (1u << 2) | (1u << 4) | 1u);
    } else {
        w32(c, ipBlock + 0x5C, src);
        w32(c, ipBlock + 0x60, group);
        w32(c, ipBlock + 0x78, 5000u << 16 | 5000u);
        w32(c, ipBlock + 0x80, 1);
    }
}

void run(benchmark::State& state, bool receive)
{
    auto descriptions = sim::defaultCards(2);
    sim::Card a(descriptions[0], 0);
    sim::Card b(descriptions[1], 1);
    for (sim::Card* c : {&a, &b}) {
        c->enableForTest();
        c->st2110().media().stopEngine();
    }
    const std::uint32_t g0 = ip("239.50.0.1"), g1 = ip("239.60.0.1");
    // Send pipe 0 of card a: 1080p59.94, 1200-byte payloads, both legs.
    w32(a, 0x20008, 0);
    w32(a, 0x20040, 240u << 8);
    w32(a, 0x20080, 1920u << 16 | 1080u);
    w32(a, 0x20090, 59 | 0x1000);
    w32(a, 0x20084, 127535 | 0x80000000u);
    programLeg(a, 0x20C00, 0, false, g0, ip("192.168.10.2"));
    programLeg(a, 0x20C00, 0x400, false, g1, ip("192.168.20.2"));
    w32(a, 0x21408, 0x10001);
    w32(a, 0x20008, 0);
    w32(a, 0x20040, r32(a, 0x20040) | 3u);
    Ring tx(a, 0x2000000, kFrame, 4);
    std::unique_ptr<Ring> rx;
    if (receive) {
        w32(b, 0x30008, 0);
        w32(b, 0x30040, 59u << 16);
        w32(b, 0x30080, 1920u << 16 | 1080u);
        w32(b, 0x30084, kFrame);
        w32(b, 0x30088, 4800);
        programLeg(b, 0x31000, 0, true, g0, 0);
        programLeg(b, 0x31000, 0x400, true, g1, 0);
        w32(b, 0x31808, 0x10001);
        w32(b, 0x30008, 0);
        w32(b, 0x30040, r32(b, 0x30040) | 3u);
        sim::St2110Media::Hooks hooks;
        hooks.joined = [](unsigned, std::uint32_t) { return true; };
        b.st2110().media().setHooks(hooks);
        b.st2110().media().refreshMembership();
        rx = std::make_unique<Ring>(b, 0x2008000, kFrame, 4);
        for (unsigned i = 0; i < 4; ++i) {
            w64(b, 0x2008000 + 0x08, (rx->bufferDevice + i * kFrame) | 3);
        }
        w32(b, 0x2008000, 1u << 8);
        w32(b, 0x2008000, (1u << 8) | 1u);
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::memset(tx.buffers.data() + i * kFrame, static_cast<int>(0x40 + i), kFrame);
        w64(a, 0x2000000 + 0x08, (tx.bufferDevice + i * kFrame) | 3);
    }
    std::uint64_t n = 1'800'000'000ULL * 60000 / 1001;
    const std::uint64_t t0 = unitStart(n);
    w32(a, 0x200002c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(t0) * 90000 / kNs));
    w32(a, 0x2000000, (1u << 8) | 0x10);
    w32(a, 0x2000000, (1u << 8) | 0x11);
    const auto before = a.st2110().media().counters(false, sim::Essence::Video, 0).packets;
    unsigned nextTx = 0, nextRx = 0;
    for (auto _ : state) {
        a.st2110().media().advance(unitStart(n + 1) - 1);
        b.st2110().media().advance(unitStart(n + 1) - 1);
        ++n;
        for (unsigned k = tx.drain(); k > 0; --k) {
            w64(a, 0x2000000 + 0x08, (tx.bufferDevice + (nextTx++ % 4) * kFrame) | 3);
        }
        if (rx) {
            for (unsigned k = rx->drain(); k > 0; --k) {
                w64(b, 0x2008000 + 0x08, (rx->bufferDevice + (nextRx++ % 4) * kFrame) | 3);
            }
        }
    }
    const auto packets = a.st2110().media().counters(false, sim::Essence::Video, 0).packets - before;
    state.counters["packets_per_second"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["realtime_streams_per_core"] =
        benchmark::Counter(static_cast<double>(packets) / kRealTimePacketRate, benchmark::Counter::kIsRate);
    if (rx) {
        const auto c = b.st2110().media().counters(true, sim::Essence::Video, 0);
        state.counters["frames_received"] = static_cast<double>(c.frames);
    }
}

void send(benchmark::State& state) { run(state, false); }
void sendReceive(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(send)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sendReceive)->Name("send_receive")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
