#include "daemons/nmos/node/http_server.h"

#include "platform/tcp/tcp_send_state.h"

#include "platform/base/accept_backoff.h"
#include "platform/base/connection_room.h"
#include "platform/base/file_stream.h"
#include "platform/base/read_progress.h"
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
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace nmos::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Connections taken per turn of the accepting thread.
constexpr std::size_t kAcceptBatch = 32;
// How often accepting looks again while the closes that made room are
// behind: they run in well under this on a serving thread.
constexpr std::chrono::milliseconds kClosesWait{1};

void logError(const std::string& line)
{
    platform::log::defaultLog().write(platform::log::Type::Error, "NMOSNode HTTP: " + line);
}

void logDefault(const std::string& line)
{
    platform::log::defaultLog().write(platform::log::Type::Default, "NMOSNode HTTP: " + line);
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
namespace {
class Session;
}

struct HttpServer::Impl {
    using Room = platform::base::ConnectionRoom;

    HttpHandler handler;
    Limits limits;
    std::atomic<int> port{0};

    // The connections counted against the caps, by client address, and
    // those waiting for their client, by when it last sent a byte: the ones
    // a newcomer may take the place of (see ConnectionRoom).
    std::mutex roomMutex;
    std::size_t connections = 0;  // descriptors held, those closing included
    std::size_t closing = 0;      // chosen to make room, their close queued
    Room room;
    // (Records stay put while they exist: the map's nodes never move. An
    // address's record goes with its last connection.)
    std::unordered_map<std::uint32_t, Room::Peer> peers;

    // Counts a newcomer from `address` in, making room when a cap is
    // reached; false when there is none to make.
    bool admit(Session& session, std::uint32_t address);
    // Closes queued for room already made may overrun the cap by a few
    // descriptors, never by more: those the owner's budget leaves for
    // them. At that bound accepting waits for them to run, and newcomers
    // wait in the listener's queue, in the order they came, a controller's
    // among them, rather than being closed unanswered.
    bool closesBehindLocked() const { return connections >= limits.maxConnections + limits.maxClosing; }
    // A full server gives an address holding more than its fair share no
    // place more: its newcomer is closed as it is accepted.
    bool givesNoPlaceLocked(std::uint32_t address) const;
    // Closes a connection waiting for its client (of `only`, when given)
    // to make room; false when none is there.
    bool makeRoomLocked(Room::Peer* only);
    // A connection closed leaves the accounting; one chosen to make room
    // gave up its address's share already and gives its descriptor now.
    void leaveLocked(Session& session, bool evicted);
    void forgetIfIdleLocked(std::uint32_t address);

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::size_t nextContext = 0;  // the accepting thread's
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> acceptRetry;
    platform::base::AcceptBackoff acceptBackoff;  // the accepting thread's
    std::vector<std::thread> threads;

    static Room::Limits roomLimits(const Limits& l)
    {
        Room::Limits r;
        r.maxConnections = l.maxConnections;
        r.maxPerPeer = l.maxConnectionsPerAddress != 0 ? l.maxConnectionsPerAddress
                                                       : std::max<std::size_t>(8, l.maxConnections / 8);
        return r;
    }

    Impl(HttpHandler h, Limits l) : handler(std::move(h)), limits(l), room(roomLimits(l))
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
    void acceptSome();
};

namespace {

class Session : public platform::base::ConnectionRoom::Seat, public std::enable_shared_from_this<Session> {
public:
    // Counted in by the server's admit() once it is made.
    Session(HttpServer::Impl* server, tcp::socket socket, std::uint32_t address)
        : server_(server),
          fd_(socket.native_handle()),
          stream_(std::move(socket)),
          address_(address),
          // What a client's unread requests may hold here: one request at
          // its limits (more is not read while an answer goes out).
          buffer_(server->limits.maxHeadBytes + server->limits.maxBodyBytes + 4096),
          watch_(stream_.get_executor())
    {
    }
    ~Session()
    {
        std::lock_guard lock(server_->roomMutex);
        server_->leaveLocked(*this, evicted_);
    }

    void readHead()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeadBytes));
        parser_->body_limit(server_->limits.maxBodyBytes);
        {
            // Waiting for its client to send from here on: since its client
            // last took bytes of its answer (that listed it), else since
            // now.
            std::lock_guard lock(server_->roomMutex);
            if (evicted_) {
                return;
            }
            server_->room.written(*this, std::chrono::steady_clock::now());
        }
        // Every request its client sent in one go is answered (none is
        // left here or unread by us): the answers to the next ones get a
        // time of their own.
        if (!requestsWaiting()) {
            writeLeft_.reset();
        }
        // One deadline for the wait and the whole head: a trickling client
        // is cut off as an idle one is.
        stream_.expires_after(server_->limits.idleTimeout);
        http::async_read_header(reader_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->onHead(error);
                                });
    }

    std::uint32_t address() const { return address_; }
    int fd() const { return fd_; }
    auto executor() { return stream_.get_executor(); }

    // Chosen to make room (under the room lock): it leaves the accounting
    // now and closes on its own thread, at once, a write under way
    // cancelled, so that its descriptor goes within a turn of that thread
    // whatever its client reads. One already on its way out (its destructor
    // waits for the lock) closes as that ends.
    void evictLocked()
    {
        evicted_ = true;
        server_->room.leave(*this);
        ++server_->closing;
        auto self = weak_from_this().lock();
        if (!self) {
            return;
        }
        // The queued close holds the session, and nothing here does once it
        // is queued: should it run and end the session on its own thread at
        // once, the last reference must not go under this lock (the
        // destructor takes it).
        net::post(stream_.get_executor(), [self = std::move(self)] {
            self->stopWatch();
            self->stream_.close();
        });
    }

