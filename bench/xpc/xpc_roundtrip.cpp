// xpc_roundtrip: the daemons' protocol layer against raw AF_UNIX sockets,
// measured in the same run on the same machine:
//   - the asynchronous method call with a reply handler, as the apps and
//     daemons call (p50/p99), to a service in another process, beside a raw
//     AF_UNIX baseline that does the same work: the caller encodes the same
//     frame and sends it; in the other process one thread waits in
//     epoll_wait, reads, decodes it with the same frame reader and sends
//     the encoded reply; in the caller a reader thread waits in epoll_wait,
//     reads and decodes the reply and wakes the caller, as the reply
//     handler running on an I/O thread does. Taken in turns;
//   - a synchronous round trip (callAndWait, a helper for tests and tools,
//     which reads the reply on the calling thread) beside a raw AF_UNIX
//     round trip with the same framing where the caller waits in poll and
//     reads and decodes the reply itself, taken in turns;
//   - a broadcast fan-out: a configuration stored in the real
//     BrimlowUtilityDaemon (found beside this program) until all 32
//     registered clients have its change event (p50/p99), beside a raw
//     fan-out where another process writes the same bytes to 32 sockets
//     and this one reads them all.
// Results are printed as absolute numbers and as ratios to the baselines.
//
// Usage: xpc_roundtrip [--iterations N] [--broadcasts N]
// Runs under a fresh temporary ZIR_ROOT.

#include "daemons/utility/protocol.h"
#include "platform/xpc/wire.h"
#include "platform/xpc/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace xpc = platform::xpc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 64;      // about one small method call
constexpr std::size_t kDocument = 4096;   // a configuration document
constexpr int kClients = 32;
constexpr const char* kEchoService = "com.example.bench.echo";

struct Percentiles {
    double p50 = 0;  // microseconds
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

bool readFully(int fd, char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- Baselines (fork before any thread exists) ---------------------------

// A forked echo peer for a raw baseline; it is forked before any thread
// exists and serves until its socket closes, so that its round trips can be
// taken in turns with the xpc ones and both see the same machine load.
struct RawEcho {
    int fd = -1;
    pid_t child = -1;
};

void stopRawEcho(const RawEcho& echo)
{
    // Processes forked later hold its socket too, so it sees no end of file.
    ::close(echo.fd);
    ::kill(echo.child, SIGKILL);
    ::waitpid(echo.child, nullptr, 0);
}

// The framed baseline's peer: one thread waits in epoll_wait on the socket,
// reads what came, decodes it with the frame reader and answers each call
// with the encoded reply, as an xpc service's I/O thread does.
RawEcho startRawFramedEcho()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        const int fd = pair[1];
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event watch{};
        watch.events = EPOLLIN;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch);
        xpc::FrameReader reader;
        std::vector<xpc::FrameReader::Event> events;
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            epoll_event event{};
            if (::epoll_wait(epoll, &event, 1, -1) < 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::_exit(0);
            }
            if (n < 0) {
                continue;
            }
            events.clear();
            reader.feed(buffer.data(), static_cast<std::size_t>(n), {}, events);
            for (auto& e : events) {
                if (e.kind != xpc::FrameReader::Event::Kind::Message) {
                    ::_exit(1);
                }
                xpc::Message reply;
                reply.type = xpc::MessageType::Reply;
                reply.id = e.message.id;
                reply.values = std::move(e.message.values);
                const xpc::Frame frame = xpc::encodeFrame(reply);
                if (::send(fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(frame.bytes.size())) {
                    ::_exit(1);
                }
            }
        }
    }
    ::close(pair[1]);
    return {pair[0], child};
}

