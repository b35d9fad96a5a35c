/*
 * Runs the message connections of a process over Unix stream sockets, on both the calling and the
 * serving side. An outgoing call is checked against the remote interface's table, remembered under
 * an id, encoded and sent; incoming bytes pass from the I/O loop through the frame reader to
 * handle(), which runs an exported method or completes the remembered call on the connection's
 * queue. Each socket is a channel with a generation number, so that an event about an old socket
 * cannot harm its successor. A listener accepts, limits and vets peers before handing them to its
 * delegate. Interfaces, object and queue are to be set before resume().
 */
#include "platform/xpc/xpc.h"

#include "platform/log/log.h"
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

namespace platform::xpc {

namespace {

const log::Log& xpcLog()
{
    static const log::Log log("xpc", "connection");
    return log;
}

// Reads errno at the moment of the call, so it has to come directly after the failed system call,
// before anything else can change errno.
std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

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
    // Starts with room for 16 groups. When that is too small the kernel fails with ERANGE and
    // writes the needed size in bytes into `size`: for 40 groups that is 160, so the next attempt
    // has room for 160 / 4 + 16 = 56. If the groups cannot be had, the peer still counts as known,
    // with an empty list, and inGroup() then matches its primary group alone.
    std::vector<gid_t> groups(16);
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
    // The terminating NUL is copied too, so the text must be shorter than sun_path: with Linux's
    // 108 bytes, a path of 107 fits and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- tables

const MethodSpec* Interface::find(const std::string& selector) const
{
    // The result points into methods_, so it holds only as long as this Interface is not replaced.
    // Connection therefore looks specs up and uses them under its mutex, and copies what it needs
    // afterwards.
    for (const MethodSpec& method : methods_) {
        if (method.selector == selector) {
            return &method;
        }
    }
    return nullptr;
}

std::string checkKinds(const std::vector<KindSet>& kinds, const Array& values)
{
    // An empty result means the values match. The count is compared first, which makes the
    // indexing below valid; then each value's kind, as a bit, must be in the set at the same
    // position, so that one position can admit several kinds. Two kinds against one value gives
    // "expected 2 values, got 1".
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

std::string Error::describe() const
{
    return std::string(errorCodeName(code)) + (text.empty() ? "" : ": " + text);
}

bool PeerCredentials::inGroup(gid_t group) const
{
    return known && (gid == group || std::find(groups.begin(), groups.end(), group) != groups.end());
}

bool PeerPolicy::allows(const PeerCredentials& peer) const
{
    // A peer whose credentials could not be read is refused before its uid is looked at, since the
    // default fields would mean nothing. Otherwise root, the listener's own user and members of
    // the policy's group get in.
    return peer.known && (peer.uid == 0 || peer.uid == ownUid || peer.inGroup(group));
}

void ExportedObject::handle(std::string selector, MethodHandler handler)
{
    // Nothing is locked here, while I/O threads read the table through handler(). Handlers are
    // therefore to be registered before a resumed connection can serve the object. If a selector
    // is registered twice, the lookup finds the first.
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

// One socket of a connection (a named service's connection has a new one
// after each reconnection), with its reading and writing state.
struct Connection::Channel {
    Channel(base::UniqueFd socket, int generation) : fd(std::move(socket)), generation(generation) {}

    // Shuts the socket down without closing it. The descriptor number stays taken until the last
    // holder of the channel lets go, so a thread still in a system call cannot hit an unrelated
    // file, and the shutdown itself raises the event by which the I/O thread learns of the end.
    void cut() { ::shutdown(fd.get(), SHUT_RDWR); }

    const base::UniqueFd fd;
    const int generation;

    // Reading: one I/O thread at a time (`busy`); an event that finds it
    // busy leaves `again` so that the busy thread reads once more.
    std::mutex readMutex;
    bool busy = false;
    bool again = false;
    bool ended = false;
    bool paused = false;  // too many calls in flight
    FrameReader reader;

    // Writing, under outMutex: frames the socket could not take yet, in
    // order; the first may be partly sent. Descriptors go with a frame's
    // first byte, so a frame not yet begun keeps copies of its own.
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        std::vector<base::UniqueFd> fds;
    };
    // This mutex may be held when the connection's own mutex is taken, as description() does in
    // sendMessage(). Nothing may therefore lock outMutex while it holds Impl::mutex, or two
    // threads could wait for each other.
    std::mutex outMutex;
    std::deque<Outgoing> out;
    std::size_t outBytes = 0;
    // True from the moment the first frame is left waiting until writable() has emptied the queue.
    // The loop turns it into EPOLLOUT whenever it registers or rearms the socket.
    bool watchingOut = false;
    bool closed = false;        // cut off: nothing more is written
    std::uint64_t token = 0;    // its registration with the I/O threads
    bool registered = false;
};

namespace {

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
        // Descriptors are attached only while no byte has gone out. Once a send has taken even one
        // byte they have left with it, and attaching them again would deliver them twice.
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

// The I/O threads of the process: one epoll set with every resumed
// connection's socket (edge-triggered), served by a few threads that read
// without blocking, run handlers whose queue is idle and write what waited.
// A thread that takes an event while no other waits for the next starts
// another (up to kMaxThreads), so that a handler that blocks holds back only
// its own connection; threads beyond the first end after a while without
// events. Never destroyed, so that work still running while the process
// exits finds it.
class IoLoop {
public:
    static IoLoop& instance()
    {
        static IoLoop* const loop = new IoLoop();
        return *loop;
    }

    // Registers the channel; the loop holds the connection alive until the
    // channel ends. Called with nothing of the channel locked.
    bool add(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Connection::Channel>& channel)
    {
        if (!epoll_) {
            return false;
        }
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex_);
            token = nextToken_++;
            // Entered before epoll learns of the socket, because an event can fire the moment
            // EPOLL_CTL_ADD returns and run() drops events whose token it does not find.
            entries_.emplace(token, Entry{connection, channel});
        }
        bool ok = false;
        {
            std::lock_guard outLock(channel->outMutex);
            // Token, registration and mask are settled under outMutex, the lock rearm() relies on.
            // A frame that began waiting before the socket was registered has already set
            // watchingOut, while its rearm() did nothing; the mask taken here makes up for that.
            channel->token = token;
            epoll_event event{};
            event.events = mask(channel->watchingOut);
            event.data.u64 = token;
            ok = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, channel->fd.get(), &event) == 0;
            channel->registered = ok;
        }
        if (!ok) {
            std::lock_guard lock(mutex_);
            entries_.erase(token);
            return false;
        }
        std::lock_guard lock(mutex_);
        // The first thread starts with the first registered socket. run() lets a thread end only
        // while another remains, so from here on the count does not fall back to zero.
        if (threads_ == 0) {
            startThreadLocked();
        }
        return true;
    }