private:
    // Every read that brings bytes moves the connection to the back of the
    // waiting lists, so that a request which makes no progress ranks as a
    // silent connection does, and one that does ranks after it.
    struct NoteProgress {
        Session* session;
        void operator()(std::size_t) const
        {
            std::lock_guard lock(session->server_->roomMutex);
            session->server_->room.progressed(*session, std::chrono::steady_clock::now());
        }
    };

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
        http::async_read(reader_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, std::size_t) {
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
        {
            // From here on the request is ours to answer, not the client's
            // to finish: it no longer gives way. One chosen a moment ago
            // (its last bytes were on their way) is closed instead.
            std::lock_guard lock(server_->roomMutex);
            if (evicted_) {
                return;
            }
            server_->room.unlist(*this);
        }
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
        written_ = 0;
        // The answers to what its client sent in one go (pipelined) may keep
        // waiting, because their client does not take them, for one time in
        // all: a client that takes just enough of each does not hold its
        // place for good. Only that waiting is charged, not the handler's
        // time nor the server's own lag (see startWatch()).
        if (!writeLeft_) {
            writeLeft_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(server_->limits.bodyTimeout);
        }
        if (*writeLeft_ <= std::chrono::steady_clock::duration::zero()) {
            stream_.close();  // it kept its earlier answers waiting for all of it
            return;
        }
        // The watch, not a deadline on the write, cuts an answer off.
        stream_.expires_never();
        {
            // Waiting for its client to take the answer: listed from before
            // the answer can reach the client, so that connections rank by
            // when they fell silent as their clients saw it, not by when
            // this thread came round to the write's completion; each write
            // its client takes bytes of moves it to the back.
            std::lock_guard lock(server_->roomMutex);
            if (evicted_) {
                return;
            }
            server_->room.writing(*this, std::chrono::steady_clock::now());
        }
        startWatch();
        writeSome(keepAlive);
    }

    // Writes the rest of the answer, a write at a time, so that its
    // client's progress is seen as it takes bytes.
    void writeSome(bool keepAlive)
    {
        stream_.async_write_some(
            net::buffer(out_.data() + written_, out_.size() - written_),
            [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t bytes) {
                if (error) {
                    self->stopWatch();
                    self->stream_.close();
                    return;
                }
                self->written_ += bytes;
                if (self->written_ < self->out_.size()) {
                    {
                        std::lock_guard lock(self->server_->roomMutex);
                        self->server_->room.progressed(*self, std::chrono::steady_clock::now());
                    }
                    self->writeSome(keepAlive);
                    return;
                }
                self->out_.clear();
                self->endWatch();
                if (!keepAlive) {
                    self->linger();
                    return;
                }
                self->answered_ = false;
                self->head_ = false;
                self->readHead();
            });
    }

    // An answer going out is watched: it is cut off when its client has
    // taken none of it for `bodyTimeout`, or when the client, with further
    // requests sent behind it, has kept its answers waiting for the rest
    // of their time. What the kernel tells decides both: the bytes its
    // client acknowledged (or that it holds none unacknowledged: then the
    // client waits for this server, not the other way round), and how long
    // sending was held up by the client's full receive window. A server
    // late to come back to the connection, or a handler at work, costs the
    // client nothing, and a slow but steady reader gets its answer whole.
    void startWatch()
    {
        const auto now = std::chrono::steady_clock::now();
        watching_ = true;
        seen_ = platform::tcp::tcpSendState(fd_);
        lookedAt_ = now;
        takenAt_ = now;
        writtenSeen_ = 0;
        behind_ = requestsWaiting();
        armWatch(now);
    }

    // The answer is out: its last stretch is charged, and the watch stops.
    void endWatch()
    {
        if (watching_) {
            look(std::chrono::steady_clock::now());
        }
        stopWatch();
    }

    // The connection is ending (its descriptor may be closed already, its
    // number another's): nothing more is looked at.
    void stopWatch()
    {
        watching_ = false;
        watch_.cancel();
    }

    // Requests its client sent that are not answered yet: read, or waiting
    // in the socket.
    bool requestsWaiting() const
    {
        int unread = 0;
        return buffer_.size() > 0 || (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0);
    }

    // What happened since the last look: the time the client kept the
    // answer waiting is charged when requests of its were waiting behind
    // it, and any bytes it took count as its progress.
    void look(std::chrono::steady_clock::time_point now)
    {
        const auto state = platform::tcp::tcpSendState(fd_);
        std::chrono::steady_clock::duration waited{};
        bool took = written_ > writtenSeen_;
        if (state && seen_) {
            waited = std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->windowLimited -
                                                                                    seen_->windowLimited);
            took = state->bytesAcked > seen_->bytesAcked || state->unacked == 0;
        } else {
            waited = now - lookedAt_;  // without the kernel's word, all of it
        }
        if (behind_) {
            *writeLeft_ -= waited;
        }
        if (took) {
            takenAt_ = now;
        }
        seen_ = state;
        lookedAt_ = now;
        writtenSeen_ = written_;
        behind_ = requestsWaiting();
    }

    void armWatch(std::chrono::steady_clock::time_point now)
    {
        using Duration = std::chrono::steady_clock::duration;
        const auto limit = std::chrono::duration_cast<Duration>(server_->limits.bodyTimeout);
        // A few looks within the time: a client that stops taking is cut
        // within a quarter of it of its end.
        Duration wait = std::min<Duration>(limit / 4, takenAt_ + limit - now);
        if (behind_) {
            wait = std::min(wait, *writeLeft_);
        }
        // (Not sooner than a few milliseconds: a time nearly spent by a
        // client that now takes its answer promptly costs no busy turns.)
        watch_.expires_after(std::max<Duration>(wait, std::chrono::milliseconds(10)));
        watch_.async_wait([weak = weak_from_this()](beast::error_code error) {
            const auto self = weak.lock();
            if (!self || error || !self->watching_) {
                return;
            }
            self->watched();
        });
    }

    void watched()
    {
        const auto now = std::chrono::steady_clock::now();
        look(now);
        if (*writeLeft_ <= std::chrono::steady_clock::duration::zero() ||
            now - takenAt_ >= server_->limits.bodyTimeout) {
            // The write under way ends with an error, and the connection
            // with it.
            stopWatch();
            stream_.close();
            return;
        }
        armWatch(now);
    }

    // After a last answer: nothing more is sent, and what the client still
    // sends (a refused body) is read away until it closes, so that unread
    // bytes do not turn the close into a reset that could cost the client
    // its answer. Bounded by a short deadline.
    void linger()
    {
        {
            // Nothing more to give: the first to make room.
            std::lock_guard lock(server_->roomMutex);
            if (!evicted_) {
                server_->room.done(*this);
            }
        }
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
    // Its descriptor, for a look at what it has received from the
    // accepting thread (by number only: at worst a closed one's).
    const int fd_;
    beast::tcp_stream stream_;
    platform::base::ReadProgress<beast::tcp_stream, NoteProgress> reader_{stream_, NoteProgress{this}};
    const std::uint32_t address_;
    bool evicted_ = false;  // under the room lock
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;
    std::size_t written_ = 0;  // of out_
    // How long the answers its client has asked for in one go may yet be
    // kept waiting by it (none while it is to send).
    std::optional<std::chrono::steady_clock::duration> writeLeft_;
    // The watch over the answer going out, and what it saw at its last
    // look: the kernel's state, whether requests waited behind the answer,
    // the bytes written, and when its client last took any.
    net::steady_timer watch_;
    bool watching_ = false;
    std::optional<platform::tcp::TcpSendState> seen_;
    std::chrono::steady_clock::time_point lookedAt_{};
    std::chrono::steady_clock::time_point takenAt_{};
    std::size_t writtenSeen_ = 0;
    bool behind_ = false;
    bool head_ = false;
    bool keepAlive_ = true;
    bool answered_ = false;
};

}  // namespace

