#include "platform/xpc/internal.h"
#include "platform/xpc/reactor.h"

#include "platform/paths/paths.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>
#include <unordered_map>

// Named and anonymous listeners. A named listener's socket is served on the
// reactor like the connections' sockets: no thread of its own.
//
// Hostile local peers: one process may hold only its share of the
// listener's connections, and one user (whatever number of processes it
// forks) only the user's share; a connection that has not sent one whole
// message within the first message period is closed; and when the listener
// is full a newcomer takes the place of the connection that has been silent
// longest. A connection that has sent a whole message stays, however long
// it is idle (the apps hold theirs for hours).
//
// A connection over its user's share is refused, never let in at the cost
// of one of that user's open connections: those that have spoken are the
// user's live clients (cutting one would end an app's registration), and
// those that have not are closed by the first message period anyway. So a
// user that crowds itself out waits at most that period for its silent
// ones, and one user can never take more than its share from the others.

namespace platform::xpc {

using detail::errnoText;
using detail::fillAddress;
using detail::Reactor;
using detail::xpcLog;

std::filesystem::path servicePath(const std::string& machServiceName)
{
    return paths::runDir() / "xpc" / machServiceName;
}

namespace detail {

// The listener whose delegate the current thread runs, if any.
thread_local const ListenerCore* tAccepting = nullptr;

// The test seam of setAcceptWindowHook(): one atomic load on the accept
// path when unset.
std::atomic<bool> gAcceptWindowHookSet{false};
std::mutex gAcceptWindowHookMutex;
std::function<void()> gAcceptWindowHook;

void runAcceptWindowHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(gAcceptWindowHookMutex);
        hook = gAcceptWindowHook;
    }
    if (hook) {
        hook();
    }
}