    // Once the channel has ended (the thread that saw its end).
    void remove(Connection::Channel& channel)
    {
        {
            std::lock_guard outLock(channel.outMutex);
            if (channel.registered) {
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel.fd.get(), nullptr);
                channel.registered = false;
            }
        }
        // Declared ahead of the lock and so destroyed after it is released. Dropping the last
        // reference to a connection runs its destructor and those of its handlers, which must not
        // happen under mutex_.
        Entry gone;  // released outside the lock
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(channel.token); it != entries_.end()) {
            gone = std::move(it->second);
            entries_.erase(it);
        }
    }

    // With the channel's outMutex held: whether writability is wanted too.
    // Modifying also queues an event when the socket is ready already.
    void rearm(Connection::Channel& channel)
    {
        if (!channel.registered) {
            return;
        }
        epoll_event event{};
        event.events = mask(channel.watchingOut);
        event.data.u64 = channel.token;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, channel.fd.get(), &event);
    }

private:
    static constexpr int kMaxThreads = 32;
    static constexpr int kIdleEndMs = 10000;

    struct Entry {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Connection::Channel> channel;
    };

    IoLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (!epoll_) {
            xpcLog().write(log::Type::Error, errnoText("epoll_create1"));
        }
    }

    static std::uint32_t mask(bool out) { return EPOLLIN | EPOLLRDHUP | EPOLLET | (out ? EPOLLOUT : 0u); }

    void startThreadLocked()
    {
        // The new thread is counted as waiting before it runs. Otherwise a thread taking an event
        // in the meantime would see nobody waiting and start one more than needed.
        ++threads_;
        ++waiting_;
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        for (;;) {
            epoll_event event{};
            const int n = ::epoll_wait(epoll_.get(), &event, 1, kIdleEndMs);
            std::unique_lock lock(mutex_);
            // A timeout ends this thread unless it is the last one; an interrupted wait just
            // starts over. In the latter case the thread was never taken off the waiting count, so
            // nothing has to be put back.
            if (n <= 0) {
                if (n == 0 && threads_ > 1) {
                    --threads_;
                    --waiting_;
                    return;
                }
                continue;
            }
            // With one thread, taking an event brings waiting_ from 1 to 0, so a second is started
            // and waiting_ is 1 again before the first runs any handler. At kMaxThreads no more
            // are added, and events wait until a thread comes back.
            --waiting_;
            if (waiting_ == 0 && threads_ < kMaxThreads) {
                startThreadLocked();
            }
            Entry entry;
            // Events carry a token instead of a pointer, and tokens are not used twice. An event
            // still under way when its channel was removed finds no entry and is dropped. The
            // copied entry keeps connection and channel alive while they are served without the
            // lock.
            if (auto it = entries_.find(event.data.u64); it != entries_.end()) {
                entry = it->second;
            }
            lock.unlock();
            if (entry.connection) {
                if ((event.events & EPOLLOUT) != 0) {
                    entry.connection->writable(*entry.channel);
                }
                // A hang-up or error also counts as readable, so that reading goes on to find the
                // end of the stream. It is passed on as well, since a paused channel would
                // otherwise not read and not notice.
                if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    entry.connection->readable(entry.channel, (event.events & (EPOLLHUP | EPOLLERR)) != 0);
                }
            }
            // The last reference to a connection may go here, outside
            // anything of its own on the stack.
            entry = {};
            lock.lock();
            ++waiting_;
        }
    }

    const base::UniqueFd epoll_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t nextToken_ = 1;
    int threads_ = 0;
    int waiting_ = 0;  // threads in (or on their way to) epoll_wait
};

struct Connection::Impl {
    // A call that waits for its reply. `generation` names the socket it went out on and is -1
    // until send() knows it, so that failPending() leaves a call alone whose sending is not
    // finished. The expected reply kinds are copied, as the interface may be replaced before the
    // reply comes.
    struct Pending {
        ReplyHandler reply;
        std::shared_ptr<const ErrorHandler> error;
        std::vector<KindSet> replyKinds;
        int generation = 0;
    };

