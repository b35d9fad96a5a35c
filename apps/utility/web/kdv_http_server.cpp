#include "apps/utility/web/kdv_http_server.h"

#include "apps/utility/web/beast_request.h"
#include "platform/tcp/tcp_send_state.h"
#include "platform/base/accept_backoff.h"
#include "platform/base/connection_room.h"
#include "platform/base/read_progress.h"
#include "platform/base/unique_fd.h"
#include "platform/log/log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/intrusive/list.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace utility::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Types that the server's Impl and its sessions hold (here and below): this
// file's own, but in a named namespace, since a batched build compiles this
// file as an include of another unit, where GCC takes a class with linkage
// holding an unnamed namespace's type for a header's mistake.
namespace kdv_http_server_detail {

// What every route lookup reads: a copy of the server's tables taken at
// start, shared by the main-thread tasks.
struct Tables {
    std::filesystem::path rootFolder;
    std::map<std::string, std::map<std::string, KDVHTTPServer::RouteHandler>> handlers;
    std::map<std::string, std::map<std::string, KDVHTTPServer::RouteHandler>> readyHandlers;
    std::map<std::string, KDVHTTPServer::WebSocketHandler> webSocketHandlers;
    std::map<std::string, std::set<std::string>> webSocketProtocols;
    KDVHTTPServer::Fallback fallbackRESTHandler;
    KDVHTTPServer::Fallback fallbackWebSocketHandler;
};

}  // namespace kdv_http_server_detail

using kdv_http_server_detail::Tables;

