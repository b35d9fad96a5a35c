/*
 * Starts the driver host program as a child process and talks to it from outside through two Unix
 * sockets in the run directory. A launch fixes the log path and spawns the child; readiness then
 * means that both sockets accept a connection while the child is still alive. Control requests go
 * over a fresh connection each time, one line of JSON out and one line back. The log file is the
 * other source of information: failure messages quote it, and the host's descriptor bounds are
 * parsed from its text.
 */
#include "tests/support/driver_host.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/paths/paths.h"
#include "tests/support/temp_root.h"

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// A connected AF_UNIX socket of `type`, or -1.
int connectTo(const std::filesystem::path& path, int type)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path NUL-terminated whatever its length.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connecting proves that somebody listens; a socket file left by a dead process exists too, but
// refuses.
bool canConnect(const std::filesystem::path& path, int type)
{
    const int fd = connectTo(path, type);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

std::filesystem::path driverHostPath()
{
    return programDir() / kDriverHostProgram;
}

bool driverHostBuilt()
{
    return ::access(driverHostPath().c_str(), X_OK) == 0;
}

std::filesystem::path serviceSocketPath()
{
    return platform::paths::runDir() / "zirPCIService.sock";
}

std::filesystem::path simControlSocketPath()
{
    return platform::paths::runDir() / "zirSim.sock";
}

// `timeout` starts once the request is sent and covers only the wait for the reply. Every failure
// returns nothing and puts its reason in `error`, which may be null.
std::optional<nlohmann::json> simControl(const nlohmann::json& request, std::string* error,
                                         std::chrono::milliseconds timeout)
{
    std::string ignored;
    std::string& why = error != nullptr ? *error : ignored;
    const std::filesystem::path path = simControlSocketPath();
    const int fd = connectTo(path, SOCK_STREAM);
    if (fd < 0) {
        why = "cannot reach the simulator's control socket " + path.string();
        return std::nullopt;
    }
    const std::string line = request.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // A send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a peer that
        // has closed into an error return here instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            why = "control socket send failed";
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = Clock::now() + timeout;
    while (reply.find('\n') == std::string::npos) {
        // Worked out anew on each turn, so a reply arriving in pieces cannot stretch the deadline.
        // The test for `left <= 0` must come before poll, which takes a negative time-out as no
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            if (left > 0 && errno == EINTR) {
                continue;
            }
            ::close(fd);
            why = "no reply from the control socket to " + request.dump();
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(fd);
            why = "the control socket closed before its reply to " + request.dump();
            return std::nullopt;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Only the text before the first newline is parsed. The last argument turns exceptions off, so
    // bad JSON comes back as a discarded value.
    nlohmann::json parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    if (parsed.is_discarded()) {
        why = "the control socket's reply is not JSON: " + reply;
        return std::nullopt;
    }
    return parsed;
}

// The bounds come from the first matching line of `log`, nothing when there is none. The pattern's
// groups are numbered in the order of the text: "descriptor limit 1024: 64 kept ..." gives limit
// 1024 and reserve 64.
std::optional<DriverHostBounds> driverHostBounds(const std::string& log)
{
    static const std::regex line(
        "descriptor limit ([0-9]+): ([0-9]+) kept for the host and new clients, ([0-9]+) connections, "
        "([0-9]+) DMA buffers \\(([0-9]+) a process, ([0-9]+) a connection, ([0-9]+) held by the cards\\); "
        "elements on each function: ([0-9]+) a process, ([0-9]+) a connection");
    std::smatch found;
    if (!std::regex_search(log, found, line)) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t i) { return static_cast<std::size_t>(std::stoull(found[i].str())); };
    DriverHostBounds b;
    b.limit = number(1);
    b.reserve = number(2);
    b.connections = number(3);
    b.buffers = number(4);
    b.buffersPerProcess = number(5);
    b.buffersPerConnection = number(6);
    b.buffersOfCards = number(7);
    b.elementsPerProcess = number(8);
    b.elementsPerConnection = number(9);
    return b;
}

// ---- DriverHost -----------------------------------------------------------------

bool DriverHost::launch(const std::vector<std::string>& args, std::string* error, DriverHostOptions options)
{
    log_ = options.log.empty() ? platform::paths::root() / "host.log" : options.log;
    SpawnOptions spawn;
    spawn.out = options.out;
    // Appending without a file name means the host's own log. Standard error goes there as well,
    // so the two streams share one open file and their lines stay in order.
    if (spawn.out.kind == Redirect::Kind::FileAppend && spawn.out.file.empty()) {
        spawn.out.file = log_;
    }
    spawn.err = Redirect::append(log_);
    if (options.descriptorLimit) {
        const rlim_t limit = *options.descriptorLimit;
        // Runs in the forked child, so the test keeps its own limit. `limit` is captured by value,
        // and a failed setrlimit ends the child before exec.
        spawn.beforeExec = [limit] {
            const rlimit both{limit, limit};
            return ::setrlimit(RLIMIT_NOFILE, &both) == 0;
        };
    }
    std::vector<std::string> argv{driverHostPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = ChildProcess::spawn(argv, spawn, error);
    return process_.started();
}

bool DriverHost::waitReady(std::chrono::milliseconds timeout, std::string* error)
{
    std::string ignored;
    std::string& why = error != nullptr ? *error : ignored;
    const std::filesystem::path service = serviceSocketPath();
    const std::filesystem::path control = simControlSocketPath();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looked at before the sockets, so a host that exits early is reported at once with its
        // log, not after the whole time-out. A host that never started shows as status -1.
        if (auto status = process_.waitFor(std::chrono::milliseconds(0)); status || !process_.started()) {
            why = "the driver host ended with status " + std::to_string(status ? exitCodeOf(*status) : -1) +
                  "; its log:\n" + log();
            return false;
        }
        if (canConnect(service, SOCK_SEQPACKET) && canConnect(control, SOCK_STREAM)) {
            return true;
        }
        // Checked after the sockets, so even a zero time-out gets one attempt.
        if (Clock::now() >= deadline) {
            why = "the driver host did not open " + service.string() + " and " + control.string() + " in " +
                  std::to_string(timeout.count()) + " ms; its log:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With two cards the host gets "--simulate 2", then `extraArgs`. When readiness fails the child is
// not stopped here; it stays in `process_`.
bool DriverHost::start(int cards, const std::vector<std::string>& extraArgs, std::string* error,
                       std::chrono::milliseconds timeout, DriverHostOptions options)
{
    std::vector<std::string> args{"--simulate", std::to_string(cards)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return launch(args, error, std::move(options)) && waitReady(timeout, error);
}

std::optional<nlohmann::json> DriverHost::control(const nlohmann::json& request, std::string* error)
{
    return simControl(request, error);
}

std::optional<int> DriverHost::stop(int signal, std::chrono::milliseconds timeout)
{
    return process_.stop(signal, timeout);
}

// Read afresh on each call, so it includes what the host has written since the last one.
std::string DriverHost::log() const
{
    return readFile(log_);
}

}  // namespace test