    mutable std::mutex mutex;
    // Taken before `mutex` where both are needed. It keeps two senders from opening a socket each,
    // while `mutex` stays free during a connect that may block.
    std::mutex writeMutex;  // a named service's connecting
    Interface remote;
    Interface exported;
    std::shared_ptr<ExportedObject> object;
    std::shared_ptr<dispatch::SerialQueue> queue;
    std::function<void()> interruption;
    std::function<void()> invalidation;
    bool resumed = false;
    bool invalid = false;
    std::shared_ptr<Channel> channel;
    // 0 while there has been no socket. Endpoint and accepted connections stay at 1; a named
    // service's connection counts up with each new socket.
    int generation = 0;
    // An accepted connection's place under its listener's limit.
    std::shared_ptr<void> admission;
    // Calls read that wait for their reply; at kMaxCallsInFlight reading
    // pauses, so that a peer that sends call after call without reading
    // the replies cannot pile up work without end.
    std::atomic<int> callsInFlight{0};
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Pending> pending;

    std::shared_ptr<Channel> currentChannel() const
    {
        std::lock_guard lock(mutex);
        return channel;
    }
};

// Shared by the copies of a Reply, so that they can answer once between them. The reference to the
// connection is weak: a handler that keeps its Reply for long does not keep the connection alive.
struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::atomic<bool> done{false};

    bool send(const Message& message)
    {
        // An id of 0 marks a one-way call, for which nothing is sent. The exchange lets one of
        // several competing answers through; the others get false.
        if (id == 0 || done.exchange(true)) {
            return false;
        }
        auto conn = connection.lock();
        if (!conn) {
            return false;
        }
        Error error;
        const bool sent = conn->sendMessage(message, &error);
        // Called whether or not the send succeeded: handle() counted this call when it came in,
        // and a missed decrement would in time leave the connection paused for good.
        conn->callFinished();
        return sent;
    }

    ~State()
    {
        // Runs when the last copy of the Reply is gone. A caller whose handler returned without
        // answering, or was skipped after an invalidation, is told so where the connection still
        // permits it, and the call leaves the count of those in flight.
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
    if (impl_->channel) {
        impl_->channel->cut();
    }
}

std::shared_ptr<Connection> Connection::toService(const std::string& machServiceName)
{
    return std::shared_ptr<Connection>(new Connection(Origin::Service, machServiceName));
}

std::shared_ptr<Connection> Connection::fromEndpoint(Endpoint endpoint)
{
    auto connection = std::shared_ptr<Connection>(new Connection(Origin::Endpoint, "endpoint"));
    base::UniqueFd fd = endpoint.take();
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    // Only a Unix stream socket can carry frames with descriptors beside them, so anything else
    // makes the connection invalid from birth. It is still returned, and resume() then reports the
    // invalidation. getsockopt overwrites `length`, hence the reset before the second query.
    const bool usable = fd.valid() && ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                        domain == AF_UNIX && (length = sizeof type, true) &&
                        ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    if (!usable) {
        connection->impl_->invalid = true;
        return connection;
    }
    // For a socket pair the kernel reports whoever created the pair. The peer shown for an
    // endpoint is therefore the process that made it, even if the other end has since been passed
    // on.
    connection->peer_ = credentialsOf(fd.get());
    connection->impl_->channel = std::make_shared<Channel>(std::move(fd), 1);
    connection->impl_->generation = 1;
    return connection;
}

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

void Connection::setQueue(std::shared_ptr<dispatch::SerialQueue> queue)
{
    std::lock_guard lock(impl_->mutex);
    impl_->queue = std::move(queue);
}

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

dispatch::SerialQueue& Connection::queue()
{
    // The reference outlives the lock, so it is good only while the queue is not replaced;
    // setQueue() belongs before resume(), which makes the default queue if none was set.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->queue) {
        impl_->queue =
            std::make_shared<dispatch::SerialQueue>("xpc." + name_, dispatch::SerialQueue::SharedThreads{});
    }
    return *impl_->queue;
}

PeerCredentials Connection::peer() const
{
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
        // A named service's connection has no channel at this point and leaves the generation at
        // 0: its socket is opened by the first message, in ensureSocket(). The others start
        // reading now.
        if (impl_->channel) {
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
    std::shared_ptr<Channel> channel;
    std::shared_ptr<void> admission;
    std::map<std::uint64_t, Impl::Pending> pending;
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->mutex);
        // Normally the first caller wins and later ones return. resume() passes evenIfInvalid for
        // a connection that was invalid before it was resumed, so that its invalidation handler
        // runs as well.
        if (impl_->invalid && !evenIfInvalid) {
            return;
        }
        impl_->invalid = true;
        // Everything the connection holds is moved out under the lock in one step. Whoever comes
        // later finds it invalid and without a channel, and the calls that were waiting belong to
        // this thread alone. The admission goes when this function returns, which frees the place
        // under the listener's limit.
        channel = std::move(impl_->channel);
        admission = std::move(impl_->admission);
        pending.swap(impl_->pending);
        handler = std::move(impl_->invalidation);
        impl_->interruption = nullptr;
    }
    if (channel) {
        // Its I/O thread sees the end and lets go of it.
        channel->cut();
    }
    // The order on the queue matters to users: first the error handlers of unanswered calls, then
    // the invalidation handler, and last the release of the exported object, so that method
    // handlers queued earlier have finished with it.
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
    // The proxy holds the connection weakly, so keeping a proxy does not keep the connection open.
    // The error handler is shared by the calls made through the proxy and must bear being called
    // more than once.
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
    // Answers from the local interface table; the peer is not asked.
    std::lock_guard lock(connection->impl_->mutex);
    return connection->impl_->remote.find(selector) != nullptr;
}

