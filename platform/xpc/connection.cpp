/*
 * Carries method calls and their answers over a Unix stream socket. An outgoing call goes from
 * RemoteProxy::call through send(), which enters it in the pending table, to sendMessage(), which
 * writes the frame or queues what the socket does not take. Incoming bytes go from readable()
 * through readSome() to handle(), which starts a handler for a call or looks up the pending entry
 * for a reply. When a socket ends, onEnd() either leaves a service connection ready to reconnect
 * or invalidates the connection. A generation number tells successive sockets apart.
 */
#include "platform/xpc/internal.h"
#include "platform/xpc/reactor.h"

#include "platform/paths/paths.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The connection protocol: calls, replies and errors over one socket (a
// named service's again after each reconnection), reading and writing
// without blocking on the reactor's threads, handlers on the connection's
// queue.

namespace platform::xpc {

namespace detail {

const log::Log& xpcLog()
{
    static const log::Log log("xpc", "connection");
    return log;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// `known` is set once the kernel has given pid, uid and gid. It stays set when the supplementary
// groups cannot be read, and `groups` is then empty. Look at `known` before using the ids.
PeerCredentials credentialsOf(int fd)
{
    PeerCredentials peer;
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return peer;
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.known = true;
    std::vector<gid_t> groups(16);
    // ERANGE means that the list was too small, and the kernel then puts the needed size into
    // `size`. A peer with 40 groups fails the first try with 64 bytes, gets 160 back, and the
    // second try has room for 56. After four tries the groups are given up.
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) {
            break;
        }
        groups.resize(size / sizeof(gid_t) + 16);
    }
    return peer;
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* error)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // `>=` keeps a byte for the terminating zero: sun_path has 108 bytes on Linux, so 107
    // characters is the longest path. A longer one is refused because a cut path would name
    // another socket. `error` must not be null.
    if (text.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace detail

using detail::errnoText;
using detail::xpcLog;
using detail::credentialsOf;
using detail::fillAddress;
using detail::Reactor;

// ---------------------------------------------------------------- tables

const MethodSpec* Interface::find(const std::string& selector) const
{
    // The pointer returned goes into this table and is good only while the table stays in place.
    // The connection therefore uses it under its mutex, where the setters cannot replace the
    // interface.
    for (const MethodSpec& method : methods_) {
        if (method.selector == selector) {
            return &method;
        }
    }
    return nullptr;
}

// An empty string means that the values fit. Each entry of `kinds` is a bit set, so one position
// can accept several kinds; the first value outside its set ends the check. Two kinds against
// three values give "expected 2 values, got 3".
std::string checkKinds(const std::vector<KindSet>& kinds, const Array& values)
{
    if (kinds.size() != values.size()) {
        return "expected " + std::to_string(kinds.size()) + " values, got " + std::to_string(values.size());
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if ((kinds[i] & xpc::kinds(values[i].kind())) == 0) {
            return "value " + std::to_string(i) + " is " + kindName(values[i].kind());
        }
    }
    return {};
}

namespace {

std::size_t endpointsIn(const Array& values);

// Counts at any depth: an array that holds one endpoint and a dictionary with two more counts as
// 3.
std::size_t endpointsIn(const Value& value)
{
    switch (value.kind()) {
    case Kind::Endpoint:
        return 1;
    case Kind::Array:
        return endpointsIn(value.asArray());
    case Kind::Dictionary: {
        std::size_t n = 0;
        for (const auto& [key, member] : value.asDictionary()) {
            n += endpointsIn(member);
        }
        return n;
    }
    default:
        return 0;
    }
}

std::size_t endpointsIn(const Array& values)
{
    std::size_t n = 0;
    for (const Value& v : values) {
        n += endpointsIn(v);
    }
    return n;
}

// Counts argument positions whose set permits an endpoint. handle() compares this with
// endpointsIn(): two endpoints tucked into an array, for a method without endpoint arguments, make
// 2 against 0, and the call is refused.
std::size_t endpointArguments(const MethodSpec& spec)
{
    return static_cast<std::size_t>(std::count_if(spec.arguments.begin(), spec.arguments.end(), [](KindSet k) {
        return (k & kinds(Kind::Endpoint)) != 0;
    }));
}

}  // namespace

// Held by what holds a call's descriptors on their way to its handler.
struct Connection::DescriptorCall {
    explicit DescriptorCall(std::weak_ptr<Connection> connection) : connection(std::move(connection)) {}
    ~DescriptorCall()
    {
        // The weak reference lets the connection end while a handler's closure still exists; the
        // count has gone with it then, and nothing is lowered.
        if (auto c = connection.lock()) {
            c->descriptorCallDone();
        }
    }
    DescriptorCall(const DescriptorCall&) = delete;
    DescriptorCall& operator=(const DescriptorCall&) = delete;
    const std::weak_ptr<Connection> connection;
};

std::string Error::describe() const
{
    return std::string(errorCodeName(code)) + (text.empty() ? "" : ": " + text);
}

bool PeerCredentials::inGroup(gid_t group) const
{
    // The primary group is tested separately because the kernel reports it apart from the
    // supplementary list.
    return known && (gid == group || std::find(groups.begin(), groups.end(), group) != groups.end());
}

bool PeerPolicy::allows(const PeerCredentials& peer) const
{
    // A peer whose credentials could not be read is refused before its ids are compared. Otherwise
    // root, the uid in `ownUid` or membership of the group is enough.
    return peer.known && (peer.uid == 0 || peer.uid == ownUid || peer.inGroup(group));
}

void ExportedObject::handle(std::string selector, MethodHandler handler)
{
    // When a selector is added twice the first handler stays in force, since the lookup stops at
    // the first match. The list has no lock, so add handlers before calls are served.
    handlers_.emplace_back(std::move(selector), std::move(handler));
}

const MethodHandler* ExportedObject::handler(const std::string& selector) const
{
    for (const auto& [name, handler] : handlers_) {
        if (name == selector) {
            return &handler;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- connection

namespace {

// Done: the whole frame is written. Partial: the socket is full for now, perhaps with nothing
// written, and sending goes on from `sent` later. Failed: the socket is of no more use.
enum class SendResult { Done, Partial, Failed };

// One non-blocking send of a frame's remaining bytes; `sent` advances.
SendResult sendSome(int fd, const std::vector<std::uint8_t>& bytes, std::size_t& sent, const int* fds,
                    std::size_t fdCount)
{
    while (sent < bytes.size()) {
        iovec iov{const_cast<std::uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
        // Descriptors travel with the first byte of the frame. Attaching them again after a
        // partial send would give the peer duplicates: if 60 of 100 bytes go out first, the other
        // 40 follow without them. `fdCount` must not exceed kMaxFrameFds, for which `control` is
        // sized.
        if (sent == 0 && fdCount != 0) {
            const std::size_t size = sizeof(int) * fdCount;
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(size);
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(size);
            std::memcpy(CMSG_DATA(c), fds, size);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which would
        // end the process by default.
        const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Partial : SendResult::Failed;
        }
        sent += static_cast<std::size_t>(n);
    }
    return SendResult::Done;
}

}  // namespace

// The reactor's events for one socket of a connection. It holds the
// connection alive until the socket ends.
struct Connection::Watch final : Reactor::Source {
    Watch(std::shared_ptr<Connection> connection, std::shared_ptr<Channel> channel)
        : connection(std::move(connection)), channel(std::move(channel))
    {
    }
    void ready(std::uint32_t events) override
    {
        if ((events & EPOLLOUT) != 0) {
            connection->writable(*channel);
        }
        // EPOLLRDHUP counts as readable but not as a hang-up: the peer has stopped sending, and
        // what it sent before may still be unread.
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            connection->readable(channel, (events & (EPOLLHUP | EPOLLERR)) != 0);
        }
    }
    const std::shared_ptr<Connection> connection;
    const std::shared_ptr<Channel> channel;
};

void Connection::Channel::rearm()
{
    // Callers hold outMutex, which guards `registered`, `token` and `watchingOut`. Before
    // registration there is nothing to modify, as watch() itself asks for the events that are
    // wanted by then.
    if (registered) {
        Reactor::instance().modify(fd.get(), token, EPOLLIN | EPOLLRDHUP | (watchingOut ? EPOLLOUT : 0u));
    }
}

bool Connection::watch(const std::shared_ptr<Channel>& channel)
{
    // The lock keeps a rearm from running before the registration is known.
    std::lock_guard outLock(channel->outMutex);
    std::uint64_t token = 0;
    const bool ok = Reactor::instance().add(channel->fd.get(),
                                            EPOLLIN | EPOLLRDHUP | (channel->watchingOut ? EPOLLOUT : 0u),
                                            std::make_shared<Watch>(shared_from_this(), channel), &token);
    channel->token = token;
    channel->registered = ok;
    return ok;
}

void Connection::unwatch(Channel& channel)
{
    std::uint64_t token = 0;
    {
        // Clearing the flag under the lock makes a second call do nothing, so the token of one
        // registration is handed back to the reactor once.
        std::lock_guard outLock(channel.outMutex);
        if (!channel.registered) {
            return;
        }
        channel.registered = false;
        token = channel.token;
    }
    Reactor::instance().remove(channel.fd.get(), token);
}

// Runs a handler on the connection's queue: in place when the queue is idle
// and this thread may (see Reactor::mayRunHandlerHere), else on the queue's
// own thread.
void Connection::runHandler(std::function<void()> work)
{
    auto& q = queue();
    if (Reactor::mayRunHandlerHere()) {
        q.asyncOrRunHere(std::move(work));
    } else {
        q.async(std::move(work));
    }
}

struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::atomic<bool> done{false};

    bool send(const Message& message)
    {
        // exchange() lets one answer through when copies of a Reply are used more than once, even
        // from different threads. A one-way call has id 0 and gets no answer. An answer that fails
        // to go out cannot be tried again.
        if (id == 0 || done.exchange(true)) {
            return false;
        }
        auto conn = connection.lock();
        if (!conn) {
            return false;
        }
        Error error;
        const bool sent = conn->sendMessage(message, &error);
        // Lowers the count that handle() raised, whether or not the message went out; otherwise
        // failed replies could leave reading paused for good.
        conn->callFinished();
        return sent;
    }

    ~State()
    {
        // The last copy of the Reply is gone without an answer. The caller gets ReplyDropped
        // instead of waiting on, and the call leaves the in-flight count.
        if (id != 0 && !done.load()) {
            Message message;
            message.type = MessageType::Error;
            message.id = id;
            message.code = ErrorCode::ReplyDropped;
            message.text = "the method finished without replying";
            send(message);
        }
    }
};

bool Reply::wanted() const
{
    return state_ && state_->id != 0;
}

bool Reply::operator()(Array values) const
{
    if (!state_) {
        return false;
    }
    // The values are not compared with the interface here; the side that made the call checks them
    // when the reply arrives.
    Message message;
    message.type = MessageType::Reply;
    message.id = state_->id;
    message.values = std::move(values);
    return state_->send(message);
}

bool Reply::fail(ErrorCode code, std::string text) const
{
    if (!state_) {
        return false;
    }
    Message message;
    message.type = MessageType::Error;
    message.id = state_->id;
    message.code = code;
    message.text = std::move(text);
    return state_->send(message);
}

Connection::Connection(Origin origin, std::string name)
    : impl_(std::make_unique<Impl>()), origin_(origin), name_(std::move(name))
{
}

Connection::~Connection()
{
    // A Watch held by the reactor keeps the connection alive, so a channel can still be here when,
    // for example, an accepted connection was dropped without resume().
    if (impl_->channel) {
        impl_->channel->cut();
    }
}

std::shared_ptr<Connection> Connection::toService(const std::string& machServiceName)
{
    // No socket is opened yet: the first message sent after resume() connects, through
    // ensureSocket().
    return std::shared_ptr<Connection>(new Connection(Origin::Service, machServiceName));
}

std::shared_ptr<Connection> Connection::fromEndpoint(Endpoint endpoint)
{
    auto connection = std::shared_ptr<Connection>(new Connection(Origin::Endpoint, "endpoint"));
    base::UniqueFd fd = endpoint.take();
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    // The descriptor must be a Unix stream socket. getsockopt() writes to `length`, so the comma
    // expression sets it again between the two queries.
    const bool usable = fd.valid() && ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                        domain == AF_UNIX && (length = sizeof type, true) &&
                        ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    if (!usable) {
        // The caller has had no chance to set an invalidation handler, so the connection is only
        // marked here and resume() runs the handler.
        connection->impl_->invalid = true;
        return connection;
    }
    connection->peer_ = credentialsOf(fd.get());
    connection->impl_->channel = std::make_shared<Channel>(std::move(fd), 1);
    connection->impl_->generation = 1;
    return connection;
}

// A call already entered as pending is unaffected, since send() copied the kinds its reply must
// have.
void Connection::setRemoteInterface(Interface interface)
{
    std::lock_guard lock(impl_->mutex);
    impl_->remote = std::move(interface);
}

void Connection::setExportedInterface(Interface interface)
{
    std::lock_guard lock(impl_->mutex);
    impl_->exported = std::move(interface);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object)
{
    std::lock_guard lock(impl_->mutex);
    impl_->object = std::move(object);
}

// Set this before resume(): queue() hands out a reference after releasing the lock, so replacing a
// queue in use could destroy it under a caller.
void Connection::setQueue(std::shared_ptr<dispatch::SerialQueue> queue)
{
    std::lock_guard lock(impl_->mutex);
    impl_->queue = std::move(queue);
}

// Runs for service connections alone, once per lost socket, and stays set across reconnections
// until endConnection() drops it.
void Connection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->interruption = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->invalidation = std::move(handler);
}

// Takes the connection's mutex, so it must not be called with that mutex held.
dispatch::SerialQueue& Connection::queue()
{
    std::lock_guard lock(impl_->mutex);
    if (!impl_->queue) {
        impl_->queue =
            std::make_shared<dispatch::SerialQueue>("xpc." + name_, dispatch::SerialQueue::SharedThreads{});
    }
    return *impl_->queue;
}

PeerCredentials Connection::peer() const
{
    // Returns a copy under the lock, since ensureSocket() replaces peer_ at a reconnection.
    std::lock_guard lock(impl_->mutex);
    return peer_;
}

std::string Connection::description() const
{
    const PeerCredentials who = peer();
    std::string text = "<connection " + name_;
    if (who.known) {
        text += " pid=" + std::to_string(who.pid) + " uid=" + std::to_string(who.uid);
    }
    return text + ">";
}

void Connection::resume()
{
    queue();  // make the default queue now, not on an I/O thread
    int generation = 0;
    bool invalidNow = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed) {
            return;
        }
        impl_->resumed = true;
        invalidNow = impl_->invalid;
        if (impl_->channel) {
            // Stays 0 for a service connection, which has no channel before its first message;
            // ensureSocket() starts the reader in that case.
            generation = impl_->generation;
        }
    }
    if (invalidNow) {
        // Born invalid (an unusable endpoint): the handler runs now, once.
        endConnection(true);
        return;
    }
    if (generation != 0) {
        startReader(generation);
    }
}

bool Connection::invalidated() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->invalid;
}