namespace {

// The bytes `fd`'s peer has acknowledged since the connection began, or
// nothing when the system does not tell.
std::optional<std::uint64_t> bytesTaken(int fd)
{
    const auto state = platform::tcp::tcpSendState(fd);
    return state ? std::optional(state->bytesAcked) : std::nullopt;
}

const platform::log::Log& serverLog()
{
    static const platform::log::Log log("com.brimlow.BrimlowUtility", "KDVHTTPServer");
    return log;
}

void logLine(platform::log::Type type, const std::string& line)
{
    serverLog().write(type, line);
}

bool namesStaticFile(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                              : std::string_view(path).substr(slash + 1);
    return last.find('.') != std::string_view::npos && last.front() != '.';
}

// Whether `inner` is `outer` or below it, compared component by component.
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // a trailing separator
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> realPath(const std::filesystem::path& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
}

Response forbidden()
{
    return Response::text("Forbidden", 403);
}

std::optional<Response> serveStaticFileFrom(const std::filesystem::path& rootFolder, const std::string& requestPath)
{
    std::string_view rest = requestPath;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    if (rest.find("..") != std::string_view::npos || rest.find('\0') != std::string_view::npos) {
        return forbidden();
    }
    // The file is named by its components below the root only: an absolute
    // or empty component never replaces the root.
    std::filesystem::path relative;
    std::string_view walk = rest;
    while (!walk.empty()) {
        const auto slash = walk.find('/');
        const auto component = walk.substr(0, slash);
        if (!component.empty() && component != ".") {
            relative /= std::string(component);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        walk.remove_prefix(slash + 1);
    }
    if (relative.empty() || !relative.has_filename()) {
        return std::nullopt;
    }
    const auto root = realPath(rootFolder);
    if (!root) {
        return std::nullopt;
    }
    // Folders on the way may be links, as long as they stay below the root.
    const auto folder = realPath(*root / relative.parent_path());
    if (!folder) {
        return std::nullopt;
    }
    if (!isWithin(*folder, *root)) {
        return forbidden();
    }
    platform::base::UniqueFd folderFd(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) {
        return std::nullopt;
    }
    // The folder opened must be the one checked, not one swapped in since.
    const auto opened = realPath("/proc/self/fd/" + std::to_string(folderFd.get()));
    if (!opened || *opened != *folder) {
        return forbidden();
    }
    const std::string name = relative.filename().string();
    struct stat info {};
    if (::fstatat(folderFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        return forbidden();
    }
    platform::base::UniqueFd fd(
        ::openat(folderFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    Response response;
    response.status = 200;
    auto extension = relative.extension().string();
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    response.headers["Content-Type"] = KDVHTTPServer::mimeType(toLower(extension));
    response.headers["Cache-Control"] = "no-cache";
    response.headers["Content-Length"] = std::to_string(info.st_size);
    response.file = std::make_shared<FileBody>();
    response.file->fd = std::move(fd);
    response.file->size = static_cast<std::uint64_t>(info.st_size);
    return response;
}

Response routeWith(const Tables& tables, const Request& request)
{
    if (request.method == "GET" && namesStaticFile(request.path)) {
        auto file = serveStaticFileFrom(tables.rootFolder, request.path);
        return file ? std::move(*file) : Response::text("Not Found", 404);
    }
    if (const auto methods = tables.handlers.find(request.method); methods != tables.handlers.end()) {
        if (const auto handler = methods->second.find(request.path); handler != methods->second.end()) {
            return handler->second(request);
        }
    }
    return tables.fallbackRESTHandler(request);
}

Response defaultRESTFallback(const Request& request)
{
    return Response::json(nlohmann::json{{"error", "not_found"}, {"path", request.path}}, 404);
}

Response defaultWebSocketFallback(const Request&)
{
    return Response::text("Not Found", 404);
}

// The fields of the server's answers. Beast writes a standard phrase for a
// status whose reason is empty; this server's status lines carry only the
// phrases of its own table, and for any other status the code and one
// space.
class AnswerFields : public http::fields {
public:
    class writer {
    public:
        using const_buffers_type =
            beast::buffers_cat_view<net::const_buffer, http::fields::writer::const_buffers_type>;

        writer(const AnswerFields& fields, unsigned version, unsigned code) : fields_(fields)
        {
            const auto reason = fields.get_reason_impl();
            line_.reserve(15 + reason.size());
            line_.append("HTTP/");
            line_.push_back(static_cast<char>('0' + version / 10));
            line_.push_back('.');
            line_.push_back(static_cast<char>('0' + version % 10));
            line_.push_back(' ');
            line_.append(std::to_string(code));
            line_.push_back(' ');
            line_.append(reason.data(), reason.size());
            line_.append("\r\n");
        }

        const_buffers_type get() const { return const_buffers_type(net::buffer(line_), fields_.get()); }

    private:
        std::string line_;
        http::fields::writer fields_;  // the field lines and the blank line
    };
};

// How long a closing WebSocket may take to finish its closing handshake
// before its connection is simply closed: a peer that never answers the
// close frame, or never reads it, holds the slot no longer than this.
constexpr std::chrono::milliseconds kCloseGrace{5000};

// The close a WebSocket gets when its client completes no message in time.
constexpr std::uint16_t kIdleCloseCode = 1008;
constexpr const char* kIdleCloseReason = "No message in time";

// The close a WebSocket gets when it must give way to a newcomer from its
// own address, whose share is full.
constexpr std::uint16_t kEvictCloseCode = 1013;
constexpr std::string_view kEvictCloseReason = "Too many connections";

// The buffer of a client's message kept for its next one; a larger one is
// given back.
constexpr std::size_t kKeptMessageBuffer = 65536;

// How many times per idle timeout an answer's progress is looked at: its
// client is cut between one and 1 + 1/kAnswerLooks idle timeouts after it
// last took a byte.
constexpr int kAnswerLooks = 4;

}  // namespace

class HttpSession;
class WsSession;
class Connection;
struct Address;

namespace {

namespace bi = boost::intrusive;

// Links that leave their list by themselves when unlinked or destroyed, so
// that a connection or an address is taken off a list in constant time
// without knowing which list holds it.
using Link = bi::list_member_hook<bi::link_mode<bi::auto_unlink>>;

// The first read of a request head: most heads fit, and a connection that
// sends little holds little. Later reads double it, up to the head's
// bound. (Large buffers taken and given back per connection also make the
// allocator return memory to the system and fault it in again.)
constexpr std::size_t kFirstHeadRead = 4096;

// Addresses without a connection are remembered up to this many, so that a
// client that connects for each request does not create and drop its
// record every time.
constexpr std::size_t kIdleAddresses = 64;

// Requests of one address at the main thread at once; more wait their
// turn on the I/O thread. The main thread takes its work first come first
// served, so without it an address that sends requests faster than the
// main thread answers them would fill its queue, and the server with
// requests being answered, which never give way: every other client would
// wait behind them or find no room at all. A browser sends at most six at
// once to one server.
constexpr std::size_t kMostAtMainPerAddress = 8;

}  // namespace

// A connection's place in the server's accounting: counted against the
// server's cap and its client address's share until it is closed or handed
// over, and listed by stage while it may give way to a newcomer (the room's
// lists, see ConnectionRoom, and the WebSockets of its address). Every
// step is constant time: the lists are intrusive, so entering a stage or
// leaving the accounting allocates nothing and searches nothing.
class Connection : public platform::base::ConnectionRoom::Seat {
public:
    enum class Stage {
        busy,       // a request being answered, or a WebSocket handshake
        head,       // no complete request head yet
        body,       // a request's body on its way
        queued,     // a request waiting for its address's turn at the main thread
        writing,    // its answer going out, as fast as its client takes it
        webSocket,  // open, between the client's messages
        done,       // nothing more to give: answered or closing
    };

    Connection(KDVHTTPServer::Impl& impl, Address& address);
    virtual ~Connection() { release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Address& address() const { return *address_; }
    Stage stage() const { return stage_; }
    // When the connection entered its stage.
    std::chrono::steady_clock::time_point since() const { return since_; }
    // Closes the connection now to make room for a new one.
    virtual void evict() = 0;
    // Bytes of its client wait unread: the I/O thread has not come round
    // to them yet.
    virtual bool bytesWaiting() const { return false; }

    // On the server's list of heads, by when each began (for the head's
    // deadline).
    Link serverLink;
    // On its address's list of open WebSockets.
    Link addressLink;
    // On the server's list of open WebSockets whose client owes a read.
    Link unreadLink;
    // On its address's list of requests waiting for a turn at the main
    // thread.
    Link turnLink;
    // On its address's list of connections holding bytes for their
    // clients to read.
    Link holdLink;
    // Its request goes to the main thread now (its turn came).
    virtual void takeTurn() {}
    // Closes the connection now: its address holds more for its clients
    // than it may, and this one holds most.
    virtual void dropForHolding() {}

protected:
    // Enters `stage`, at the end of its lists.
    void enter(Stage stage);
    // Its client sent bytes, or took bytes of its answer.
    void progressed();
    // An open WebSocket waits for its client to read (a frame on its way,
    // a ping unanswered): it may give way to a newcomer like a connection
    // waiting for its client to send, by when its client last read.
    void owesRead();
    void readProgressed();
    void readSettled();
    // What a WebSocket holds for its client to read: bounded per
    // connection and per address. Whether it may hold `bytes` more: false
    // when that is over its own bound, or over its address's while it
    // holds most there; else those of its address that hold most are
    // closed until the address is within its bound (they hold what their
    // clients do not read, and hold it at the expense of the others).
    bool mayHold(std::size_t bytes);
    void queued(std::size_t bytes);
    void unqueued(std::size_t bytes);
    // A turn at the main thread: false when its address has as many
    // requests there as it may. Each turn taken is ended, at the latest
    // when the connection leaves the accounting.
    bool startTurn();
    void endTurn();
    // Counted as an open WebSocket (from the upgrade until it closes).
    void countAsWebSocket();
    void uncountAsWebSocket();
    // Leaves the accounting: the slot is free for the next connection.
    void release();

    KDVHTTPServer::Impl& impl_;

private:
    Address* address_;
    bool counted_ = true;
    bool webSocket_ = false;
    bool atMain_ = false;
    std::size_t queued_ = 0;
    Stage stage_ = Stage::busy;
    std::chrono::steady_clock::time_point since_;
};

using ServerList = bi::list<Connection, bi::member_hook<Connection, Link, &Connection::serverLink>,
                            bi::constant_time_size<false>>;
using AddressList = bi::list<Connection, bi::member_hook<Connection, Link, &Connection::addressLink>,
                             bi::constant_time_size<false>>;
using UnreadList = bi::list<Connection, bi::member_hook<Connection, Link, &Connection::unreadLink>,
                            bi::constant_time_size<false>>;
using TurnList = bi::list<Connection, bi::member_hook<Connection, Link, &Connection::turnLink>,
                          bi::constant_time_size<false>>;
using HoldList = bi::list<Connection, bi::member_hook<Connection, Link, &Connection::holdLink>,
                          bi::constant_time_size<false>>;

// What one client address holds.
struct Address {
    explicit Address(net::ip::address ip) : ip(std::move(ip)) {}
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    const net::ip::address ip;
    // Its connections, and those that may give way but WebSockets.
    platform::base::ConnectionRoom::Peer peer;
    std::size_t webSockets = 0;
    // Bytes its WebSockets hold for their clients to read, and those that
    // hold some.
    std::size_t webSocketQueued = 0;
    HoldList holders;
    // Its requests at the main thread, and those waiting for a turn there.
    std::size_t atMain = 0;
    TurnList waitingForMain;
    // Its open WebSockets, by their last complete message.
    AddressList openWebSockets;
    // On the server's list of addresses holding `webSockets` WebSockets,
    // or, without any connection, on the list of idle addresses.
    Link countLink;
};

using AddressCountList =
    bi::list<Address, bi::member_hook<Address, Link, &Address::countLink>, bi::constant_time_size<false>>;

namespace kdv_http_server_detail {

struct AddressHash {
    std::size_t operator()(const net::ip::address& ip) const
    {
        if (ip.is_v4()) {
            return std::hash<std::uint32_t>()(ip.to_v4().to_uint());
        }
        const auto bytes = ip.to_v6().to_bytes();
        std::size_t hash = ip.to_v6().scope_id();
        for (const auto byte : bytes) {
            hash = hash * 131 + byte;
        }
        return hash;
    }
};

}  // namespace kdv_http_server_detail

using kdv_http_server_detail::AddressHash;

struct KDVHTTPServer::Impl : std::enable_shared_from_this<KDVHTTPServer::Impl> {
    explicit Impl(const KDVHTTPServer::Settings& s) : settings(s), room(roomLimits(s)) {}

    static platform::base::ConnectionRoom::Limits roomLimits(const KDVHTTPServer::Settings& s)
    {
        platform::base::ConnectionRoom::Limits limits;
        limits.maxConnections = s.maxConnections;
        limits.maxPerPeer = s.maxConnectionsPerAddress;
        return limits;
    }

    std::shared_ptr<const Tables> tables;
    KDVHTTPServer::Settings settings;
    // What WebSockets may hold, in all and per address (the settings, kept
    // within the connections' caps).
    std::size_t webSocketRoom = 0;
    std::size_t webSocketShare = 0;
    KDVHTTPServer::Executor mainExecutor;
    std::uint16_t port = 0;
    std::atomic<std::uint16_t> boundPort{0};

    // The accounting of connections (I/O thread). It outlives `io`, whose
    // pending handlers own the connections. Connections that may give way
    // to any newcomer are the room's: those with nothing more to give
    // (answered, closing), then those waiting for their client (a head or
    // a body), by when it last sent a byte. A request being answered is in
    // none, and an open WebSocket only in its address's list.
    platform::base::ConnectionRoom room;
    std::size_t webSockets = 0;
    // Records stay put while they exist (the map's nodes never move), so
    // connections hold them by reference.
    std::unordered_map<net::ip::address, Address, AddressHash> addresses;
    // Those without a complete request head, by when each began.
    ServerList heads;
    // Open WebSockets whose client owes a read, by when it last read.
    UnreadList unreadWebSockets;
    // Addresses by the number of WebSockets they hold (index 1 to
    // `webSocketShare`), and the highest number held: the address that
    // holds most is found without a search.
    std::vector<AddressCountList> byWebSockets;
    std::size_t mostWebSockets = 0;
    // Addresses without connections, the one idle for longest first.
    AddressCountList idleAddresses;
    std::size_t idleAddressCount = 0;

    net::io_context io{1};
    // Everything below holds sockets of `io` and so goes before it.
    std::optional<tcp::acceptor> acceptor;
    tcp protocol = tcp::v4();  // the listener's
    // Closes connections whose head is late (see headTimeout()).
    std::optional<net::steady_timer> headTimer;
    std::optional<std::chrono::steady_clock::time_point> headTimerAt;
    // Accepting again after a failure that is not the connection's own.
    std::optional<net::steady_timer> acceptRetry;
    // The current run of such failures. Logged when it begins and when it
    // ends, not per try.
    platform::base::AcceptBackoff acceptBackoff;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::unordered_set<std::shared_ptr<HttpSession>> awaitingMain;
    // The server stopped: its records are going, and connections that go
    // with them start nothing.
    bool stopping = false;
    std::map<std::string, std::map<std::string, std::set<std::shared_ptr<WsSession>>>> wsSubscribers;
    std::thread thread;

    // Waits for connections to take.
    void accept();
    // Takes one now, and goes on as acceptOne() found.
    void acceptNow();
    // Tries again after a pause.
    void acceptLater();
    enum class Accepted {
        one,     // there may be more
        none,    // the listener holds no more
        failed,  // for want of descriptors or memory, or another failure
                 // that is not the connection's own
    };
    Accepted acceptOne();
    // The start of a run of failures is logged, and its end with the count,
    // not each failed try.
    void acceptFailed(int error);
    void acceptRecovered();
    void admit(platform::base::UniqueFd fd, const net::ip::address& peer);
    // Makes room for a new connection from `address`. False when nothing
    // may give way: the newcomer is refused then.
    bool makeRoom(Address& address);
    // Makes room for one more WebSocket from `address` (its connection is
    // counted already). False when nothing may give way.
    bool makeWebSocketRoom(Address& address);
    // Of the open WebSockets whose client owes a read, those owing longest
    // (those past the grace when there are such), and of those few the one
    // whose address holds most WebSockets; null when there is none. As in
    // the room: clients that keep opening WebSockets they never read take
    // each other's places as soon as those pass the grace, so a newcomer
    // may not wait for one that has.
    Connection* slowestReader(std::chrono::steady_clock::time_point now);
    // The record of `ip`, made when there is none.
    Address& addressOf(const net::ip::address& ip);
    void addressBusy(Address& address);
    void addressIdle(Address& address);
    void webSocketOpened(Address& address);
    void webSocketClosed(Address& address);
    // How long a client may take to send its request head: the idle timeout
    // while the server is at most half full, shrinking from there to
    // `headTimeoutWhenFull` at the cap, so that connections that send
    // nothing are cleared the faster the more room they take.
    std::chrono::milliseconds headTimeout() const;
    // Closes the connections whose head is past that time and waits for the
    // next one to be.
    void sweepHeads();
};

Connection::Connection(KDVHTTPServer::Impl& impl, Address& address) : impl_(impl), address_(&address)
{
    if (address_->peer.connections() == 0) {
        impl_.addressBusy(*address_);
    }
    // Busy until it enters a stage of its own.
    impl_.room.enter(*this, address_->peer, std::chrono::steady_clock::now());
    platform::base::ConnectionRoom::unlist(*this);
}

void Connection::enter(Stage stage)
{
    if (!counted_) {
        return;
    }
    serverLink.unlink();
    addressLink.unlink();
    if (stage != Stage::webSocket) {
        unreadLink.unlink();
    }
    if (stage != Stage::queued) {
        turnLink.unlink();
    }
    const Stage before = stage_;
    stage_ = stage;
    switch (stage) {
    case Stage::head:
        since_ = std::chrono::steady_clock::now();
        impl_.heads.push_back(*this);
        impl_.room.wait(*this, since_);
        break;
    case Stage::body:
        // Still the client's to finish: it keeps its place by its last
        // bytes.
        if (before != Stage::head) {
            impl_.room.wait(*this, std::chrono::steady_clock::now());
        }
        break;
    case Stage::queued:
        // Not begun on yet: it may give way like one waiting for its
        // client, by when its head was complete.
        impl_.room.wait(*this, std::chrono::steady_clock::now());
        address_->waitingForMain.push_back(*this);
        break;
    case Stage::writing:
        // Its client's to take: listed by when it last took bytes.
        impl_.room.writing(*this, std::chrono::steady_clock::now());
        break;
    case Stage::done:
        impl_.room.done(*this);
        break;
    case Stage::webSocket:
        // One that owes a read stays listed by its last read.
        if (!unreadLink.is_linked()) {
            platform::base::ConnectionRoom::unlist(*this);
        }
        address_->openWebSockets.push_back(*this);
        break;
    case Stage::busy:
        platform::base::ConnectionRoom::unlist(*this);
        break;
    }
}

void Connection::progressed()
{
    impl_.room.progressed(*this, std::chrono::steady_clock::now());
}

void Connection::owesRead()
{
    if (!counted_ || stage_ != Stage::webSocket || unreadLink.is_linked()) {
        return;
    }
    impl_.room.writing(*this, std::chrono::steady_clock::now());
    impl_.unreadWebSockets.push_back(*this);
}

void Connection::readProgressed()
{
    if (!unreadLink.is_linked()) {
        return;
    }
    unreadLink.unlink();
    impl_.room.progressed(*this, std::chrono::steady_clock::now());
    impl_.unreadWebSockets.push_back(*this);
}

void Connection::readSettled()
{
    if (!unreadLink.is_linked()) {
        return;
    }
    unreadLink.unlink();
    platform::base::ConnectionRoom::unlist(*this);
}

bool Connection::startTurn()
{
    if (!counted_ || address_->atMain >= kMostAtMainPerAddress) {
        return false;
    }
    atMain_ = true;
    ++address_->atMain;
    return true;
}

void Connection::endTurn()
{
    if (!atMain_) {
        return;
    }
    atMain_ = false;
    --address_->atMain;
    // The next of its address, in the order they came.
    if (!impl_.stopping && !address_->waitingForMain.empty()) {
        Connection& next = address_->waitingForMain.front();
        next.turnLink.unlink();
        next.takeTurn();
    }
}

bool Connection::mayHold(std::size_t bytes)
{
    const auto& settings = impl_.settings;
    const std::size_t own = queued_ + bytes;
    if (!counted_ || own > settings.maxWebSocketQueueBytes || own > settings.maxWebSocketQueueBytesPerAddress) {
        return false;
    }
    // What the address holds over its bound is the doing of those of its
    // clients that do not read: the connection holding most goes, of
    // equals the one whose client took nothing for longest, never one
    // holding less. Looked for among the holders of this one address, and
    // only at its bound: each look closes a connection.
    while (address_->webSocketQueued + bytes > settings.maxWebSocketQueueBytesPerAddress) {
        Connection* most = nullptr;
        for (Connection& holder : address_->holders) {
            if (most == nullptr || holder.queued_ > most->queued_ ||
                (holder.queued_ == most->queued_ && holder.progressAt() < most->progressAt())) {
                most = &holder;
            }
        }
        if (most == nullptr || most == this) {
            return false;
        }
        logLine(platform::log::Type::Error,
                "WebSocket client does not read; its address's outgoing queues over " +
                    std::to_string(settings.maxWebSocketQueueBytesPerAddress) + " bytes, the most of them (" +
                    std::to_string(most->queued_) + ") its connection's, which is closed");
        most->dropForHolding();
        // Out of the accounting whatever the connection did: what it held
        // no longer counts, and the next look finds another.
        most->release();
    }
    return true;
}

void Connection::queued(std::size_t bytes)
{
    queued_ += bytes;
    if (counted_ && bytes > 0) {
        address_->webSocketQueued += bytes;
        if (!holdLink.is_linked()) {
            address_->holders.push_back(*this);
        }
    }
}

void Connection::unqueued(std::size_t bytes)
{
    bytes = std::min(bytes, queued_);
    queued_ -= bytes;
    if (counted_) {
        address_->webSocketQueued -= bytes;
    }
    if (queued_ == 0) {
        holdLink.unlink();
    }
}

void Connection::countAsWebSocket()
{
    if (counted_ && !webSocket_) {
        webSocket_ = true;
        impl_.webSocketOpened(*address_);
    }
}

void Connection::uncountAsWebSocket()
{
    if (webSocket_) {
        webSocket_ = false;
        impl_.webSocketClosed(*address_);
    }
}

void Connection::release()
{
    if (!counted_) {
        return;
    }
    uncountAsWebSocket();
    endTurn();
    serverLink.unlink();
    addressLink.unlink();
    unreadLink.unlink();
    turnLink.unlink();
    holdLink.unlink();
    // The address's record may go once it holds nothing: what this one
    // holds stops counting for it here.
    address_->webSocketQueued -= queued_;
    stage_ = Stage::busy;
    counted_ = false;
    impl_.room.leave(*this);
    if (address_->peer.connections() == 0) {
        impl_.addressIdle(*address_);
    }
}

Address& KDVHTTPServer::Impl::addressOf(const net::ip::address& ip)
{
    return addresses.try_emplace(ip, ip).first->second;
}

void KDVHTTPServer::Impl::addressBusy(Address& address)
{
    if (address.countLink.is_linked()) {
        address.countLink.unlink();
        --idleAddressCount;
    }
}

void KDVHTTPServer::Impl::addressIdle(Address& address)
{
    // An address's WebSockets are connections too: without connections it
    // holds none, and so is on no count list.
    idleAddresses.push_back(address);
    if (++idleAddressCount > kIdleAddresses) {
        Address& oldest = idleAddresses.front();
        oldest.countLink.unlink();
        --idleAddressCount;
        const auto ip = oldest.ip;
        addresses.erase(ip);
    }
}

// An address moves one list up or down at a time, so the highest list in
// use is kept without a search.
void KDVHTTPServer::Impl::webSocketOpened(Address& address)
{
    address.countLink.unlink();
    ++webSockets;
    const std::size_t held = ++address.webSockets;
    if (held < byWebSockets.size()) {
        byWebSockets[held].push_back(address);
        mostWebSockets = std::max(mostWebSockets, held);
    }
}

void KDVHTTPServer::Impl::webSocketClosed(Address& address)
{
    address.countLink.unlink();
    --webSockets;
    const std::size_t held = --address.webSockets;
    if (held > 0 && held < byWebSockets.size()) {
        byWebSockets[held].push_back(address);
    }
    while (mostWebSockets > 0 && byWebSockets[mostWebSockets].empty()) {
        --mostWebSockets;
    }
}

bool KDVHTTPServer::Impl::makeRoom(Address& address)
{
    const bool addressFull = room.full(address.peer);
    if (!addressFull && !room.full()) {
        return true;
    }
    // At its own cap an address makes room among its own connections
    // only, its WebSocket quiet for longest last (with a close frame). A
    // request being answered or a WebSocket never gives way to another
    // address's newcomer; a request that makes no progress does, as a
    // silent connection does.
    auto* seat = room.choose(addressFull ? &address.peer : nullptr, std::chrono::steady_clock::now(),
                             [](platform::base::ConnectionRoom::Seat& candidate) {
                                 return static_cast<Connection&>(candidate).bytesWaiting();
                             });
    Connection* leaving = static_cast<Connection*>(seat);
    if (leaving == nullptr && addressFull && !address.openWebSockets.empty()) {
        leaving = &address.openWebSockets.front();
    }
    if (leaving == nullptr) {
        return false;
    }
    leaving->evict();
    return true;
}

bool KDVHTTPServer::Impl::makeWebSocketRoom(Address& address)
{
    Address* giving = nullptr;
    if (address.webSockets >= webSocketShare) {
        // At its share an address makes room among its own WebSockets.
        giving = &address;
    } else if (webSockets >= webSocketRoom) {
        // The room is full. A WebSocket whose client does not read what it
        // is sent is not served: it gives way first, the one that owes
        // longest. A client that reads answers the ping of its opening at
        // once, as browsers do, so it is never one of them for long.
        if (Connection* slowest = slowestReader(std::chrono::steady_clock::now())) {
            slowest->evict();
            return true;
        }
        // Else the address holding most gives way, when it holds at least
        // two more than the newcomer's (so that the shares even out and
        // never swap); else the newcomer is refused.
        if (mostWebSockets == 0) {
            return false;
        }
        Address& most = byWebSockets[mostWebSockets].front();
        if (most.webSockets < address.webSockets + 2) {
            return false;
        }
        giving = &most;
    } else {
        return true;
    }
    // Those still in their handshake are on no list and do not give way.
    if (giving->openWebSockets.empty()) {
        return false;
    }
    giving->openWebSockets.front().evict();
    return true;
}

Connection* KDVHTTPServer::Impl::slowestReader(std::chrono::steady_clock::time_point now)
{
    // A few at the front only: the choice costs the same whatever the
    // number of WebSockets.
    constexpr std::size_t kCandidates = 8;
    Connection* chosen = nullptr;
    std::size_t looked = 0;
    const auto pastGrace = [&](const Connection& c) { return c.progressAt() + room.limits().grace <= now; };
    for (auto it = unreadWebSockets.begin(); it != unreadWebSockets.end() && looked < kCandidates; ++it, ++looked) {
        if (chosen != nullptr && pastGrace(*chosen) && !pastGrace(*it)) {
            break;  // the rest owe since a moment only, and one owes longer
        }
        if (chosen == nullptr || it->address().webSockets > chosen->address().webSockets) {
            chosen = &*it;
        }
    }
    return chosen;
}

std::chrono::milliseconds KDVHTTPServer::Impl::headTimeout() const
{
    const auto idle = settings.idleTimeout;
    const auto full = std::min(idle, settings.headTimeoutWhenFull);
    const std::size_t cap = std::max<std::size_t>(settings.maxConnections, 2);
    const std::size_t half = cap / 2;
    const std::size_t connections = room.connections();
    if (connections <= half) {
        return idle;
    }
    const std::size_t used = std::min(connections, cap);
    const auto span = (idle - full).count();
    return full + std::chrono::milliseconds(span * static_cast<long long>(cap - used) /
                                            static_cast<long long>(cap - half));
}

void KDVHTTPServer::Impl::sweepHeads()
{
    const auto now = std::chrono::steady_clock::now();
    const auto limit = headTimeout();
    while (!heads.empty() && heads.front().since() + limit <= now) {
        heads.front().evict();
    }
    if (heads.empty()) {
        return;
    }
    const auto next = heads.front().since() + headTimeout();
    // An earlier wait still pending covers this one: it sweeps again.
    if (headTimerAt && *headTimerAt <= next) {
        return;
    }
    headTimerAt = next;
    headTimer->expires_at(next);
    headTimer->async_wait([this](beast::error_code error) {
        if (error) {
            return;
        }
        headTimerAt.reset();
        sweepHeads();
    });
}

// One upgraded connection. The public WebSocket handed to handlers is a
// thin handle: it holds the session weakly, so a handle kept after the
// server stopped does nothing.
class WsHandle final : public WebSocket {
public:
    WsHandle(std::weak_ptr<KDVHTTPServer::Impl> impl, std::string path, std::optional<std::string> subprotocol)
        : WebSocket(std::move(path), std::move(subprotocol)), impl_(std::move(impl))
    {
    }
    void send(std::string text) override;
    void close(std::uint16_t code, std::string reason) override;
    bool isClosed() const override { return closed_.load(); }

    std::weak_ptr<KDVHTTPServer::Impl> impl_;
    std::weak_ptr<WsSession> session_;
    std::atomic<bool> closed_{false};
};

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
public:
    // Counted as an open WebSocket from here on: the caller made room.
    WsSession(KDVHTTPServer::Impl& impl, Address& address, beast::tcp_stream stream, std::string path,
              std::optional<std::string> subprotocol, KDVHTTPServer::WebSocketHandler handler)
        : Connection(impl, address),
          ws_(std::move(stream)),
          timer_(ws_.get_executor()),
          handler_(std::move(handler)),
          handle_(std::make_shared<WsHandle>(impl.weak_from_this(), std::move(path), std::move(subprotocol)))
    {
        countAsWebSocket();
    }

    void accept(http::request<http::string_body> request)
    {
        request_ = std::move(request);
        handle_->session_ = weak_from_this();
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = impl_.settings.idleTimeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.read_message_max(impl_.settings.maxWebSocketMessageBytes);
        ws_.auto_fragment(false);
        const auto chosen = handle_->subprotocol();
        ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
            response.erase(http::field::server);
            if (chosen) {
                response.set(http::field::sec_websocket_protocol, *chosen);
            }
        }));
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code error) { self->onAccept(error); });
    }

    void send(std::string text)
    {
        if (closed_) {
            return;
        }
        // A client that does not read leaves its messages here: past the
        // bound of its connection, or of its address while it holds most
        // there, the connection goes, as no close frame would reach it.
        // (Its own messages are not read meanwhile, so answers to them
        // hold one message at most.)
        if (!mayHold(text.size())) {
            logLine(platform::log::Type::Error,
                    "WebSocket client does not read; outgoing queue over " +
                        std::to_string(impl_.settings.maxWebSocketQueueBytes) + " bytes, or its address's over " +
                        std::to_string(impl_.settings.maxWebSocketQueueBytesPerAddress) +
                        " and it holds most there, connection closed");
            markClosed();
            finish();
            return;
        }
        queued(text.size());
        out_.push_back({Outgoing::Kind::text, 0, std::move(text)});
        pump();
    }

    void close(std::uint16_t code, std::string reason)
    {
        if (closed_) {
            return;
        }
        markClosed();
        out_.push_back({Outgoing::Kind::close, code, std::move(reason)});
        pump();
    }

    void evict() override
    {
        const bool open = stage() == Stage::webSocket && !closed_;
        release();
        if (!closed_) {
            markClosed();
        }
        // The slot is needed now, so the close frame goes out as it is,
        // without waiting for the client's answer. A frame half written
        // cannot be followed by it: then the connection just ends.
        if (open && !writing_) {
            sendCloseFrameNow(kEvictCloseCode, kEvictCloseReason);
        }
        finish();
    }

    // What it holds is a frame its client does not take (else it would be
    // out): no close frame would reach it either.
    void dropForHolding() override
    {
        if (!closed_) {
            markClosed();
        }
        finish();
    }