// The caller's side of the framed baseline: a reader thread in epoll_wait
// that decodes each reply and wakes the caller.
class RawFramedCaller {
public:
    explicit RawFramedCaller(int fd) : fd_(fd), epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        epoll_event watch{};
        watch.events = EPOLLIN;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &watch);
        reader_ = std::thread([this] { run(); });
    }
    ~RawFramedCaller()
    {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(epoll_);
    }

    // One call in microseconds, or a negative value when it failed.
    double call(const xpc::Array& payload)
    {
        const auto start = Clock::now();
        xpc::Message message;
        message.type = xpc::MessageType::Call;
        message.selector = "echo:reply:";
        message.values = payload;
        std::unique_lock lock(mutex_);
        message.id = ++sent_;
        const xpc::Frame frame = xpc::encodeFrame(message);
        if (::send(fd_, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.bytes.size())) {
            return -1;
        }
        if (!cv_.wait_for(lock, 10s, [&] { return answered_ == sent_ || ended_; }) || ended_) {
            return -1;
        }
        return micros(Clock::now() - start);
    }

private:
    void run()
    {
        xpc::FrameReader reader;
        std::vector<xpc::FrameReader::Event> events;
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            epoll_event event{};
            if (::epoll_wait(epoll_, &event, 1, -1) < 0) {
                continue;
            }
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                ended_ = true;
                cv_.notify_all();
                return;
            }
            events.clear();
            reader.feed(buffer.data(), static_cast<std::size_t>(n), {}, events);
            for (auto& e : events) {
                if (e.kind == xpc::FrameReader::Event::Kind::Message && e.message.values.size() == 1) {
                    std::lock_guard lock(mutex_);
                    answered_ = e.message.id;
                    cv_.notify_all();
                }
            }
        }
    }

    const int fd_;
    const int epoll_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t sent_ = 0;
    std::uint64_t answered_ = 0;
    bool ended_ = false;
    std::thread reader_;
};

// One framed round trip read on the calling thread, in microseconds, or a
// negative value when it failed.
double rawFramedRoundTrip(const RawEcho& echo, const xpc::Array& payload, std::uint64_t id)
{
    thread_local xpc::FrameReader reader;
    thread_local std::vector<xpc::FrameReader::Event> events;
    thread_local std::vector<std::uint8_t> buffer(64 * 1024);
    const auto start = Clock::now();
    xpc::Message message;
    message.type = xpc::MessageType::Call;
    message.id = id;
    message.selector = "echo:reply:";
    message.values = payload;
    const xpc::Frame frame = xpc::encodeFrame(message);
    if (::send(echo.fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.bytes.size())) {
        return -1;
    }
    for (;;) {
        pollfd p{echo.fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            return -1;
        }
        const ssize_t n = ::recv(echo.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
            return -1;
        }
        events.clear();
        reader.feed(buffer.data(), static_cast<std::size_t>(n), {}, events);
        for (const auto& e : events) {
            if (e.kind == xpc::FrameReader::Event::Kind::Message && e.message.id == id) {
                return micros(Clock::now() - start);
            }
        }
    }
}

// A forked writer sends one document to each of 32 sockets per "go" byte.
std::vector<double> rawFanOut(std::size_t rounds)
{
    int control[2];
    std::vector<int> ours;
    std::vector<int> theirs;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        return {};
    }
    for (int i = 0; i < kClients; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return {};
        }
        ours.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[0]);
        for (int fd : ours) {
            ::close(fd);
        }
        std::vector<char> document(kDocument, 'd');
        char go = 0;
        while (::read(control[1], &go, 1) == 1) {
            for (int fd : theirs) {
                if (::send(fd, document.data(), document.size(), MSG_NOSIGNAL) < 0) {
                    ::_exit(1);
                }
            }
        }
        ::_exit(0);
    }
    for (int fd : theirs) {
        ::close(fd);
    }
    ::close(control[1]);
    std::vector<double> samples;
    std::vector<char> buffer(kDocument);
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        const char go = 1;
        if (::write(control[0], &go, 1) != 1) {
            break;
        }
        for (int fd : ours) {
            if (!readFully(fd, buffer.data(), buffer.size())) {
                return samples;
            }
        }
        samples.push_back(micros(Clock::now() - start));
    }
    ::close(control[0]);
    for (int fd : ours) {
        ::close(fd);
    }
    ::waitpid(child, nullptr, 0);
    return samples;
}

