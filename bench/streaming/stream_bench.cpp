// qvn_stream_bench: what one 1080p59.94 card stream costs the host, sender
// and receiver in processes of their own against two simulated cards, and
// how long a received frame takes from the card to the application.
//
// For each application format (10-bit 4:2:2 as on the network: no
// conversion; 8-bit 4:2:2 and 8-bit BGRX: converted on the host) it runs the
// stream programs of the end-to-end tests and reports, in the same run:
// - host CPU time (getrusage of each process over the steady part of its
//   run) as a fraction of one core, for the sending and the receiving
//   process (goal: below 0.05 without conversion); beside it the fraction
//   the simulated card's own process spent, which the library does not pay
//   on a real card, as the baseline of the run;
// - receive latency from the card's write-back of a frame (the time its last
//   packet left the sending card, from the send pipe's programmed pacing;
//   the simulated network adds nothing) to the frame in the application's
//   buffer, p50 and p99, as a ratio to the frame period; when the simulated
//   card's process cannot keep real time (see its CPU column) its lag is
//   part of this figure;
// - how long each stop took, as a ratio to the frame period.
// Ratios only; nothing is asserted.
//
// Usage: qvn_stream_bench [--frames N] (default 600, ten seconds per format)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/streaming/stream_harness.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using namespace stream_harness;
namespace fs = std::filesystem;

constexpr double kPipeClockHz = 200e6;

struct Result {
    std::string name;
    bool ok = false;
    std::string why;
    double txCpu = 0, rxCpu = 0, hostCpu = 0;
    double p50 = 0, p99 = 0;
    double txStop = 0, rxStop = 0;
    std::size_t samples = 0;
};