private:
    struct Outgoing {
        enum class Kind { text, ping, close };
        Kind kind;
        std::uint16_t code;
        std::string payload;
    };

    // Whether its client owes a read (a frame on its way, a ping not yet
    // answered), kept on the server's lists.
    void noteOwed()
    {
        if ((writing_ || pingOutstanding_) && !closed_) {
            owesRead();
        } else {
            readSettled();
        }
    }

    // Drops what is queued and not yet on its way.
    void dropQueued()
    {
        for (const auto& item : out_) {
            if (item.kind == Outgoing::Kind::text) {
                unqueued(item.payload.size());
            }
        }
        out_.clear();
    }

    void sendCloseFrameNow(std::uint16_t code, std::string_view reason)
    {
        // A server's frame is unmasked; a close payload is at most 125
        // bytes.
        std::string frame;
        frame.push_back(static_cast<char>(0x88));
        frame.push_back(static_cast<char>(2 + reason.size()));
        frame.push_back(static_cast<char>(code >> 8));
        frame.push_back(static_cast<char>(code & 0xFF));
        frame.append(reason);
        const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
        // What the socket's buffer does not take is lost with the
        // connection; a client that does not read would not see it anyway.
        [[maybe_unused]] const auto sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // Closed sockets leave the registry at once, also while the closing
    // handshake still runs; nothing queued is sent after the close, and the
    // closing handshake has a bounded time.
    void markClosed()
    {
        closed_ = true;
        handle_->closed_ = true;
        unregister();
        dropQueued();
        // Closing, it no longer takes the WebSockets' room: it is an
        // ordinary connection with nothing more to give.
        uncountAsWebSocket();
        enter(Stage::done);
        timer_.expires_after(kCloseGrace);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) {
                self->finish();
            }
        });
    }

    // Restarted by every complete message of the client.
    void armMessageTimer()
    {
        timer_.expires_after(impl_.settings.webSocketMessageTimeout);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error && !self->closed_) {
                self->close(kIdleCloseCode, kIdleCloseReason);
            }
        });
    }

    void unregister()
    {
        if (!registered_) {
            return;
        }
        registered_ = false;
        auto self = shared_from_this();
        auto path = impl_.wsSubscribers.find(handle_->path());
        if (path == impl_.wsSubscribers.end()) {
            return;
        }
        auto set = path->second.find(key());
        if (set != path->second.end()) {
            set->second.erase(self);
            if (set->second.empty()) {
                path->second.erase(set);
            }
        }
        if (path->second.empty()) {
            impl_.wsSubscribers.erase(path);
        }
    }

    std::string key() const { return handle_->subprotocol().value_or(""); }

    void onAccept(beast::error_code error)
    {
        if (error) {
            finish();
            return;
        }
        // Once open, the closing handshake gets a short wait of its own: a
        // peer that never answers a close frame does not hold the
        // connection for a whole idle time. Silence is the message timer's
        // to end, with a close frame.
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::min<std::chrono::milliseconds>(impl_.settings.idleTimeout, kCloseGrace);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        // The client's close frame is reported as it arrives, and answered
        // with the same code and reason.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && pingOutstanding_) {
                pingOutstanding_ = false;
                noteOwed();
            }
            if (kind == websocket::frame_type::close && !closed_) {
                markClosed();
                reportClientClose();
                ws_.async_close(ws_.reason(), [self = shared_from_this()](beast::error_code) { self->finish(); });
            }
        });
        auto self = shared_from_this();
        impl_.wsSubscribers[handle_->path()][key()].insert(self);
        registered_ = true;
        enter(Stage::webSocket);
        armMessageTimer();
        read();
        // Whether its client reads what it is sent: a client that reads
        // answers at once (browsers do, whatever the page does), and until
        // it has, its WebSocket may give way to a newcomer. Sent before
        // anything the handler sends.
        pingOutstanding_ = true;
        out_.push_back({Outgoing::Kind::ping, 0, {}});
        pump();
        try {
            handler_(handle_);
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("WebSocket handler failed: ") + e.what());
        }
    }

    void read()
    {
        ws_.async_read_some(message_, 65536, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->onRead(error);
        });
    }

    void onRead(beast::error_code error)
    {
        if (error) {
            if (error == websocket::error::closed) {
                // The client's close frame; Beast has echoed it.
                if (!closed_) {
                    markClosed();
                    reportClientClose();
                }
            } else if (!closed_) {
                const bool protocolError =
                    error.category() == websocket::make_error_code(websocket::error::bad_opcode).category();
                markClosed();
                if (!protocolError) {
                    if (error != net::error::eof && error != beast::error::timeout) {
                        logLine(platform::log::Type::Error, "WebSocket receive error: " + error.message());
                    }
                    notifyClose(std::nullopt, std::nullopt);
                }
            }
            finish();
            return;
        }
        if (!ws_.is_message_done()) {
            // The hint is unbounded only while the current frame is not the
            // message's last: the client fragments its message.
            if (ws_.read_size_hint(std::numeric_limits<std::size_t>::max()) ==
                std::numeric_limits<std::size_t>::max()) {
                close(1002, "Fragmentation not supported");
                return;
            }
            read();
            return;
        }
        const std::string payload = beast::buffers_to_string(message_.data());
        message_.consume(message_.size());
        // A large message's buffer is not kept for the next one.
        if (message_.capacity() > kKeptMessageBuffer) {
            message_.shrink_to_fit();
        }
        const bool text = ws_.got_text();
        if (!closed_) {
            enter(Stage::webSocket);
            armMessageTimer();
        }
        try {
            // Called through copies: a callback's sends may close this very
            // socket (which drops its callbacks) while it runs.
            if (text && handle_->onText) {
                const auto onText = handle_->onText;
                onText(payload);
            } else if (!text && handle_->onBinary) {
                const auto onBinary = handle_->onBinary;
                onBinary(payload);
            }
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("WebSocket callback failed: ") + e.what());
        }
        if (!closed_) {
            readNextWhenAnswered();
        }
    }

    // The client's next message is read once what it was sent before has
    // gone out to the connection, the frame being written too: a client
    // that does not read what it is sent is not read either, so what the
    // server holds for it in answer stays within one message, and its own
    // sends wait on its side.
    void readNextWhenAnswered()
    {
        if (out_.empty() && !writing_) {
            readPaused_ = false;
            read();
        } else {
            readPaused_ = true;
        }
    }

    void reportClientClose()
    {
        const auto& reason = ws_.reason();
        std::optional<std::uint16_t> code;
        std::optional<std::string> text;
        if (reason.code != websocket::close_code::none) {
            code = static_cast<std::uint16_t>(reason.code);
        }
        if (!reason.reason.empty()) {
            text = std::string(reason.reason.c_str());
        }
        notifyClose(code, text);
    }

    void notifyClose(std::optional<std::uint16_t> code, std::optional<std::string> reason)
    {
        if (handle_->onClose) {
            try {
                const auto onClose = handle_->onClose;
                onClose(code, std::move(reason));
            } catch (const std::exception& e) {
                logLine(platform::log::Type::Error, std::string("WebSocket callback failed: ") + e.what());
            }
        }
    }

    // Leaves the registry and the accounting and ends the connection; the
    // callbacks are dropped so that those holding their own socket let it
    // go.
    void finish()
    {
        if (finished_) {
            return;
        }
        finished_ = true;
        release();
        handle_->onText = nullptr;
        handle_->onBinary = nullptr;
        handle_->onClose = nullptr;
        timer_.cancel();
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (writing_) {
            // A frame its client does not take: ended with a reset, so that
            // neither this process nor the system holds the rest for it.
            socket.set_option(net::socket_base::linger(true, 0), ignored);
        } else {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        beast::get_lowest_layer(ws_).close();
        unregister();
    }

    void pump()
    {
        if (writing_ || out_.empty() || finished_) {
            return;
        }
        writing_ = true;
        auto item = std::make_shared<Outgoing>(std::move(out_.front()));
        out_.pop_front();
        auto self = shared_from_this();
        if (item->kind == Outgoing::Kind::close) {
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(item->code), item->payload),
                            [self, item](beast::error_code) {
                                self->writing_ = false;
                                self->finish();
                            });
            return;
        }
        noteOwed();
        const auto wrote = [self, item](beast::error_code error, std::size_t = 0) {
            self->writing_ = false;
            if (item->kind == Outgoing::Kind::text) {
                self->unqueued(item->payload.size());
            }
            if (error) {
                self->dropQueued();
                self->noteOwed();
                // The connection failed under a frame (its client went)
                // while its reads wait for the frame: nothing else would
                // learn of it, so the socket ends here as on a failed read.
                if (self->readPaused_ && !self->closed_ && !self->finished_) {
                    self->markClosed();
                    self->notifyClose(std::nullopt, std::nullopt);
                    self->finish();
                }
                return;
            }
            // Its client took a whole frame: it reads, if slowly.
            self->readProgressed();
            self->pump();
            if (!self->writing_) {
                self->noteOwed();
            }
            if (self->readPaused_ && !self->closed_ && !self->finished_) {
                self->readNextWhenAnswered();
            }
        };
        if (item->kind == Outgoing::Kind::ping) {
            ws_.async_ping({}, wrote);
            return;
        }
        ws_.text(true);
        ws_.async_write(net::buffer(item->payload), wrote);
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    KDVHTTPServer::WebSocketHandler handler_;
    std::shared_ptr<WsHandle> handle_;
    http::request<http::string_body> request_;
    beast::flat_buffer message_;
    std::deque<Outgoing> out_;
    bool writing_ = false;
    // The ping of its opening is not answered yet.
    bool pingOutstanding_ = false;
    // The client's next message waits until what it was sent is out.
    bool readPaused_ = false;
    bool closed_ = false;
    bool finished_ = false;
    bool registered_ = false;
};