// The xpc echo service, in a forked process (forked before any thread).
pid_t startEchoService(int readyFd)
{
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    const xpc::Interface echo{"Echo", {{"echo:reply:", {xpc::kinds(xpc::Kind::Data)}, true, {xpc::kinds(xpc::Kind::Data)}}}};
    auto object = std::make_shared<xpc::ExportedObject>();
    object->handle("echo:reply:", [](const xpc::CallContext&, xpc::Array args, xpc::Reply reply) { reply(std::move(args)); });
    std::string error;
    auto listener = xpc::Listener::forService(kEchoService, xpc::PeerPolicy{::geteuid(), ::getegid()}, &error);
    if (!listener) {
        std::fprintf(stderr, "echo service: %s\n", error.c_str());
        ::_exit(1);
    }
    listener->setDelegate([&](const std::shared_ptr<xpc::Connection>& c) {
        c->setExportedInterface(echo);
        c->setExportedObject(object);
        c->resume();
        return true;
    });
    listener->resume();
    const char ready = 1;
    [[maybe_unused]] const ssize_t n = ::write(readyFd, &ready, 1);
    for (;;) {
        ::pause();
    }
}

// ---- Measurements through platform/xpc -----------------------------------

// Round trips through platform/xpc and raw ones in turns, one of each per
// iteration, so that a change of load on the machine hits both alike.
struct RoundTrips {
    std::vector<double> raw;
    std::vector<double> xpc;
};

RoundTrips roundTrips(const RawEcho& echo, std::size_t iterations)
{
    const xpc::Interface iface{"Echo", {{"echo:reply:", {xpc::kinds(xpc::Kind::Data)}, true, {xpc::kinds(xpc::Kind::Data)}}}};
    auto connection = xpc::Connection::toService(kEchoService);
    connection->setRemoteInterface(iface);
    connection->resume();
    const xpc::Array payload{xpc::Value(xpc::Data(kPayload, 'p'))};
    RoundTrips samples;
    for (std::size_t i = 0; i < iterations; ++i) {
        const double raw = rawFramedRoundTrip(echo, payload, i + 1);
        if (raw < 0) {
            std::fprintf(stderr, "raw echo failed\n");
            break;
        }
        samples.raw.push_back(raw);
        const auto start = Clock::now();
        const auto r = xpc::callAndWait(connection, "echo:reply:", payload, 10s);
        if (!r.values) {
            std::fprintf(stderr, "echo failed: %s\n", r.error ? r.error->describe().c_str() : "timed out");
            break;
        }
        samples.xpc.push_back(micros(Clock::now() - start));
    }
    connection->invalidate();
    return samples;
}

// Asynchronous calls with a reply handler through platform/xpc and framed
// raw ones in turns, one of each per iteration.
RoundTrips asyncCalls(const RawEcho& framed, std::size_t iterations)
{
    const xpc::Interface iface{"Echo", {{"echo:reply:", {xpc::kinds(xpc::Kind::Data)}, true, {xpc::kinds(xpc::Kind::Data)}}}};
    auto connection = xpc::Connection::toService(kEchoService);
    connection->setRemoteInterface(iface);
    connection->resume();
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t answered = 0;
        bool failed = false;
    };
    auto waiter = std::make_shared<Waiter>();
    const xpc::RemoteProxy proxy = connection->remoteObjectProxy([waiter](const xpc::Error& error) {
        std::fprintf(stderr, "async echo failed: %s\n", error.describe().c_str());
        std::lock_guard lock(waiter->mutex);
        waiter->failed = true;
        waiter->cv.notify_all();
    });
    RawFramedCaller raw(framed.fd);
    const xpc::Array payload{xpc::Value(xpc::Data(kPayload, 'p'))};
    RoundTrips samples;
    for (std::uint64_t i = 1; i <= iterations; ++i) {
        const double r = raw.call(payload);
        if (r < 0) {
            std::fprintf(stderr, "raw framed echo failed\n");
            break;
        }
        samples.raw.push_back(r);
        const auto start = Clock::now();
        proxy.call("echo:reply:", payload, [waiter, i](xpc::Array) {
            std::lock_guard lock(waiter->mutex);
            waiter->answered = i;
            waiter->cv.notify_all();
        });
        std::unique_lock lock(waiter->mutex);
        if (!waiter->cv.wait_for(lock, 10s, [&] { return waiter->answered == i || waiter->failed; }) ||
            waiter->failed) {
            break;
        }
        samples.xpc.push_back(micros(Clock::now() - start));
    }
    connection->invalidate();
    return samples;
}