bool RemoteProxy::call(const std::string& selector, Array arguments, ReplyHandler reply) const
{
    auto connection = connection_.lock();
    // With the connection gone there is no queue to report on, so the false result is the caller's
    // only notice; the error handler is not called.
    if (!connection) {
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
        // An open channel is used as it is. Without one, only a named service can be connected
        // again; an endpoint or accepted connection cannot recreate its socket and has ended.
        if (impl_->channel) {
            return true;
        }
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
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = {ErrorCode::Interrupted, errnoText(("service " + name_ + " not available").c_str())};
        return false;
    }
    PeerCredentials who = credentialsOf(fd.get());
    int generation = 0;
    {
        // The connect ran without this lock, so the connection may have been invalidated
        // meanwhile. The check is therefore repeated before the socket is installed; on failure
        // the new descriptor closes as `fd` goes out of scope.
        std::lock_guard lock(impl_->mutex);
        peer_ = std::move(who);
        if (impl_->invalid) {
            *error = {ErrorCode::Invalid, "the connection was invalidated"};
            return false;
        }
        generation = ++impl_->generation;
        impl_->channel = std::make_shared<Channel>(std::move(fd), generation);
    }
    // Called with `mutex` released, since startReader() locks it again. If the socket cannot be
    // watched, startReader() ends the channel itself, which is why sendMessage() still checks for
    // a missing channel after success here.
    startReader(generation);
    return true;
}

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
    // The code tells the caller whether trying again makes sense: a named service may return and
    // counts as interrupted, while other connections are over.
    const Error ended{origin_ == Origin::Service ? ErrorCode::Interrupted : ErrorCode::Invalid,
                      "the connection has ended"};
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
    // Encoding runs without a lock, so a large message does not hold up other senders. The channel
    // can be closed in that time, hence the second look at `closed` below.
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
    // Writing directly is allowed only when nothing waits. Otherwise this frame would overtake
    // earlier ones, or land in the middle of one that is partly sent.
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
    // The frame's descriptors are borrowed from the message, which may be gone by the time the
    // socket takes more, so a frame that has not begun gets duplicates of its own. If any byte
    // went out, the descriptors went along and none are kept.
    if (sent == 0) {
        for (int fd : frame.fds) {
            outgoing.fds.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!outgoing.fds.back()) {
                *error = {ErrorCode::Remote, errnoText("dup")};
                return false;
            }
        }
    }
    // Only the unsent rest counts: a frame of 1000 bytes of which 300 went out adds 700. The limit
    // is checked after adding, so the frame that crosses it is refused and ends the connection
    // along with what waited before it.
    channel->outBytes += frame.bytes.size() - sent;
    outgoing.bytes = std::move(frame.bytes);
    outgoing.offset = sent;
    channel->out.push_back(std::move(outgoing));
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
    // The rearm asks for writability and queues an event if the socket has become writable since
    // the failed send, so that change is not lost although the events are edge-triggered.
    if (!channel->watchingOut) {
        channel->watchingOut = true;
        IoLoop::instance().rearm(*channel);
    }
    return true;
}

void Connection::callFinished()
{
    // With a limit of N, the reply that brings the count from N to N - 1 gets past this test. The
    // count is lowered before readMutex is taken, and the reader checks it again under that mutex
    // before pausing; so either the reader sees the free place or this thread sees `paused`.
    if (impl_->callsInFlight.fetch_sub(1) - 1 >= kMaxCallsInFlight) {
        return;
    }
    const std::shared_ptr<Channel> channel = impl_->currentChannel();
    if (!channel) {
        return;
    }
    {
        std::lock_guard lock(channel->readMutex);
        if (!channel->paused) {
            return;
        }
        channel->paused = false;
    }
    // An event for what waits in the socket, taken by an I/O thread.
    std::lock_guard outLock(channel->outMutex);
    IoLoop::instance().rearm(*channel);
}