// The shared state of a named listener, which the reactor's events reach.
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
public:
    std::mutex mutex;
    Listener::Delegate delegate;
    base::UniqueFd socket;
    base::UniqueFd timer;  // the next first message deadline, or a pause's end
    std::filesystem::path path;
    std::string name;
    PeerPolicy policy;
    std::size_t limit = kDefaultConnectionLimit;
    std::size_t perPeer = 0;  // 0: limit / kPeerShareDivisor
    std::size_t perUser = 0;  // 0: limit / kUserShareDivisor, at least perPeer's share
    std::chrono::milliseconds firstMessageTimeout = kDefaultFirstMessageTimeout;
    bool resumed = false;
    bool invalid = false;
    std::uint64_t socketToken = 0;
    std::uint64_t timerToken = 0;

    // Admitted connections not yet ended, in all, by process and by user,
    // under their own lock (taken inside `mutex`, never the other way
    // round): an admission may be given back wherever its last holder lets
    // it go.
    std::mutex countsMutex;
    std::size_t open = 0;
    std::unordered_map<pid_t, std::size_t> byPeer;
    std::unordered_map<uid_t, std::size_t> byUser;
    // Connections that had not spoken when last looked at, oldest first.
    std::list<std::weak_ptr<Admission>> strangers;
    // A first message scan left an entry whose connection was not yet
    // attached: the timer is armed again once it is.
    bool rearmOnAttach = false;
    bool acceptPaused = false;  // out of descriptors: again after a pause

    // Events being served; invalidate() waits for them to finish.
    int serving = 0;
    std::condition_variable served;

    // Refusals are logged once a second at most, with how many there were.
    std::size_t refusedSince = 0;
    std::chrono::steady_clock::time_point lastRefusalLog{};
    std::size_t evictedSince = 0;
    std::chrono::steady_clock::time_point lastEvictionLog{};

    struct Events final : Reactor::Source {
        Events(std::shared_ptr<ListenerCore> core, bool timer) : core(std::move(core)), timer(timer) {}
        void ready(std::uint32_t) override { timer ? core->timerFired() : core->acceptSome(); }
        const std::shared_ptr<ListenerCore> core;
        const bool timer;
    };

    std::size_t peerShare() const { return perPeer != 0 ? perPeer : std::max<std::size_t>(1, limit / kPeerShareDivisor); }
    std::size_t userShare() const { return perUser != 0 ? perUser : userShareOf(limit, peerShare()); }

    bool enter()
    {
        std::lock_guard lock(mutex);
        if (invalid) {
            return false;
        }
        ++serving;
        return true;
    }
    void leave()
    {
        std::lock_guard lock(mutex);
        --serving;
        served.notify_all();
    }

    void release(pid_t pid, uid_t uid)
    {
        std::lock_guard lock(countsMutex);
        --open;
        if (auto it = byPeer.find(pid); it != byPeer.end() && --it->second == 0) {
            byPeer.erase(it);
        }
        if (auto it = byUser.find(uid); it != byUser.end() && --it->second == 0) {
            byUser.erase(it);
        }
    }

    void noteRefusalLocked(const std::string& why)
    {
        ++refusedSince;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog >= std::chrono::seconds(1)) {
            xpcLog().write(log::Type::Error, "refused " + std::to_string(refusedSince) + " connection(s) to " + name +
                                                 ": " + why);
            lastRefusalLog = now;
            refusedSince = 0;
        }
    }

    // With the lock held: the timer fires at the earliest of the strangers'
    // deadlines and a pause's end. A stranger whose connection is not yet
    // attached does not count: its accept arms the timer again once it is,
    // rather than have the timer fire over and over while it is not.
    void armTimerLocked()
    {
        std::optional<std::chrono::steady_clock::time_point> due;
        if (acceptPaused) {
            due = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        }
        if (firstMessageTimeout.count() > 0) {
            for (auto it = strangers.begin(); it != strangers.end();) {
                auto admission = it->lock();
                if (!admission || admission->spoke.load()) {
                    it = strangers.erase(it);
                    continue;
                }
                if (!admission->attached) {
                    rearmOnAttach = true;
                    ++it;
                    continue;
                }
                const auto deadline = admission->since + firstMessageTimeout;
                if (!due || deadline < *due) {
                    due = deadline;
                }
                break;  // the oldest comes first
            }
        }
        itimerspec spec{};
        if (due) {
            const auto left = std::max(std::chrono::nanoseconds(1), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                        *due - std::chrono::steady_clock::now()));
            spec.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        ::timerfd_settime(timer.get(), 0, &spec, nullptr);
    }

    void timerFired()
    {
        if (!enter()) {
            return;
        }
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(timer.get(), &expirations, sizeof expirations);
        std::vector<std::shared_ptr<Connection>> expired;
        bool resumeAccepting = false;
        std::chrono::milliseconds period{};
        {
            std::lock_guard lock(mutex);
            period = firstMessageTimeout;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = strangers.begin(); firstMessageTimeout.count() > 0 && it != strangers.end();) {
                auto admission = it->lock();
                if (admission && !admission->spoke.load()) {
                    if (admission->since + firstMessageTimeout > now) {
                        break;
                    }
                    if (!admission->attached) {
                        // Still being accepted on another thread: dropped
                        // now, it would never be closed. It is seen to once
                        // attached (armTimerLocked).
                        rearmOnAttach = true;
                        ++it;
                        continue;
                    }
                    if (auto connection = admission->connection.lock()) {
                        expired.push_back(std::move(connection));
                    }
                }
                it = strangers.erase(it);
            }
            if (acceptPaused) {
                acceptPaused = false;
                resumeAccepting = true;
            }
            armTimerLocked();
        }
        if (!expired.empty()) {
            xpcLog().write(log::Type::Error, "closed " + std::to_string(expired.size()) + " connection(s) to " + name +
                                                 " that sent no whole message within " +
                                                 std::to_string(period.count()) + " ms");
        }
        for (auto& connection : expired) {
            connection->invalidate();
        }
        if (resumeAccepting) {
            Reactor::instance().modify(socket.get(), socketToken, EPOLLIN);
        }
        leave();
    }

    // Accepts what waits, a batch at a time so that the other sockets'
    // events are not held back by a flood of connections.
    void acceptSome()
    {
        if (!enter()) {
            return;
        }
        tAccepting = this;
        bool more = true;
        for (int i = 0; i < 64 && more; ++i) {
            more = acceptOne();
        }
        if (more) {
            Reactor::instance().modify(socket.get(), socketToken, EPOLLIN);  // behind the others' events
        }
        tAccepting = nullptr;
        leave();
    }

    // False once nothing more waits (or accepting pauses).
    bool acceptOne()
    {
        base::UniqueFd accepted(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            if (errno == EINTR || errno == ECONNABORTED) {
                return true;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::lock_guard lock(mutex);
                noteRefusalLocked(errnoText("accept"));
                acceptPaused = true;
                Reactor::instance().modify(socket.get(), socketToken, 0);
                armTimerLocked();
            }
            return false;
        }
        PeerCredentials peer = credentialsOf(accepted.get());
        std::shared_ptr<Connection> evicted;
        auto admission = std::make_shared<Admission>();
        {
            std::lock_guard lock(mutex);
            if (invalid) {
                return false;
            }
            if (!policy.allows(peer)) {
                xpcLog().write(log::Type::Error, "refused a connection to " + name + " from uid " +
                                                     std::to_string(peer.uid) + " pid " + std::to_string(peer.pid));
                return true;
            }
            // The place is taken at once (and given back when refused), so
            // that accepts on two threads cannot both take the last one.
            // The process's share keeps one process from crowding out its
            // user's others; the user's share keeps one user, however many
            // processes it forks, from crowding out the other users (see
            // the top of this file for why over it is refused).
            std::size_t openNow = 0;
            {
                std::lock_guard counts(countsMutex);
                const std::size_t share = peerShare();
                if (auto it = byPeer.find(peer.pid); it != byPeer.end() && it->second >= share) {
                    noteRefusalLocked("process " + std::to_string(peer.pid) + " holds its share of " +
                                      std::to_string(share));
                    return true;
                }
                const std::size_t ofUser = userShare();
                if (auto it = byUser.find(peer.uid); it != byUser.end() && it->second >= ofUser) {
                    noteRefusalLocked("user " + std::to_string(peer.uid) + " holds its share of " +
                                      std::to_string(ofUser));
                    return true;
                }
                openNow = open++;
                ++byPeer[peer.pid];
                ++byUser[peer.uid];
            }
            if (openNow >= limit) {
                // Full: the connection silent longest makes way, if any is.
                // (What is let go here may give back its place: not under
                // countsMutex.) One still being accepted on another thread
                // has no connection to close yet: it stays listed, for the
                // first message period and for the next newcomer.
                for (auto it = strangers.begin(); it != strangers.end() && !evicted;) {
                    auto old = it->lock();
                    if (old && !old->spoke.load() && !old->attached) {
                        ++it;
                        continue;
                    }
                    it = strangers.erase(it);
                    if (old && !old->spoke.load()) {
                        evicted = old->connection.lock();
                    }
                }
                if (!evicted) {
                    release(peer.pid, peer.uid);
                    noteRefusalLocked(std::to_string(limit) + " connections are open");
                    return true;
                }
                ++evictedSince;
                const auto now = std::chrono::steady_clock::now();
                if (now - lastEvictionLog >= std::chrono::seconds(1)) {
                    xpcLog().write(log::Type::Error, "closed " + std::to_string(evictedSince) + " connection(s) to " +
                                                         name + " silent longest for new ones: " +
                                                         std::to_string(limit) + " connections are open");
                    lastEvictionLog = now;
                    evictedSince = 0;
                }
            }
            admission->listener = weak_from_this();
            admission->pid = peer.pid;
            admission->uid = peer.uid;
            admission->since = std::chrono::steady_clock::now();
            if (strangers.size() > 2 * openNow + 64) {
                strangers.remove_if([](const std::weak_ptr<Admission>& a) {
                    auto admission = a.lock();
                    return !admission || admission->spoke.load();
                });
            }
            strangers.push_back(admission);
            if (strangers.size() == 1) {
                armTimerLocked();
            }
        }
        if (evicted) {
            evicted->invalidate();
        }
        if (gAcceptWindowHookSet.load(std::memory_order_acquire)) {
            runAcceptWindowHook();
        }
        auto connection = acceptedConnection(name, std::move(accepted), std::move(peer), admission);
        {
            std::lock_guard lock(mutex);
            admission->connection = connection;
            admission->attached = true;
            if (rearmOnAttach) {
                rearmOnAttach = false;
                armTimerLocked();
            }
        }
        Listener::Delegate handler;
        {
            std::lock_guard lock(mutex);
            handler = delegate;
        }
        try {
            if (!handler || !handler(connection)) {
                connection->invalidate();
            }
        } catch (const std::exception& e) {
            xpcLog().write(log::Type::Error, std::string("listener delegate failed: ") + e.what());
            connection->invalidate();
        }
        return true;
    }
};