struct FanOut {
    std::mutex mutex;
    std::condition_variable cv;
    int received = 0;
    Clock::time_point replied;
};

// Samples of the whole set (store, reply, 32 events) and of the part after
// the reply (the broadcast alone).
struct FanOutSamples {
    std::vector<double> total;
    std::vector<double> afterReply;
};

FanOutSamples xpcFanOut(std::size_t rounds)
{
    auto fan = std::make_shared<FanOut>();
    auto object = std::make_shared<xpc::ExportedObject>();
    object->handle("configurationDidChange:", [fan](const xpc::CallContext&, xpc::Array, xpc::Reply) {
        std::lock_guard lock(fan->mutex);
        ++fan->received;
        fan->cv.notify_all();
    });
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    std::vector<std::unique_ptr<xpc::Listener>> listeners;
    for (int i = 0; i < kClients; ++i) {
        auto connection = xpc::Connection::toService(brimlow::kUtilityMachServiceName);
        connection->setRemoteInterface(brimlow::BrimlowUtilityServiceProtocol());
        connection->resume();
        auto listener = xpc::Listener::anonymous();
        listener->setDelegate([object](const std::shared_ptr<xpc::Connection>& c) {
            c->setExportedInterface(brimlow::BrimlowDaemonClientListener());
            c->setExportedObject(object);
            c->resume();
            return true;
        });
        listener->resume();
        const auto r = xpc::callAndWait(connection, "registerClient:reply:", {xpc::Value(listener->endpoint())}, 10s);
        if (!r.values) {
            std::fprintf(stderr, "register failed\n");
            return {};
        }
        connections.push_back(connection);
        listeners.push_back(std::move(listener));
    }
    const xpc::Array document{xpc::Value(xpc::Data(kDocument, 'd'))};
    FanOutSamples samples;
    for (std::size_t r = 0; r < rounds; ++r) {
        {
            std::lock_guard lock(fan->mutex);
            fan->received = 0;
            fan->replied = {};
        }
        const auto start = Clock::now();
        connections[0]->remoteObjectProxy().call("setConfigurationData:reply:", document, [fan](xpc::Array) {
            std::lock_guard lock(fan->mutex);
            fan->replied = Clock::now();
            fan->cv.notify_all();
        });
        std::unique_lock lock(fan->mutex);
        if (!fan->cv.wait_for(lock, 10s, [&] {
                return fan->received >= kClients && fan->replied != Clock::time_point{};
            })) {
            std::fprintf(stderr, "fan-out incomplete: %d of %d\n", fan->received, kClients);
            break;
        }
        const auto end = Clock::now();
        samples.total.push_back(micros(end - start));
        samples.afterReply.push_back(micros(end - fan->replied));
    }
    for (auto& c : connections) {
        c->invalidate();
    }
    return samples;
}

