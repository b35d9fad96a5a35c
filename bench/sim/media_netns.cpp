// The simulated card sending real-time 1080p59.94 video from media ports
// that are UDP sockets in a network namespace the program makes (root only).
//
// 1. Streams per core: K two-leg streams (default 4, `--streams K`) run in
//    real time for `--seconds` (default 3) on the card's own engine thread,
//    to peer sockets that never read (their full queues drop what comes, so
//    that the peer's receiving costs next to nothing).
//    The figure is the media time sent per second of the process's CPU
//    time (user and system, the veth's delivery included): K over the
//    cores used when the run kept real time. The frames sent against the
//    frames due and the frames the card counted late are printed beside
//    it: a machine too loaded to keep real time shows there.
// 2. Packet spacing: one stream to a receiving socket on the peer side,
//    which timestamps arrivals; per whole frame, the mean spacing from its
//    first packet to its last against the programmed interval (register
//    0x88, 772 ticks of the 200 MHz pipe clock = 3.86 us), as a ratio.
//
// Run on a quiet machine for the figures the goals name (at least 4
// streams per core; spacing within 10 %).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/sim/sim_media_support.h"
#include "platform/base/unique_fd.h"
#include "sim/card/card.h"
#include "sim/card/description.h"
#include "sim/card/host_memory.h"
#include "sim/card/media_network.h"
#include "tests/support/netns.h"

namespace {

constexpr std::size_t kFrame = 1920 * 5 / 2 * 1080;
constexpr std::uint64_t kNs = 1'000'000'000ULL;
constexpr unsigned kPacketsPerFrame = 4320;
constexpr std::uint32_t kIntervalTicks = 772;
constexpr unsigned kBuffers = 4;

using simbench::ip;
using simbench::r32;
using simbench::w32;
using simbench::w64;

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
           + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Send pipe `pipe` and its DMA channel, kept fed with kBuffers frames.
struct Stream {
    sim::Card& card;
    unsigned pipe;
    std::uint64_t base;
    std::optional<simbench::Ring> dma;  // made once the pipe is programmed
    std::uint32_t next = 0;

    Stream(sim::Card& c, unsigned p, std::uint32_t dst0, std::uint32_t dst1, std::uint16_t port0, std::uint16_t port1)
        : card(c), pipe(p), base(0x2000000 + p * 0x100)
    {
        w32(c, 0x20008, p);
        w32(c, 0x20040, 240u << 8);
        w32(c, 0x20080, 1920u << 16 | 1080u);
        w32(c, 0x20090, 59 | 0x1000);
        w32(c, 0x20084, 127535 | 0x80000000u);
        w32(c, 0x20088, kIntervalTicks | 0x80000000u);
        w32(c, 0x20094, kPacketsPerFrame | 0x80000000u);
        w32(c, 0x20054, 96u << 16);
        leg(p, ip("192.168.10.2"), dst0, static_cast<std::uint16_t>(5000 + p), port0);
        leg(p | 0x400, ip("192.168.20.2"), dst1, static_cast<std::uint16_t>(5000 + p), port1);
        w32(c, 0x21408, r32(c, 0x21408) | 0x10001);
        w32(c, 0x20008, p);
        w32(c, 0x20040, r32(c, 0x20040) | 3u);

        dma.emplace(c, base, kFrame, kBuffers);
        for (unsigned i = 0; i < kBuffers; ++i) {
            std::memset(dma->buffers.data() + i * kFrame, static_cast<int>(0x40 + i), kFrame);
        }
    }
    void leg(std::uint32_t select, std::uint32_t src, std::uint32_t dst, std::uint16_t srcPort, std::uint16_t dstPort)
    {
        w32(card, 0x20C08, select);
        w32(card, 0x20C5C, src);
        w32(card, 0x20C60, dst);
        w32(card, 0x20C78, static_cast<std::uint32_t>(srcPort) << 16 | dstPort);
        w32(card, 0x20C58, 64u << 24);
        w32(card, 0x20C84, 0x81000000);
        w32(card, 0x20C80, 1);
    }
    void push() { w64(card, base + 0x08, (dma->bufferDevice + (next++ % kBuffers) * kFrame) | 3); }
    void start(std::uint64_t atNs)
    {
        for (unsigned i = 0; i < kBuffers; ++i) {
            push();
        }
        w32(card, base + 0x2c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(atNs) * 90000 / kNs));
        w32(card, base, (1u << 8) | 0x10);
        w32(card, base, (1u << 8) | 0x11);
    }
    // Requeues every buffer whose record came back.
    void refill()
    {
        for (unsigned k = dma->drain(); k > 0; --k) {
            push();
        }
    }
};

// Keeps the streams fed for `seconds` of wall time, as the host library would.
void feed(std::vector<std::unique_ptr<Stream>>& streams, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (auto& s : streams) {
            s->refill();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void stop(std::vector<std::unique_ptr<Stream>>& streams)
{
    for (auto& s : streams) {
        w32(s->card, s->base, 4);
    }
}

platform::base::UniqueFd receiver(const test::VethNamespace& ns, std::uint16_t port, int bufferBytes = 64 << 20)
{
    return test::namespaceUdpSocket(ns, port, [bufferBytes](int fd) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    });
}

struct Arrival {
    std::uint32_t ts = 0;
    std::uint64_t ns = 0;
};

// Reads until `stopping`: the RTP timestamp and kernel arrival time of each.
void receive(int fd, std::vector<Arrival>& out, const std::atomic<bool>& stopping)
{
    std::vector<std::uint8_t> b(2048);
    while (!stopping) {
        const auto d = test::receiveDatagram(fd, b);
        if (!d || d->size < 12) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        out.push_back({static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16
                           | static_cast<std::uint32_t>(b[6]) << 8 | b[7],
                       d->arrivalNs});
    }
}

std::unique_ptr<sim::Card> makeCard(const test::VethNamespace& ns)
{
    auto descriptions = sim::defaultCards(1);
    descriptions[0].mediaNetns = ns.name();
    auto card = std::make_unique<sim::Card>(descriptions[0], 0);
    card->enableForTest();
    sim::St2110Media::Hooks hooks;
    hooks.portAddress = [](unsigned leg) { return leg == 0 ? ip("192.168.10.2") : ip("192.168.20.2"); };
    hooks.joined = [](unsigned, std::uint32_t) { return false; };
    card->st2110().media().setHooks(hooks);
    card->st2110().media().refreshMembership();
    return card;
}

std::uint64_t now(sim::Card& card) { return card.ptpClock().now().totalNanoseconds(); }

}  // namespace