void Connection::writable(Channel& channel)
{
    std::lock_guard outLock(channel.outMutex);
    while (!channel.closed && !channel.out.empty()) {
        Channel::Outgoing& front = channel.out.front();
        std::vector<int> fds;
        for (const auto& fd : front.fds) {
            fds.push_back(fd.get());
        }
        const std::size_t before = front.offset;
        const SendResult result = sendSome(channel.fd.get(), front.bytes, front.offset, fds.data(), fds.size());
        // The waiting total shrinks by what this round sent, even when the frame is not finished,
        // so the limit in sendMessage() works with the true backlog.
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
    // Nothing waits any more, so writability is no longer of interest. Left on, it would wake a
    // thread for nothing each time the peer makes room.
    if (channel.watchingOut) {
        channel.watchingOut = false;
        IoLoop::instance().rearm(channel);
    }
}

// True means that the message was sent or queued, not that it was handled. On false the proxy's
// error handler, if there is one, is queued with the reason, so a caller needs to look at only one
// of the two. Unknown selectors, wrong argument kinds and a reply handler for a method without
// reply are refused before anything goes out.
bool Connection::send(const RemoteProxy& proxy, const std::string& selector, Array arguments,
                      ReplyHandler reply)
{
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
    // Without a reply handler the id stays 0, which tells the other side that no answer is wanted;
    // such a call leaves no entry behind.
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
    // Another thread may have ended this socket, and for a service even opened the next one, since
    // the caller noted the generation. Only the channel that was meant is registered.
    if (!channel || channel->generation != generation) {
        return;
    }
    if (!IoLoop::instance().add(shared_from_this(), channel)) {
        xpcLog().write(log::Type::Error, description() + ": " + errnoText("cannot watch the socket"));
        channel->cut();
        onEnd(generation);
    }
}

void Connection::readable(const std::shared_ptr<Channel>& channel, bool hangUp)
{
    {
        std::unique_lock lock(channel->readMutex);
        if (channel->ended) {
            return;
        }
        if (channel->paused && hangUp && !channel->busy) {
            // Gone for good: its unread calls could not be answered, and
            // waiting for the ones in flight would hide its end.
            channel->ended = true;
            lock.unlock();
            IoLoop::instance().remove(*channel);
            onEnd(channel->generation);
            return;
        }
        // Events are edge-triggered and this one is not repeated, so it must leave a mark for the
        // thread that is reading. That thread looks at `again` under the same mutex before it
        // gives up `busy`; new data is thus either read by it or announced afresh.
        if (channel->busy || channel->paused) {
            channel->again = true;
            return;
        }
        channel->busy = true;
    }
    for (;;) {
        const ReadResult result = readSome(*channel);
        std::unique_lock lock(channel->readMutex);
        if (result == ReadResult::Paused) {
            // The last reply may have gone out between the count in readSome() and this lock. Its
            // callFinished() then found nothing paused and will not come back, so pausing now
            // could leave the channel asleep.
            if (impl_->callsInFlight.load() < kMaxCallsInFlight) {
                continue;  // answered meanwhile
            }
            channel->paused = true;  // callFinished() resumes it
            channel->busy = false;
            return;
        }
        if (result == ReadResult::End) {
            channel->ended = true;
            channel->busy = false;
            break;
        }
        // This socket still has data after a full turn. Rearming queues a fresh event for it,
        // which gives other connections their turn; readMutex is released first so that the two
        // channel locks are not nested.
        if (result == ReadResult::More) {
            // Behind the other connections' events, not before them.
            channel->busy = false;
            channel->again = false;
            lock.unlock();
            std::lock_guard outLock(channel->outMutex);
            IoLoop::instance().rearm(*channel);
            return;
        }
        if (channel->again) {
            channel->again = false;
            continue;
        }
        channel->busy = false;
        return;
    }
    // Reached after the end alone. `ended` turns later events away, so the loop's entry is dropped
    // and onEnd() is called once for this channel from here, with no channel lock held.
    IoLoop::instance().remove(*channel);
    onEnd(channel->generation);
}

Connection::ReadResult Connection::readSome(Channel& channel)
{
    // One buffer per thread serves its connections in turn. It is in use only from the receive to
    // the end of feed(), before any handler runs, so a handler that waits on another connection in
    // this thread may overwrite it.
    thread_local std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<FrameReader::Event> events;
    FrameReader& reader = channel.reader;
    try {
        // At most 16 receives of up to 64 KiB, so about 1 MiB per turn, keep a busy peer from
        // occupying the thread. The in-flight limit is checked before each receive, and the calls
        // within one receive may go beyond it.
        for (int round = 0; round < 16; ++round) {
            if (impl_->callsInFlight.load() >= kMaxCallsInFlight) {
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
                return ReadResult::Drained;
            }
            std::vector<base::UniqueFd> fds;
            // A failed receive leaves the control data unset, hence the test of n. Each descriptor
            // is owned from here on and is closed on any early return. The count comes from the
            // length: for three descriptors the payload is 12 bytes, and 12 / 4 = 3.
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
            if (n <= 0) {
                return ReadResult::End;
            }
            // The kernel dropped descriptors that did not fit. Frames refer to theirs by index, so
            // the rest could no longer be matched and the stream cannot go on.
            if ((header.msg_flags & MSG_CTRUNC) != 0) {
                xpcLog().write(log::Type::Error, description() + ": descriptors lost in transit; closing");
                return ReadResult::End;
            }
            events.clear();
            reader.feed(buffer.data(), static_cast<std::size_t>(n), std::move(fds), events);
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
                // An oversize call is answered with an error to the peer. An oversize reply or
                // error belongs to a call made here, so it is turned into a local error and passed
                // to handle(), which fails that call instead of leaving it waiting.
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
            // Checked after the events are handled, so complete frames that came ahead of the
            // malformed one are still delivered.
            if (reader.failed()) {
                return ReadResult::End;
            }
        }
    } catch (const std::exception& e) {
        xpcLog().write(log::Type::Error, description() + ": reader stopped: " + e.what());
        return ReadResult::End;
    }
    return ReadResult::More;
}

void Connection::failPending(int generation, const Error& error)
{
    // Handlers are collected under the lock and queued after it is released, since queue() takes
    // the same mutex. Entries still at -1 do not match and are left to send().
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
        // The end of an older socket, reported late, must not tear down its successor, and after
        // an invalidation there is nothing left to do.
        if (impl_->invalid || generation != impl_->generation) {
            return;
        }
        if (impl_->channel) {
            impl_->channel->cut();
        }
        impl_->channel.reset();
        interrupted = origin_ == Origin::Service;
    }
    // Only a named service outlives its socket: it loses the channel but stays valid, and the next
    // message connects again under a higher generation. The call to invalidate() waits until the
    // lock is released because it takes the same mutex.
    if (!interrupted) {
        invalidate();
        return;
    }
    // The failed calls are queued ahead of the interruption handler, so that handler may start
    // afresh knowing they have been reported. The handler is copied rather than moved, as the
    // service can go away more than once.
    failPending(generation, {ErrorCode::Interrupted, "the service went away"});
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->mutex);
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
        std::shared_ptr<ExportedObject> object;
        const MethodSpec* spec = nullptr;
        std::string problem;
        ErrorCode code = ErrorCode::UnknownSelector;
        {
            std::lock_guard lock(impl_->mutex);
            object = impl_->object;
            spec = impl_->exported.find(message.selector);
            // A method must be both declared in the exported interface and implemented by the
            // object. The spec and the object's table are looked at under the lock; the object
            // reference taken here keeps the object alive for the queued call.
            if (spec == nullptr || !object || object->handler(message.selector) == nullptr) {
                problem = message.selector + " is not served here";
            } else if (std::string mismatch = checkKinds(spec->arguments, message.values); !mismatch.empty()) {
                code = ErrorCode::InvalidArguments;
                problem = message.selector + ": " + mismatch;
            } else if (message.id != 0 && !spec->takesReply) {
                code = ErrorCode::InvalidArguments;
                problem = message.selector + " takes no reply";
            }
        }
        auto reply = std::make_shared<Reply::State>();
        reply->connection = weak_from_this();
        reply->id = message.id;
        // Counted before a refusal can be sent, because answering through the reply state lowers
        // the count again. One-way calls are not counted, and refusals of them are only logged.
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
        queue().asyncOrRunHere([self = shared_from_this(), object, message = std::move(message),
                                handle]() mutable {
            // The call may have waited on the queue while the connection ended. Returning here
            // drops the reply state, whose destructor does the remaining bookkeeping.
            if (self->invalidated()) {
                return;  // nothing starts once the connection is over
            }
            CallContext context{self, self->peer(), message.selector};
            const MethodHandler* handler = object->handler(message.selector);
            (*handler)(context, std::move(message.values), std::move(handle));
        });
        return;
    }
    Impl::Pending pending;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the entry out under the lock decides who answers the caller. A second reply with
        // the same id, or one that comes after the call was failed, finds nothing and is ignored.
        auto it = impl_->pending.find(message.id);
        if (it == impl_->pending.end()) {
            return;  // a reply to nothing we asked (or already failed): dropped
        }
        pending = std::move(it->second);
        impl_->pending.erase(it);
    }
    auto& q = queue();
    if (message.type == MessageType::Error) {
        if (pending.error && *pending.error) {
            q.asyncOrRunHere(
                [handler = pending.error, error = Error{message.code, message.text}] { (*handler)(error); });
        }
        return;
    }
    // The peer's values are held to the kinds the interface promised when the call was made, so a
    // reply handler can rely on their number and kinds. A mismatch goes to the error handler
    // instead.
    if (std::string mismatch = checkKinds(pending.replyKinds, message.values); !mismatch.empty()) {
        if (pending.error && *pending.error) {
            q.asyncOrRunHere([handler = pending.error,
                              error = Error{ErrorCode::InvalidArguments, "reply: " + mismatch}] {
                (*handler)(error);
            });
        }
        return;
    }
    q.asyncOrRunHere([self = shared_from_this(), reply = std::move(pending.reply),
                      values = std::move(message.values)]() mutable {
        if (!self->invalidated()) {
            reply(std::move(values));
        }
    });
}

