#pragma once
// A TCP peer that takes connections and never answers them: it either keeps
// each one open without reading (a server that hangs) or closes it at once
// (a server that drops every request). It counts the connections and when
// each came, so a test can tell how often a client tried it.
//
// It can take over the port of a server the test runs: made while that
// server still listens, it binds the same address and port at once (with
// SO_REUSEADDR and SO_REUSEPORT, as the server's own socket has them) but
// does not listen, so the server gets every connection and no client's
// ephemeral port takes the number meanwhile; once the server stopped,
// start() listens there.
//
// Made on the thread whose network namespace it should listen in; its own
// thread accepts. Thread model: every public function from any thread but
// start (the owner's).

#include "platform/base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class UnansweringListener {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Hold, Close };

    // Binds host:port (port 0: any free one); bound() says whether that
    // worked, error() why not.
    UnansweringListener(const std::string& host, int port)
    {
        platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        platform::base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd || !wake) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            error_ = "not an IPv4 address: " + host;
            return;
        }
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error_ = std::string("bind: ") + std::strerror(errno);
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listener_ = std::move(fd);
        wake_ = std::move(wake);
    }
    ~UnansweringListener()
    {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
            thread_.join();
        }
    }
    UnansweringListener(const UnansweringListener&) = delete;
    UnansweringListener& operator=(const UnansweringListener&) = delete;

    bool bound() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& error() const { return error_; }

    // Listens and takes connections as `mode` says; false (see error())
    // when it cannot listen.
    bool start(Mode mode)
    {
        if (!bound() || thread_.joinable()) {
            return false;
        }
        if (::listen(listener_.get(), 64) != 0) {
            error_ = std::string("listen: ") + std::strerror(errno);
            return false;
        }
        mode_ = mode;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // When each connection was taken, in order.
    std::vector<Clock::time_point> connections() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

private:
    void run()
    {
        // The connections held open, closed when the listener goes.
        std::vector<platform::base::UniqueFd> held;
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            if (fds[1].revents != 0) {
                return;
            }
            platform::base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                arrivals_.push_back(Clock::now());
            }
            if (mode_ == Mode::Hold) {
                held.push_back(std::move(connection));
            }
        }
    }

    Mode mode_ = Mode::Close;
    platform::base::UniqueFd listener_;
    platform::base::UniqueFd wake_;
    int port_ = 0;
    std::string error_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> arrivals_;
    std::thread thread_;
};

}  // namespace test
