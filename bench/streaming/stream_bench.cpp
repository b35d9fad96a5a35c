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
//   the simulated cards' process spent, which the library does not pay on a
//   real card. A first row has both programs with their stream started and
//   no frames moving (what the library costs whatever the frames do), as
//   the baseline of the run;
// - receive latency, p50 and p99 as a ratio to the frame period: from the
//   receiving card's write-back of a frame (its descriptor completed) to the
//   frame in the application's buffer (the card time the receiver reads
//   through the library right after its read returned). The write-back is
//   observed at the card: a watcher polls the receive pipe's count of
//   completed descriptors over a control connection of its own and stamps
//   each new one with the card time halfway between that poll and the one
//   before ("wb res": half that interval, the stamp's uncertainty). Both ends are card 0's clock: the
//   receiver's library reads the PTP-selected card, the watcher maps its own
//   realtime reads onto that card's clock by one calibration against the
//   simulator, and both cards run on one offset. So what the sending card
//   does (late on a busy machine) stays out of this figure;
// - frames read per frame period over the receiver's steady part (above 1
//   while a late sending card catches up: the CPU fractions then cover more
//   frames than real time brings);
// - how late the sending card was: the write-back after the end of the
//   frame's own period on the media clock (its RTP timestamp), p50, as a
//   ratio to the frame period; near zero while the simulated card keeps
//   real time;
// - how long each stop took, as a ratio to the frame period;
// - the floor of each figure, measured in the same run inside this
//   process: what the channel polling the card backend must keep while a
//   descriptor is outstanding costs by itself (a thread waking from a 2 ms
//   timed wait, again and again), and what the one frame copy the API
//   implies costs by itself (a 1080p 10-bit 4:2:2 frame into a ring of
//   shared buffers at 59.94 Hz); each process's figure is then given as a
//   ratio to its floor (one polling worker and one copy per process; the
//   idle row against the poll alone), so that what a loaded machine adds to
//   every wake-up and copy stays apart from what the library adds.
// Ratios only; nothing is asserted.
//
// Usage: qvn_stream_bench [--frames N] (default 600, ten seconds per format)

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/e2e/streaming/stream_harness.h"
#include "tests/e2e/timesync/card_stack.h"
#include "tests/support/child_process.h"
#include "tests/support/driver_host.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using namespace stream_harness;
namespace fs = std::filesystem;

struct Result {
    std::string name;
    bool ok = false;
    bool cpuOk = false;  // the CPU figures were read, whatever became of the rest
    std::string why;
    double txCpu = 0, rxCpu = 0, hostCpu = 0;
    double p50 = 0, p99 = 0;
    double cardLate = 0;
    double resolution = 0;
    double rxRate = 0;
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

double threadCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU fraction of a thread that does nothing but wake from a 2 ms timed
// wait on a condition, as a channel worker does for each empty poll.
double pollFloor(std::chrono::seconds window)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    double cpu = 0;
    std::thread poller([&] {
        const double cpu0 = threadCpuSeconds();
        std::unique_lock<std::mutex> lock(mutex);
        while (!done) {
            cv.wait_for(lock, 2ms, [&] { return done; });
        }
        cpu = threadCpuSeconds() - cpu0;
    });
    std::this_thread::sleep_for(window);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    poller.join();
    return cpu / std::chrono::duration<double>(window).count();
}

// The CPU fraction of one 1080p 10-bit 4:2:2 frame copy per 59.94 Hz period
// from a private buffer into a ring of 60 shared buffers (populated first,
// as DMA memory is resident), the copy a sender or receiver makes.
double copyFloor(std::chrono::seconds window)
{
    constexpr std::size_t kBytes = 1920 * 1080 * 5 / 2;
    constexpr std::size_t kRing = 60;
    void* ring = ::mmap(nullptr, kBytes * kRing, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_POPULATE,
                        -1, 0);
    if (ring == MAP_FAILED) {
        return 0;
    }
    std::memset(ring, 0, kBytes * kRing);
    std::vector<std::uint8_t> frame(kBytes, 0x5A);
    const auto period = std::chrono::nanoseconds(1001000000000LL / 60000);
    const auto frames = static_cast<std::size_t>(window / period);
    const double cpu0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f < frames; ++f) {
        std::memcpy(static_cast<std::uint8_t*>(ring) + (f % kRing) * kBytes, frame.data(), kBytes);
        std::this_thread::sleep_until(t0 + period * static_cast<long>(f + 1));
    }
    const double cpu = threadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::munmap(ring, kBytes * kRing);
    return wall > 0 ? cpu / wall : 0;
}

