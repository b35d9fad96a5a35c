// What the simulated card's receive side costs a receiving thread after
// the kernel: four two-leg 1080p59.94 streams (4320 RFC 4175 packets a
// frame a leg) handed to a card's media side a socket's batch at a time
// (`St2110Media::deliver`: the ST 2022-7 merge, frame assembly, the writes
// into the host's receive buffers and their records), against the floor's
// one copy of the same datagrams (simbench::FloorStream), in the same run.
//
// No sockets: each batch is written into a receive buffer first, as the
// kernel's copy would leave it (64 datagrams of one leg, four to a 64 KB
// slot), and only the hand-over is timed. So the figure is free of the
// kernel's cost and of the network's timing, which `sim_media_netns`
// measures. Frames go at 100 a second, under the twice-the-format's-rate
// bound a receive pipe puts on the units it opens; card and floor take
// turns, a round each.
//
// Prints nanoseconds a datagram for each side, round by round, and their
// medians; card / floor is the goal's measure (the floor is what no card
// on kernel sockets can go under).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/sim/sim_media_support.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/media_network.h"
#include "sim/card/media_time.h"
#include "sim/card/st2110_media.h"

namespace {

using simbench::FloorStream;
using simbench::ip;

constexpr std::size_t kFrame = FloorStream::kFrame;
constexpr unsigned kPacketsPerFrame = 4320;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kDatagram = 12 + 2 + 6 + kPayload;  // RTP, extended number, one sample row header
constexpr unsigned kStreams = 4;
constexpr unsigned kBatch = 64;  // datagrams of one socket a read (16 segmentation groups of four)
constexpr std::size_t kSlot = 65536;
constexpr auto kFrameSpacing = std::chrono::milliseconds(10);

std::uint16_t port(unsigned leg, unsigned stream) { return static_cast<std::uint16_t>((leg == 0 ? 6000 : 6100) + stream); }
std::uint32_t legSource(unsigned leg) { return ip(leg == 0 ? "192.168.10.2" : "192.168.20.2"); }
std::uint32_t legAddress(unsigned leg) { return ip(leg == 0 ? "192.168.10.1" : "192.168.20.1"); }

// Packet `i` of a frame, as a sender of 1200-byte payloads gives it.
void writePacket(std::uint8_t* p, std::uint32_t seq, std::uint32_t timestamp, unsigned i)
{
    std::memset(p, 0, 20);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>(96 | (i + 1 == kPacketsPerFrame ? 0x80 : 0));
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int b = 0; b < 4; ++b) {
        p[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
    }
    p[12] = static_cast<std::uint8_t>(seq >> 24);
    p[13] = static_cast<std::uint8_t>(seq >> 16);
    const unsigned line = i / 4, offset = (i % 4) * static_cast<unsigned>(kPayload * 2 / 5);
    p[14] = kPayload >> 8;
    p[15] = kPayload & 0xFF;
    p[16] = static_cast<std::uint8_t>(line >> 8);
    p[17] = static_cast<std::uint8_t>(line);
    p[18] = static_cast<std::uint8_t>(offset >> 8);
    p[19] = static_cast<std::uint8_t>(offset);
    std::memset(p + 20, static_cast<int>(0x40 + (i & 0x3F)), kPayload);
}

enum class Side { Card, Floor };

struct Round {
    double nsPerDatagram = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t framesWhole = 0;  // card: frames written out with every packet
    std::uint64_t lost = 0, late = 0, resyncs = 0;
};

Round runRound(Side side, unsigned frames)
{
    auto descriptions = sim::defaultCards(2);
    std::unique_ptr<sim::Card> card;
    std::vector<std::unique_ptr<simbench::ReceivePipe>> receivers;
    std::vector<FloorStream> floors;
    if (side == Side::Card) {
        card = std::make_unique<sim::Card>(descriptions[1], 1);
        card->enableForTest();
        sim::St2110Media::Hooks hooks;
        hooks.portAddress = [](unsigned leg) { return legAddress(leg); };
        hooks.joined = [](unsigned, std::uint32_t) { return true; };
        card->st2110().media().setHooks(hooks);
        for (unsigned p = 0; p < kStreams; ++p) {
            receivers.push_back(std::make_unique<simbench::ReceivePipe>(*card, p, kFrame, legAddress(0), port(0, p),
                                                                         legAddress(1), port(1, p)));
        }
        card->st2110().media().refreshMembership();
    } else {
        floors.resize(kStreams);
    }
    std::vector<std::uint8_t> slots(kBatch / 4 * kSlot);
    std::vector<sim::DatagramView> views(kBatch);
    std::uint32_t seq[kStreams];
    for (unsigned s = 0; s < kStreams; ++s) {
        seq[s] = 100000 + s * 1000000;
    }
    std::uint32_t timestamp = 12345;
    std::chrono::nanoseconds handing{0};
    Round out;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned f = 0; f < frames; ++f) {
        for (unsigned i = 0; i < kPacketsPerFrame; i += kBatch) {
            const unsigned n = std::min(kBatch, kPacketsPerFrame - i);
            for (unsigned s = 0; s < kStreams; ++s) {
                for (unsigned leg = 0; leg < 2; ++leg) {
                    const std::uint32_t from = legSource(leg), to = legAddress(leg);
                    const std::uint64_t arrival = sim::media::steadyNs();
                    for (unsigned j = 0; j < n; ++j) {
                        std::uint8_t* at = slots.data() + (j / 4) * kSlot + (j % 4) * kDatagram;
                        writePacket(at, seq[s] + i + j, timestamp, i + j);
                        views[j] = sim::DatagramView{from,
                                                     to,
                                                     static_cast<std::uint16_t>(5000 + s),
                                                     port(leg, s),
                                                     0xFFFF,
                                                     std::span<const std::uint8_t>(at, kDatagram),
                                                     arrival};
                    }
                    const auto t0 = std::chrono::steady_clock::now();
                    if (card) {
                        card->st2110().media().deliver(leg, std::span<const sim::DatagramView>(views.data(), n));
                    } else {
                        for (unsigned j = 0; j < n; ++j) {
                            floors[s].take(views[j].payload.data(), views[j].payload.size());
                        }
                    }
                    handing += std::chrono::steady_clock::now() - t0;
                    out.datagrams += n;
                }
            }
        }
        for (unsigned s = 0; s < kStreams; ++s) {
            seq[s] += kPacketsPerFrame;
        }
        timestamp += 1501;
        for (auto& r : receivers) {
            r->refill();
        }
        std::this_thread::sleep_until(start + kFrameSpacing * (f + 1));
    }
    out.nsPerDatagram = static_cast<double>(handing.count()) / static_cast<double>(std::max<std::uint64_t>(out.datagrams, 1));
    if (card) {
        for (unsigned p = 0; p < kStreams; ++p) {
            const auto c = card->st2110().media().counters(true, sim::Essence::Video, p);
            out.framesWhole += c.frames - c.incomplete;
            out.lost += c.lost;
            out.late += c.late;
            out.resyncs += c.resyncs;
        }
    }
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned frames = 240;
    unsigned rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--frames" && i + 1 < argc) {
            frames = static_cast<unsigned>(std::max(10, std::atoi(argv[++i])));
        } else if (flag == "--rounds" && i + 1 < argc) {
            rounds = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("hand-over of %u two-leg 1080p59.94 streams, %u frames a round, card and floor in turns:\n",
                kStreams, frames);
    std::vector<double> cardNs, floorNs;
    bool whole = true;
    for (unsigned r = 0; r < rounds; ++r) {
        const Round c = runRound(Side::Card, frames);
        const Round f = runRound(Side::Floor, frames);
        cardNs.push_back(c.nsPerDatagram);
        floorNs.push_back(f.nsPerDatagram);
        const std::uint64_t due = static_cast<std::uint64_t>(frames) * kStreams;
        whole = whole && c.framesWhole == due && c.lost == 0 && c.late == 0 && c.resyncs == 0;
        std::printf("  round %u: card %.1f ns a datagram (%llu of %llu frames whole, %llu lost, %llu late, %llu "
                    "restarts), floor %.1f ns; floor / card %.2f\n",
                    r + 1, c.nsPerDatagram, static_cast<unsigned long long>(c.framesWhole),
                    static_cast<unsigned long long>(due), static_cast<unsigned long long>(c.lost),
                    static_cast<unsigned long long>(c.late), static_cast<unsigned long long>(c.resyncs),
                    f.nsPerDatagram, f.nsPerDatagram / std::max(c.nsPerDatagram, 1e-9));
    }
    std::printf("\nsummary (medians of %u rounds):\n", rounds);
    std::printf("  handover_card_ns_per_datagram    %.1f\n", median(cardNs));
    std::printf("  handover_floor_ns_per_datagram   %.1f\n", median(floorNs));
    std::printf("  handover_floor_over_card         %.2f  (card's frames %s)\n",
                median(floorNs) / std::max(median(cardNs), 1e-9), whole ? "whole" : "NOT whole");
    return whole ? 0 : 1;
}