void WsHandle::send(std::string text)
{
    if (closed_) {
        return;
    }
    const auto impl = impl_.lock();
    if (!impl) {
        return;
    }
    net::dispatch(impl->io, [session = session_, text = std::move(text)]() mutable {
        if (auto s = session.lock()) {
            s->send(std::move(text));
        }
    });
}

void WsHandle::close(std::uint16_t code, std::string reason)
{
    const auto impl = impl_.lock();
    if (!impl) {
        return;
    }
    net::dispatch(impl->io, [session = session_, code, reason = std::move(reason)]() mutable {
        if (auto s = session.lock()) {
            s->close(code, std::move(reason));
        }
    });
}

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    // The buffer holds what is not parsed yet: a head, or a chunked body's
    // chunk lines and trailer, each bounded like a head.
    HttpSession(KDVHTTPServer::Impl& impl, Address& address, tcp::socket socket)
        : Connection(impl, address), stream_(std::move(socket)), buffer_(impl.settings.maxHeadBytes)
    {
    }

    void start()
    {
        enter(Stage::head);
        // One deadline for the whole request, head and body, whatever the
        // byte rate: trickling bytes buys no time.
        stream_.expires_after(impl_.settings.idleTimeout);
        readHead();
    }

    void evict() override
    {
        // A request waiting for its turn is held by the server alone.
        auto self = shared_from_this();
        impl_.awaitingMain.erase(self);
        const bool writing = stage() == Stage::writing;
        endAnswer();
        release();
        if (writing) {
            // An answer its client does not take: ended with a reset, so
            // that neither this process nor the system holds the rest of
            // it, and the client learns of the end without reading.
            beast::error_code ignored;
            stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
        }
        stream_.close();
    }

    bool bytesWaiting() const override
    {
        beast::error_code error;
        return stream_.socket().available(error) > 0 && !error;
    }

    void write(const Response& response)
    {
        enter(Stage::busy);
        if (response.file) {
            auto message = std::make_shared<http::response<http::file_body, AnswerFields>>();
            beast::file file;
            file.native_handle(response.file->fd.release());
            beast::error_code error;
            message->body().reset(std::move(file), error);
            if (error) {
                write(Response::text("Internal Server Error", 500));
                return;
            }
            fillHead(*message, response, response.file->size);
            send(message);
        } else {
            auto message = std::make_shared<http::response<http::string_body, AnswerFields>>();
            message->body() = response.body;
            fillHead(*message, response, response.body.size());
            send(message);
        }
    }

