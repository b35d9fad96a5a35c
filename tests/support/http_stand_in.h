#pragma once
// An HTTP server for tests that stand in for a peer (an NMOS registry, a
// web API): bound to any free port, serving on its own thread.
//
// start() returns only once the server listens. The server's stop() ends
// only a server that is already listening, so a stop that came before the
// listening thread got there would be lost and the join would wait for ever.
// Thread model: start and the destructor on the owning thread; handlers run
// on the server's threads.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace test {

class HttpStandIn {
public:
    HttpStandIn() = default;
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;
    ~HttpStandIn() { stop(); }

    // Register handlers here before start().
    httplib::Server& server() { return server_; }

    // The bound port, or -1 when the host cannot be bound.
    int start(const std::string& host = "127.0.0.1")
    {
        port_ = server_.bind_to_any_port(host);
        if (port_ < 0) {
            return port_;
        }
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
        while (!server_.is_running() && !ended_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return port_;
    }

    void stop()
    {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = -1;
};

}  // namespace test