// ---------------------------------------------------------------- listener

std::filesystem::path servicePath(const std::string& machServiceName)
{
    return paths::runDir() / "xpc" / machServiceName;
}

struct Listener::Impl {
    std::mutex mutex;
    Delegate delegate;
    base::UniqueFd socket;
    bool anonymous = false;
    bool resumed = false;
    bool invalid = false;
    PeerPolicy policy;
    // Remembered to recognise this listener's own socket file later, as another process may have
    // put its own in the same place.
    ino_t inode = 0;
    std::thread acceptor;
    std::size_t limit = kDefaultConnectionLimit;
    // Accepted connections not yet ended; each holds one admission.
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

// An accepted connection's place under its listener's limit, given back
// when the connection ends.
std::shared_ptr<void> admit(const std::shared_ptr<std::atomic<std::size_t>>& open)
{
    // The pointer is null, but a shared_ptr made with a deleter runs it all the same when the last
    // copy goes. That lowers the count exactly once, whether the connection is invalidated or
    // simply destroyed.
    ++*open;
    return std::shared_ptr<void>(nullptr, [open](void*) { --*open; });
}

}  // namespace

Listener::Listener() : impl_(std::make_unique<Impl>()) {}

Listener::~Listener()
{
    invalidate();
}

std::unique_ptr<Listener> Listener::anonymous()
{
    std::unique_ptr<Listener> listener(new Listener());
    listener->impl_->anonymous = true;
    return listener;
}

std::unique_ptr<Listener> Listener::forService(const std::string& machServiceName, const PeerPolicy& policy,
                                               std::string* error)
{
    // The name becomes a single file name under the service directory, so a slash must not lead
    // elsewhere. A leading dot is kept for the temporary names used below.
    if (machServiceName.empty() || machServiceName.find('/') != std::string::npos || machServiceName[0] == '.') {
        *error = "bad service name: " + machServiceName;
        return nullptr;
    }
    const std::filesystem::path path = servicePath(machServiceName);
    if (!paths::ensureDir(path.parent_path(), error)) {
        return nullptr;
    }
    sockaddr_un address{};
    if (!fillAddress(path, address, error)) {
        return nullptr;
    }
    struct stat existing {};
    // lstat does not follow links, so a symbolic link counts as something that is not a socket and
    // is left alone. For a socket, a successful connect shows that somebody is serving it;
    // otherwise the file is taken as left over and removed.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path.string() + " exists and is not a socket";
            return nullptr;
        }
        base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            *error = "service " + machServiceName + " is already being served";
            return nullptr;
        }
        ::unlink(path.c_str());  // a stale socket of an ended process
    }
    // Bound under a temporary name, given its mode and group, then renamed
    // into place, so that the service's name never exists with looser
    // permissions.
    const std::filesystem::path temporary =
        path.parent_path() / ("." + machServiceName + "." + std::to_string(::getpid()) + ".tmp");
    // The temporary path is longer than the final one and needs its own length check: service
    // "a.b" in process 42 uses ".a.b.42.tmp". A name that just fits as a service can therefore
    // still be refused here.
    sockaddr_un temporaryAddress{};
    if (!fillAddress(temporary, temporaryAddress, error)) {
        return nullptr;
    }
    ::unlink(temporary.c_str());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errnoText("socket");
        return nullptr;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof temporaryAddress) != 0) {
        *error = errnoText(("bind " + temporary.string()).c_str());
        return nullptr;
    }
    // The steps run in this order and stop at the first failure. Listening comes before the
    // rename, so a client that finds the service's name can connect at once. The owner is left as
    // it is, and the group is changed only if it differs from the process's own.
    if (::chmod(temporary.c_str(), 0660) != 0 ||
        (policy.group != ::getegid() && ::chown(temporary.c_str(), static_cast<uid_t>(-1), policy.group) != 0) ||
        ::listen(fd.get(), 128) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = errnoText(("set up " + path.string()).c_str());
        ::unlink(temporary.c_str());
        return nullptr;
    }
    struct stat bound {};
    ::lstat(path.c_str(), &bound);

    std::unique_ptr<Listener> listener(new Listener());
    listener->path_ = path;
    listener->impl_->socket = std::move(fd);
    listener->impl_->policy = policy;
    listener->impl_->inode = bound.st_ino;
    return listener;
}