double ratio(double value, double floor)
{
    return floor > 0 ? value / floor : 0;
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

std::int64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One connection to the simulator's control socket, kept open: a request a
// millisecond would otherwise cost a connect each.
class ControlLine {
public:
    bool open()
    {
        const std::string path = test::simControlSocketPath().string();
        sockaddr_un address{};
        if (path.size() >= sizeof(address.sun_path)) {
            return false;
        }
        fd_ = platform::base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_) {
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // The reply to one request; nothing when the line broke or stayed
    // silent for two seconds.
    std::optional<nlohmann::json> ask(const nlohmann::json& request)
    {
        const std::string line = request.dump() + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) {
            pollfd ready{fd_.get(), POLLIN, 0};
            const int r = ::poll(&ready, 1, 2000);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = r > 0 ? ::read(fd_.get(), chunk, sizeof chunk) : 0;
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        auto json = nlohmann::json::parse(reply, nullptr, false);
        if (json.is_discarded()) {
            return std::nullopt;
        }
        return json;
    }

private:
    platform::base::UniqueFd fd_;
    std::string pending_;
};

// Card time (TAI ns of `card`, as the simulator reads it) from this
// process's realtime clock: the difference measured once, over the
// shortest of a few round trips, so that every later stamp is a plain
// clock read.
std::optional<std::int64_t> cardMinusRealtime(ControlLine& line, unsigned card)
{
    std::optional<std::int64_t> best;
    std::int64_t bestTrip = 0;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t t0 = realtimeNs();
        const auto reply = line.ask({{"cmd", "ptp"}, {"card", card}});
        const std::int64_t t1 = realtimeNs();
        if (!reply || !reply->contains("tai_ns")) {
            return std::nullopt;
        }
        const auto tai = static_cast<std::int64_t>((*reply)["tai_ns"].get<std::uint64_t>());
        if (!best || t1 - t0 < bestTrip) {
            bestTrip = t1 - t0;
            best = tai - (t0 + (t1 - t0) / 2);
        }
    }
    return best;
}

// The count of completed descriptors of the enabled video receive pipe in
// a card's "media_pipes" reply; nothing while there is none.
std::optional<std::uint64_t> receivedFrames(const nlohmann::json& pipes)
{
    for (const auto& p : pipes.value("pipes", nlohmann::json::array())) {
        if (p.value("direction", "") == "receive" && p.value("essence", "") == "video" &&
            p.value("enabled", false)) {
            return p["counters"].value("frames", std::uint64_t{0});
        }
    }
    return std::nullopt;
}

// Watches the receiving card's write-backs from a thread of its own: polls
// the receive pipe's completed-descriptor count and stamps each new one
// with the card time halfway between this poll and the one before (the
// count changed somewhere in between).
class WriteBackWatch {
public:
    WriteBackWatch() = default;
    WriteBackWatch(const WriteBackWatch&) = delete;
    WriteBackWatch& operator=(const WriteBackWatch&) = delete;
    ~WriteBackWatch()
    {
        double ignored = 0;
        stop(&ignored);
    }

    bool start(unsigned card, unsigned clockCard, std::string* why)
    {
        if (!line_.open()) {
            *why = "cannot open a control connection";
            return false;
        }
        const auto delta = cardMinusRealtime(line_, clockCard);
        if (!delta) {
            *why = "cannot read the card clock";
            return false;
        }
        delta_ = *delta;
        const auto reply = line_.ask({{"cmd", "media_pipes"}, {"card", card}});
        const auto base = reply ? receivedFrames(*reply) : std::nullopt;
        if (!base) {
            *why = "the receive pipe was not found";
            return false;
        }
        base_ = *base;
        thread_ = std::thread([this, card] { run(card); });
        return true;
    }

    // Stops the watcher; the card time of each write-back since start, in
    // order, and the median half-width of their intervals.
    std::vector<double> stop(double* resolution)
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        *resolution = percentile(halfWidths_, 0.5);
        return times_;
    }

    bool broken() const { return broken_; }

private:
    double now() const { return static_cast<double>(realtimeNs() + delta_); }

    void run(unsigned card)
    {
        std::uint64_t seen = base_;
        double before = now();
        while (!stop_) {
            const double t0 = now();
            const auto reply = line_.ask({{"cmd", "media_pipes"}, {"card", card}});
            const double t1 = now();
            if (!reply) {
                broken_ = true;
                return;
            }
            // No pipe while the receiver stops it: nothing more to see.
            if (const auto frames = receivedFrames(*reply)) {
                const double at = (t0 + t1) / 2;
                for (; seen < *frames; ++seen) {
                    times_.push_back((before + at) / 2);
                    halfWidths_.push_back((at - before) / 2);
                }
                before = at;
            }
            std::this_thread::sleep_for(500us);
        }
    }

    ControlLine line_;
    std::int64_t delta_ = 0;
    std::uint64_t base_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    std::vector<double> times_;
    std::vector<double> halfWidths_;
};

