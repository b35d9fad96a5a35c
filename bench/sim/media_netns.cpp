// The simulated card's media ports as UDP sockets in a network namespace
// the program makes (root only), at the real rate of two-leg 1080p59.94
// video (4,320 packets a frame, about 259,000 a second a leg). One run
// reports, side by side:
//
// 1. Streams per engine core, sending: card A sends K streams (default 4,
//    `--streams K`) for `--seconds` (default 3) on ONE engine thread; K over
//    the share of the engine thread's time spent on work (the rest it
//    sleeps or waits on the clock for the next group); the frames sent
//    against those due and the units sent late say whether one thread kept
//    real time with K.
// 2. Streams per core, receiving, under the real-time sender: card A sends
//    the K streams on all its engine threads (kEngineThreads), in rounds
//    (`--rounds`, default 2) that take turns between card B (whose receive
//    pipes merge the legs and write the frames into host memory) and the
//    floor: one bare thread on the same sockets that does only what no card
//    on kernel sockets can avoid, reading the datagrams (recvmmsg, UDP_GRO,
//    a read every kReceiveDrainInterval as the card's ports) and writing each packet
//    number's payload once into a frame-sized buffer at its place (the
//    sample row header's line and offset). Receiving: media time taken
//    (merged packets, in frames' worth) over the receiving threads' CPU
//    time (scheduler run time, kernel included); the sending card's engine
//    threads' CPU time beside it. The ratio card / floor is each round's,
//    in the same run; a round whose floor dropped datagrams gives no floor.
// 3. Kernel drops on card B's receiving sockets with one stream (and with
//    K), from the namespace's /proc/net/udp.
// 4. Packet spacing of one stream at a receiving socket that timestamps
//    arrivals: each gap between consecutive packets of a frame against the
//    programmed interval (register 0x88, 772 ticks of the 200 MHz pipe
//    clock = 3.86 us), and each gap between the first packets of
//    consecutive groups of four against four intervals; as |gap - ideal| /
//    ideal, median and p99.
//
// Send baselines are measured in the same run: the same K streams on as many
// engine threads as the card has, and what this machine's kernel alone
// allows a core to send of the same traffic on bare sockets, sixteen groups
// a system call (the card's figures cannot pass it: where it is under 4, the
// goal is out of this machine's reach). `--receive-only` runs only 2.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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
constexpr double kIntervalNs = kIntervalTicks * 5.0;  // at 200 MHz
constexpr unsigned kBuffers = 4;
constexpr double kFrameRate = 60000.0 / 1001.0;

using simbench::ip;
using simbench::r32;
using simbench::w32;
using simbench::w64;

std::uint16_t port(unsigned leg, unsigned pipe) { return static_cast<std::uint16_t>((leg == 0 ? 6000 : 6100) + pipe); }

// Send pipe `pipe` of a card and its DMA channel, kept fed with kBuffers frames.
struct Sender {
    sim::Card& card;
    unsigned pipe;
    std::uint64_t base;
    std::optional<simbench::Ring> dma;  // made once the pipe is programmed
    std::uint32_t next = 0;

    Sender(sim::Card& c, unsigned p, std::uint16_t port0, std::uint16_t port1)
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
        leg(p, ip("192.168.10.2"), ip("192.168.10.1"), static_cast<std::uint16_t>(5000 + p), port0);
        leg(p | 0x400, ip("192.168.20.2"), ip("192.168.20.1"), static_cast<std::uint16_t>(5000 + p), port1);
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
    void refill()
    {
        for (unsigned k = dma->drain(); k > 0; --k) {
            push();
        }
    }
    void stop() { w32(card, base, 4); }
};

std::unique_ptr<sim::Card> makeCard(const test::VethNamespace& ns, unsigned index)
{
    auto descriptions = sim::defaultCards(2);
    descriptions[index].mediaNetns = ns.name();
    auto card = std::make_unique<sim::Card>(descriptions[index], index);
    card->enableForTest();
    sim::St2110Media::Hooks hooks;
    const bool sending = index == 0;
    hooks.portAddress = [sending](unsigned leg) {
        return ip(sending ? (leg == 0 ? "192.168.10.2" : "192.168.20.2") : (leg == 0 ? "192.168.10.1" : "192.168.20.1"));
    };
    hooks.joined = [](unsigned, std::uint32_t) { return false; };
    card->st2110().media().setHooks(hooks);
    card->st2110().media().refreshMembership();
    return card;
}