void Admission::giveBack()
{
    if (given.exchange(true)) {
        return;
    }
    if (auto core = listener.lock()) {
        core->release(pid, uid);
    }
}

void setAcceptWindowHook(std::function<void()> hook)
{
    std::lock_guard lock(gAcceptWindowHookMutex);
    gAcceptWindowHookSet.store(static_cast<bool>(hook), std::memory_order_release);
    gAcceptWindowHook = std::move(hook);
}

}  // namespace detail

struct Listener::Impl {
    std::shared_ptr<detail::ListenerCore> core = std::make_shared<detail::ListenerCore>();
    bool anonymous = false;
    ino_t inode = 0;
};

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
    sockaddr_un temporaryAddress{};
    if (!fillAddress(temporary, temporaryAddress, error)) {
        return nullptr;
    }
    ::unlink(temporary.c_str());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    base::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd || !timer) {
        *error = errnoText("socket");
        return nullptr;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof temporaryAddress) != 0) {
        *error = errnoText(("bind " + temporary.string()).c_str());
        return nullptr;
    }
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
    listener->impl_->inode = bound.st_ino;
    auto& core = *listener->impl_->core;
    core.socket = std::move(fd);
    core.timer = std::move(timer);
    core.policy = policy;
    core.path = path;
    core.name = machServiceName;
    return listener;
}