void Listener::setDelegate(Delegate delegate)
{
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

void Listener::setConnectionLimit(std::size_t limit)
{
    std::lock_guard lock(impl_->mutex);
    impl_->limit = limit;
}

void Listener::resume()
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->resumed || impl_->invalid) {
        return;
    }
    impl_->resumed = true;
    // An anonymous listener has no socket to accept on; its connections come from endpoint().
    if (impl_->anonymous) {
        return;
    }
    // The thread uses a plain pointer to the state, which is sound because invalidate(), called by
    // the destructor too, joins it first. The limit is copied here, so setConnectionLimit() has to
    // come before resume() to have an effect.
    impl_->acceptor = std::thread([impl = impl_.get(), path = path_, limit = impl_->limit] {
        // Refusals for the limit are logged once a second at most, with
        // how many there were.
        std::size_t refusedSince = 0;
        auto lastRefusalLog = std::chrono::steady_clock::time_point{};
        for (;;) {
            base::UniqueFd accepted(::accept4(impl->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors, accept would fail again at once, so the thread waits 50
                    // ms for some to be closed rather than spin.
                    if (errno == EMFILE || errno == ENFILE) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    continue;
                }
                return;  // shut down
            }
            // With a limit of 100, the 101st connection is turned away. Only this thread admits
            // connections, so the count cannot rise between this test and the admission below.
            if (impl->open->load() >= limit) {
                ++refusedSince;
                const auto now = std::chrono::steady_clock::now();
                if (now - lastRefusalLog >= std::chrono::seconds(1)) {
                    xpcLog().write(log::Type::Error, "refused " + std::to_string(refusedSince) +
                                                         " connection(s) to " + path.filename().string() + ": " +
                                                         std::to_string(limit) + " connections are open");
                    lastRefusalLog = now;
                    refusedSince = 0;
                }
                continue;  // closed as it goes
            }
            PeerCredentials peer = credentialsOf(accepted.get());
            if (!impl->policy.allows(peer)) {
                xpcLog().write(log::Type::Error, "refused a connection to " + path.filename().string() +
                                                     " from uid " + std::to_string(peer.uid) + " pid " +
                                                     std::to_string(peer.pid));
                continue;
            }
            auto connection = std::shared_ptr<Connection>(
                new Connection(Connection::Origin::Accepted, path.filename().string()));
            connection->peer_ = std::move(peer);
            connection->impl_->channel = std::make_shared<Connection::Channel>(std::move(accepted), 1);
            connection->impl_->generation = 1;
            connection->impl_->admission = admit(impl->open);
            // The delegate is copied so that it runs without the mutex and may itself call setters
            // of the listener. A connection that it neither resumes nor keeps is closed when the
            // loop turn ends.
            Delegate delegate;
            {
                std::lock_guard lock(impl->mutex);
                delegate = impl->delegate;
            }
            try {
                if (!delegate || !delegate(connection)) {
                    connection->invalidate();
                }
            } catch (const std::exception& e) {
                xpcLog().write(log::Type::Error, std::string("listener delegate failed: ") + e.what());
                connection->invalidate();
            }
        }
    });
}

void Listener::invalidate()
{
    std::thread acceptor;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->invalid) {
            return;
        }
        impl_->invalid = true;
        // The shutdown wakes the acceptor out of accept4. Closing must wait until after the join,
        // as the descriptor number could otherwise be reused while that thread still accepts on
        // it.
        if (impl_->socket) {
            ::shutdown(impl_->socket.get(), SHUT_RDWR);
        }
        // Moved out and joined without the mutex, which the acceptor needs to fetch the delegate.
        // As it is a join, this must not be called from the delegate on the acceptor thread.
        acceptor = std::move(impl_->acceptor);
    }
    if (acceptor.joinable()) {
        acceptor.join();
    }
    // Remove the name only while it is still this listener's socket.
    struct stat current {};
    if (!path_.empty() && ::lstat(path_.c_str(), &current) == 0 && current.st_ino == impl_->inode) {
        ::unlink(path_.c_str());
    }
    impl_->socket.reset();
}