std::uint64_t ptpNow(sim::Card& card) { return card.ptpClock().now().totalNanoseconds(); }

// Calls `take` with the /proc folder of each of this process's threads
// whose name begins with `name`.
void forEachThread(const std::string& name, const std::function<void(const std::string& task)>& take)
{
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm.rfind(name, 0) == 0) {
            take(task);
        }
    }
    ::closedir(dir);
}

// Scheduler run time (ns) of the threads named `name`.
std::uint64_t threadRunNs(const std::string& name)
{
    std::uint64_t total = 0;
    forEachThread(name, [&](const std::string& task) {
        std::uint64_t run = 0;
        std::ifstream(task + "/schedstat") >> run;
        total += run;
    });
    return total;
}

// System (kernel) time (s) of the threads named `name`.
double threadSystemSeconds(const std::string& name)
{
    double total = 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    forEachThread(name, [&](const std::string& task) {
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            return;
        }
        // After the name: state (field 3), then fields 4 .. 13, utime (14), stime (15).
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 15) {
                total += std::stod(field) / tick;
            }
        }
    });
    return total;
}

// Datagrams read from a socket in batches (recvmmsg): up to kCount
// messages of up to 64 KB each (what UDP_GRO coalesces into one), with
// room for each message's segment size where asked.
struct ReadBatch {
    static constexpr unsigned kCount = 64;
    static constexpr std::size_t kSlot = 65536;
    struct alignas(cmsghdr) Control {
        char bytes[CMSG_SPACE(sizeof(int)) + 64];
    };
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(kCount * kSlot);
    std::array<mmsghdr, kCount> msgs{};
    std::array<iovec, kCount> iovs{};
    std::vector<Control> controls = std::vector<Control>(kCount);

    // Reads what `fd` holds, without waiting: the number of messages, 0 or
    // less when there was none.
    int read(int fd, bool withControl)
    {
        for (unsigned m = 0; m < kCount; ++m) {
            iovs[m] = {buffers.data() + m * kSlot, kSlot};
            msgs[m] = {};
            msgs[m].msg_hdr.msg_iov = &iovs[m];
            msgs[m].msg_hdr.msg_iovlen = 1;
            if (withControl) {
                msgs[m].msg_hdr.msg_control = controls[m].bytes;
                msgs[m].msg_hdr.msg_controllen = sizeof controls[m].bytes;
            }
        }
        return ::recvmmsg(fd, msgs.data(), kCount, MSG_DONTWAIT, nullptr);
    }
    const std::uint8_t* data(int m) const { return buffers.data() + static_cast<std::size_t>(m) * kSlot; }
};