void Listener::setDelegate(Delegate delegate)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->delegate = std::move(delegate);
}

void Listener::setConnectionLimit(std::size_t limit)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->limit = limit;
}

void Listener::setPeerConnectionLimit(std::size_t limit)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->perPeer = limit;
}

void Listener::setUserConnectionLimit(std::size_t limit)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->perUser = limit;
}

void Listener::setFirstMessageTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->firstMessageTimeout = timeout;
}

void Listener::resume()
{
    auto& core = impl_->core;
    {
        std::lock_guard lock(core->mutex);
        if (core->resumed || core->invalid) {
            return;
        }
        core->resumed = true;
        if (impl_->anonymous) {
            return;
        }
    }
    std::uint64_t timerToken = 0;
    std::uint64_t socketToken = 0;
    const bool ok =
        Reactor::instance().add(core->timer.get(), EPOLLIN,
                                std::make_shared<detail::ListenerCore::Events>(core, true), &timerToken) &&
        (core->timerToken = timerToken,
         Reactor::instance().add(core->socket.get(), EPOLLIN,
                                 std::make_shared<detail::ListenerCore::Events>(core, false), &socketToken));
    std::lock_guard lock(core->mutex);
    core->socketToken = socketToken;
    if (!ok) {
        xpcLog().write(log::Type::Error, core->name + ": " + errnoText("cannot watch the listening socket"));
    }
}

void Listener::invalidate()
{
    auto& core = impl_->core;
    {
        std::unique_lock lock(core->mutex);
        if (core->invalid) {
            return;
        }
        core->invalid = true;
        const bool watched = core->resumed && !impl_->anonymous;
        lock.unlock();
        if (watched) {
            Reactor::instance().remove(core->socket.get(), core->socketToken);
            Reactor::instance().remove(core->timer.get(), core->timerToken);
        }
        lock.lock();
        // No delegate runs once this returns (unless this is the delegate).
        core->served.wait(lock, [&] {
            return core->serving == (detail::tAccepting == core.get() ? 1 : 0);
        });
    }
    // Remove the name only while it is still this listener's socket.
    struct stat current {};
    if (!path_.empty() && ::lstat(path_.c_str(), &current) == 0 && current.st_ino == impl_->inode) {
        ::unlink(path_.c_str());
    }
    if (core->socket) {
        ::shutdown(core->socket.get(), SHUT_RDWR);
    }
}

Endpoint Listener::endpoint()
{
    int pair[2];
    if (!impl_->anonymous || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    base::UniqueFd kept(pair[0]);
    Endpoint endpoint{base::UniqueFd(pair[1])};
    auto connection = detail::endpointConnection(std::move(kept));
    Delegate delegate;
    {
        std::lock_guard lock(impl_->core->mutex);
        delegate = impl_->core->delegate;
    }
    if (!delegate || !delegate(connection)) {
        connection->invalidate();
        return {};
    }
    return endpoint;
}

}  // namespace platform::xpc
