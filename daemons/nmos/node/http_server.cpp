#include "daemons/nmos/node/http_server.h"
#include "platform/base/file_stream.h"

#include "platform/base/unique_fd.h"
#include "platform/log/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace nmos::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

void logError(const std::string& line)
{
    platform::log::defaultLog().write(platform::log::Type::Error, "NMOSNode HTTP: " + line);
}

std::string_view reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

// The whole answer as one buffer: one send per response, head and body
// together.
std::string serialize(const ApiResponse& response, bool head, bool keepAlive,
                      const std::vector<std::pair<std::string, std::string>>& common)
{
    const int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
    std::string out;
    out.reserve(160 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonOf(status);
    out += "\r\n";
    if (!response.contentType.empty()) {
        out += "Content-Type: ";
        out += response.contentType;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
    for (const auto& [name, value] : common) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!keepAlive) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (!head) {
        out += response.body;
    }
    return out;
}

ApiResponse plainError(int status, const std::string& message)
{
    ApiResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = R"({"code":)" + std::to_string(status) + R"(,"error":")" + message + R"(","debug":null})";
    return r;
}

}  // namespace

// Sessions and handlers refer to the Impl plainly: it outlives them, since
// destroying the I/O contexts (declared after what sessions use) destroys
// every queued handler and with it every session.
//
// One I/O context per thread, each connection on one of them in turn: a
// connection's handlers never run concurrently, and the threads share no
// queue.
struct HttpServer::Impl {
    HttpHandler handler;
    Limits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<int> port{0};
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::size_t nextContext = 0;  // the accepting thread's
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    std::vector<std::thread> threads;

    Impl(HttpHandler h, Limits l) : handler(std::move(h)), limits(l)
    {
        for (unsigned i = 0; i < std::max(1u, l.threads); ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
        }
    }
    ~Impl()
    {
        for (auto& context : contexts) {
            context->stop();
        }
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        acceptRetry.reset();
        acceptor.reset();
    }

    void accept();
    void acceptOne();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket))
    {
        ++server_->connections;
    }
    ~Session() { --server_->connections; }

    void readHead()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeadBytes));
        parser_->body_limit(server_->limits.maxBodyBytes);
        // One deadline for the wait and the whole head: a trickling client
        // is cut off as an idle one is.
        stream_.expires_after(server_->limits.idleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->onHead(error);
                                });
    }

private:
    void onHead(beast::error_code error)
    {
        if (error) {
            failed(error);
            return;
        }
        if (parser_->is_done()) {
            dispatch();
            return;
        }
        stream_.expires_after(server_->limits.bodyTimeout);
        // A client that waits for leave to send its body gets it at once.
        const auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) {
                                     self->failed(e);
                                     return;
                                 }
                                 self->readBody();
                             });
            return;
        }
        readBody();
    }

    void readBody()
    {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            if (e) {
                self->failed(e);
                return;
            }
            self->dispatch();
        });
    }

    void failed(beast::error_code error)
    {
        // Limits and malformed requests get an answer; the ends of a
        // connection (closed, timed out, stopped) do not.
        if (error == http::error::header_limit) {
            finish(plainError(431, "request head too large"), false);
        } else if (error == http::error::body_limit) {
            finish(plainError(413, "request body too large"), false);
        } else if (error == http::error::end_of_stream || error == net::error::eof ||
                   error == http::error::partial_message || error == beast::error::timeout ||
                   error == net::error::operation_aborted || error == net::error::connection_reset ||
                   error == net::error::broken_pipe) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream_.close();
        } else if (error.category() == http::make_error_code(http::error::bad_method).category()) {
            finish(plainError(400, "malformed request"), false);
        } else {
            stream_.close();
        }
    }

    void dispatch()
    {
        auto& message = parser_->get();
        head_ = message.method() == http::verb::head;
        keepAlive_ = message.keep_alive();
        ApiRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.body = std::move(message.body());
        // No deadline while the handler works: it is ours, not the client's.
        stream_.expires_never();
        auto self = shared_from_this();
        Responder respond = [self](ApiResponse response) {
            net::dispatch(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
                self->finish(response, self->keepAlive_);
            });
        };
        try {
            server_->handler(std::move(request), std::move(respond));
        } catch (const std::exception& e) {
            logError(std::string("handler failed: ") + e.what());
            finish(plainError(500, "internal error"), false);
        }
    }

    void finish(const ApiResponse& response, bool keepAlive)
    {
        if (answered_) {
            return;  // a handler that answered before it threw
        }
        answered_ = true;
        out_ = serialize(response, head_, keepAlive, server_->limits.commonHeaders);
        stream_.expires_after(server_->limits.bodyTimeout);
        net::async_write(stream_, net::buffer(out_),
                         [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                             self->out_.clear();
                             if (error) {
                                 self->stream_.close();
                                 return;
                             }
                             if (!keepAlive) {
                                 self->linger();
                                 return;
                             }
                             self->answered_ = false;
                             self->head_ = false;
                             self->readHead();
                         });
    }

    // After a last answer: nothing more is sent, and what the client still
    // sends (a refused body) is read away until it closes, so that unread
    // bytes do not turn the close into a reset that could cost the client
    // its answer. Bounded by a short deadline.
    void linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::min<std::chrono::milliseconds>(server_->limits.idleTimeout, std::chrono::seconds(2)));
        drainOnce();
    }

    void drainOnce()
    {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                self->stream_.close();
                return;
            }
            self->drainOnce();
        });
    }

    HttpServer::Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;
    bool head_ = false;
    bool keepAlive_ = true;
    bool answered_ = false;
};

}  // namespace