// The floor under receiving on kernel sockets: one thread reads the 2 x K
// sockets as the card's ports do (recvmmsg, UDP_GRO, a read of every socket
// every kReceiveDrainInterval while datagrams come) and hands each datagram
// to its stream's FloorStream: the one copy a card cannot avoid.
class BareReceiver {
public:
    BareReceiver(const test::VethNamespace& ns, unsigned streams) : streams_(streams)
    {
        for (unsigned p = 0; p < streams; ++p) {
            for (unsigned leg = 0; leg < 2; ++leg) {
                sockets_.push_back(test::namespaceUdpSocket(ns, port(leg, p), [](int fd) {
                    const int size = 64 << 20;
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
                    const int one = 1;
                    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
                }));
                ok_ = ok_ && sockets_.back().valid();
            }
        }
        if (ok_) {
            thread_ = std::thread([this] { loop(); });
        }
    }
    ~BareReceiver()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool ok() const { return ok_; }
    // Packet numbers written into a frame, over all streams.
    std::uint64_t packets() const { return packets_.load(); }

private:
    void loop()
    {
        ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("bench-floor-rx"), 0UL, 0UL, 0UL);
        ReadBatch batch;
        auto& msgs = batch.msgs;
        while (!stopping_) {
            const timespec pause{0, sim::kReceiveDrainInterval.count()};
            ::ppoll(nullptr, 0, &pause, nullptr);
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                simbench::FloorStream& s = streams_[i / 2];
                for (;;) {
                    const int got = batch.read(sockets_[i].get(), true);
                    if (got <= 0) {
                        break;
                    }
                    for (int m = 0; m < got; ++m) {
                        std::size_t segment = msgs[m].msg_len;
                        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr); c != nullptr;
                             c = CMSG_NXTHDR(&msgs[m].msg_hdr, c)) {
                            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                                int size = 0;
                                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                                segment = size > 0 ? static_cast<std::size_t>(size) : segment;
                            }
                        }
                        const std::uint8_t* data = batch.data(m);
                        for (std::size_t at = 0; at < msgs[m].msg_len; at += std::max<std::size_t>(segment, 1)) {
                            if (s.take(data + at, std::min<std::size_t>(segment, msgs[m].msg_len - at))) {
                                packets_.fetch_add(1, std::memory_order_relaxed);
                            }
                        }
                    }
                    if (static_cast<unsigned>(got) < ReadBatch::kCount) {
                        break;
                    }
                }
            }
        }
    }

    std::vector<platform::base::UniqueFd> sockets_;  // stream p: legs 0 and 1 at 2p, 2p + 1
    std::vector<simbench::FloorStream> streams_;
    bool ok_ = true;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> packets_{0};
    std::thread thread_;
};

// Who receives card A's streams.
enum class ReceiveSide { Card, Floor };

struct Capacity {
    unsigned streams = 0;
    unsigned engines = 0;
    ReceiveSide side = ReceiveSide::Card;
    double wall = 0;
    std::uint64_t framesSent = 0, late = 0, framesReceived = 0, incomplete = 0, lost = 0;
    std::uint64_t packetsReceived = 0;  // packet numbers taken (merged)
    double due = 0;
    double engineWork = 0;  // s
    double engineRun = 0;   // s, waiting on the clock included
    double engineKernel = 0;  // s of the engine's time in the kernel (sending)
    double receiveRun = 0;  // s: card B's port threads, or the bare receiver's
    double receiveKernel = 0;  // s of receiveRun in the kernel
    std::uint64_t drops = 0;
    bool realTime() const { return late == 0 && static_cast<double>(framesSent) >= due - streams * 2.0; }
    // The receiving side took everything: no datagram dropped by the kernel.
    // A floor that fell behind read its queues late and took some numbers
    // twice (its table of numbers taken is 16 bits wide): it measured no floor.
    bool keptUp() const { return drops == 0; }
    // Media time sent per second of engine work.
    double sendPerCore() const { return static_cast<double>(framesSent) / kFrameRate / std::max(engineWork, 1e-9); }
    // Media time received (in frames' worth of packets) per second of the
    // receiving threads' time.
    double receivePerCore() const
    {
        return static_cast<double>(packetsReceived) / kPacketsPerFrame / kFrameRate / std::max(receiveRun, 1e-9);
    }
};