int main(int argc, char** argv)
{
    unsigned streams = 4;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--streams") {
            streams = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        } else if (flag == "--seconds") {
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--streams K] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    streams = std::min(streams, 8u);
    if (::geteuid() != 0) {
        std::printf("skipped: network namespaces need root\n");
        return 0;
    }
    test::VethNamespace ns("zirbench", {"192.168.10.2/24", "192.168.20.2/24"}, {"192.168.10.1/24", "192.168.20.1/24"},
                           64u << 20);
    if (!ns.ok()) {
        std::printf("skipped: cannot create a network namespace with a veth pair here\n");
        return 0;
    }
    const double frameRate = 60000.0 / 1001.0;

    // 1. K streams in real time, CPU time of the whole process.
    {
        auto card = makeCard(ns);
        std::vector<platform::base::UniqueFd> sinks;
        for (unsigned p = 0; p < streams; ++p) {
            sinks.push_back(receiver(ns, static_cast<std::uint16_t>(6000 + p), 4096));
        }
        std::vector<std::unique_ptr<Stream>> list;
        for (unsigned p = 0; p < streams; ++p) {
            list.push_back(std::make_unique<Stream>(*card, p, ip("192.168.10.1"), ip("192.168.20.1"),
                                                    static_cast<std::uint16_t>(6000 + p),
                                                    static_cast<std::uint16_t>(6000 + p)));
        }
        const std::uint64_t start = now(*card) + 100'000'000;
        for (auto& s : list) {
            s->start(start);
        }
        feed(list, 0.2);  // the streams begin
        const double cpu0 = cpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::uint64_t frames0 = 0, late0 = 0;
        for (unsigned p = 0; p < streams; ++p) {
            const auto c = card->st2110().media().counters(false, sim::Essence::Video, p);
            frames0 += c.frames;
            late0 += c.late;
        }
        feed(list, seconds);
        const double cpu = cpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        std::uint64_t frames = 0, late = 0;
        for (unsigned p = 0; p < streams; ++p) {
            const auto c = card->st2110().media().counters(false, sim::Essence::Video, p);
            frames += c.frames;
            late += c.late;
        }
        stop(list);
        frames -= frames0;
        late -= late0;
        const double due = wall * frameRate * streams;
        const double cores = cpu / wall;
        std::printf("realtime: %u two-leg 1080p59.94 streams for %.1f s: %llu frames sent of %.0f due, %llu late; "
                    "%.2f cores used\n",
                    streams, wall, static_cast<unsigned long long>(frames), due, static_cast<unsigned long long>(late),
                    cores);
        const double mediaSeconds = static_cast<double>(frames) / frameRate;
        std::printf("realtime_streams_per_core (ratio of media time sent to CPU time, goal >= 4): %.2f\n",
                    mediaSeconds / std::max(cpu, 1e-9));
    }

    // 2. Spacing of one stream's packets at a receiver.
    {
        auto card = makeCard(ns);
        auto sock = receiver(ns, 6100);
        if (!sock.valid()) {
            std::printf("spacing: skipped, no receiving socket\n");
            return 0;
        }
        std::vector<std::unique_ptr<Stream>> list;
        list.push_back(std::make_unique<Stream>(*card, 0, ip("192.168.10.1"), ip("192.168.20.1"), 6100, 6101));
        std::vector<Arrival> arrivals;
        arrivals.reserve(static_cast<std::size_t>(kPacketsPerFrame * frameRate * (seconds + 1)));
        std::atomic<bool> stopping{false};
        std::thread reader([&] { receive(sock.get(), arrivals, stopping); });
        list[0]->start(now(*card) + 100'000'000);
        feed(list, seconds);
        stop(list);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopping = true;
        reader.join();

        std::map<std::uint32_t, std::vector<std::uint64_t>> byFrame;
        for (const Arrival& a : arrivals) {
            byFrame[a.ts].push_back(a.ns);
        }
        const double programmed = kIntervalTicks * 5.0;  // ns at 200 MHz
        std::vector<double> errors;
        for (const auto& [ts, times] : byFrame) {
            if (times.size() == kPacketsPerFrame) {
                const double mean = static_cast<double>(times.back() - times.front()) / (kPacketsPerFrame - 1);
                errors.push_back(std::fabs(mean - programmed) / programmed);
            }
        }
        if (errors.empty()) {
            std::printf("spacing: no whole frame received (%zu packets)\n", arrivals.size());
            return 0;
        }
        std::sort(errors.begin(), errors.end());
        std::printf("spacing: %zu whole frames; programmed %.0f ns\n", errors.size(), programmed);
        std::printf("packet_spacing_error (ratio, goal <= 0.10): median %.3f, worst %.3f\n", errors[errors.size() / 2],
                    errors.back());
    }
    return 0;
}
