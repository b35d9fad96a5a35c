// nmos_node_http: GET /x-nmos/node/v1.3/senders/ of the NMOS node beside
// nginx serving a static file of the same size, measured in the same run on
// loopback over kept-alive connections:
//  - requests per second at 1, 16 and 64 connections (one client thread
//    each, each sending its next request when the answer is in);
//  - the latency (p50, p99, max) of one well-behaved client while 1,000
//    idle connections are held open on the server.
// Prints each figure of both servers and the ratios (node / nginx).
//
// Usage: nmos_node_http [--seconds S] [--nginx PATH]
// nginx runs in the foreground with its own configuration, logs and
// temporary folders in a fresh temporary folder, on a free port, with as
// many worker processes as the node has I/O threads.

#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/sdp/sdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A kept-alive connection: one request, then its whole answer.
class Connection {
public:
    explicit Connection(std::uint16_t port) : fd_(connectTo(port)) {}
    ~Connection()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The body's size, or -1 on failure (not 200, closed, 10 s without data).
    long fetch(const std::string& request)
    {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return -1;
        }
        buffer_.clear();
        char chunk[65536];
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = buffer_.find("Content-Length: ");
                if (at == std::string::npos || at > end) {
                    return -1;
                }
                const std::size_t length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
                if (buffer_.size() >= end + 4 + length) {
                    return buffer_.compare(0, 12, "HTTP/1.1 200") == 0 ? static_cast<long>(length) : -1;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                return -1;
            }
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return -1;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::string getRequest(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Throughput {
    double requestsPerSecond = 0;
    std::size_t failures = 0;
};

Throughput load(std::uint16_t port, const std::string& target, long expected, int connections,
                std::chrono::milliseconds duration)
{
    const std::string request = getRequest(target);
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            Connection connection(port);
            while (!go.load()) {
                std::this_thread::yield();
            }
            std::size_t mine = 0;
            while (!stop.load()) {
                if (!connection.ok() || connection.fetch(request) != expected) {
                    ++failures;
                    return;
                }
                ++mine;
            }
            done += mine;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all connected
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done.load()) / seconds, failures.load()};
}

struct Latency {
    double p50 = 0;  // microseconds
    double p99 = 0;
    double max = 0;
    std::size_t failures = 0;
    std::size_t idleHeld = 0;
};

// One client's sequential requests while `idle` connections sit open.
Latency latencyBesideIdle(std::uint16_t port, const std::string& target, long expected, int idle, int requests)
{
    std::vector<std::unique_ptr<Connection>> held;
    Latency result;
    for (int i = 0; i < idle; ++i) {
        held.push_back(std::make_unique<Connection>(port));
        result.idleHeld += held.back()->ok() ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
    const std::string request = getRequest(target);
    Connection client(port);
    std::vector<double> samples;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!client.ok() || client.fetch(request) != expected) {
            ++result.failures;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    result.p50 = samples[samples.size() / 2];
    result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    result.max = samples.back();
    return result;
}

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    ::close(fd);
    return ntohs(local.sin_port);
}

// A device with four senders of the kinds a card has.
void populate(nmos::NMOSNode& node)
{
    const std::string device = "6c4d1c5f-9f2b-4a1f-8e6c-3a7a2a1d2b02";
    node.addDeviceWithLabel("Card 1", std::string("First card"), device);
    const nmos::sdp::SDPDictionary video{{"sessionID", "100"},
                                         {"senderName", "Cam"},
                                         {"payloadType", std::int64_t{96}},
                                         {"primaryPayloadPortNumber", std::int64_t{5004}},
                                         {"secondaryPayloadPortNumber", std::int64_t{5004}},
                                         {"primaryIPAddress", "239.10.0.1"},
                                         {"secondaryIPAddress", "239.20.0.1"},
                                         {"sourceIPAddress", "192.168.1.10"},
                                         {"secondarySourceIPAddress", "192.168.2.10"},
                                         {"videoSamplingFormat", "YCbCr-4:2:2"},
                                         {"videoBitDepth", std::int64_t{10}},
                                         {"videoWidth", std::int64_t{1920}},
                                         {"videoHeight", std::int64_t{1080}},
                                         {"videoFrameRate", "50"},
                                         {"videoColorimetry", "BT709"}};
    for (int i = 0; i < 4; ++i) {
        nmos::NMOSSenderSpec spec;
        spec.setSenderID("7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c0" + std::to_string(i));
        spec.setLabel("Video out " + std::to_string(i + 1));
        spec.setFormat(0);
        spec.setRedundant(true);
        spec.setSdpString(nmos::sdp::sdpStringWithDictionary(video, 0));
        node.addSender(spec, device, "Group A");
    }
}