void HttpServer::Impl::leaveLocked(Session& session, bool evicted)
{
    if (evicted) {
        --closing;
    } else if (session.peer() != nullptr) {
        room.leave(session);
    } else {
        return;  // refused as it came: never counted
    }
    --connections;
    forgetIfIdleLocked(session.address());
}

void HttpServer::Impl::forgetIfIdleLocked(std::uint32_t address)
{
    const auto found = peers.find(address);
    if (found != peers.end() && found->second.connections() == 0) {
        peers.erase(found);
    }
}

bool HttpServer::Impl::makeRoomLocked(Room::Peer* only)
{
    // A request that came on a connection whose thread has not read it yet
    // is not silent: one look at the few connections the choice weighs.
    auto* seat = room.choose(only, std::chrono::steady_clock::now(), [](Room::Seat& candidate) {
        int pending = 0;
        return ::ioctl(static_cast<Session&>(candidate).fd(), FIONREAD, &pending) == 0 && pending > 0;
    });
    if (seat == nullptr) {
        return false;
    }
    static_cast<Session*>(seat)->evictLocked();
    return true;
}

bool HttpServer::Impl::givesNoPlaceLocked(std::uint32_t address) const
{
    // Its newcomer would only take the place of one of its own or of
    // another flooding address. Served, each such newcomer costs the
    // serving thread as much as any client's request (its pipelined
    // requests, all the answers its client's window takes, the close), and
    // connections reopened as fast as they are closed keep the listener's
    // queue as long as the flood is wide: the wait of every connect behind
    // them grows with what each of theirs costs. Refused as accepted they
    // cost next to nothing, the queue drains, and the places they hold give
    // way to the newcomers of the other addresses. (At its own cap an
    // address makes room among its own, as ever.)
    if (!room.full()) {
        return false;
    }
    const auto found = peers.find(address);
    return found != peers.end() && !room.full(found->second) &&
           found->second.connections() > room.fairShare();
}