void Connection::invalidate()
{
    endConnection(false);
}

void Connection::endConnection(bool evenIfInvalid)
{
    // Shared state is moved into locals under the lock and acted on after it, because queue()
    // takes the same mutex. A repeated invalidate() stops at the `invalid` flag and queues
    // nothing.
    std::shared_ptr<Channel> channel;
    std::map<std::uint64_t, Impl::Pending> pending;
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid && !evenIfInvalid) {
            return;
        }
        impl_->invalid = true;
        channel = std::move(impl_->channel);
        if (impl_->admission) {
            impl_->admission->giveBack();
        }
        pending.swap(impl_->pending);
        handler = std::move(impl_->invalidation);
        impl_->interruption = nullptr;
    }
    if (channel) {
        // Its I/O thread sees the end and lets go of it.
        channel->cut();
    }
    // The queue is serial, so the errors of waiting calls come first, then the invalidation
    // handler, and last the release of the exported object, which thus outlasts the work queued
    // before it.
    auto& q = queue();
    const Error error{ErrorCode::Invalid, "the connection was invalidated"};
    for (auto& [id, p] : pending) {
        if (p.error && *p.error) {
            q.async([handler = p.error, error] { (*handler)(error); });
        }
    }
    // The handlers go with the invalidation so that cycles through them end.
    q.async([handler = std::move(handler)] {
        if (handler) {
            handler();
        }
    });
    q.async([self = shared_from_this()] {
        std::lock_guard lock(self->impl_->mutex);
        self->impl_->object.reset();
    });
}