// Both programs with their stream started and nothing moving (hold mode):
// the host CPU the library spends on a stream whatever its frames, as the
// baseline of the rows after it.
Result runIdle(zir_e2e::CardStack& stack, const fs::path& dir, const std::string& group)
{
    Result r;
    r.name = "started, no frames (baseline)";
    fs::create_directories(dir);
    auto spawn = [&](const char* program, const char* role, const char* card, const char* err) {
        const std::vector<std::string> argv = {(test::programDir() / program).string(),
                                               "--role", role, "--card", card, "--mode", "hold", "--media", "video",
                                               "--group", group, "--port", "5004", "--done", (dir / "done").string()};
        test::SpawnOptions o;
        o.out = test::Redirect::pipe();
        o.err = test::Redirect::truncate(dir / err);
        return test::ChildProcess::spawn(argv, o);
    };
    auto rx = spawn("qvn_stream_receiver", "receive", "1", "rx.err");
    auto tx = spawn("qvn_stream_sender", "send", "0", "tx.err");
    if (!rx.readLine(90s) || !tx.readLine(90s)) {
        writeFileAtomically(dir / "done", "last_rtp 0\n");
        r.why = "a program did not start: " + test::readFile(dir / "tx.err") + test::readFile(dir / "rx.err");
        return r;
    }
    // The first second still has the start's own work in it.
    std::this_thread::sleep_for(1s);
    const double tx0 = processCpuSeconds(tx.pid()), rx0 = processCpuSeconds(rx.pid());
    const double host0 = processCpuSeconds(stack.hostPid());
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    r.txCpu = (processCpuSeconds(tx.pid()) - tx0) / wall;
    r.rxCpu = (processCpuSeconds(rx.pid()) - rx0) / wall;
    r.hostCpu = (processCpuSeconds(stack.hostPid()) - host0) / wall;
    writeFileAtomically(dir / "done", "last_rtp 0\n");
    const auto txStatus = tx.waitFor(60s);
    const auto rxStatus = rx.waitFor(60s);
    if (!txStatus || !rxStatus || test::exitCodeOf(*txStatus) != 0 || test::exitCodeOf(*rxStatus) != 0) {
        r.why = "a program failed: " + test::readFile(dir / "tx.err") + test::readFile(dir / "rx.err");
        return r;
    }
    r.ok = true;
    return r;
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
    WriteBackWatch watch;
    if (!watch.start(1, 0, &r.why)) {
        return r;
    }
    auto tx = spawn("qvn_stream_sender",
                    {"--role", "send", "--card", "0", "--frames", std::to_string(frames), "--digest",
                     (dir / "tx.digest").string()},
                    "tx.err");
    if (!tx.readLine(90s)) {
        r.why = "sender did not start: " + test::readFile(dir / "tx.err");
        return r;
    }
    const double hostCpu0 = processCpuSeconds(stack.hostPid());
    const auto wall0 = std::chrono::steady_clock::now();
    const auto txStatus = tx.waitFor(300s);
    const double hostCpu = processCpuSeconds(stack.hostPid()) - hostCpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto rxStatus = rx.waitFor(120s);
    const std::vector<double> writeBacks = watch.stop(&r.resolution);
    if (!txStatus || !rxStatus || test::exitCodeOf(*txStatus) != 0 || test::exitCodeOf(*rxStatus) != 0) {
        r.why = "a program failed: " + test::readFile(dir / "tx.err") + test::readFile(dir / "rx.err");
        return r;
    }
    if (watch.broken()) {
        r.why = "the control connection of the write-back watcher broke";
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
    r.cpuOk = r.txCpu >= 0 && r.rxCpu >= 0;
    const double period = 1001e9 / 60000.0;
    // Frames read per frame period over the receiver's steady part: above 1
    // while a late sending card catches up, when the CPU fractions above
    // cover more frames than real time would bring.
    const double rxWall = rxd->stats.get("wall_s").value_or(0);
    const double rxUnits = rxd->stats.get("units").value_or(0);
    r.rxRate = rxWall > 0 && rxUnits > 61 ? (rxUnits - 61) * period / (rxWall * 1e9) : 0;
    r.txStop = txd->stats.get("stop_ns").value_or(0) / period;
    r.rxStop = rxd->stats.get("stop_ns").value_or(0) / period;
    r.resolution /= period;
    // Which frame each write-back was: the receiving card completes the
    // frames in the order the sending card sent them, so with as many
    // write-backs as frames sent the n-th write-back is the n-th frame sent
    // (frames the reader then missed, overwritten or dropped, stay out of
    // the figures). Failing that, with as many units read as write-backs,
    // the n-th unit read is the n-th write-back. Anything else cannot be
    // paired and is reported instead of measured.
    const auto& units = rxd->units;
    std::vector<std::uint32_t> sent;
    for (const Digest& d : txd->units) {
        if (d.status == 0) {
            sent.push_back(d.rtp);
        }
    }
    std::map<std::uint32_t, double> writeBackOf;
    for (std::size_t i = 0; i < writeBacks.size(); ++i) {
        if (writeBacks.size() == sent.size()) {
            writeBackOf[sent[i]] = writeBacks[i];
        } else if (writeBacks.size() == units.size()) {
            writeBackOf[units[i].rtp] = writeBacks[i];
        }
    }
    if (writeBackOf.empty()) {
        r.why = "the card wrote back " + std::to_string(writeBacks.size()) + " frames; " + std::to_string(sent.size()) +
                " were sent, " + std::to_string(units.size()) + " read";
        return r;
    }
    std::vector<double> latency, late;
    std::size_t early = 0;
    for (const Digest& d : units) {
        if (d.number < 60 || d.missing != 0) {
            continue;  // the start is no steady state
        }
        const auto found = writeBackOf.find(d.rtp);
        if (found == writeBackOf.end()) {
            continue;
        }
        const double writeBack = found->second;
        latency.push_back((static_cast<double>(d.tai) - writeBack) / period);
        // A frame read before its write-back (beyond the stamp's
        // uncertainty) means a wrong pairing.
        if (latency.back() < -2 * r.resolution - 0.01) {
            ++early;
        }
        // The end of the frame's own period on the media clock: its RTP
        // timestamp taken back to card time within one RTP wrap.
        const std::uint32_t behind = rtpTicks(d.tai, 90000) - d.rtp;
        const double start = static_cast<double>(d.tai) - static_cast<double>(behind) * 1e9 / 90000;
        late.push_back((writeBack - start - period) / period);
    }
    r.samples = latency.size();
    if (latency.empty()) {
        r.why = "no steady frame was read";
        return r;
    }
    if (early * 100 > latency.size()) {
        r.why = std::to_string(early) + " of " + std::to_string(latency.size()) +
                " frames were read before their write-back: the pairing is wrong";
        return r;
    }
    r.p50 = percentile(latency, 0.5);
    r.p99 = percentile(latency, 0.99);
    r.cardLate = percentile(late, 0.5);
    r.ok = true;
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
    // clock is one card's: the same offset on both keeps every time of the
    // run (frame times, write-backs, read times) on one clock, whichever
    // card is read.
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
    const double poll = pollFloor(4s);
    const double copy = copyFloor(4s);
    const double floor = poll + copy;
    std::printf("floors on this machine: 2 ms poll thread %.4f, frame copy at 59.94 Hz %.4f, together %.4f\n", poll,
                copy, floor);
    std::printf("%-32s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "application format", "send cpu", "recv cpu",
                "card cpu", "rx rate", "lat p50", "lat p99", "wb res", "card late", "tx stop", "rx stop",
                "send/flr", "recv/flr");
    int status = 0;
    if (const Result idle = runIdle(stack, root.path() / "idle", "239.20.0.100"); idle.ok) {
        std::printf("%-32s %9.4f %9.4f %9.4f %69s %9.3f %9.3f\n", idle.name.c_str(), idle.txCpu, idle.rxCpu,
                    idle.hostCpu, "", ratio(idle.txCpu, poll), ratio(idle.rxCpu, poll));
        std::printf("%-32s send %s, receive %s the goal of 0.005 of a core\n", "",
                    idle.txCpu < 0.005 ? "meets" : "misses", idle.rxCpu < 0.005 ? "meets" : "misses");
    } else {
        std::printf("%-32s failed: %s\n", idle.name.c_str(), idle.why.c_str());
        status = 1;
    }
    unsigned k = 0;
    for (const Case& c : cases) {
        ++k;
        const Result r = runOne(stack, root.path() / ("case" + std::to_string(k)), c.format, c.name, frames,
                                "239.20.0." + std::to_string(k));
        if (!r.ok) {
            if (r.cpuOk) {
                // The CPU figures stand on their own; only the latency pairing
                // (or what came after it) failed.
                std::printf("%-32s %9.4f %9.4f %9.4f %69s %9.3f %9.3f\n", r.name.c_str(), r.txCpu, r.rxCpu, r.hostCpu,
                            "", ratio(r.txCpu, floor), ratio(r.rxCpu, floor));
                std::printf("%-32s latency not measured: %s\n", "", r.why.c_str());
                if (c.format == QVN_APP_FORMAT_10BIT_422_NETWORK) {
                    std::printf("%-32s send %s, receive %s the goal of 0.05 of a core\n", "",
                                r.txCpu < 0.05 ? "meets" : "misses", r.rxCpu < 0.05 ? "meets" : "misses");
                }
            } else {
                std::printf("%-32s failed: %s\n", r.name.c_str(), r.why.c_str());
            }
            status = 1;
            continue;
        }
        std::printf("%-32s %9.4f %9.4f %9.4f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", r.name.c_str(),
                    r.txCpu, r.rxCpu, r.hostCpu, r.rxRate, r.p50, r.p99, r.resolution, r.cardLate, r.txStop, r.rxStop,
                    ratio(r.txCpu, floor), ratio(r.rxCpu, floor));
        if (c.format == QVN_APP_FORMAT_10BIT_422_NETWORK) {
            std::printf("%-32s send %s, receive %s the goal of 0.05 of a core\n", "", r.txCpu < 0.05 ? "meets" : "misses",
                        r.rxCpu < 0.05 ? "meets" : "misses");
        }
    }
    return status;
}