private:
    template <typename Body>
    static void fillHead(http::response<Body, AnswerFields>& message, const Response& response, std::uint64_t size)
    {
        message.version(11);
        const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
        message.result(static_cast<unsigned>(status));
        const auto phrase = KDVHTTPServer::reasonPhrase(status);
        if (!phrase.empty()) {
            message.reason(phrase);
        }
        bool hasLength = false;
        for (const auto& [name, value] : response.headers) {
            const auto lower = toLower(name);
            if (lower == "connection") {
                continue;
            }
            hasLength = hasLength || lower == "content-length";
            message.insert(name, value);
        }
        if (!hasLength) {
            message.insert("Content-Length", std::to_string(size));
        }
        message.insert("Connection", "close");
    }

    // The answer goes out a piece at a time, each piece its client takes
    // counting as its progress: one that takes nothing gives way to a
    // newcomer like one that sends nothing, and the one that took nothing
    // for longest goes first. Its deadline runs from its client's last
    // progress (see watchAnswer()), not from its start: a large answer
    // taken slowly but steadily goes out whole.
    template <typename Body>
    void send(const std::shared_ptr<http::response<Body, AnswerFields>>& message)
    {
        stream_.expires_never();
        enter(Stage::writing);
        answering_ = true;
        answerProgressAt_ = std::chrono::steady_clock::now();
        answerTaken_ = bytesTaken(stream_.socket().native_handle());
        watchAnswer();
        writeSome(message, std::make_shared<http::response_serializer<Body, AnswerFields>>(*message));
    }

    // Looks at the client's progress a few times per idle timeout: the
    // bytes it acknowledged, and the writes the system completed (which it
    // does as the client's acknowledgements free room, but only once a
    // good part of a send buffer of up to megabytes is free). A client that
    // took nothing for a whole idle timeout is cut, with a reset: an
    // orderly close would let it take the part it got for the whole answer.
    void watchAnswer()
    {
        const auto step = std::max<std::chrono::milliseconds>(impl_.settings.idleTimeout / kAnswerLooks,
                                                              std::chrono::milliseconds(1));
        answerTimer_.expires_after(step);
        answerTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) {
                self->lookAtAnswer();
            }
        });
    }

    void lookAtAnswer()
    {
        if (!answering_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto taken = bytesTaken(stream_.socket().native_handle());
        if (taken && taken != answerTaken_) {
            answerTaken_ = taken;
            answerProgressAt_ = now;
            progressed();
        }
        if (now - answerProgressAt_ < impl_.settings.idleTimeout) {
            watchAnswer();
            return;
        }
        endAnswer();
        beast::error_code ignored;
        stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
        stream_.close();
    }

    void endAnswer()
    {
        answering_ = false;
        answerTimer_.cancel();
    }

    template <typename Body>
    void writeSome(std::shared_ptr<http::response<Body, AnswerFields>> message,
                   std::shared_ptr<http::response_serializer<Body, AnswerFields>> serializer)
    {
        auto& pieces = *serializer;
        http::async_write_some(stream_, pieces,
                               [self = shared_from_this(), message = std::move(message),
                                serializer = std::move(serializer)](beast::error_code error, std::size_t bytes) {
                                   if (bytes > 0) {
                                       self->progressed();
                                       self->answerProgressAt_ = std::chrono::steady_clock::now();
                                   }
                                   if (error) {
                                       self->endAnswer();
                                       self->stream_.close();
                                   } else if (serializer->is_done()) {
                                       self->endAnswer();
                                       self->linger();
                                   } else {
                                       self->writeSome(std::move(message), std::move(serializer));
                                   }
                               });
    }

    void answer(int status)
    {
        switch (status) {
        case 413:
            write(Response::text("Payload Too Large", 413));
            break;
        case 431:
            write(Response::text("Header Too Large", 431));
            break;
        default:
            write(Response::text("Bad Request", 400));
            break;
        }
    }

    // After the answer: no more sending, and what the client still sends
    // is read away until it closes, so that unread bytes do not turn the
    // close into a reset that could cost the client its answer.
    void linger()
    {
        beast::error_code error;
        // Nothing unread (the usual case): closing now sends no reset, and
        // the end of the answer goes out with the close.
        if (stream_.socket().available(error) == 0 && !error) {
            stream_.close();
            return;
        }
        stream_.socket().shutdown(tcp::socket::shutdown_send, error);
        enter(Stage::done);
        drain_.resize(4096);
        stream_.expires_after(std::min<std::chrono::milliseconds>(impl_.settings.idleTimeout,
                                                                  std::chrono::milliseconds(5000)));
        drainOnce();
    }

    void drainOnce()
    {
        stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                self->stream_.close();
                return;
            }
            self->drainOnce();
        });
    }

    void readHead()
    {
        const auto room = buffer_.max_size() - buffer_.size();
        const auto want = std::min<std::size_t>(std::max(kFirstHeadRead, buffer_.size()), 65536);
        stream_.async_read_some(buffer_.prepare(std::min(room, want)),
                                [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                    self->onHeadBytes(error, bytes);
                                });
    }

    void onHeadBytes(beast::error_code error, std::size_t bytes)
    {
        if (bytes > 0) {
            progressed();
        }
        if (error) {
            if (error != net::error::eof && error != beast::error::timeout && error != net::error::operation_aborted) {
                logLine(platform::log::Type::Error, "KDVHTTPServer receive error: " + error.message());
            }
            stream_.close();
            return;
        }
        const auto before = buffer_.size();
        buffer_.commit(bytes);
        const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const auto end = data.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string_view::npos) {
            // Full without a blank line: the head is over its bound.
            if (buffer_.size() >= buffer_.max_size()) {
                answer(431);
            } else {
                readHead();
            }
            return;
        }
        // The head is complete: a request in progress from here on.
        enter(Stage::busy);
        const int status = detail::putHead(parser_, data.substr(0, end + 4),
                                           {impl_.settings.maxHeadBytes, impl_.settings.maxBodyBytes});
        buffer_.consume(end + 4);
        if (status != 0) {
            answer(status);
            return;
        }
        auto request = detail::requestFromHead(parser_->get());
        if (!request) {
            answer(400);
            return;
        }
        if (isWebSocketUpgrade(*request)) {
            upgrade(std::move(*request));
            return;
        }
        if (parser_->is_done()) {
            dispatch(std::move(*request));
            return;
        }
        pending_ = std::move(*request);
        enter(Stage::body);
        http::async_read(reader_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->onBody(error); });
    }

    void onBody(beast::error_code error)
    {
        if (error) {
            if (const int status = detail::statusForReadError(error); status != 0) {
                answer(status);
                return;
            }
            if (error != http::error::end_of_stream && error != net::error::eof &&
                error != http::error::partial_message && error != beast::error::timeout &&
                error != net::error::operation_aborted) {
                logLine(platform::log::Type::Error, "KDVHTTPServer receive body error: " + error.message());
            }
            stream_.close();
            return;
        }
        pending_.body = parser_->get().body();
        dispatch(std::move(pending_));
    }

    void upgrade(Request request)
    {
        const auto& tables = *impl_.tables;
        const auto handler = tables.webSocketHandlers.find(request.path);
        if (handler == tables.webSocketHandlers.end()) {
            write(safely(tables.fallbackWebSocketHandler, request));
            return;
        }
        const auto offered = parseWebSocketProtocols(request.header("sec-websocket-protocol").value_or(""));
        const auto accepted = tables.webSocketProtocols.find(request.path);
        const auto chosen =
            chooseSubprotocol(offered, accepted == tables.webSocketProtocols.end() ? nullptr : &accepted->second);
        if (!chosen) {
            write(Response::text("Unsupported WebSocket Protocol", 426));
            return;
        }
        if (!impl_.makeWebSocketRoom(address())) {
            write(Response::text("Too Many WebSockets", 503));
            return;
        }
        stream_.expires_never();
        auto session = std::make_shared<WsSession>(impl_, address(), std::move(stream_), request.path,
                                                   chosen->empty() ? std::nullopt : chosen, handler->second);
        // The connection's slot went over to the WebSocket.
        release();
        session->accept(parser_->release());
    }

    static Response safely(const KDVHTTPServer::Fallback& fallback, const Request& request)
    {
        try {
            return fallback(request);
        } catch (const std::exception& e) {
            logLine(platform::log::Type::Error, std::string("KDVHTTPServer route failed: ") + e.what());
            return Response::text("Internal Server Error", 500);
        }
    }

    // A ready route's answer, or nothing when the request is for the main
    // thread.
    std::optional<Response> readyAnswer(const Request& request) const
    {
        const auto& tables = *impl_.tables;
        if (request.method == "GET" && namesStaticFile(request.path)) {
            return std::nullopt;
        }
        const auto methods = tables.readyHandlers.find(request.method);
        if (methods == tables.readyHandlers.end()) {
            return std::nullopt;
        }
        const auto handler = methods->second.find(request.path);
        if (handler == methods->second.end()) {
            return std::nullopt;
        }
        return safely(handler->second, request);
    }

    void dispatch(Request request)
    {
        enter(Stage::busy);
        if (auto ready = readyAnswer(request)) {
            write(*ready);
            return;
        }
        auto self = shared_from_this();
        impl_.awaitingMain.insert(self);
        if (!startTurn()) {
            pending_ = std::move(request);
            enter(Stage::queued);
            return;
        }
        toMain(std::move(request));
    }

    void takeTurn() override
    {
        if (startTurn()) {
            toMain(std::move(pending_));
        }
    }

    void toMain(Request request)
    {
        enter(Stage::busy);
        auto self = shared_from_this();
        std::weak_ptr<KDVHTTPServer::Impl> weakImpl = impl_.weak_from_this();
        std::weak_ptr<HttpSession> weakSession = self;
        auto tables = impl_.tables;
        impl_.mainExecutor([weakImpl, weakSession, tables, request = std::move(request)] {
            auto impl = weakImpl.lock();
            if (!impl) {
                return;
            }
            Response response;
            try {
                response = routeWith(*tables, request);
            } catch (const std::exception& e) {
                logLine(platform::log::Type::Error, std::string("KDVHTTPServer route failed: ") + e.what());
                response = Response::text("Internal Server Error", 500);
            }
            net::post(impl->io, [raw = impl.get(), weakSession, response = std::move(response)] {
                if (auto session = weakSession.lock()) {
                    raw->awaitingMain.erase(session);
                    session->endTurn();
                    session->write(response);
                }
            });
        });
    }

    // Every read of a body that brings bytes keeps the request's place
    // among those that may give way.
    struct NoteProgress {
        HttpSession* session;
        void operator()(std::size_t) const { session->progressed(); }
    };

    beast::tcp_stream stream_;
    // The answer's deadline, and what its client has taken of it: see
    // watchAnswer().
    net::steady_timer answerTimer_{stream_.get_executor()};
    bool answering_ = false;
    std::optional<std::uint64_t> answerTaken_;
    std::chrono::steady_clock::time_point answerProgressAt_;
    platform::base::ReadProgress<beast::tcp_stream, NoteProgress> reader_{stream_, NoteProgress{this}};
    beast::flat_buffer buffer_;
    std::optional<detail::BeastParser> parser_;
    Request pending_;
    std::vector<char> drain_;
};