bool HttpServer::Impl::admit(Session& session, std::uint32_t address)
{
    std::lock_guard lock(roomMutex);
    if (closesBehindLocked()) {
        return false;
    }
    if (givesNoPlaceLocked(address)) {
        return false;
    }
    Room::Peer& peer = peers.try_emplace(address).first->second;
    const bool addressFull = room.full(peer);
    if ((addressFull || room.full()) && !makeRoomLocked(addressFull ? &peer : nullptr)) {
        forgetIfIdleLocked(address);
        return false;
    }
    ++connections;
    room.enter(session, peer, std::chrono::steady_clock::now());
    return true;
}

void HttpServer::Impl::accept()
{
    // Readiness, then accept4: the connection's descriptor is close-on-exec
    // from its first moment.
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
        if (error == net::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        acceptSome();
    });
}

void HttpServer::Impl::acceptSome()
{
    // A batch per turn: a flood of connects must not keep the accepting
    // thread from anything else it has to do (with one I/O thread, every
    // connection's work). The listener is watched edge-triggered, so a
    // batch that may have left some behind queues the next one itself.
    for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
        bool behind = false;
        {
            std::lock_guard lock(roomMutex);
            behind = closesBehindLocked();
        }
        if (behind) {
            if (contexts.size() == 1) {
                // The closes are queued on this very thread: behind them.
                net::post(*contexts.front(), [this] {
                    if (acceptor->is_open()) {
                        acceptSome();
                    }
                });
                return;
            }
            acceptRetry->expires_after(kClosesWait);
            acceptRetry->async_wait([this](beast::error_code e) {
                if (!e && acceptor->is_open()) {
                    acceptSome();
                }
            });
            return;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        platform::base::UniqueFd fd(::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                              &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const auto run = acceptBackoff.recovered()) {
                    logDefault("accepting connections again after " + std::to_string(run->failures) +
                             " failed tries in " + std::to_string(run->lasted.count()) + " ms");
                }
                accept();
                return;
            }
            // Out of descriptors or memory: wait a little instead of spinning
            // on a listener that stays readable.
            const int error = errno;
            if (platform::base::AcceptBackoff::connectionsOwn(error)) {
                continue;  // that one is gone; the next may not be
            }
            if (acceptBackoff.failed()) {
                logError(std::string("accept failed: ") + std::strerror(error) + "; accepting again every " +
                         std::to_string(platform::base::AcceptBackoff::kRetry.count()) + " ms until it works");
            }
            acceptRetry->expires_after(platform::base::AcceptBackoff::kRetry);
            acceptRetry->async_wait([this](beast::error_code e) {
                if (!e && acceptor->is_open()) {
                    acceptSome();
                }
            });
            return;
        }
        const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
        {
            // Before it costs a session and the reactor's registration.
            std::lock_guard lock(roomMutex);
            if (givesNoPlaceLocked(address)) {
                continue;
            }
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // With threads to spare, the accepting one serves no connection:
        // under a flood of connects the queue ahead of a controller's
        // drains at full speed.
        const std::size_t serving = contexts.size() > 1 ? contexts.size() - 1 : 1;
        tcp::socket socket(*contexts[contexts.size() - serving + nextContext++ % serving]);
        beast::error_code error;
        socket.assign(tcp::v4(), fd.get(), error);
        if (error) {
            continue;
        }
        (void)fd.release();  // the socket owns it now
        auto session = std::make_shared<Session>(this, std::move(socket), address);
        if (!admit(*session, address)) {
            continue;  // nothing may give way: closed unanswered
        }
        // Posted, not run here: the accepting thread goes on with its batch,
        // and on a thread that also serves, the session starts behind the
        // work that was ready before it.
        net::post(session->executor(), [session] { session->readHead(); });
    }
    // Behind what became ready meanwhile: the sessions' reads and writes,
    // and the closes of the connections that made room.
    net::post(*contexts.front(), [this] {
        if (acceptor->is_open()) {
            acceptSome();
        }
    });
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
