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

#include "bench/support/http_load_client.h"
#include "bench/support/nginx_peer.h"
#include "daemons/nmos/node/nmos_node.h"
#include "daemons/nmos/sdp/sdp.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::getRequest;
using bench::KeptAliveConnection;
using Clock = std::chrono::steady_clock;

// Result of one load() run. `failures` counts client threads that gave up, not requests: a thread
// ends at its first bad answer, so a run with 16 connections reports 16 at the most.
struct Throughput {
    double requestsPerSecond = 0;
    std::size_t failures = 0;
};

// `expected` is the value fetch() must return for an answer to count; main passes the body length
// its probe got. The threads capture this function's locals by reference, so they must be joined
// before it returns.
Throughput load(std::uint16_t port, const std::string& target, long expected, int connections,
                std::chrono::milliseconds duration)
{
    const std::string request = getRequest(target);
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failures{0};
    // Holds back the threads that have connected, so that connection setup stays out of the
    // measured time and the load begins at once.
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            KeptAliveConnection connection(port);
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Counted locally and added to `done` once at the end, so the threads do not contend
            // for a shared counter while they are being measured.
            std::size_t mine = 0;
            while (!stop.load()) {
                // A failing thread returns without adding `mine`, so its earlier good answers are
                // missing from the rate as well.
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
    // Threads look at `stop` between requests, so each still completes the request it has under
    // way.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, because requests finished after `stop` are in `done` and their time
    // has to be in the divisor too.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done.load()) / seconds, failures.load()};
}

struct Latency {
    double p50 = 0;  // microseconds
    double p99 = 0;
    double max = 0;
    // Requests, unlike Throughput's count: the latency loop goes on after a failure.
    std::size_t failures = 0;
    // Connections that were ok() right after opening. They are not checked again later, and a
    // shortfall is printed but does not count as a failure.
    std::size_t idleHeld = 0;
};

// One client's sequential requests while `idle` connections sit open.
Latency latencyBesideIdle(std::uint16_t port, const std::string& target, long expected, int idle, int requests)
{
    // Owns the idle connections until the function returns, so they outlast every sample. main
    // measures the servers one after the other, so the node's set is released before nginx's is
    // opened.
    std::vector<std::unique_ptr<KeptAliveConnection>> held;
    Latency result;
    for (int i = 0; i < idle; ++i) {
        held.push_back(std::make_unique<KeptAliveConnection>(port));
        result.idleHeld += held.back()->ok() ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
    const std::string request = getRequest(target);
    KeptAliveConnection client(port);
    std::vector<double> samples;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!client.ok() || client.fetch(request) != expected) {
            ++result.failures;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto spread = bench::percentiles(samples);
    result.p50 = spread.p50;
    result.p99 = spread.p99;
    result.max = spread.max;
    return result;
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
        // The prefix lacks the last digit of the ID and `i` supplies it: i = 3 ends the ID in
        // 3c03. From i = 10 on, the ID would be one character too long.
        spec.setSenderID("7d5e2d60-a03c-4b20-9f7d-4b8b3b2e3c0" + std::to_string(i));
        spec.setLabel("Video out " + std::to_string(i + 1));
        spec.setFormat(0);
        spec.setRedundant(true);
        spec.setSdpString(nmos::sdp::sdpStringWithDictionary(video, 0));
        node.addSender(spec, device, "Group A");
    }
}

// A ratio above 1 means the node answered more requests than nginx. If nginx completed none, the
// floating-point division prints inf or nan.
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
    std::string nginxBinary = "/usr/sbin/nginx";
    // Options are read as name and value pairs. An unknown pair is skipped and a last argument
    // without a value is ignored, both without a message.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            // atof gives 0 for text that is not a number, so such a value, like 0.1, ends up as
            // 0.5.
            seconds = std::max(0.5, std::atof(argv[i + 1]));
        } else if (option == "--nginx") {
            nginxBinary = argv[i + 1];
        }
    }
    // Writing to a connection the other end has closed would otherwise kill the process; ignored,
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // 1,000 idle connections to each server, both ends in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit towards 8192 as far as the hard limit allows, and never lowers it:
    // soft 1024 with hard 4096 gives 4096. The idle run against the node alone takes about 2,000
    // descriptors.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);

    auto node = nmos::NMOSNode::initWithHTTPPort(0, "5b3c0b4e-8e1a-4f0e-9d5b-2f6f1f0c1a01", "Bench Node", "",
                                                 std::nullopt, 0, std::nullopt, std::string("127.0.0.1"), "bench");
    if (!node || !node->start()) {
        std::fprintf(stderr, "the node did not start\n");
        return 1;
    }
    // Must come before the probe below: the length measured there is what every later answer is
    // compared with.
    populate(*node);
    // The node was created with port 0, so the real port is known once it has started.
    const auto nodePort = static_cast<std::uint16_t>(node->boundHTTPPort());
    const std::string target = "/x-nmos/node/v1.3/senders/";
    std::string body;
    {
        KeptAliveConnection probe(nodePort);
        const std::string request = getRequest(target);
        const long size = probe.ok() ? probe.fetch(request) : -1;
        if (size <= 0) {
            std::fprintf(stderr, "GET %s gave no body\n", target.c_str());
            return 1;
        }
        // Filler of the right length is enough, as the clients compare lengths and not content.
        body.assign(static_cast<std::size_t>(size), ' ');
    }
    const long size = static_cast<long>(body.size());
    // Half the hardware threads, kept within 1 to 4: 4 give 2, 16 give 4, and an unknown count (0)
    // gives 1. The node is not asked for its thread count, so this must stay in step with the
    // node's own choice.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    const auto nginx = bench::NginxPeer::create("nmos_node_http", {nginxBinary, workers, false, true});
    if (!nginx) {
        return 1;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx starts.
    std::ofstream(nginx->www() / "senders.json", std::ios::binary) << body;
    if (!nginx->start("/senders.json", body.size())) {
        return 1;
    }
    const auto nginxPort = nginx->port();

    std::printf("GET %s, %ld-byte body, kept-alive connections, %.1f s per run; node I/O threads and nginx "
                "workers: %u\n",
                target.c_str(), size, seconds, workers);
    const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::size_t failures = 0;
    // The results of both warm-up runs are dropped, failures included.
    load(nodePort, target, size, 4, std::chrono::milliseconds(300));  // warm-up
    load(nginxPort, "/senders.json", size, 4, std::chrono::milliseconds(300));
    // The two servers run back to back at each connection count, so slow changes in the machine's
    // load affect both figures of a ratio alike.
    for (const int connections : {1, 16, 64}) {
        const auto ours = load(nodePort, target, size, connections, duration);
        const auto theirs = load(nginxPort, "/senders.json", size, connections, duration);
        printThroughput("requests/s", connections, ours, theirs);
        failures += ours.failures + theirs.failures;
    }
    // With 2,000 samples, about 20 lie above the p99.
    const auto ours = latencyBesideIdle(nodePort, target, size, 1000, 2000);
    const auto theirs = latencyBesideIdle(nginxPort, "/senders.json", size, 1000, 2000);
    std::printf("latency beside 1000 idle    node p50 %6.0f us  p99 %6.0f us  max %6.0f us (idle held %zu)\n",
                ours.p50, ours.p99, ours.max, ours.idleHeld);
    std::printf("                            nginx p50 %6.0f us  p99 %6.0f us  max %6.0f us (idle held %zu)\n",
                theirs.p50, theirs.p99, theirs.max, theirs.idleHeld);
    // Here a ratio below 1 favours the node. The 50 ms goal is printed for the reader and does not
    // affect the exit status.
    std::printf("ratio latency (node / nginx): p50 %.2f  p99 %.2f; node max %.1f ms (goal < 50 ms)\n",
                ours.p50 / theirs.p50, ours.p99 / theirs.p99, ours.max / 1000.0);
    failures += ours.failures + theirs.failures;

    node->stop();
    // Status 1 means the setup failed, 2 that a measured request failed. Slow figures still end
    // with 0.
    return failures == 0 ? 0 : 2;
}