Capacity capacity(const test::VethNamespace& ns, unsigned streams, unsigned engines, double seconds,
                  ReceiveSide side = ReceiveSide::Card)
{
    Capacity out;
    out.streams = streams;
    out.engines = engines;
    out.side = side;
    std::unique_ptr<sim::Card> b;
    std::unique_ptr<BareReceiver> bare;
    std::vector<std::unique_ptr<simbench::ReceivePipe>> receivers;
    if (side == ReceiveSide::Card) {
        b = makeCard(ns, 1);
        for (unsigned p = 0; p < streams; ++p) {
            receivers.push_back(std::make_unique<simbench::ReceivePipe>(*b, p, kFrame, ip("192.168.10.1"), port(0, p),
                                                                         ip("192.168.20.1"), port(1, p)));
        }
        b->st2110().media().refreshMembership();
    } else {
        bare = std::make_unique<BareReceiver>(ns, streams);
        if (!bare->ok()) {
            std::printf("  the bare receiver could not open its sockets\n");
            return out;
        }
    }
    auto a = makeCard(ns, 0);
    a->st2110().media().stopEngine();
    a->st2110().media().startEngine(engines);
    std::vector<std::unique_ptr<Sender>> senders;
    for (unsigned p = 0; p < streams; ++p) {
        senders.push_back(std::make_unique<Sender>(*a, p, port(0, p), port(1, p)));
    }
    std::vector<std::uint64_t> drops0;
    for (unsigned p = 0; p < streams; ++p) {
        drops0.push_back(test::udpDrops(ns, port(0, p)) + test::udpDrops(ns, port(1, p)));
    }
    const std::uint64_t start = ptpNow(*a) + 100'000'000;
    for (auto& s : senders) {
        s->start(start);
    }
    auto feed = [&](double s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
        while (std::chrono::steady_clock::now() < end) {
            for (auto& x : senders) {
                x->refill();
            }
            for (auto& r : receivers) {
                r->refill();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    feed(0.3);  // the streams begin
    struct Totals {
        std::uint64_t sent = 0, late = 0, received = 0, incomplete = 0, lost = 0, packets = 0;
    };
    auto totals = [&] {
        Totals t;
        for (unsigned p = 0; p < streams; ++p) {
            const auto tx = a->st2110().media().counters(false, sim::Essence::Video, p);
            t.sent += tx.frames;
            t.late += tx.late;
            if (b) {
                const auto rx = b->st2110().media().counters(true, sim::Essence::Video, p);
                t.received += rx.frames;
                t.incomplete += rx.incomplete;
                t.lost += rx.lost;
                t.packets += rx.packets;
            }
        }
        if (bare) {
            t.packets = bare->packets();
        }
        return t;
    };
    const char* receiving = side == ReceiveSide::Card ? "sim-port-rx" : "bench-floor-rx";
    const Totals t0 = totals();
    const std::uint64_t work0 = a->st2110().media().engineWorkNs();
    const std::uint64_t engineRun0 = threadRunNs("sim-engine");
    const double engineKernel0 = threadSystemSeconds("sim-engine");
    const std::uint64_t receiveRun0 = threadRunNs(receiving);
    const double receiveKernel0 = threadSystemSeconds(receiving);
    const auto wall0 = std::chrono::steady_clock::now();
    feed(seconds);
    out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    out.engineWork = static_cast<double>(a->st2110().media().engineWorkNs() - work0) / 1e9;
    out.engineRun = static_cast<double>(threadRunNs("sim-engine") - engineRun0) / 1e9;
    out.engineKernel = threadSystemSeconds("sim-engine") - engineKernel0;
    out.receiveRun = static_cast<double>(threadRunNs(receiving) - receiveRun0) / 1e9;
    out.receiveKernel = threadSystemSeconds(receiving) - receiveKernel0;
    const Totals t1 = totals();
    out.framesSent = t1.sent - t0.sent;
    out.late = t1.late - t0.late;
    out.framesReceived = t1.received - t0.received;
    out.incomplete = t1.incomplete - t0.incomplete;
    out.lost = t1.lost - t0.lost;
    out.packetsReceived = t1.packets - t0.packets;
    out.due = out.wall * kFrameRate * streams;
    for (auto& s : senders) {
        s->stop();
    }
    for (unsigned p = 0; p < streams; ++p) {
        out.drops += test::udpDrops(ns, port(0, p)) + test::udpDrops(ns, port(1, p)) - drops0[p];
    }
    a.reset();  // the sender first: nothing reaches a receiver being taken down
    b.reset();
    bare.reset();
    return out;
}

void print(const Capacity& c)
{
    std::printf("  %u stream(s), %u engine thread(s), %.1f s: sent %llu of %.0f frames due, %llu late; "
                "engine work %.2f cores (%.2f in the kernel; %.2f with waiting on the clock); ",
                c.streams, c.engines, c.wall, static_cast<unsigned long long>(c.framesSent), c.due,
                static_cast<unsigned long long>(c.late), c.engineWork / c.wall, c.engineKernel / c.wall,
                c.engineRun / c.wall);
    if (c.side == ReceiveSide::Card) {
        std::printf("card B received %llu frames (%llu incomplete, %llu packets lost), port threads %.2f cores (%.2f in the kernel)",
                    static_cast<unsigned long long>(c.framesReceived), static_cast<unsigned long long>(c.incomplete),
                    static_cast<unsigned long long>(c.lost), c.receiveRun / c.wall, c.receiveKernel / c.wall);
    } else {
        std::printf("the floor took %.1f frames' packets, its thread %.2f cores (%.2f in the kernel)",
                    static_cast<double>(c.packetsReceived) / kPacketsPerFrame, c.receiveRun / c.wall,
                    c.receiveKernel / c.wall);
    }
    std::printf(", kernel drops %llu; receive %.2f streams per core\n", static_cast<unsigned long long>(c.drops),
                c.receivePerCore());
}

// What this machine's kernel alone allows: one thread sends the groups of
// `streams` two-leg streams (four 1,220-byte datagrams a segmentation send,
// as the card's ports send them, sixteen sends a call) on sockets of the
// same namespace as fast as the reader takes them, and one thread reads
// them as the card's ports do (recvmmsg, UDP_GRO, a pause when the queues
// are empty). No card is involved: each thread's CPU time per group is the
// floor under the card's cost, here.
struct Floor {
    double sendStreamsPerCore = 0;
    double receiveStreamsPerCore = 0;
};

Floor kernelFloor(const test::VethNamespace& ns, unsigned streams, double seconds)
{
    constexpr std::size_t kDatagram = 1220;  // RFC 4175 headers and a 1,200-byte payload
    constexpr std::size_t kGroup = 4;
    const double groupsPerStreamSecond = 2.0 * kPacketsPerFrame / kGroup * kFrameRate;
    const std::uint64_t ahead = 128ull * 2 * streams;  // about 500 us of the streams' groups
    auto cpuNow = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::vector<platform::base::UniqueFd> senders, readers;
    for (unsigned i = 0; i < 2 * streams; ++i) {
        const bool second = i % 2 == 1;
        const auto dstPort = static_cast<std::uint16_t>(7100 + i);
        readers.push_back(test::namespaceUdpSocket(ns, dstPort, [](int fd) {
            const int size = 64 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            const int one = 1;
            ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
        }));
        senders.push_back(test::namespaceUdpSocket(ns, std::nullopt));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dstPort);
        to.sin_addr.s_addr = htonl(ip(second ? "192.168.20.1" : "192.168.10.1"));
        if (!readers.back().valid() || !senders.back().valid()
            || ::connect(senders.back().get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return {};
        }
    }
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> received{0};
    double readCpu = 0;
    std::thread reader([&] {
        ReadBatch batch;
        const double start = cpuNow();
        std::uint64_t bytes = 0;
        unsigned idle = 0;
        while (sending || idle < 20) {
            bool any = false;
            for (const auto& fd : readers) {
                for (;;) {
                    const int got = batch.read(fd.get(), false);
                    if (got <= 0) {
                        break;
                    }
                    any = true;
                    for (int m = 0; m < got; ++m) {
                        bytes += batch.msgs[m].msg_len;
                    }
                    received = bytes / (kDatagram * kGroup);
                }
            }
            idle = any ? 0 : idle + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        readCpu = cpuNow() - start;
    });
    std::vector<std::uint8_t> payload(kDatagram * kGroup, 0x5A);
    struct alignas(cmsghdr) Control {
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    } control{};
    iovec v{payload.data(), payload.size()};
    // Sixteen groups a call, as the card's ports send a backlog: the
    // system call's own cost shared out, the kernel's work per group left.
    constexpr unsigned kPerCall = 16;
    std::array<mmsghdr, kPerCall> messages{};
    for (mmsghdr& message : messages) {
        message.msg_hdr.msg_iov = &v;
        message.msg_hdr.msg_iovlen = 1;
        message.msg_hdr.msg_control = control.bytes;
        message.msg_hdr.msg_controllen = sizeof control.bytes;
    }
    cmsghdr* c = CMSG_FIRSTHDR(&messages[0].msg_hdr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment = kDatagram;
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    std::uint64_t sent = 0;
    const double start = cpuNow();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The sender keeps no more ahead of the reader than a card's
        // sockets hold at a real stream's rate: queues of millions of
        // packets cost the kernel more than the card ever meets.
        while (sent > received + ahead) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        for (const auto& fd : senders) {
            const int n = ::sendmmsg(fd.get(), messages.data(), kPerCall, 0);
            sent += n > 0 ? static_cast<unsigned>(n) : 0;
        }
    }
    const double sendCpu = cpuNow() - start;
    sending = false;
    reader.join();
    Floor f;
    f.sendStreamsPerCore = static_cast<double>(sent) / std::max(sendCpu, 1e-9) / groupsPerStreamSecond;
    f.receiveStreamsPerCore = static_cast<double>(received) / std::max(readCpu, 1e-9) / groupsPerStreamSecond;
    return f;
}

struct Arrival {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    std::uint64_t ns = 0;
};

// Reads until `stopping`: the sequence number, RTP timestamp and kernel
// arrival time of each datagram. The socket takes segmentation groups
// whole (UDP_GRO), as the card's receiving ports do, so that the sender's
// thread does not cut them apart for it; the datagrams of a group share
// their arrival time.
void receive(int fd, std::vector<Arrival>& out, const std::atomic<bool>& stopping)
{
    std::vector<std::uint8_t> b(65536);
    struct alignas(cmsghdr) Control {
        char bytes[256];
    } control;
    while (!stopping) {
        iovec v{b.data(), b.size()};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control.bytes;
        m.msg_controllen = sizeof control.bytes;
        const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 12) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        std::uint64_t at = 0;
        std::size_t segment = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                at = static_cast<std::uint64_t>(t.tv_sec) * kNs + static_cast<std::uint64_t>(t.tv_nsec);
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                segment = size > 0 ? static_cast<std::size_t>(size) : segment;
            }
        }
        for (std::size_t i = 0; i + 12 <= static_cast<std::size_t>(n); i += segment) {
            const std::uint8_t* p = b.data() + i;
            out.push_back({static_cast<std::uint16_t>(p[2] << 8 | p[3]),
                           static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16
                               | static_cast<std::uint32_t>(p[6]) << 8 | p[7],
                           at});
        }
    }
}

// How often a thread that does nothing but read the clock for one second
// is held off it for longer than `ns`: interrupts and the hypervisor, the
// floor under any pacing done in software on this machine.
double clockHiccupsPerSecond(std::uint64_t ns)
{
    auto read = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::uint64_t>(t.tv_sec) * kNs + static_cast<std::uint64_t>(t.tv_nsec);
    };
    std::uint64_t last = read();
    const std::uint64_t end = last + kNs;
    unsigned hiccups = 0;
    for (std::uint64_t t = read(); t < end; t = read()) {
        hiccups += t - last > ns ? 1 : 0;
        last = t;
    }
    return hiccups;
}