// Connections are taken with accept4 rather than by Asio, so that each
// socket is close-on-exec from the moment it exists: a program started by
// another thread in between never inherits one.
void KDVHTTPServer::Impl::accept()
{
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
        if (error == net::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (!error) {
            acceptNow();
            return;
        }
        acceptFailed(error.value());
        acceptLater();
    });
}

void KDVHTTPServer::Impl::acceptNow()
{
    switch (acceptOne()) {
    case Accepted::one:
        // The next one after the work queued meanwhile: a flood of
        // connections does not starve those already open, and each new
        // connection is served while it is fresh (which costs less than
        // taking many and serving them after).
        net::post(io, [this] {
            if (acceptor->is_open()) {
                acceptNow();
            }
        });
        break;
    case Accepted::none:
        accept();
        break;
    case Accepted::failed:
        acceptLater();
        break;
    }
}

void KDVHTTPServer::Impl::acceptLater()
{
    // The listener stays readable while the cause lasts: trying again at
    // once would keep the thread busy doing nothing else.
    acceptRetry->expires_after(platform::base::AcceptBackoff::kRetry);
    acceptRetry->async_wait([this](beast::error_code error) {
        if (!error && acceptor->is_open()) {
            acceptNow();
        }
    });
}

namespace {

net::ip::address addressOfPeer(const sockaddr_storage& peer)
{
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &peer, sizeof in6);
        net::ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        return net::ip::address_v6(bytes, in6.sin6_scope_id);
    }
    sockaddr_in in4{};
    std::memcpy(&in4, &peer, sizeof in4);
    return net::ip::address_v4(ntohl(in4.sin_addr.s_addr));
}

}  // namespace