RemoteProxy Connection::remoteObjectProxy(ErrorHandler errorHandler)
{
    RemoteProxy proxy;
    // The reference is weak: a proxy does not keep its connection alive. The error handler is
    // shared, so that copies of the proxy and queued errors use one object.
    proxy.connection_ = weak_from_this();
    if (errorHandler) {
        proxy.errorHandler_ = std::make_shared<const ErrorHandler>(std::move(errorHandler));
    }
    return proxy;
}

bool RemoteProxy::responds(const std::string& selector) const
{
    auto connection = connection_.lock();
    if (!connection) {
        return false;
    }
    std::lock_guard lock(connection->impl_->mutex);
    // Looks in the local table; the peer is not asked.
    return connection->impl_->remote.find(selector) != nullptr;
}

bool RemoteProxy::call(const std::string& selector, Array arguments, ReplyHandler reply) const
{
    auto connection = connection_.lock();
    if (!connection) {
        // With the connection gone there is no queue to report on, so the error handler is not
        // called and the result is the only sign.
        return false;
    }
    return connection->send(*this, selector, std::move(arguments), std::move(reply));
}

bool Connection::ensureSocket(Error* error)
{
    // Called with writeMutex held.
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid || !impl_->resumed) {
            *error = {ErrorCode::Invalid, impl_->invalid ? "the connection was invalidated" : "not resumed"};
            return false;
        }
        if (impl_->channel) {
            return true;
        }
        // A service can be reached again by its name. Other sockets were handed over once, so
        // their end is final.
        if (origin_ != Origin::Service) {
            *error = {ErrorCode::Invalid, "the connection has ended"};
            return false;
        }
    }
    sockaddr_un address{};
    std::string text;
    if (!fillAddress(servicePath(name_), address, &text)) {
        *error = {ErrorCode::Invalid, text};
        return false;
    }
    // The mutex is free during connect(), which may block; writeMutex keeps two senders from
    // opening two sockets. The socket stays in blocking mode, and sendmsg() and recvmsg() ask for
    // MSG_DONTWAIT themselves.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = {ErrorCode::Interrupted, errnoText(("service " + name_ + " not available").c_str())};
        return false;
    }
    PeerCredentials who = credentialsOf(fd.get());
    int generation = 0;
    {
        std::lock_guard lock(impl_->mutex);
        peer_ = std::move(who);
        // invalidate() may have run during the connect. The new socket is then given up before a
        // channel or a reader exists for it.
        if (impl_->invalid) {
            *error = {ErrorCode::Invalid, "the connection was invalidated"};
            return false;
        }
        // Each socket gets a new number: once socket 1 has been replaced by 2, a late onEnd(1)
        // returns without touching the new channel.
        generation = ++impl_->generation;
        impl_->channel = std::make_shared<Channel>(std::move(fd), generation);
    }
    startReader(generation);
    return true;
}

