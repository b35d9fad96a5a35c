#pragma once
// An HTTP/1.1 server for tests that stand in for a peer (an NMOS registry),
// on Boost.Beast as the project's own servers are: bound to a free port of
// the given address, a thread for each connection, so that a handler may
// take its time (an answer held back or held until released) without
// holding up the other connections.
//
// start() returns once the server listens. stop() ends the accepting and
// every connection, and waits for their threads: a handler that waits must
// be released before (a stand-in's own stop does that).
//
// Thread model: start and stop on the owning thread; the handler runs on
// the connections' threads, up to kMostConnections at once (accepting
// waits for one to end beyond that).

#include "platform/base/unique_fd.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace test {

class ThreadedHttpServer {
public:
    struct Request {
        std::string method;  // "POST", "DELETE", ...
        std::string target;  // path and query, as sent
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
    };
    using Handler = std::function<Response(const Request&)>;

    static constexpr std::size_t kMostConnections = 64;
    static constexpr std::size_t kMostBody = std::size_t{4} << 20;

    explicit ThreadedHttpServer(Handler handler) : handler_(std::move(handler)) {}
    ThreadedHttpServer(const ThreadedHttpServer&) = delete;
    ThreadedHttpServer& operator=(const ThreadedHttpServer&) = delete;
    ~ThreadedHttpServer() { stop(); }

    // The bound port, or -1 when `host` (IPv4) cannot be bound.
    int start(const std::string& host = "127.0.0.1")
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            return -1;
        }
        platform::base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Both, so that a test's peer may bind the port beside it and take
        // it over once this one stops (test::UnansweringListener).
        const int on = 1;
        socklen_t length = sizeof address;
        if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 128) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return -1;
        }
        platform::base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            return -1;
        }
        listener_ = std::move(listener);
        wake_ = std::move(wake);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
        return port_;
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || !acceptor_.joinable()) {
                return;
            }
            stopping_ = true;
            // A connection's descriptor is closed under the lock, once its
            // thread marked it done: one not done is still open here.
            for (Connection& c : connections_) {
                if (!c.done) {
                    ::shutdown(c.fd, SHUT_RDWR);
                }
            }
            room_.notify_all();
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
        acceptor_.join();
        std::list<Connection> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (Connection& c : connections) {
            c.thread.join();
        }
        listener_.reset();
    }

    int port() const { return port_; }

private:
    struct Connection {
        int fd = -1;  // for shutdown only; its thread owns it
        bool done = false;
        std::thread thread;
    };

    void acceptLoop()
    {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                reapLocked();
                room_.wait(lock, [&] { return stopping_ || live() < kMostConnections; });
                if (stopping_) {
                    return;
                }
            }
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            platform::base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            Connection& c = connections_.emplace_back();
            c.fd = fd.get();
            c.thread = std::thread([this, &c, owned = std::make_shared<platform::base::UniqueFd>(std::move(fd))] {
                serve(c, std::move(*owned));
            });
        }
    }

    // Under mutex_.
    std::size_t live() const
    {
        std::size_t n = 0;
        for (const Connection& c : connections_) {
            n += c.done ? 0 : 1;
        }
        return n;
    }
    void reapLocked()
    {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();  // its last step is to leave the lock
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serve(Connection& c, platform::base::UniqueFd fd)
    {
        namespace beast = boost::beast;
        namespace http = beast::http;
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        beast::error_code error;
        socket.assign(boost::asio::ip::tcp::v4(), fd.release(), error);
        beast::flat_buffer buffer;
        while (!error) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMostBody);
            http::read(socket, buffer, parser, error);
            if (error) {
                break;
            }
            const auto& request = parser.get();
            const Response answer = handler_(
                {std::string(request.method_string()), std::string(request.target()), request.body()});
            http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
            if (!answer.body.empty()) {
                response.set(http::field::content_type, answer.contentType);
            }
            response.body() = answer.body;
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::write(socket, response, error);
            if (!response.keep_alive()) {
                break;
            }
        }
        std::lock_guard lock(mutex_);
        beast::error_code ignored;
        socket.close(ignored);
        c.done = true;
        room_.notify_all();
    }

    const Handler handler_;
    platform::base::UniqueFd listener_;
    platform::base::UniqueFd wake_;
    int port_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable room_;  // a connection ended, or stopping
    bool stopping_ = false;
    std::list<Connection> connections_;
};

}  // namespace test