KDVHTTPServer::Impl::Accepted KDVHTTPServer::Impl::acceptOne()
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    platform::base::UniqueFd fd(::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            acceptRecovered();
            return Accepted::none;
        }
        if (platform::base::AcceptBackoff::connectionsOwn(error)) {
            return Accepted::one;
        }
        // Out of descriptors or memory: the connection stays queued until
        // there are some again.
        acceptFailed(error);
        return Accepted::failed;
    }
    admit(std::move(fd), addressOfPeer(peer));
    return Accepted::one;
}

void KDVHTTPServer::Impl::acceptFailed(int error)
{
    if (!acceptBackoff.failed()) {
        return;
    }
    logLine(platform::log::Type::Error, "KDVHTTPServer connection failed: " + std::system_category().message(error) +
                                            "; accepting again every " +
                                            std::to_string(platform::base::AcceptBackoff::kRetry.count()) +
                                            " ms until it works");
}

void KDVHTTPServer::Impl::acceptRecovered()
{
    const auto run = acceptBackoff.recovered();
    if (!run) {
        return;
    }
    logLine(platform::log::Type::Default, "KDVHTTPServer accepting connections again after " +
                                              std::to_string(run->failures) + " failed tries in " +
                                              std::to_string(run->lasted.count()) + " ms");
}

