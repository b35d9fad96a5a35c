#include "sim/hps/AcceptLoop.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

namespace sim::hps {

namespace {

constexpr std::chrono::milliseconds kPoll{1};

}  // namespace

std::uint16_t bindExclusive(httplib::Server& server, const std::string& address, std::uint16_t port,
                            std::string* error)
{
    // httplib's default sets SO_REUSEPORT, which lets a second listener
    // share a taken port; SO_REUSEADDR alone still allows a quick rebind
    // over connections in TIME_WAIT.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = 0;
    if (port == 0) {
        bound = server.bind_to_any_port(address);
    } else if (server.bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0 || bound > 0xFFFF) {
        if (error != nullptr) {
            *error = "cannot bind " + address + ":" + std::to_string(port);
        }
        return 0;
    }
    return static_cast<std::uint16_t>(bound);
}

bool AcceptLoop::start()
{
    stop();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ended_ = ended;
    httplib::Server* server = &server_;
    thread_ = std::thread([server, ended] {
        server->listen_after_bind();
        ended->store(true);
    });
    while (!server_.is_running() && !ended->load()) {
        std::this_thread::sleep_for(kPoll);
    }
    if (ended->load() && !server_.is_running()) {
        thread_.join();
        return false;
    }
    return true;
}

void AcceptLoop::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    // A loop that is still starting would miss the stop: wait for it to run.
    while (!ended_->load()) {
        if (server_.is_running()) {
            server_.stop();
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    thread_.join();
}

}  // namespace sim::hps