void HttpServer::Impl::accept()
{
    // Readiness, then accept4: the connection's descriptor is close-on-exec
    // from its first moment.
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
        if (error == net::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        acceptOne();
    });
}

void HttpServer::Impl::acceptOne()
{
    for (;;) {
        platform::base::UniqueFd fd(
            ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                break;
            }
            // Out of descriptors or memory: wait a little instead of spinning
            // on a listener that stays readable.
            logError(std::string("accept failed: ") + std::strerror(errno));
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](beast::error_code e) {
                if (!e) {
                    accept();
                }
            });
            return;
        }
        if (connections.load() >= limits.maxConnections) {
            continue;  // over the cap: closed unanswered
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp::socket socket(*contexts[nextContext++ % contexts.size()]);
        beast::error_code error;
        socket.assign(tcp::v4(), fd.get(), error);
        if (error) {
            continue;
        }
        (void)fd.release();  // the socket owns it now
        std::make_shared<Session>(this, std::move(socket))->readHead();
    }
    accept();
}

HttpServer::HttpServer(HttpHandler handler, Limits limits)
    : handler_(std::move(handler)), limits_(limits)
{
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::maxListenBacklog()
{
    int value = 0;
    platform::base::InputFile("/proc/sys/net/core/somaxconn") >> value;
    return value > 0 ? value : SOMAXCONN;
}

bool HttpServer::start(const std::string& address, int port, std::string* error)
{
    const auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    if (impl_) {
        return fail("already started");
    }
    auto impl = std::make_unique<Impl>(handler_, limits_);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        return fail("no IPv4 address: " + address);
    }
    platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        return fail("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (::listen(fd.get(), maxListenBacklog()) != 0) {
        return fail(std::string("listen: ") + std::strerror(errno));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    tcp::acceptor acceptor(*impl->contexts.front());
    beast::error_code assignError;
    acceptor.assign(tcp::v4(), fd.get(), assignError);
    if (assignError) {
        return fail("listener: " + assignError.message());
    }
    (void)fd.release();  // the acceptor owns it now
    impl->port = ntohs(bound.sin_port);
    impl->acceptor.emplace(std::move(acceptor));
    impl->acceptRetry.emplace(*impl->contexts.front());
    impl->accept();
    for (auto& context : impl->contexts) {
        impl->threads.emplace_back([raw = context.get()] {
            pthread_setname_np(pthread_self(), "NMOSNodeHTTP");
            // Kept running while idle: connections come and go.
            auto work = net::make_work_guard(*raw);
            for (;;) {
                try {
                    raw->run();
                    return;
                } catch (const std::exception& e) {
                    logError(std::string("I/O step failed: ") + e.what());
                }
            }
        });
    }
    impl_ = std::move(impl);
    return true;
}

int HttpServer::port() const
{
    return impl_ ? impl_->port.load() : 0;
}

void HttpServer::stop()
{
    impl_.reset();
}

}  // namespace nmos::detail