// True means that the frame was written or queued, not that the peer has it. `error` must not be
// null. The frame is encoded without outMutex, so other senders are not held up, and `closed` is
// tested again afterwards because the channel may have ended meanwhile.
bool Connection::sendMessage(const Message& message, Error* error, int* usedGeneration)
{
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard writeLock(impl_->writeMutex);
        if (!ensureSocket(error)) {
            return false;
        }
        std::lock_guard lock(impl_->mutex);
        channel = impl_->channel;
    }
    const Error ended{origin_ == Origin::Service ? ErrorCode::Interrupted : ErrorCode::Invalid,
                      "the connection has ended"};
    // onEnd() does not wait for writeMutex, so the channel can be gone again between
    // ensureSocket() and the lock.
    if (!channel) {
        *error = ended;
        return false;
    }
    if (usedGeneration != nullptr) {
        *usedGeneration = channel->generation;
    }
    {
        // Nothing is encoded for a peer that was cut off.
        std::lock_guard outLock(channel->outMutex);
        if (channel->closed) {
            *error = ended;
            return false;
        }
    }
    Frame frame;
    try {
        frame = encodeFrame(message);
    } catch (const std::exception& e) {
        *error = {ErrorCode::InvalidArguments, e.what()};
        return false;
    }
    if (frame.fds.size() > kMaxFrameFds) {
        *error = {ErrorCode::InvalidArguments, "too many endpoints in one message"};
        return false;
    }
    std::lock_guard outLock(channel->outMutex);
    if (channel->closed) {
        *error = ended;
        return false;
    }
    std::size_t sent = 0;
    // With frames already queued this one has to go behind them; written now, it could land in the
    // middle of a frame that is half sent.
    if (channel->out.empty()) {
        switch (sendSome(channel->fd.get(), frame.bytes, sent, frame.fds.data(), frame.fds.size())) {
        case SendResult::Done:
            return true;
        case SendResult::Partial:
            break;
        case SendResult::Failed:
            // Like a peer that closed: the I/O thread reports the end.
            *error = {ended.code, errnoText("send")};
            channel->closed = true;
            channel->cut();
            return false;
        }
    }
    Channel::Outgoing outgoing;
    // The frame holds plain descriptor numbers, whose owners may close them once this function
    // returns, so the queue keeps duplicates. If part of the frame has gone out, the descriptors
    // went with it. When a duplicate fails, nothing was sent, and the stream is still at a frame
    // boundary.
    if (sent == 0) {
        for (int fd : frame.fds) {
            outgoing.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!outgoing.fds.back()) {
                *error = {ErrorCode::Remote, errnoText("dup")};
                return false;
            }
        }
    }
    // Counts unsent bytes: of a 1000-byte frame with 300 written, 700 are added and the offset is
    // 300.
    channel->outBytes += frame.bytes.size() - sent;
    outgoing.bytes = std::move(frame.bytes);
    outgoing.offset = sent;
    channel->out.push_back(std::move(outgoing));
    // Without this limit, output for a peer that does not read would grow until memory ran out.
    // `closed` makes later sends on this channel fail at once.
    if (channel->outBytes > kMaxOutgoingBytes) {
        xpcLog().write(log::Type::Error, description() + ": the peer does not read (" +
                                             std::to_string(channel->outBytes) +
                                             " bytes waiting); closing the connection");
        *error = {ended.code, "the peer does not read"};
        channel->closed = true;
        channel->out.clear();
        channel->outBytes = 0;
        channel->cut();
        return false;
    }
    if (!channel->watchingOut) {
        channel->watchingOut = true;
        channel->rearm();
    }
    return true;
}