double quantile(std::vector<double>& v, double q)
{
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned streams = 4;
    double seconds = 3;
    unsigned rounds = 2;
    bool receiveOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool valued = i + 1 < argc;
        if (flag == "--streams" && valued) {
            streams = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (flag == "--seconds" && valued) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (flag == "--rounds" && valued) {
            rounds = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 1, 20));
        } else if (flag == "--receive-only") {
            receiveOnly = true;
        } else {
            std::fprintf(stderr, "usage: %s [--streams K] [--seconds S] [--rounds N] [--receive-only]\n", argv[0]);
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
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("two-leg 1080p59.94, %u packets a frame a leg; load %.1f on %u cores\n", kPacketsPerFrame, load[0],
                std::thread::hardware_concurrency());

    // 2. Receiving under the real-time sender, the card and the floor in turns.
    std::printf("receiving %u streams sent by card A's %u engine threads, card B and the floor in turns:\n", streams,
                sim::St2110Media::kEngineThreads);
    std::vector<Capacity> cards, floors;
    std::vector<double> ratios, loads;
    for (unsigned r = 0; r < rounds; ++r) {
        double l[3] = {0, 0, 0};
        ::getloadavg(l, 3);
        loads.push_back(l[0]);
        std::printf(" round %u, load %.1f:\n", r + 1, l[0]);
        cards.push_back(capacity(ns, streams, sim::St2110Media::kEngineThreads, seconds, ReceiveSide::Card));
        print(cards.back());
        floors.push_back(capacity(ns, streams, sim::St2110Media::kEngineThreads, seconds, ReceiveSide::Floor));
        print(floors.back());
        if (!floors.back().keptUp()) {
            std::printf("  the floor fell behind (%llu kernel drops): this round's floor and ratio are left out\n",
                        static_cast<unsigned long long>(floors.back().drops));
            continue;
        }
        ratios.push_back(cards.back().receivePerCore() / std::max(floors.back().receivePerCore(), 1e-9));
        std::printf("  card / floor %.2f\n", ratios.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? NAN : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::vector<double> cardFigures, floorFigures;
    bool senderHeld = true;
    std::uint64_t cardWhole = 0, cardSent = 0;
    for (unsigned r = 0; r < rounds; ++r) {
        cardFigures.push_back(cards[r].receivePerCore());
        if (floors[r].keptUp()) {
            floorFigures.push_back(floors[r].receivePerCore());
        }
        senderHeld = senderHeld && cards[r].realTime() && floors[r].realTime();
        cardWhole += cards[r].framesReceived - cards[r].incomplete;
        cardSent += cards[r].framesSent;
    }
    auto receiveSummary = [&] {
        std::printf("  receive_streams_per_core            %.2f  [>= 4]  (median of %u rounds; %llu of %llu frames "
                    "received whole; sender %s)\n",
                    median(cardFigures), rounds, static_cast<unsigned long long>(cardWhole),
                    static_cast<unsigned long long>(cardSent), senderHeld ? "in real time" : "NOT in real time");
        std::printf("  receive_floor_streams_per_core      %.2f\n", median(floorFigures));
        std::printf("  receive_card_over_floor             %.2f  [>= 0.8]  (median of the ratios of the %zu rounds "
                    "whose floor kept up)\n",
                    median(ratios), ratios.size());
        std::printf("  load during the rounds              %.1f .. %.1f on %u cores\n",
                    *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()),
                    std::thread::hardware_concurrency());
    };
    if (receiveOnly) {
        std::printf("\nsummary (goals in brackets):\n");
        receiveSummary();
        return 0;
    }

    // 1 and 3.
    std::printf("sending:\n");
    const Capacity one = capacity(ns, 1, 1, seconds);
    print(one);
    const Capacity many = capacity(ns, streams, 1, seconds);
    print(many);
    const Capacity& baseline = cards.front();
    const Floor floor = kernelFloor(ns, streams, std::min(seconds, 2.0));
    std::printf("  the kernel alone (bare sockets, no card, %u streams' flows on one thread each way): sending %.2f "
                "streams per core, receiving %.2f (no copy)\n",
                streams, floor.sendStreamsPerCore, floor.receiveStreamsPerCore);

    // 4. One stream to a socket that timestamps what arrives.
    std::vector<double> packetErrors, groupErrors, firstAfterNs;
    std::size_t arrived = 0;
    {
        auto card = makeCard(ns, 0);
        auto configure = [](int fd) {
            const int size = 64 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
        };
        auto sock = test::namespaceUdpSocket(ns, 7000, configure);
        // The second leg goes to a socket that never reads: its full queue
        // drops what comes, but no port is unreachable.
        auto sink = test::namespaceUdpSocket(ns, 7001, configure);
        if (!sock.valid() || !sink.valid()) {
            std::printf("spacing: skipped, no receiving socket\n");
            return 0;
        }
        Sender s(*card, 0, 7000, 7001);
        std::vector<Arrival> arrivals;
        arrivals.reserve(static_cast<std::size_t>(kPacketsPerFrame * kFrameRate * (seconds + 1)));
        std::atomic<bool> stopping{false};
        std::thread reader([&] { receive(sock.get(), arrivals, stopping); });
        // PTP time less the kernel's receive clock (CLOCK_REALTIME).
        timespec rt{};
        ::clock_gettime(CLOCK_REALTIME, &rt);
        const std::int64_t ptpOffset = static_cast<std::int64_t>(ptpNow(*card))
                                       - (static_cast<std::int64_t>(rt.tv_sec) * 1000000000 + rt.tv_nsec);
        s.start(ptpNow(*card) + 100'000'000);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            s.refill();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopping = true;
        reader.join();
        arrived = arrivals.size();
        // Packet k of a frame follows packet k - 1 by one interval; the
        // first packet of group g (k = 4g) follows that of group g - 1 by
        // four.
        std::uint32_t frameTs = 0;
        unsigned k = 0;
        std::uint64_t groupStart = 0;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            const Arrival& x = arrivals[i];
            const bool sameFrame = i > 0 && x.ts == frameTs && x.seq == static_cast<std::uint16_t>(arrivals[i - 1].seq + 1);
            if (!sameFrame) {
                frameTs = x.ts;
                k = 0;
                groupStart = x.ns;
                // The first packet after its frame's RTP time.
                const std::int64_t ptp = static_cast<std::int64_t>(x.ns) + ptpOffset;
                const auto ptpTicks = static_cast<std::uint32_t>(static_cast<unsigned __int128>(ptp) * 90000 / kNs);
                firstAfterNs.push_back(static_cast<std::int32_t>(ptpTicks - x.ts) * 1e9 / 90000);
                continue;
            }
            ++k;
            packetErrors.push_back(std::fabs(static_cast<double>(x.ns - arrivals[i - 1].ns) - kIntervalNs) / kIntervalNs);
            if (k % sim::St2110Media::kSendGroup == 0) {
                const double ideal = kIntervalNs * sim::St2110Media::kSendGroup;
                groupErrors.push_back(std::fabs(static_cast<double>(x.ns - groupStart) - ideal) / ideal);
                groupStart = x.ns;
            }
        }
    }

    std::printf("spacing of one stream (%zu packets arrived):\n", arrived);
    const double pm = quantile(packetErrors, 0.5), p99 = quantile(packetErrors, 0.99);
    const double gm = quantile(groupErrors, 0.5), g99 = quantile(groupErrors, 0.99);
    const double fm = quantile(firstAfterNs, 0.5) / 1000, f99 = quantile(firstAfterNs, 0.99) / 1000;
    std::printf("  per packet against %.0f ns: median %.3f, p99 %.3f (groups of %u leave back to back)\n", kIntervalNs,
                pm, p99, sim::St2110Media::kSendGroup);
    std::printf("  per group of %u against %.0f ns: median %.3f, p99 %.3f\n", sim::St2110Media::kSendGroup,
                kIntervalNs * sim::St2110Media::kSendGroup, gm, g99);
    // Each hold-up longer than a group's spacing costs two gaps an error
    // of 1 or more: the p99 this machine allows whatever the card does.
    const double hiccups = clockHiccupsPerSecond(static_cast<std::uint64_t>(kIntervalNs * sim::St2110Media::kSendGroup));
    const double groupsPerSecond = kPacketsPerFrame * kFrameRate / sim::St2110Media::kSendGroup;
    std::printf("  baseline: a thread reading the clock is held up longer than a group's spacing %.0f times a "
                "second: %.2f %% of group gaps off by 1 or more from the machine alone\n",
                hiccups, 200.0 * hiccups / groupsPerSecond);
    std::printf("  a frame's first packet after its RTP time: median %.0f us, p99 %.0f us\n", fm, f99);

    std::printf("\nsummary (goals in brackets), load %.1f:\n", load[0]);
    std::printf("  send_streams_per_engine_core        %.2f  [>= 4, no late unit]  (%u on one thread: %s, %llu late; "
                "the kernel alone allows %.2f)\n",
                many.sendPerCore(), streams, many.realTime() ? "real time" : "NOT real time",
                static_cast<unsigned long long>(many.late), floor.sendStreamsPerCore);
    receiveSummary();
    std::printf("  kernel_drops_one_stream             %llu  [0]  (%llu with %u streams)\n",
                static_cast<unsigned long long>(one.drops), static_cast<unsigned long long>(many.drops), streams);
    std::printf("  gap_error_per_group median / p99    %.3f / %.3f  [<= 0.1 / <= 1.0]\n", gm, g99);
    std::printf("  gap_error_per_packet median / p99   %.3f / %.3f\n", pm, p99);
    std::printf("  baseline: %u streams on %u engine threads: %s, %llu late, work %.2f cores\n", streams,
                baseline.engines, baseline.realTime() ? "real time" : "NOT real time",
                static_cast<unsigned long long>(baseline.late), baseline.engineWork / baseline.wall);
    return 0;
}
