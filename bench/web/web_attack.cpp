// web_attack: the embedded web server under silent connections. A page's
// WebSocket on /ws/cards from 127.0.0.1 sends one message every 10 s while
// 300 connections that send nothing come from 127.0.0.2-127.0.0.5 and are
// opened again as soon as the server closes them. GET /cards is fetched
// every 20 ms from 127.0.0.1, first without the attack (the baseline), then
// during it, with the server's default settings. Prints p50/p99 of both and
// their ratio, how often the attack's connections were closed and opened
// again, and whether the WebSocket lived through it (exit status 2 if not).
//
// Usage: web_attack [--seconds N]   (the attack's length, default 60)

#include "apps/common/queue_main_thread.h"
#include "apps/utility/web/http_requests_handler.h"
#include "apps/utility/web/tests/silent_attack.h"
#include "apps/utility/web/tests/web_test_client.h"
#include "bench/support/http_load_client.h"
#include "platform/dispatch/dispatch.h"

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    std::vector<double> getMs;
    std::size_t failures = 0;
    bool socketLived = true;
    std::string socketEnd;
};

// GET /cards every 20 ms for `length`; the WebSocket speaks every 10 s and
// must hear its echo, and nothing else.
Run measure(std::uint16_t port, webtest::WsClient& socket, std::chrono::seconds length)
{
    Run run;
    const std::string request = bench::getRequest("/cards");
    const auto end = Clock::now() + length;
    auto nextMessage = Clock::now() + std::chrono::seconds(10);
    int message = 0;
    while (Clock::now() < end && run.socketLived) {
        pollfd p{socket.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            const auto frame = socket.receive();
            run.socketLived = false;
            run.socketEnd = frame ? "the server sent opcode " + std::to_string(frame->opcode) + " \"" +
                                        frame->payload + "\" unasked"
                                  : "closed without a close frame";
            break;
        }
        if (Clock::now() >= nextMessage) {
            const std::string text = "message " + std::to_string(message++);
            socket.send({true, webtest::kText, text});
            const auto echo = socket.receive();
            if (!echo || echo->payload != "echo: " + text) {
                run.socketLived = false;
                run.socketEnd = echo ? "answered \"" + echo->payload + "\"" : "closed without a close frame";
                break;
            }
            nextMessage += std::chrono::seconds(10);
        }
        const auto start = Clock::now();
        const auto answer = bench::fetchOnce(port, request);
        run.getMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
            ++run.failures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    std::chrono::seconds length(60);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds") {
            length = std::chrono::seconds(std::max(1, std::atoi(argv[i + 1])));
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    platform::dispatch::SerialQueue mainQueue("main");
    apps::common::QueueMainThread mainThread(mainQueue);
    // No static files are asked for: any folder does as the root.
    utility::web::KDVHTTPServer server(std::filesystem::temp_directory_path(), 0, mainThread);
    utility::web::HTTPRequestsHandler handler(
        server, [] { return std::optional<std::string>(R"([{"id":1,"name":"Card 1"},{"id":2,"name":"Card 2"}])"); });
    if (!server.running()) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    const auto port = server.boundPort();
    webtest::WsClient socket(port, "/ws/cards");
    if (!socket.upgraded() || !socket.receive()) {
        std::fprintf(stderr, "no WebSocket on /ws/cards\n");
        return 1;
    }

    const auto baselineLength = std::chrono::seconds(std::max<long>(5, length.count() / 6));
    auto baseline = measure(port, socket, baselineLength);
    const auto started = Clock::now();
    std::optional<webtest::SilentAttack> attack;
    attack.emplace(port, std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 300);
    auto attacked = measure(port, socket, length);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto reopened = attack->reopened();
    attack.reset();

    const auto quiet = bench::percentiles(baseline.getMs);
    const auto loud = bench::percentiles(attacked.getMs);
    std::printf("GET /cards every 20 ms, one connection each\n");
    std::printf("%-32s p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   %zu requests, %zu failed\n", "without attack",
                quiet.p50, quiet.p99, quiet.max, baseline.getMs.size(), baseline.failures);
    std::printf("%-32s p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   %zu requests, %zu failed\n",
                "300 silent connections", loud.p50, loud.p99, loud.max, attacked.getMs.size(), attacked.failures);
    std::printf("ratio p99 (attack / baseline): %.2f   (goal: p99 under 50 ms during the attack)\n",
                quiet.p99 > 0 ? loud.p99 / quiet.p99 : 0.0);
    std::printf("attack connections closed and opened again: %zu in %.1f s (%.0f/s)\n", reopened, seconds,
                static_cast<double>(reopened) / seconds);
    const bool lived = baseline.socketLived && attacked.socketLived;
    std::printf("quiet WebSocket (a message every 10 s): %s%s\n", lived ? "lived through the attack" : "ended: ",
                lived ? "" : (attacked.socketLived ? baseline.socketEnd : attacked.socketEnd).c_str());
    return lived && baseline.failures + attacked.failures == 0 ? 0 : 2;
}