void Connection::callFinished()
{
    impl_->callsInFlight.fetch_sub(1);
    resumeReading();
}

void Connection::descriptorCallDone()
{
    impl_->descriptorCalls.fetch_sub(1);
    resumeReading();
}

bool Connection::readingWaits() const
{
    // One call with descriptors is enough to stop reading, whereas calls that await a reply may
    // pile up to kMaxCallsInFlight. The first limits the descriptors a peer can have open here,
    // the second its unanswered calls.
    return impl_->callsInFlight.load() >= kMaxCallsInFlight || impl_->descriptorCalls.load() > 0;
}

// The count that ended the wait is lowered before the paused flag is read
// under the read lock, and a reader that pauses reads the counts again
// under that lock: one of the two sees the other.
void Connection::resumeReading()
{
    if (readingWaits()) {
        return;
    }
    const std::shared_ptr<Channel> channel = impl_->currentChannel();
    if (!channel) {
        return;
    }
    {
        // Testing and clearing the flag under readMutex leaves the rearming to one caller when
        // several calls finish at once.
        std::lock_guard lock(channel->readMutex);
        if (!channel->paused) {
            return;
        }
        channel->paused = false;
    }
    // An event for what waits in the socket, taken by an I/O thread.
    std::lock_guard outLock(channel->outMutex);
    channel->rearm();
}

void Connection::writable(Channel& channel)
{
    std::lock_guard outLock(channel.outMutex);
    // Frames go out in the order they were queued, and one leaves the queue when its last byte is
    // written. outBytes falls by what this round wrote: moving the offset from 300 to 700 lowers
    // it by 400.
    while (!channel.closed && !channel.out.empty()) {
        Channel::Outgoing& front = channel.out.front();
        std::vector<int> fds;
        for (const auto& fd : front.fds) {
            fds.push_back(fd.get());
        }
        const std::size_t before = front.offset;
        const SendResult result = sendSome(channel.fd.get(), front.bytes, front.offset, fds.data(), fds.size());
        channel.outBytes -= front.offset - before;
        if (front.offset != 0) {
            front.fds.clear();  // they went with the first byte
        }
        if (result == SendResult::Failed) {
            channel.closed = true;
            channel.out.clear();
            channel.outBytes = 0;
            channel.cut();
            return;
        }
        if (result == SendResult::Partial) {
            return;  // the next writability event goes on
        }
        channel.out.pop_front();
    }
    // EPOLLOUT is wanted only while something is queued; an idle socket is nearly always writable
    // and would bring events without work.
    if (channel.watchingOut) {
        channel.watchingOut = false;
        channel.rearm();
    }
}