void printThroughput(const char* name, int connections, const Throughput& node, const Throughput& nginx)
{
    std::printf("%-28s %3d conn   node %9.0f req/s   nginx %9.0f req/s   ratio %.2f   failures %zu/%zu\n", name,
                connections, node.requestsPerSecond, nginx.requestsPerSecond,
                node.requestsPerSecond / nginx.requestsPerSecond, node.failures, nginx.failures);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    std::string nginx = "/usr/sbin/nginx";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::max(0.5, std::atof(argv[i + 1]));
        } else if (option == "--nginx") {
            nginx = argv[i + 1];
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // 1,000 idle connections to each server, both ends in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);

    char pattern[] = "/tmp/nmos_node_http.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path scratch(pattern);
    const auto www = scratch / "www";
    std::filesystem::create_directories(www);
    // nginx's workers run as an unprivileged user: they read the file.
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);

    auto node = nmos::NMOSNode::initWithHTTPPort(0, "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01", "Bench Node", "",
                                                 std::nullopt, 0, std::nullopt, std::string("127.0.0.1"), "bench");
    if (!node || !node->start()) {
        std::fprintf(stderr, "the node did not start\n");
        return 1;
    }
    populate(*node);
    const auto nodePort = static_cast<std::uint16_t>(node->boundHTTPPort());
    const std::string target = "/x-nmos/node/v1.3/senders/";
    std::string body;
    {
        Connection probe(nodePort);
        const std::string request = getRequest(target);
        const long size = probe.ok() ? probe.fetch(request) : -1;
        if (size <= 0) {
            std::fprintf(stderr, "GET %s gave no body\n", target.c_str());
            return 1;
        }
        body.assign(static_cast<std::size_t>(size), ' ');
    }
    const long size = static_cast<long>(body.size());
    std::ofstream(www / "senders.json", std::ios::binary) << body;

    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    const auto nginxPort = freePort();
    const auto conf = scratch / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nworker_processes " << workers << ";\n"
                        << "pid " << (scratch / "nginx.pid").string() << ";\n"
                        << "error_log " << (scratch / "error.log").string() << ";\n"
                        << "worker_rlimit_nofile 8192;\n"
                        << "events { worker_connections 4096; }\n"
                        << "http {\n  access_log off;\n  default_type application/json;\n"
                        << "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
                        << "  client_body_temp_path " << (scratch / "body").string() << ";\n"
                        << "  proxy_temp_path " << (scratch / "proxy").string() << ";\n"
                        << "  fastcgi_temp_path " << (scratch / "fastcgi").string() << ";\n"
                        << "  uwsgi_temp_path " << (scratch / "uwsgi").string() << ";\n"
                        << "  scgi_temp_path " << (scratch / "scgi").string() << ";\n"
                        << "  server {\n    listen 127.0.0.1:" << nginxPort << " backlog=4096;\n"
                        << "    location / { root " << www.string() << "; }\n  }\n}\n";
    const std::string prefix = scratch.string() + "/";
    const std::string confPath = conf.string();
    const std::string errorLog = (scratch / "error.log").string();
    std::vector<char*> nginxArgv = {nginx.data(), const_cast<char*>("-p"), const_cast<char*>(prefix.c_str()),
                                    const_cast<char*>("-c"), const_cast<char*>(confPath.c_str()),
                                    const_cast<char*>("-e"), const_cast<char*>(errorLog.c_str()), nullptr};
    pid_t nginxPid = -1;
    if (::posix_spawn(&nginxPid, nginx.c_str(), nullptr, nullptr, nginxArgv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", nginx.c_str());
        return 1;
    }
    const auto stopNginx = [&] {
        ::kill(nginxPid, SIGTERM);
        ::waitpid(nginxPid, nullptr, 0);
    };
    bool ready = false;
    for (int attempt = 0; attempt < 500 && !ready; ++attempt) {
        Connection probe(nginxPort);
        ready = probe.ok() && probe.fetch(getRequest("/senders.json")) == size;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!ready) {
        std::fprintf(stderr, "nginx did not answer; see %s\n", errorLog.c_str());
        stopNginx();
        return 1;
    }

    std::printf("GET %s, %ld-byte body, kept-alive connections, %.1f s per run; node I/O threads and nginx "
                "workers: %u\n",
                target.c_str(), size, seconds, workers);
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::size_t failures = 0;
    load(nodePort, target, size, 4, std::chrono::milliseconds(300));  // warm-up
    load(nginxPort, "/senders.json", size, 4, std::chrono::milliseconds(300));
    for (const int connections : {1, 16, 64}) {
        const auto ours = load(nodePort, target, size, connections, duration);
        const auto theirs = load(nginxPort, "/senders.json", size, connections, duration);
        printThroughput("requests/s", connections, ours, theirs);
        failures += ours.failures + theirs.failures;
    }
    const auto ours = latencyBesideIdle(nodePort, target, size, 1000, 2000);
    const auto theirs = latencyBesideIdle(nginxPort, "/senders.json", size, 1000, 2000);
    std::printf("latency beside 1000 idle    node p50 %6.0f us  p99 %6.0f us  max %6.0f us (idle held %zu)\n",
                ours.p50, ours.p99, ours.max, ours.idleHeld);
    std::printf("                            nginx p50 %6.0f us  p99 %6.0f us  max %6.0f us (idle held %zu)\n",
                theirs.p50, theirs.p99, theirs.max, theirs.idleHeld);
    std::printf("ratio latency (node / nginx): p50 %.2f  p99 %.2f; node max %.1f ms (goal < 50 ms)\n",
                ours.p50 / theirs.p50, ours.p99 / theirs.p99, ours.max / 1000.0);
    failures += ours.failures + theirs.failures;

    stopNginx();
    node->stop();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return failures == 0 ? 0 : 2;
}