std::filesystem::path selfDir()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::filesystem::path(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t iterations = 20000;
    std::size_t broadcasts = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--iterations" && i + 1 < argc) {
            iterations = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--broadcasts" && i + 1 < argc) {
            broadcasts = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--iterations N] [--broadcasts N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "zir-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    ::setenv("ZIR_ROOT", root.c_str(), 1);

    // Everything that forks runs before this process has threads.
    const RawEcho rawEcho = startRawFramedEcho();
    const RawEcho rawFramed = startRawFramedEcho();
    const Percentiles fanRaw = percentiles(rawFanOut(broadcasts));
    int ready[2];
    if (::pipe(ready) != 0) {
        return 1;
    }
    const pid_t echoService = startEchoService(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "echo service did not start\n");
        return 1;
    }

    const std::string daemonPath = (selfDir() / "BrimlowUtilityDaemon").string();
    pid_t daemon = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root / "daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* daemonArgv[] = {const_cast<char*>(daemonPath.c_str()), nullptr};
    if (::posix_spawn(&daemon, daemonPath.c_str(), &actions, nullptr, daemonArgv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Wait for the daemon's socket to answer.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto probe = xpc::Connection::toService(brimlow::kUtilityMachServiceName);
        probe->setRemoteInterface(brimlow::BrimlowUtilityServiceProtocol());
        probe->resume();
        const bool up = xpc::callAndWait(probe, "ping:", {}, 1s).values.has_value();
        probe->invalidate();
        if (up) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }

    const RoundTrips async = asyncCalls(rawFramed, iterations);
    stopRawEcho(rawFramed);
    const Percentiles asyncRaw = percentiles(async.raw);
    const Percentiles asyncXpc = percentiles(async.xpc);
    const RoundTrips trips = roundTrips(rawEcho, iterations);
    stopRawEcho(rawEcho);
    const Percentiles echo = percentiles(trips.raw);
    const Percentiles call = percentiles(trips.xpc);
    const FanOutSamples fanSamples = xpcFanOut(broadcasts);
    const Percentiles fan = percentiles(fanSamples.afterReply);
    const Percentiles setTotal = percentiles(fanSamples.total);

    ::kill(echoService, SIGKILL);
    ::kill(daemon, SIGTERM);
    ::waitpid(echoService, nullptr, 0);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(root);

    std::printf("asynchronous call with a reply handler (%zu B payload, %zu calls; goals p50 <= 2, p99 <= 4)\n",
                kPayload, iterations);
    std::printf("  raw AF_UNIX, same framing and hops  p50 %8.1f us  p99 %8.1f us\n", asyncRaw.p50, asyncRaw.p99);
    std::printf("  platform/xpc                        p50 %8.1f us  p99 %8.1f us\n", asyncXpc.p50, asyncXpc.p99);
    std::printf("  ratio xpc/raw                       p50 %8.2f     p99 %8.2f\n", asyncXpc.p50 / asyncRaw.p50,
                asyncXpc.p99 / asyncRaw.p99);
    std::printf("synchronous round trip, callAndWait (%zu B payload, %zu calls)\n", kPayload, iterations);
    std::printf("  raw AF_UNIX, same framing  p50 %8.1f us  p99 %8.1f us\n", echo.p50, echo.p99);
    std::printf("  platform/xpc               p50 %8.1f us  p99 %8.1f us\n", call.p50, call.p99);
    std::printf("  ratio xpc/raw              p50 %8.2f     p99 %8.2f\n", call.p50 / echo.p50, call.p99 / echo.p99);
    std::printf("broadcast fan-out to %d clients (%zu B document, %zu rounds)\n", kClients, kDocument, broadcasts);
    std::printf("  raw AF_UNIX fan-out   p50 %8.1f us  p99 %8.1f us\n", fanRaw.p50, fanRaw.p99);
    std::printf("  daemon reply -> last event  p50 %8.1f us  p99 %8.1f us\n", fan.p50, fan.p99);
    std::printf("  ratio daemon/raw            p50 %8.2f     p99 %8.2f\n", fan.p50 / fanRaw.p50, fan.p99 / fanRaw.p99);
    std::printf("  whole set (atomic store with fsync, reply, 32 events)  p50 %8.1f us  p99 %8.1f us"
                "  (ratio to raw fan-out p50 %.2f)\n",
                setTotal.p50, setTotal.p99, setTotal.p50 / fanRaw.p50);
    return 0;
}