bool Connection::send(const RemoteProxy& proxy, const std::string& selector, Array arguments,
                      ReplyHandler reply)
{
    // A failure is reported twice over: as false to the caller, and as an error to the proxy's
    // handler on the queue. Since queue() takes the mutex, a refusal found under the lock is
    // stored and passed on after it.
    auto fail = [&](Error error) {
        if (proxy.errorHandler_ && *proxy.errorHandler_) {
            queue().async([handler = proxy.errorHandler_, error] { (*handler)(error); });
        }
        return false;
    };
    std::vector<KindSet> replyKinds;
    std::optional<Error> refusal;
    {
        std::lock_guard lock(impl_->mutex);
        const MethodSpec* spec = impl_->remote.find(selector);
        if (spec == nullptr) {
            refusal = Error{ErrorCode::UnknownSelector, selector + " is not in " + impl_->remote.name()};
        } else if (std::string mismatch = checkKinds(spec->arguments, arguments); !mismatch.empty()) {
            refusal = Error{ErrorCode::InvalidArguments, selector + ": " + mismatch};
        } else if (reply && !spec->takesReply) {
            refusal = Error{ErrorCode::InvalidArguments, selector + " takes no reply"};
        } else {
            replyKinds = spec->replyValues;
        }
    }
    if (refusal) {
        return fail(*refusal);
    }
    Message message;
    message.type = MessageType::Call;
    message.selector = selector;
    message.values = std::move(arguments);
    // Without a reply handler the call is one-way and gets no id and no entry. A new entry has
    // generation -1; sockets count from 1, so failPending() passes over it until it is marked
    // below.
    if (reply) {
        std::lock_guard lock(impl_->mutex);
        message.id = impl_->nextId++;
        // Entered before sending so that a quick reply finds it; the
        // generation is fixed once the socket is known below.
        impl_->pending[message.id] = {std::move(reply), proxy.errorHandler_, std::move(replyKinds), -1};
    }
    Error error;
    int generation = 0;
    const bool ok = sendMessage(message, &error, &generation);
    {
        std::lock_guard lock(impl_->mutex);
        // An entry that is gone although the send succeeded was settled by another thread: by a
        // quick reply, or by endConnection(), which reports the error itself.
        auto it = message.id != 0 ? impl_->pending.find(message.id) : impl_->pending.end();
        if (!ok) {
            if (it != impl_->pending.end()) {
                impl_->pending.erase(it);
            }
        } else if (it == impl_->pending.end()) {
            return true;  // one-way, or already answered
        } else if (generation == impl_->generation && impl_->channel) {
            it->second.generation = generation;  // an end of this socket now fails it
            return true;
        } else {
            // The socket it went out on ended before it could be marked.
            impl_->pending.erase(it);
            error = {origin_ == Origin::Service ? ErrorCode::Interrupted : ErrorCode::Invalid,
                     "the connection ended"};
        }
    }
    return fail(error);
}

void Connection::startReader(int generation)
{
    const std::shared_ptr<Channel> channel = impl_->currentChannel();
    // The channel may have ended or been replaced since the caller released the lock; no reader is
    // started for it then.
    if (!channel || channel->generation != generation) {
        return;
    }
    if (!watch(channel)) {
        xpcLog().write(log::Type::Error, description() + ": " + errnoText("cannot watch the socket"));
        channel->cut();
        onEnd(generation);
    }
}

void Connection::readable(const std::shared_ptr<Channel>& channel, bool hangUp)
{
    {
        // One thread at a time reads a channel, marked by `busy`. An event on another thread just
        // sets `again` and returns. The reader tests `again` under this same lock before it stops
        // and then makes another round, so an arrival between its last read and its exit is not
        // lost.
        std::unique_lock lock(channel->readMutex);
        if (channel->ended) {
            return;
        }
        if (channel->paused && hangUp && !channel->busy) {
            // Gone for good: its unread calls could not be answered, and
            // waiting for the ones in flight would hide its end.
            channel->ended = true;
            lock.unlock();
            unwatch(*channel);
            onEnd(channel->generation);
            return;
        }
        if (channel->busy || channel->paused) {
            channel->again = true;
            return;
        }
        channel->busy = true;
    }
    for (;;) {
        // Runs without readMutex: a handler run in place may reply at once, and its callFinished()
        // leads to resumeReading(), which takes that mutex.
        const ReadResult result = readSome(*channel);
        std::unique_lock lock(channel->readMutex);
        if (result == ReadResult::Paused) {
            if (!readingWaits()) {
                continue;  // answered meanwhile
            }
            channel->paused = true;  // resumeReading() resumes it
            channel->busy = false;
            return;
        }
        if (result == ReadResult::End) {
            channel->ended = true;
            channel->busy = false;
            break;
        }
        if (result == ReadResult::More) {
            // Behind the other connections' events, not before them.
            channel->busy = false;
            channel->again = false;
            lock.unlock();
            std::lock_guard outLock(channel->outMutex);
            channel->rearm();
            return;
        }
        if (channel->again) {
            channel->again = false;
            continue;
        }
        channel->busy = false;
        return;
    }
    unwatch(*channel);
    onEnd(channel->generation);
}