Endpoint Listener::endpoint()
{
    // Each call makes a new socket pair and with it one connection: this end goes to the delegate,
    // the other travels in the returned endpoint. An empty endpoint comes back when the listener
    // is not anonymous, the pair cannot be made or the delegate declines; in the last case both
    // ends are closed.
    int pair[2];
    if (!impl_->anonymous || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    base::UniqueFd kept(pair[0]);
    Endpoint endpoint{base::UniqueFd(pair[1])};
    auto connection = std::shared_ptr<Connection>(new Connection(Connection::Origin::Endpoint, "anonymous"));
    // The pair was created here, so the credentials are this process's own and do not say who will
    // hold the other end.
    connection->peer_ = credentialsOf(kept.get());
    connection->impl_->channel = std::make_shared<Connection::Channel>(std::move(kept), 1);
    connection->impl_->generation = 1;
    Delegate delegate;
    {
        std::lock_guard lock(impl_->mutex);
        delegate = impl_->delegate;
    }
    if (!delegate || !delegate(connection)) {
        connection->invalidate();
        return {};
    }
    return endpoint;
}

// ---------------------------------------------------------------- helpers

void Connection::readWhileWaiting(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                                  int wakeFd)
{
    const std::shared_ptr<Channel> channel = impl_->currentChannel();
    if (!channel) {
        return;
    }
    {
        // Claims the socket just as an I/O thread does. If one is reading already, or the channel
        // is paused or ended, this returns at once and the caller falls back to waiting for the
        // result.
        std::lock_guard lock(channel->readMutex);
        if (channel->ended || channel->busy || channel->paused) {
            return;  // an I/O thread delivers
        }
        channel->busy = true;
    }
    ReadResult result = ReadResult::Drained;
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not a busy loop with timeout
        // 0. The cap of 1000 ms has done() looked at again at least once a second.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{channel->fd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 1000)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0 && fds[1].revents != 0) {
            break;  // finished on another thread
        }
        if (n > 0 && fds[0].revents != 0) {
            // A hang-up or error on the socket comes this way too, and readSome() turns it into an
            // end. Anything but a drained socket leaves the loop, since the I/O threads are to
            // take over.
            result = readSome(*channel);
            if (result != ReadResult::Drained) {
                break;
            }
        }
    }
    // The socket goes back to the I/O threads, with an event for whatever
    // came that this thread did not read.
    bool rearm = false;
    {
        std::lock_guard lock(channel->readMutex);
        if (result == ReadResult::End) {
            // The same three outcomes as in readable(). A pause that a reply has lifted meanwhile
            // counts as a normal hand-back. `again` may be cleared, because the rearm below raises
            // a new event for whatever is waiting.
            channel->ended = true;
        } else if (result == ReadResult::Paused && impl_->callsInFlight.load() >= kMaxCallsInFlight) {
            channel->paused = true;  // callFinished() resumes it
        } else {
            rearm = true;
        }
        channel->busy = false;
        channel->again = false;
    }
    if (result == ReadResult::End) {
        IoLoop::instance().remove(*channel);
        onEnd(channel->generation);
    } else if (rearm) {
        std::lock_guard outLock(channel->outMutex);
        IoLoop::instance().rearm(*channel);
    }
}

SyncResult callAndWait(const std::shared_ptr<Connection>& connection, const std::string& selector,
                       Array arguments, std::chrono::milliseconds timeout)
{
    // The waiting thread reads the connection's socket itself while no I/O
    // thread does, so that the reply needs no hand-over from one; a reply
    // handler that runs elsewhere (its queue was busy) wakes it through
    // the thread's own event descriptor.
    thread_local const base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Held jointly by this call and its handlers, since a reply may arrive after the timeout, when
    // the caller's stack frame is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        SyncResult result;
        bool done = false;
        int wakeFd = -1;
        std::thread::id waiter;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](auto apply) {
        std::lock_guard lock(shared->mutex);
        // The first outcome stands, and later ones are ignored. The event descriptor is written
        // only from another thread; the waiter itself sees `done` as soon as the handler returns.
        if (!shared->done) {
            apply(shared->result);
            shared->done = true;
            shared->cv.notify_all();
            if (shared->wakeFd >= 0 && shared->waiter != std::this_thread::get_id()) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(shared->wakeFd, &one, sizeof one);
            }
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (wake) {
        // A handler may have written to the descriptor just as an earlier call on this thread saw
        // its result. That leftover is read away here, or the new wait would end at once; being
        // non-blocking, the read returns immediately when there is none.
        std::uint64_t stale = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake.get(), &stale, sizeof stale);
        std::lock_guard lock(shared->mutex);
        shared->wakeFd = wake.get();
        shared->waiter = std::this_thread::get_id();
    }
    RemoteProxy proxy =
        connection->remoteObjectProxy([finish](const Error& error) { finish([&](SyncResult& r) { r.error = error; }); });
    // A reply handler is always passed, so a method declared without a reply is refused and the
    // result carries that error. A refusal reaches the waiter through the same error handler as a
    // remote failure.
    proxy.call(selector, std::move(arguments),
               [finish](Array values) { finish([&](SyncResult& r) { r.values = std::move(values); }); });
    if (wake) {
        connection->readWhileWaiting(
            [&] {
                std::lock_guard lock(shared->mutex);
                return shared->done;
            },
            deadline, wake.get());
        std::lock_guard lock(shared->mutex);
        // Cleared under the mutex that finish() holds while writing, so a late reply cannot
        // disturb the thread's next call or touch a descriptor closed with the thread.
        shared->wakeFd = -1;  // nothing writes to it once this call is over
    }
    std::unique_lock lock(shared->mutex);
    // Covers the cases in which this thread did not read the socket or stopped early, for whatever
    // time is left. The deadline was fixed before sending, so connecting and reading count towards
    // it. When `done` is already set this returns without waiting.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
        SyncResult result;
        result.timedOut = true;
        return result;
    }
    return shared->result;
}

}  // namespace platform::xpc
