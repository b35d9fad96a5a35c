// zirSimHps: serves one simulated card's HPS REST API at an address and
// port until interrupted, for trying the host programs by hand.
//
//   zirSimHps [--bind ADDRESS] [--port PORT] [--index N] [--verbose]
//
// --index picks the card's default addresses (maceth0 at 192.168.(10+N).2).

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>

#include "sim/hps/HpsServer.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "Usage: zirSimHps [--bind ADDRESS] [--port PORT] [--index N] [--verbose]\n"
                 "  --bind ADDRESS  address to serve at (default 127.0.0.2)\n"
                 "  --port PORT     port to serve at (default 8080; 0 picks a free one)\n"
                 "  --index N       card index for the default state (default 0)\n"
                 "  --verbose       print every request\n");
}

// Accepts text only when the whole of it is one decimal number in range: "80x" stops at the x and
// fails, and an empty string leaves end at text. out is written only on success, so a rejected
// value leaves the default alone.
bool parseNumber(const char* text, long low, long high, long& out)
{
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so a stale value would reject
    // good input.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string bind = "127.0.0.2";
    long port = 8080;
    long index = 0;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option given last without its value matches none of the value branches and ends up as
        // an unknown argument, with exit status 2.
        bool hasValue = i + 1 < argc;
        if (arg == "--bind" && hasValue) {
            bind = argv[++i];
        } else if (arg == "--port" && hasValue) {
            if (!parseNumber(argv[++i], 0, 65535, port)) {
                std::fprintf(stderr, "zirSimHps: invalid port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--index" && hasValue) {
            if (!parseNumber(argv[++i], 0, 63, index)) {
                std::fprintf(stderr, "zirSimHps: invalid index: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "zirSimHps: unknown argument: %s\n", arg.c_str());
            usage();
            return 2;
        }
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit the signal mask, so this must come before the server and the watcher
    // start. Otherwise a stop signal could reach one of them and end the process by its default
    // action instead of waiting for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::hps::HpsServer server(sim::hps::HpsState::defaults(static_cast<int>(index)));
    std::string error;
    // The cast cannot lose bits, since parseNumber held the port to 0..65535.
    if (!server.start(bind, static_cast<std::uint16_t>(port), &error)) {
        std::fprintf(stderr, "zirSimHps: %s\n", error.c_str());
        return 1;
    }
    std::printf("zirSimHps: serving %s\n", server.baseUrl().c_str());
    // Output to a pipe or file is fully buffered, so without the flush a script waiting for this
    // line would not see it.
    std::fflush(stdout);

    // With --verbose a watcher prints requests as they come; it ends before
    // the server does.
    std::atomic<bool> watching{verbose};
    std::thread watcher;
    if (verbose) {
        watcher = std::thread([&server, &watching] {
            std::size_t shown = 0;
            while (watching) {
                // The timeout bounds how long the loop can miss a cleared watching flag, so
                // shutdown waits about 200 ms at most for an idle watcher.
                server.waitForRequests([&](const auto& r) { return r.size() > shown; },
                                       std::chrono::milliseconds(200));
                auto requests = server.requests();
                for (; shown < requests.size(); ++shown) {
                    std::printf("%s %s (%zu bytes)\n", requests[shown].method.c_str(),
                                requests[shown].path.c_str(), requests[shown].body.size());
                }
                std::fflush(stdout);
            }
        });
    }

    int received = 0;
    sigwait(&signals, &received);
    // The order matters: clear the flag, join, then stop. The watcher uses server by reference,
    // and destroying a thread that is still joinable would terminate the program. Without
    // --verbose there is nothing to join.
    watching = false;
    if (watcher.joinable()) {
        watcher.join();
    }
    server.stop();
    std::printf("zirSimHps: stopped\n");
    return 0;
}