Connection::ReadResult Connection::readSome(Channel& channel)
{
    // One buffer for each I/O thread, shared by the connections it serves; its bytes go to feed()
    // before a handler can run. Sixteen rounds of 64 KiB let a connection take at most 1 MiB in a
    // turn, unless a frame with descriptors is still coming in.
    thread_local std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<FrameReader::Event> events;
    FrameReader& reader = channel.reader;
    try {
        // A frame whose descriptors have come is read to its end before
        // anything else (a pause, the other sockets' turn): they are the
        // peer's, held for nothing until then.
        for (int round = 0; round < 16 || reader.holdsDescriptors(); ++round) {
            if (!reader.holdsDescriptors() && readingWaits()) {
                return ReadResult::Paused;
            }
            const std::size_t want = std::min(buffer.size(), reader.wanted());
            iovec iov{buffer.data(), want};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
            msghdr header{};
            header.msg_iov = &iov;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(channel.fd.get(), &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A frame with descriptors must have arrived whole by the time the socket runs
                // dry. Waiting for the rest would leave the descriptors open here for as long as
                // the peer liked.
                if (reader.holdsDescriptors()) {
                    xpcLog().write(log::Type::Error, description() +
                                                         ": descriptors came without the rest of their frame; closing");
                    return ReadResult::End;
                }
                return ReadResult::Drained;
            }
            std::vector<base::UniqueFd> fds;
            // Gathered before the result is judged, so that descriptors are owned, and closed, on
            // the early returns below. Two of them give a cmsg_len of CMSG_LEN(8); less
            // CMSG_LEN(0) that is 8 bytes, or 2 entries. memcpy is used because the data may not
            // be aligned for int.
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int received = -1;
                        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                        fds.emplace_back(received);
                    }
                }
            }
            // 0 is the peer's orderly end; errors other than the ones handled above end the
            // channel in the same way.
            if (n <= 0) {
                return ReadResult::End;
            }
            // The control buffer has room for kMaxFrameFds descriptors. When some were cut off,
            // the rest can no longer be matched with the endpoints of their frame.
            if ((header.msg_flags & MSG_CTRUNC) != 0) {
                xpcLog().write(log::Type::Error, description() + ": descriptors lost in transit; closing");
                return ReadResult::End;
            }
            events.clear();
            reader.feed(buffer.data(), static_cast<std::size_t>(n), std::move(fds), events);
            if (!events.empty() && impl_->admission && !impl_->admission->spoke.load(std::memory_order_relaxed)) {
                impl_->admission->spoke = true;  // a whole message came: no longer a stranger
            }
        for (auto& event : events) {
            switch (event.kind) {
            case FrameReader::Event::Kind::Message:
                handle(std::move(event.message));
                break;
            case FrameReader::Event::Kind::TooLarge: {
                xpcLog().write(log::Type::Error, description() + ": refused a message above " +
                                                     std::to_string(kMaxMessageBytes) + " bytes");
                Message refusal;
                refusal.id = event.id;
                refusal.code = ErrorCode::TooLarge;
                refusal.text = "message above " + std::to_string(kMaxMessageBytes) + " bytes";
                // A refused call is answered over the socket. A refused reply is turned into a
                // local error and given to handle(), so that the caller waiting here for that id
                // is told. With id 0 nobody waits, and the log entry is all.
                if (event.type == MessageType::Call && event.id != 0) {
                    refusal.type = MessageType::Error;
                    Error ignored;
                    sendMessage(refusal, &ignored);
                } else if (event.type && event.id != 0) {
                    refusal.type = MessageType::Error;
                    handle(std::move(refusal));
                }
                break;
            }
            case FrameReader::Event::Kind::Refused: {
                // Nothing of it reaches a handler; the caller, when it
                // waits, is told, and the connection goes on.
                xpcLog().write(log::Type::Error, description() + ": refused a message: " + event.error);
                Message refusal;
                refusal.type = MessageType::Error;
                refusal.id = event.id;
                refusal.code = ErrorCode::InvalidArguments;
                refusal.text = "refused: " + event.error;
                if (event.type == MessageType::Call && event.id != 0) {
                    Error ignored;
                    sendMessage(refusal, &ignored);
                } else if (event.type != MessageType::Call && event.id != 0) {
                    handle(std::move(refusal));
                }
                break;
            }
            case FrameReader::Event::Kind::Malformed:
                xpcLog().write(log::Type::Error, description() + ": malformed frame (" + event.error +
                                                     "); closing the connection");
                break;
            }
        }
            // Tested after the events, so that messages completed ahead of the bad frame are still
            // handled.
            if (reader.failed()) {
                return ReadResult::End;
            }
        }
    } catch (const std::exception& e) {
        // An exception ends this channel alone; it does not reach the I/O thread, which has other
        // connections to serve.
        xpcLog().write(log::Type::Error, description() + ": reader stopped: " + e.what());
        return ReadResult::End;
    }
    // The rounds are used up and more may be waiting, so readable() rearms the socket instead of
    // reading on.
    return ReadResult::More;
}

void Connection::failPending(int generation, const Error& error)
{
    // Handlers are collected under the lock and queued after it. Calls sent on another socket
    // stay, as do those still marked -1, which send() settles itself.
    std::vector<std::shared_ptr<const ErrorHandler>> handlers;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto it = impl_->pending.begin(); it != impl_->pending.end();) {
            if (it->second.generation == generation) {
                handlers.push_back(it->second.error);
                it = impl_->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto& q = queue();
    for (auto& handler : handlers) {
        if (handler && *handler) {
            q.async([handler, error] { (*handler)(error); });
        }
    }
}

void Connection::onEnd(int generation)
{
    bool interrupted = false;
    {
        std::lock_guard lock(impl_->mutex);
        // An invalidated connection has its end reported by endConnection(), and an older
        // generation has a successor that must be left alone.
        if (impl_->invalid || generation != impl_->generation) {
            return;
        }
        if (impl_->channel) {
            impl_->channel->cut();
        }
        // With the channel gone, the next sendMessage() connects anew. Calls that waited on the
        // old socket are failed and not sent again, since the service may already have carried
        // them out.
        impl_->channel.reset();
        interrupted = origin_ == Origin::Service;
    }
    if (!interrupted) {
        invalidate();
        return;
    }
    failPending(generation, {ErrorCode::Interrupted, "the service went away"});
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->mutex);
        // Copied, not moved, because a service can be interrupted again after a reconnection.
        handler = impl_->interruption;
    }
    if (handler) {
        queue().async(handler);
    }
}