// CPU seconds (user + system) a process has used so far, from /proc.
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::strtod(field.c_str(), nullptr);
        } else if (i == 15) {
            stime = std::strtod(field.c_str(), nullptr);
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::uint64_t registerValue(const nlohmann::json& view, const char* offset)
{
    if (!view.contains("registers") || !view["registers"].contains(offset)) {
        return 0;
    }
    return std::strtoull(view["registers"][offset].get<std::string>().c_str(), nullptr, 16);
}

Result runOne(zir_e2e::CardStack& stack, const fs::path& dir, qvn_video_app_format_t format, const char* name,
              unsigned frames, const std::string& group)
{
    Result r;
    r.name = name;
    fs::create_directories(dir);
    const std::vector<std::string> common = {"--media", "video", "--format", std::to_string(format), "--group", group,
                                             "--port", "5004", "--ready", (dir / "ready").string(), "--done",
                                             (dir / "done").string()};
    auto spawn = [&](const char* program, std::vector<std::string> args, const char* err) {
        std::vector<std::string> argv = {(test::programDir() / program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), common.begin(), common.end());
        test::SpawnOptions o;
        o.out = test::Redirect::pipe();
        o.err = test::Redirect::truncate(dir / err);
        return test::ChildProcess::spawn(argv, o);
    };
    auto rx = spawn("qvn_stream_receiver",
                    {"--role", "receive", "--card", "1", "--no-hash", "--digest", (dir / "rx.digest").string()},
                    "rx.err");
    if (!rx.readLine(90s)) {
        r.why = "receiver did not start: " + test::readFile(dir / "rx.err");
        return r;
    }
    auto tx = spawn("qvn_stream_sender",
                    {"--role", "send", "--card", "0", "--frames", std::to_string(frames), "--digest",
                     (dir / "tx.digest").string()},
                    "tx.err");
    const auto txLine = tx.readLine(90s);
    if (!txLine) {
        r.why = "sender did not start: " + test::readFile(dir / "tx.err");
        return r;
    }
    // The sender's pipe and its pacing: packets per frame, the interval
    // between them and the offset of the first, in pipe clock ticks.
    nlohmann::json view;
    for (int attempt = 0; attempt < 200 && view.is_null(); ++attempt) {
        const auto pipes = stack.control({{"cmd", "media_pipes"}, {"card", 0}});
        for (const auto& p : pipes.value("pipes", nlohmann::json::array())) {
            if (p["direction"] == "send" && p["essence"] == "video" && p["enabled"] == true) {
                view = stack.control({{"cmd", "media_pipe"},
                                      {"card", 0},
                                      {"direction", "send"},
                                      {"essence", "video"},
                                      {"pipe", p["pipe"]}});
            }
        }
        if (view.is_null()) {
            ::usleep(10000);
        }
    }
    const double trOffsetNs = static_cast<double>(registerValue(view, "0x84") & 0xFFFFF) / kPipeClockHz * 1e9;
    const double intervalNs = static_cast<double>(registerValue(view, "0x88") & 0xFFFF) / kPipeClockHz * 1e9;
    const double packets = static_cast<double>(registerValue(view, "0x94") & 0xFFFFF);
    const double hostCpu0 = processCpuSeconds(stack.hostPid());
    const auto wall0 = std::chrono::steady_clock::now();
    const auto txStatus = tx.waitFor(300s);
    const double hostCpu = processCpuSeconds(stack.hostPid()) - hostCpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto rxStatus = rx.waitFor(120s);
    if (!txStatus || !rxStatus || test::exitCodeOf(*txStatus) != 0 || test::exitCodeOf(*rxStatus) != 0) {
        r.why = "a program failed: " + test::readFile(dir / "tx.err") + test::readFile(dir / "rx.err");
        return r;
    }
    std::string error;
    const auto txd = readDigestFile(dir / "tx.digest", &error);
    const auto rxd = readDigestFile(dir / "rx.digest", &error);
    if (!txd || !rxd) {
        r.why = "digest: " + error;
        return r;
    }
    r.txCpu = txd->stats.get("cpu_fraction").value_or(-1);
    r.rxCpu = rxd->stats.get("cpu_fraction").value_or(-1);
    r.hostCpu = wall > 0 ? hostCpu / wall : 0;
    const double period = 1001e9 / 60000.0;
    r.txStop = txd->stats.get("stop_ns").value_or(0) / period;
    r.rxStop = rxd->stats.get("stop_ns").value_or(0) / period;
    if (packets == 0) {
        r.why = "the sender's pipe pacing was not found";
        return r;
    }
    // The card time of each sent frame, by its RTP timestamp.
    Options grid;
    grid.media = Media::Video;
    std::vector<double> latency;
    for (const Digest& d : rxd->units) {
        if (d.number < 60) {
            continue;  // the start is no steady state
        }
        // The frame's card time: back from the read time by the RTP ticks
        // between them (within one RTP wrap), then onto the frame grid.
        const std::uint32_t behind = rtpTicks(d.tai, 90000) - d.rtp;
        const std::uint64_t approx = d.tai - static_cast<std::uint64_t>(behind) * 1000000000ULL / 90000;
        for (std::uint64_t n = gridIndexAtOrAfter(grid, approx - 20000); n < gridIndexAtOrAfter(grid, approx) + 2; ++n) {
            const std::uint64_t t = gridTime(grid, n);
            if (rtpTicks(t, 90000) == d.rtp) {
                const double writeBack = static_cast<double>(t) + trOffsetNs + (packets - 1) * intervalNs;
                latency.push_back((static_cast<double>(d.tai) - writeBack) / period);
                break;
            }
        }
    }
    r.samples = latency.size();
    if (latency.empty() && !rxd->units.empty()) {
        const Digest& d = rxd->units.back();
        r.why = "no frame time matched: last unit rtp " + std::to_string(d.rtp) + " read at " + std::to_string(d.tai) +
                " (grid point " + std::to_string(gridIndexAtOrAfter(grid, d.tai)) + ", its rtp " +
                std::to_string(rtpTicks(gridTime(grid, gridIndexAtOrAfter(grid, d.tai)), 90000)) + ") of " +
                std::to_string(rxd->units.size()) + " units";
    }
    r.p50 = percentile(latency, 0.5);
    r.p99 = percentile(latency, 0.99);
    r.ok = !latency.empty();
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned frames = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            frames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
            return 2;
        }
    }
    if (frames < 120) {
        std::fprintf(stderr, "--frames: at least 120 (the first 60 are not counted)\n");
        return 2;
    }
    test::TempRoot root;
    zir_e2e::CardStack stack;
    std::string error;
    if (!stack.start(2, &error) || !stack.selectPtpCard(0, &error)) {
        std::fprintf(stderr, "simulated cards: %s\n", error.c_str());
        return 1;
    }
    // Each simulated card keeps its own PTP offset, and a process's library
    // clock is one card's: the same offset on both makes the receiver's
    // read times comparable with the sender's frame times.
    const auto clock0 = stack.control({{"cmd", "ptp"}, {"card", 0}});
    stack.control({{"cmd", "ptp"}, {"card", 1}, {"offset_ns", clock0.value("offset_ns", std::int64_t{0})}});
    struct Case {
        qvn_video_app_format_t format;
        const char* name;
    };
    const Case cases[] = {{QVN_APP_FORMAT_10BIT_422_NETWORK, "10-bit 4:2:2 (no conversion)"},
                          {QVN_APP_FORMAT_8BIT_422, "8-bit 4:2:2 (converted)"},
                          {QVN_APP_FORMAT_8BIT_BGRX, "8-bit BGRX (converted)"}};
    std::printf("one 1080p59.94 stream, %u frames per case; CPU as a fraction of one core, times in frame periods\n",
                frames);
    std::printf("%-32s %9s %9s %9s %9s %9s %9s %9s\n", "application format", "send cpu", "recv cpu", "card cpu",
                "lat p50", "lat p99", "tx stop", "rx stop");
    int status = 0;
    unsigned k = 0;
    for (const Case& c : cases) {
        ++k;
        const Result r = runOne(stack, root.path() / ("case" + std::to_string(k)), c.format, c.name, frames,
                                "239.20.0." + std::to_string(k));
        if (!r.ok) {
            std::printf("%-32s failed: %s\n", r.name.c_str(), r.why.c_str());
            status = 1;
            continue;
        }
        std::printf("%-32s %9.4f %9.4f %9.4f %9.3f %9.3f %9.3f %9.3f\n", r.name.c_str(), r.txCpu, r.rxCpu, r.hostCpu,
                    r.p50, r.p99, r.txStop, r.rxStop);
        if (c.format == QVN_APP_FORMAT_10BIT_422_NETWORK) {
            std::printf("%-32s send %s, receive %s the goal of 0.05 of a core\n", "", r.txCpu < 0.05 ? "meets" : "misses",
                        r.rxCpu < 0.05 ? "meets" : "misses");
        }
    }
    return status;
}