void KDVHTTPServer::Impl::admit(platform::base::UniqueFd fd, const net::ip::address& peer)
{
    Address& address = addressOf(peer);
    // Off the idle list while room is made: connections closed for it may
    // turn other addresses idle, and the oldest idle record is dropped.
    if (address.peer.connections() == 0) {
        addressBusy(address);
    }
    beast::error_code error;
    tcp::socket socket(io);
    if (makeRoom(address)) {
        socket.assign(protocol, fd.get(), error);
        if (!error) {
            static_cast<void>(fd.release());
            std::make_shared<HttpSession>(*this, address, std::move(socket))->start();
            // One more connection: the head deadline may have shortened.
            sweepHeads();
            return;
        }
    }
    // Nothing may give way: this one is closed at once (by `fd`),
    // unanswered.
    if (address.peer.connections() == 0) {
        addressIdle(address);
    }
}

KDVHTTPServer::KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, Executor mainExecutor,
                             Settings settings)
    : fallbackRESTHandler(defaultRESTFallback),
      fallbackWebSocketHandler(defaultWebSocketFallback),
      rootFolder_(std::move(rootFolder)),
      port_(port),
      mainExecutor_(std::move(mainExecutor)),
      settings_(std::move(settings))
{
}

KDVHTTPServer::KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port, Executor mainExecutor)
    : KDVHTTPServer(std::move(rootFolder), port, std::move(mainExecutor), Settings{})
{
}

KDVHTTPServer::KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port,
                             apps::common::MainThread& mainThread, Settings settings)
    : KDVHTTPServer(std::move(rootFolder), port,
                    [&mainThread](std::function<void()> work) { mainThread.post(std::move(work)); },
                    std::move(settings))
{
}

KDVHTTPServer::KDVHTTPServer(std::filesystem::path rootFolder, std::uint16_t port,
                             apps::common::MainThread& mainThread)
    : KDVHTTPServer(std::move(rootFolder), port, mainThread, Settings{})
{
}

KDVHTTPServer::~KDVHTTPServer()
{
    stop();
}

std::error_code KDVHTTPServer::start()
{
    if (impl_) {
        return {};
    }
    auto impl = std::make_shared<Impl>(settings_);
    auto tables = std::make_shared<Tables>();
    tables->rootFolder = rootFolder_;
    tables->handlers = handlers;
    tables->readyHandlers = readyHandlers;
    tables->webSocketHandlers = webSocketHandlers;
    tables->webSocketProtocols = webSocketProtocols;
    tables->fallbackRESTHandler = fallbackRESTHandler ? fallbackRESTHandler : Fallback(defaultRESTFallback);
    tables->fallbackWebSocketHandler =
        fallbackWebSocketHandler ? fallbackWebSocketHandler : Fallback(defaultWebSocketFallback);
    impl->tables = std::move(tables);
    // WebSockets leave room for requests, and one address's share of them
    // is at most its share of the connections.
    const std::size_t cap = settings_.maxConnections;
    impl->webSocketRoom = std::min(settings_.maxWebSockets, cap > 1 ? cap - 1 : cap);
    impl->webSocketShare =
        std::min({settings_.maxWebSocketsPerAddress, settings_.maxConnectionsPerAddress, impl->webSocketRoom});
    impl->byWebSockets.resize(impl->webSocketShare + 1);
    impl->mainExecutor = mainExecutor_;
    impl->port = port_;

    beast::error_code error;
    const auto address = net::ip::make_address(settings_.bindAddress, error);
    if (error) {
        return error;
    }
    tcp::acceptor acceptor(impl->io);
    const tcp::endpoint endpoint(address, port_);
    // Close-on-exec from the start (see accept()).
    platform::base::UniqueFd listener(
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!listener) {
        error = beast::error_code(errno, net::error::get_system_category());
    } else {
        acceptor.assign(endpoint.protocol(), listener.get(), error);
        if (!error) {
            static_cast<void>(listener.release());
        }
    }
    if (!error) {
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        logLine(platform::log::Type::Error, "KDVHTTPServer listener failed: " + error.message());
        return error;
    }
    impl->boundPort = acceptor.local_endpoint().port();
    impl->acceptor.emplace(std::move(acceptor));
    impl->protocol = endpoint.protocol();
    impl->headTimer.emplace(impl->io);
    impl->acceptRetry.emplace(impl->io);
    impl->work.emplace(impl->io.get_executor());
    impl->accept();
    impl->thread = std::thread([raw = impl.get()] {
        pthread_setname_np(pthread_self(), "KDVHTTPServer");
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (const std::exception& e) {
                logLine(platform::log::Type::Error, std::string("KDVHTTPServer I/O step failed: ") + e.what());
            }
        }
    });
    logLine(platform::log::Type::Default, "KDVHTTPServer listening on port " + std::to_string(impl->boundPort.load()));
    impl_ = std::move(impl);
    return {};
}

void KDVHTTPServer::stop()
{
    if (!impl_) {
        return;
    }
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->stopping = true;
    impl_->boundPort = 0;
    impl_.reset();
}

bool KDVHTTPServer::running() const
{
    return impl_ != nullptr;
}

std::uint16_t KDVHTTPServer::boundPort() const
{
    return impl_ ? impl_->boundPort.load() : 0;
}

std::size_t KDVHTTPServer::openWebSocketCount(const std::string& path) const
{
    if (!impl_) {
        return 0;
    }
    auto promise = std::make_shared<std::promise<std::size_t>>();
    auto future = promise->get_future();
    net::post(impl_->io, [raw = impl_.get(), path, promise] {
        std::size_t count = 0;
        if (const auto found = raw->wsSubscribers.find(path); found != raw->wsSubscribers.end()) {
            for (const auto& [key, sockets] : found->second) {
                count += sockets.size();
            }
        }
        promise->set_value(count);
    });
    return future.get();
}

std::size_t KDVHTTPServer::connectionCount() const
{
    if (!impl_) {
        return 0;
    }
    auto promise = std::make_shared<std::promise<std::size_t>>();
    auto future = promise->get_future();
    net::post(impl_->io, [raw = impl_.get(), promise] { promise->set_value(raw->room.connections()); });
    return future.get();
}

Response KDVHTTPServer::route(const Request& request) const
{
    Tables tables;
    tables.rootFolder = rootFolder_;
    tables.handlers = handlers;
    tables.fallbackRESTHandler = fallbackRESTHandler ? fallbackRESTHandler : Fallback(defaultRESTFallback);
    return routeWith(tables, request);
}

std::optional<Response> KDVHTTPServer::serveStaticFile(const std::string& path) const
{
    return serveStaticFileFrom(rootFolder_, path);
}

std::string KDVHTTPServer::mimeType(std::string_view extension)
{
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"m4v", "video/x-m4v"},
    };
    const auto found = kTypes.find(toLower(extension));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

std::string KDVHTTPServer::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    default:
        return "";
    }
}

}  // namespace utility::web
