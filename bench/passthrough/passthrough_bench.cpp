// passthrough_bench: what the pass-through costs against a plain relay.
//
// In two network namespaces made for the run it measures the ping round
// trip and the TCP throughput (a stream echoed back by the far end)
//   - through the pass-through: _zir_tun in the host namespace, the slot
//     memory of a simulated card, the card's HPS end (polling every 100 us,
//     woken at once when the host rings its wake block) in the card
//     namespace; with _zir_tun's default poll pause and with 0;
//   - through a plain TUN-to-TUN relay between the same namespaces, a
//     thread per direction copying packets from one interface to the other;
// and reports each pass-through figure as a ratio to the plain relay's.
//
//   passthrough_bench [--pings N] [--bytes MiB]
//
// Needs root (TUN interfaces, network namespaces); says why and ends with
// status 0 otherwise. Traffic stays inside the namespaces and is bounded.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"
#include "tests/e2e/passthrough/passthrough_rig.h"
#include "tests/support/temp_root.h"

namespace {

using namespace passthrough_e2e;
using namespace std::chrono_literals;

constexpr const char* kPlainHost = "10.88.0.1";
constexpr const char* kPlainCard = "10.88.0.2";

struct Figures {
    double rttMs = -1;       // average ping round trip, milliseconds
    double mbPerS = -1;      // echoed TCP stream, MB/s of payload each way
    int lost = 0;            // pings without an answer
    std::string error;
};

Figures measure(Rig& rig, const char* address, int pings, std::size_t bytes, std::uint16_t port)
{
    Figures figures;
    const RunResult ping = runToEnd(&rig.hostNs(), "ping",
                                    {"ping", "-c", std::to_string(pings), "-i", "0.01", "-W", "2", "-q", address},
                                    rig.logDir() / "bench-ping.log", 120s);
    const PingStats stats = parsePing(ping.output);
    figures.rttMs = stats.avgMs;
    figures.lost = stats.transmitted - stats.received;
    const TransferResult transfer = echoTransfer(rig.hostNs(), rig.cardNs(), address, port, bytes, 120s);
    if (!transfer.error.empty()) {
        figures.error = transfer.error;
    } else if (transfer.echoed != transfer.sent || transfer.receivedFar != transfer.sent) {
        figures.error = "the stream arrived changed";
    } else {
        figures.mbPerS = static_cast<double>(bytes) / 1e6 / transfer.seconds;
    }
    return figures;
}

in_addr ipv4(const char* text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address;
}

// Two TUN interfaces, one per namespace, and a thread per direction.
class PlainRelay {
public:
    PlainRelay(Rig& rig)
    {
        in_addr mask{};
        mask.s_addr = htonl(0xFFFFFFFCu);
        rig.hostNs().run([&] {
            host_ = std::make_unique<platform::tun::TunDevice>("plain0");
            host_->configure(ipv4(kPlainHost), ipv4(kPlainCard), mask, 1500);
        });
        rig.cardNs().run([&] {
            card_ = std::make_unique<platform::tun::TunDevice>("plain1");
            card_->configure(ipv4(kPlainCard), ipv4(kPlainHost), mask, 1500);
        });
        threads_.emplace_back([this] { copy(*host_, *card_); });
        threads_.emplace_back([this] { copy(*card_, *host_); });
    }
    ~PlainRelay()
    {
        host_->wake();
        card_->wake();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    static void copy(platform::tun::TunDevice& from, platform::tun::TunDevice& to)
    {
        std::vector<unsigned char> buffer(2048);
        for (;;) {
            std::size_t length = 0;
            platform::tun::ReadResult result = platform::tun::ReadResult::Closed;
            try {
                result = from.readPacket(buffer.data(), buffer.size(), length);
            } catch (const std::exception&) {
                return;
            }
            if (result == platform::tun::ReadResult::Woken || result == platform::tun::ReadResult::Closed) {
                return;
            }
            if (result == platform::tun::ReadResult::Packet) {
                to.writePacket(buffer.data(), length);
            }
        }
    }

    std::unique_ptr<platform::tun::TunDevice> host_;
    std::unique_ptr<platform::tun::TunDevice> card_;
    std::vector<std::thread> threads_;
};

void print(const char* label, const Figures& figures, const Figures& plain)
{
    std::printf("%-34s rtt %8.3f ms (x%7.2f of plain)   tcp %8.2f MB/s (%6.3f of plain)   lost %d%s%s\n", label,
                figures.rttMs, plain.rttMs > 0 ? figures.rttMs / plain.rttMs : 0.0, figures.mbPerS,
                plain.mbPerS > 0 ? figures.mbPerS / plain.mbPerS : 0.0, figures.lost,
                figures.error.empty() ? "" : "  error: ", figures.error.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    int pings = 200;
    std::size_t mib = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pings" && i + 1 < argc) {
            pings = std::max(1, std::min(1000, std::atoi(argv[++i])));
        } else if (arg == "--bytes" && i + 1 < argc) {
            mib = static_cast<std::size_t>(std::max(1, std::min(64, std::atoi(argv[++i]))));
        } else {
            std::fprintf(stderr, "usage: passthrough_bench [--pings N (1-1000)] [--bytes MiB (1-64)]\n");
            return 2;
        }
    }
    if (auto missing = missingPrivileges()) {
        std::printf("passthrough_bench skipped: %s\n", missing->c_str());
        return 0;
    }
    test::TempRoot root;
    std::string error;
    Rig::Options options;  // _zir_tun's default poll pause
    std::unique_ptr<Rig> rig = Rig::start(root, options, &error);
    if (!rig) {
        std::fprintf(stderr, "passthrough_bench: %s\n", error.c_str());
        return 1;
    }
    const std::size_t bytes = mib << 20;
    std::printf("passthrough_bench: %d pings (0.01 s apart), %zu MiB echoed over TCP, card end polls every 100 us"
                " or wakes when rung\n",
                pings, mib);

    Figures plain;
    {
        PlainRelay relay(*rig);
        plain = measure(*rig, kPlainCard, pings, bytes, 9100);
    }
    const Figures byDefault = measure(*rig, kCardAddress, pings, bytes, 9101);
    if (!rig->restartTun(0, &error)) {
        std::fprintf(stderr, "passthrough_bench: %s\n", error.c_str());
        return 1;
    }
    const Figures noSleep = measure(*rig, kCardAddress, pings, bytes, 9102);

    print("plain TUN-to-TUN relay", plain, plain);
    print("pass-through, -pktq_sleep_us 10000", byDefault, plain);
    print("pass-through, -pktq_sleep_us 0", noSleep, plain);
    const bool clean = plain.error.empty() && byDefault.error.empty() && noSleep.error.empty();
    return clean ? 0 : 1;
}
