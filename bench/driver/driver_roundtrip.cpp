// driver_roundtrip: latency of one external method through the driver host
// (p50/p99, one client and eight client processes at once) and the rate at
// which interrupt completions reach a client, each beside a baseline
// measured in the same run on the same machine:
//   - a raw AF_UNIX SOCK_SEQPACKET echo round trip between two processes
//     (what any request/reply over the transport's socket type costs);
//   - a raw one-way SOCK_SEQPACKET message rate between two processes.
// Results are printed as absolute numbers and as ratios to the baselines.
//
// Usage: driver_roundtrip [--iterations N] [--interrupts N]
// It starts its own host (com.brimlow.zir.driver.pci --simulate 1, found
// beside this program) under a fresh temporary ZIR_ROOT.
//
// Thread model: single-threaded apart from the port dispatch in the
// delivery measurement; the eight clients are separate processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver-client/ziruio.h"
#include "platform/iokit/iokit.h"
#include "platform/paths/paths.h"
#include "sim/control/client.h"
#include "sim/control/server.h"
#include "tests/support/driver_host.h"

// posix_spawn passes this environment to the worker processes, which is how they get the ZIR_ROOT
// that main sets.
extern char** environ;

namespace {

namespace iokit = platform::iokit;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageSize = 64; // about one method request
constexpr int kWorkers = 8;

struct Percentiles {
    double p50 = 0; // microseconds
    double p99 = 0;
};

// Takes the samples by value because it sorts them. The rank is q times the size, rounded down:
// 20000 samples give indexes 10000 and 19800. An empty set, as left by a failed measurement,
// yields zeros.
Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // The upper bound keeps the index valid even for a quantile of 1.
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

std::filesystem::path selfDir()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::filesystem::path(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

// ---- Baselines -----------------------------------------------------------

// Echo round trips over a SEQPACKET pair with a forked echo process.
std::vector<double> echoBaseline(std::size_t iterations)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    // Each process closes the end it does not use. Were the child to keep its copy of pair[0], its
    // recv would not see the end of the stream when the parent closes that end, and the waitpid
    // below would hang.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        char buffer[kMessageSize];
        ssize_t n = 0;
        while ((n = ::recv(pair[1], buffer, sizeof buffer, 0)) > 0) {
            // MSG_NOSIGNAL turns a vanished peer into an error return, so the loop ends instead of
            // the process dying from SIGPIPE.
            if (::send(pair[1], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<double> samples;
    // Reserved up front so that growing the vector does not allocate memory between timed round
    // trips.
    samples.reserve(iterations);
    char message[kMessageSize] = {};
    char reply[kMessageSize];
    for (std::size_t i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        // SEQPACKET keeps message boundaries, so one send matches one recv and no loop for partial
        // reads is needed. A failure ends the run with the samples gathered so far.
        if (::send(pair[0], message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message) ||
            ::recv(pair[0], reply, sizeof reply, 0) <= 0) {
            break;
        }
        samples.push_back(micros(Clock::now() - start));
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return samples;
}

// One-way messages per second over a SEQPACKET pair to a forked reader.
double oneWayBaseline(std::size_t messages)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        // Larger than the 192-byte messages, so none is cut short. Each successful recv takes
        // exactly one message.
        char buffer[kMessageSize * 4];
        std::size_t received = 0;
        while (received<messages&& ::recv(pair[1], buffer, sizeof buffer, 0)> 0) {
            ++received;
        }
        // The confirmation travels back over the same socket pair, which works in both directions.
        const char done = 1;
        [[maybe_unused]] const ssize_t n = ::send(pair[1], &done, 1, MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(pair[1]);
    char message[kMessageSize * 3] = {}; // a completion record is about this size
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) {
        if (::send(pair[0], message, sizeof message, MSG_NOSIGNAL) < 0) {
            break;
        }
    }
    // Blocks until the reader's single byte arrives, or until its end closes.
    char done = 0;
    [[maybe_unused]] const ssize_t n = ::recv(pair[0], &done, 1, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return seconds > 0 ? static_cast<double>(messages) / seconds : 0;
}

// ---- Driver --------------------------------------------------------------

bool openSt2110(iokit::ConnectionHandle* connection)
{
    std::vector<iokit::ServiceInfo> services;
    if (iokit::getMatchingServices(ZIRUIO_SERVICE_NAME, &services) != kIOReturnSuccess || services.empty()) {
        return false;
    }
    if (iokit::serviceOpen(services[0], pf0_st2110_id, connection) != kIOReturnSuccess) {
        return false;
    }
    const ziruio_process_id self{static_cast<std::uint64_t>(::getpid())};
    // The call takes an output size even though no output is expected, so it gets a zero.
    std::size_t none = 0;
    return iokit::connectCallStructMethod(*connection, ExternalMethodType_ClientOpen, &self, sizeof self,
                                          nullptr, &none) == kIOReturnSuccess;
}

void closeConnection(iokit::ConnectionHandle connection)
{
    // ClientClose goes out while the connection is still usable, so it must come before
    // serviceClose. Its result is ignored because the connection is given up either way.
    const ziruio_process_id self{static_cast<std::uint64_t>(::getpid())};
    std::size_t none = 0;
    iokit::connectCallStructMethod(connection, ExternalMethodType_ClientClose, &self, sizeof self, nullptr,
                                   &none);
    iokit::serviceClose(connection);
}

// Round trips of selector 4 (no device access) on one connection.
std::vector<double> selectorRoundTrips(iokit::ConnectionHandle connection, std::size_t iterations)
{
    std::vector<double> samples;
    samples.reserve(iterations);
    ziruio_driver_info info{};
    for (std::size_t i = 0; i < iterations; ++i) {
        // Reset on each pass because the call receives a pointer to it and may change it. This
        // happens before the clock starts.
        std::size_t size = sizeof info;
        const auto start = Clock::now();
        if (iokit::connectCallStructMethod(connection, ExternalMethodType_GetDriverInfo, nullptr, 0, &info,
                                           &size) != kIOReturnSuccess) {
            break;
        }
        samples.push_back(micros(Clock::now() - start));
    }
    return samples;
}

// Worker process: waits for standard input to close (the start signal),
// measures, writes its samples (doubles, microseconds) to `out`.
int worker(std::size_t iterations, const char* out)
{
    iokit::ConnectionHandle connection = 0;
    // The connection is opened before waiting for the start signal, which keeps the setup cost out
    // of the samples.
    if (!openSt2110(&connection)) {
        return 1;
    }
    char byte = 0;
    // Nothing is ever written to the pipe. The read returns 0 once the last write end is closed,
    // which releases all waiting workers together. A worker that gets here late finds the pipe
    // already closed and goes straight on.
    while (::read(0, &byte, 1) > 0) {
    }
    const std::vector<double> samples = selectorRoundTrips(connection, iterations);
    closeConnection(connection);
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(double)));
    return samples.size() == iterations ? 0 : 1;
}

// Runs the same measurement in several processes at once and pools the samples, so the percentiles
// describe all clients together. With the default of 20000 iterations main asks for 5000 per
// worker, which makes 40000 samples when all eight complete.
std::vector<double> concurrentRoundTrips(std::size_t iterations, const std::filesystem::path& root)
{
    int start[2];
    // Close-on-exec matters for the write end: a worker that inherited it would hold its own start
    // signal open and wait for ever.
    if (::pipe2(start, O_CLOEXEC) != 0) {
        return {};
    }
    const std::string self = (selfDir() / "driver_roundtrip").string();
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        const std::string out = (root / ("worker" + std::to_string(w) + ".bin")).string();
        const std::string count = std::to_string(iterations);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 0 does not carry the close-on-exec flag, so the read end survives
        // as the worker's standard input.
        posix_spawn_file_actions_adddup2(&actions, start[0], 0);
        // The argument pointers below refer to these strings, so the vector must stay alive and
        // unchanged until posix_spawn returns. main recognises this form by its four arguments and
        // the leading --worker.
        std::vector<std::string> args = {self, "--worker", count, out};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            pids.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(start[0]);
    // Let every worker connect before they start together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(start[1]);
    std::vector<double> all;
    for (int w = 0; w < static_cast<int>(pids.size()); ++w) {
        int status = 0;
        ::waitpid(pids[static_cast<std::size_t>(w)], &status, 0);
        // Read only after waitpid, when the worker has exited and its file is complete. A missing
        // file adds no samples, and a trailing partial double is dropped by the division.
        std::ifstream file(root / ("worker" + std::to_string(w) + ".bin"), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::size_t n = bytes.size() / sizeof(double);
        const auto* values = reinterpret_cast<const double*>(bytes.data());
        all.insert(all.end(), values, values + n);
    }
    return all;
}

// Global because the completion callback is a lambda without captures and gets no context pointer.
// It starts at zero and is not reset, which suits the single deliveryRate call that main makes.
std::atomic<std::uint64_t> gCompletions{0};

// Completions per second reaching one registered client while the card
// raises vector 52 `count` times (the host coalesces interrupts that come
// while a delivery is pending, so fewer completions than interrupts may
// arrive; both are reported).
double deliveryRate(iokit::ConnectionHandle connection, std::size_t count, std::uint64_t* delivered)
{
    auto port = iokit::NotificationPort::create();
    if (!port) {
        return 0;
    }
    std::size_t none = 0;
    // The callback is registered before the vector is enabled, so completions have somewhere to go
    // from the first interrupt on.
    if (iokit::connectCallAsyncStructMethod(
            connection, ExternalMethodType_RegisterInterruptAsyncCallback, port->machPort(),
            [](void*, IOReturn, void*, std::uint32_t) { gCompletions.fetch_add(1); }, nullptr, nullptr, 0,
            nullptr, &none) != kIOReturnSuccess) {
        return 0;
    }
    const ziruio_interrupt_vector vector{52};
    iokit::connectCallStructMethod(connection, ExternalMethodType_EnableInterrupt, &vector, sizeof vector,
                                   nullptr, &none);
    std::atomic<bool> stop{false};
    // Time of the latest dispatch that handled something. It is a plain variable written by the
    // dispatcher thread, so it may be read only after the join.
    Clock::time_point last{};
    std::thread dispatcher([&] {
        while (!stop.load()) {
            // The 20 ms limit makes the thread look at the stop flag regularly even when nothing
            // arrives, so the join does not hang.
            if (port->waitAndDispatch(std::chrono::milliseconds(20)) > 0) {
                last = Clock::now();
            }
        }
    });
    std::string error;
    const auto start = Clock::now();
    sim::control::Client control;
    if (control.connect(sim::control::defaultSocketPath(), &error)) {
        control.call({{"cmd", "irq"}, {"card", 0}, {"vector", 52}, {"count", count}}, &error,
                     std::chrono::seconds(60));
    }
    // Wait until deliveries have been quiet for 200 ms.
    std::uint64_t seen = 0;
    // If the count goes from 900 to 1000 during one pause, the loop runs again, and it ends once
    // 1000 is still 1000 after a further pause.
    do {
        seen = gCompletions.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (gCompletions.load() != seen);
    stop = true;
    dispatcher.join();
    *delivered = gCompletions.load();
    // Measured up to the last dispatch, so the quiet period spent waiting above does not lower the
    // rate. If nothing was dispatched, last still holds the clock's epoch, the difference is
    // negative and the result is 0.
    const double seconds = std::chrono::duration<double>(last - start).count();
    return seconds > 0 ? static_cast<double>(*delivered) / seconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before the normal options, because a worker is this same program started again and
    // must not run the baselines or launch a host of its own.
    if (argc == 4 && std::strcmp(argv[1], "--worker") == 0) {
        return worker(std::strtoull(argv[2], nullptr, 10), argv[3]);
    }
    std::size_t iterations = 20000;
    std::size_t interrupts = 1000000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iterations" && i + 1 < argc) {
            iterations = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--interrupts" && i + 1 < argc) {
            interrupts = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--interrupts N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Baselines first, before any thread exists (they fork).
    const Percentiles echo = percentiles(echoBaseline(iterations));
    // Uses as many messages as the driver run raises interrupts, so the two rates come from runs
    // of the same nominal size.
    const double oneWay = oneWayBaseline(interrupts);

    std::string pattern = (std::filesystem::temp_directory_path() / "zir-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and pattern
    // then holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    ::setenv("ZIR_ROOT", root.c_str(), 1);

    // Standard error to host.log, standard output to ours.
    test::DriverHostOptions hostOptions;
    hostOptions.out = test::Redirect::inherit();
    test::DriverHost host;
    std::string hostError;
    if (!host.launch({"--simulate", "1"}, &hostError, hostOptions)) {
        std::fprintf(stderr, "cannot start %s: %s\n", test::driverHostPath().c_str(), hostError.c_str());
        return 1;
    }
    iokit::ConnectionHandle connection = 0;
    // Retries while the host starts, with up to 500 pauses of 10 ms, which is about five seconds
    // plus the time of the calls.
    for (int i = 0; i < 500 && !openSt2110(&connection); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int rc = 0;
    if (connection == 0) {
        std::fprintf(stderr, "the host did not come up\n");
        rc = 1;
    } else {
        // A tenth of the iterations is run and discarded, so first-use costs do not show up in the
        // measured percentiles.
        selectorRoundTrips(connection, iterations / 10); // warm-up
        const Percentiles one = percentiles(selectorRoundTrips(connection, iterations));
        // This connection stays open but idle while the workers measure, and is used again for the
        // delivery run.
        const Percentiles eight = percentiles(concurrentRoundTrips(iterations / 4, root));
        std::uint64_t delivered = 0;
        const double rate = deliveryRate(connection, interrupts, &delivered);
        closeConnection(connection);

        std::printf("driver_roundtrip (%zu iterations, %zu interrupts)\n", iterations, interrupts);
        std::printf("  baseline SEQPACKET echo round trip   p50 %8.2f us  p99 %8.2f us\n", echo.p50,
                    echo.p99);
        std::printf("  selector 4, one client               p50 %8.2f us  p99 %8.2f us  (x%.2f / x%.2f of "
                    "baseline)\n",
                    one.p50, one.p99, one.p50 / echo.p50, one.p99 / echo.p99);
        std::printf("  selector 4, %d client processes       p50 %8.2f us  p99 %8.2f us  (x%.2f / x%.2f of "
                    "baseline)\n",
                    kWorkers, eight.p50, eight.p99, eight.p50 / echo.p50, eight.p99 / echo.p99);
        std::printf("  baseline SEQPACKET one-way messages  %10.0f /s\n", oneWay);
        std::printf(
            "  completions delivered                %10.0f /s  (%llu of %zu interrupts; x%.3f of baseline)\n",
            rate, static_cast<unsigned long long>(delivered), interrupts, oneWay > 0 ? rate / oneWay : 0.0);
    }
    // The host is stopped before its root directory is removed, so it is not left running on
    // deleted files.
    host.stop(SIGTERM, std::chrono::seconds(60));
    // With an error code remove_all does not throw, so a failed cleanup leaves the exit status as
    // it was.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
