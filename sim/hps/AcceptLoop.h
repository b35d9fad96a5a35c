#pragma once
// Running a cpp-httplib server's accept loop on a thread of its own.
//
// httplib's `Server::stop()` only ends a loop that already runs: a stop that
// comes before the new thread got going is lost and the join then waits
// forever. `AcceptLoop::start()` therefore waits until the loop really runs
// (or has ended without running), and `stop()` waits for a loop still on its
// way in before ending it, so neither depends on how fast the machine is.
//
// Thread model: start() and stop() from one owning thread at a time; the
// loop itself runs on the thread start() creates.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace sim::hps {

// Binds `server` to `address` and `port` (0: a free port chosen by the
// system) without sharing the port: a port another listener holds fails here
// instead of splitting the connections between the two. Returns the bound
// port, or 0 with `error` set.
std::uint16_t bindExclusive(httplib::Server& server, const std::string& address, std::uint16_t port,
                            std::string* error);

class AcceptLoop {
public:
    // `server` is bound already and outlives this object.
    explicit AcceptLoop(httplib::Server& server) : server_(server) {}
    ~AcceptLoop() { stop(); }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // True once the loop accepts connections; false when it ended without
    // ever running (the thread is joined then).
    bool start();
    // Ends the loop and joins its thread. Harmless when not started.
    void stop();

private:
    httplib::Server& server_;
    std::shared_ptr<std::atomic<bool>> ended_;
    std::thread thread_;
};

}  // namespace sim::hps