// On an I/O thread: handlers run on the connection's queue, right here
// when it is idle. The I/O thread holds the connection (and every closure
// holds it too), so a handler that drops what else kept it alive does not
// end it under our feet.
void Connection::handle(Message message)
{
    if (message.type == MessageType::Call) {
        const std::size_t carried = endpointsIn(message.values);
        std::shared_ptr<ExportedObject> object;
        // Points into impl_->exported, so it is used under the lock alone; setExportedInterface()
        // may replace the table afterwards. `object` is a shared reference and lasts until the
        // handler has run.
        const MethodSpec* spec = nullptr;
        std::string problem;
        ErrorCode code = ErrorCode::UnknownSelector;
        {
            std::lock_guard lock(impl_->mutex);
            object = impl_->object;
            spec = impl_->exported.find(message.selector);
            // The checks run from the selector to the values, and the first failure decides the
            // code sent back. A handler that is started can rely on the number and kinds of
            // arguments its interface declares.
            if (spec == nullptr || !object || object->handler(message.selector) == nullptr) {
                problem = message.selector + " is not served here";
            } else if (std::string mismatch = checkKinds(spec->arguments, message.values); !mismatch.empty()) {
                code = ErrorCode::InvalidArguments;
                problem = message.selector + ": " + mismatch;
            } else if (message.id != 0 && !spec->takesReply) {
                code = ErrorCode::InvalidArguments;
                problem = message.selector + " takes no reply";
            } else if (carried > endpointArguments(*spec)) {
                code = ErrorCode::InvalidArguments;
                problem = message.selector + ": " + std::to_string(carried) + " endpoints for " +
                          std::to_string(endpointArguments(*spec)) + " endpoint arguments";
            }
        }
        // Reading waits until whatever the call's descriptors went to has
        // them, or they are closed: the closure that holds the values (or
        // this function, for a refused call) lets go of this.
        std::shared_ptr<DescriptorCall> descriptors;
        // One count for the call, however many endpoints it carries; DescriptorCall lowers it
        // once, when its last holder lets go.
        if (carried > 0) {
            impl_->descriptorCalls.fetch_add(1);
            descriptors = std::make_shared<DescriptorCall>(weak_from_this());
        }
        auto reply = std::make_shared<Reply::State>();
        reply->connection = weak_from_this();
        reply->id = message.id;
        // Raised before the reply can be used or dropped, since Reply::State::send() lowers it. A
        // refused call goes through both steps too, as its refusal is sent by the same path.
        if (message.id != 0) {
            impl_->callsInFlight.fetch_add(1);
        }
        Reply handle;
        handle.state_ = std::move(reply);
        if (!problem.empty()) {
            xpcLog().write(log::Type::Error, description() + ": refused call: " + problem);
            handle.fail(code, problem);
            return;
        }
        runHandler([self = shared_from_this(), object, message = std::move(message), handle, descriptors]() mutable {
            if (self->invalidated()) {
                return;  // nothing starts once the connection is over
            }
            CallContext context{self, self->peer(), message.selector};
            const MethodHandler* handler = object->handler(message.selector);
            (*handler)(context, std::move(message.values), std::move(handle));
            // The order matters: values still held here are closed first, and then the count
            // falls, which may let reading go on and bring in new descriptors.
            message.values.clear();
            descriptors.reset();
        });
        return;
    }
    Impl::Pending pending;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->pending.find(message.id);
        if (it == impl_->pending.end()) {
            return;  // a reply to nothing we asked (or already failed): dropped
        }
        // Taken out and erased under one lock, so a second answer with the same id finds nothing.
        pending = std::move(it->second);
        impl_->pending.erase(it);
    }
    if (message.type == MessageType::Error) {
        if (pending.error && *pending.error) {
            runHandler(
                [handler = pending.error, error = Error{message.code, message.text}] { (*handler)(error); });
        }
        return;
    }
    // The peer may have a different idea of the interface. A reply with the wrong number or kinds
    // of values goes to the error handler, so the reply handler can rely on what was declared.
    if (std::string mismatch = checkKinds(pending.replyKinds, message.values); !mismatch.empty()) {
        if (pending.error && *pending.error) {
            runHandler([handler = pending.error, error = Error{ErrorCode::InvalidArguments, "reply: " + mismatch}] {
                (*handler)(error);
            });
        }
        return;
    }
    runHandler([self = shared_from_this(), reply = std::move(pending.reply),
                values = std::move(message.values)]() mutable {
        if (!self->invalidated()) {
            reply(std::move(values));
        }
    });
}

std::shared_ptr<Connection> detail::acceptedConnection(const std::string& name, base::UniqueFd socket,
                                                       PeerCredentials peer, std::shared_ptr<Admission> admission)
{
    // Nothing is read until resume(), which leaves the owner time to set interfaces and handlers.
    // The fields are written without the mutex because no other thread has the connection yet.
    // endConnection() later gives the admission back.
    auto connection = std::shared_ptr<Connection>(new Connection(Connection::Origin::Accepted, name));
    connection->peer_ = std::move(peer);
    connection->impl_->channel = std::make_shared<Connection::Channel>(std::move(socket), 1);
    connection->impl_->generation = 1;
    connection->impl_->admission = std::move(admission);
    return connection;
}

std::shared_ptr<Connection> detail::endpointConnection(base::UniqueFd socket)
{
    auto connection = std::shared_ptr<Connection>(new Connection(Connection::Origin::Endpoint, "anonymous"));
    connection->peer_ = credentialsOf(socket.get());
    connection->impl_->channel = std::make_shared<Connection::Channel>(std::move(socket), 1);
    // Generation 1 makes resume() start the reader; 0 would tell it that there is no socket yet.
    connection->impl_->generation = 1;
    return connection;
}

}  // namespace platform::xpc
