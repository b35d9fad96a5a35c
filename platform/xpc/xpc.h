#pragma once
// Named services, connections, exported objects and remote proxies between
// processes, over AF_UNIX stream sockets.
//
// Protocol as data: an `Interface` lists each method's selector, the kinds
// of its arguments and of its reply values, and whether it takes a reply.
// A call is checked against the table on both sides: the caller refuses a
// call that does not match the remote interface, the receiver checks the
// arguments against its exported interface before the handler runs, and
// the caller checks the reply before its reply handler runs.
//
// Replies: a handler gets a `Reply`; calling it sends the reply, at most
// once. When every copy of a `Reply` that was wanted is gone without a call,
// the caller gets an error (ErrorCode::ReplyDropped) rather than waiting
// forever. A call sent without a reply handler is one-way.
//
// Failures reach the error handler of the proxy a call went through (the
// reply handler is then not called): the connection was interrupted (a
// named service went away; the next call reconnects) or invalidated (it is
// over), the remote refused the call, or delivery failed.
//
// Threads: each connection has a serial queue on which its exported
// methods, reply handlers, error handlers and its interruption and
// invalidation handlers run. By default a connection makes its own, which
// runs on shared threads (no thread per connection); a caller may give it
// one (`setQueue`, before `resume`), e.g. to have two connections'
// callbacks ordered on one queue. Sending is thread-safe and never blocks:
// what the socket cannot take at once waits in the connection's outgoing
// buffer, and a peer that lets more than kMaxOutgoingBytes pile up there
// is cut off (logged) like one that closed. Each resumed connection holds
// itself alive until it is invalidated or its socket ends.
//
// The sockets of all connections and named listeners of a process are
// served by a few shared I/O threads (the reactor, at most 32). When its
// queue is idle, an I/O thread runs a method or reply handler itself, as
// the queue (isCurrent() is true, order kept), but only while another I/O
// thread is free for the next event; otherwise the handler goes to its
// queue's thread. So a handler may block (a synchronous file write, a
// lock held by a slow worker): that holds back its own connection and
// queue, as it would on the queue's thread, but never the others'. What
// should not block is what always runs on an I/O thread: a named
// listener's delegate (keep it to configuring and resuming the
// connection).
//
// A named listener serves at most its connection limit
// (kDefaultConnectionLimit unless set) at once, of which one peer process
// (by its SO_PEERCRED pid) holds at most its share (the limit divided by
// kPeerShareDivisor unless set) and one user (by its SO_PEERCRED uid, root
// included) at most the user's share (the limit divided by
// kUserShareDivisor unless set, never less than a process's share);
// further connections are closed as they come (logged). A connection that
// has not sent one whole message within the first message period
// (kDefaultFirstMessageTimeout unless set) is closed; once it has, it may
// stay idle for as long as it likes. When the listener is full, a newcomer
// takes the place of the connection that has been silent (sent no whole
// message) the longest.

#include "platform/base/unique_fd.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/value.h"
#include "platform/xpc/wire.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::xpc {

// What may wait in one connection's outgoing buffer: two of the largest
// messages and some.
inline constexpr std::size_t kMaxOutgoingBytes = 2 * kMaxMessageBytes + (256u << 10);
inline constexpr std::size_t kDefaultConnectionLimit = 512;
inline constexpr std::size_t kPeerShareDivisor = 8;
// A user at its share leaves three quarters of the places to the others,
// however many processes it forks.
inline constexpr std::size_t kUserShareDivisor = 4;
// One user's share of `limit` places of which one process may hold
// `processShare`: what the listener grants a user, and what tables of
// other per-peer things (a daemon's registered clients) grant one too.
inline std::size_t userShareOf(std::size_t limit, std::size_t processShare)
{
    return std::max(processShare, limit / kUserShareDivisor);
}
inline constexpr std::chrono::milliseconds kDefaultFirstMessageTimeout{5000};
// Calls of one connection that may wait for their replies: once as many
// wait, the connection is not read further (what the read that reached it
// brought is still dispatched) until some are answered. Likewise while a
// call that brought descriptors has not been handled yet: a connection
// holds those of one call at most, and a call brings no more than its
// method has endpoint arguments (those that take Kind::Endpoint, kAnyKind
// included), wherever in its values they are.
inline constexpr int kMaxCallsInFlight = 256;

struct MethodSpec {
    std::string selector;
    std::vector<KindSet> arguments;
    bool takesReply = false;
    std::vector<KindSet> replyValues;
    bool optional = false;  // the remote may not implement it
};

class Interface {
public:
    Interface() = default;
    Interface(std::string name, std::vector<MethodSpec> methods)
        : name_(std::move(name)), methods_(std::move(methods))
    {
    }
    const std::string& name() const { return name_; }
    const MethodSpec* find(const std::string& selector) const;
    const std::vector<MethodSpec>& methods() const { return methods_; }

private:
    std::string name_;
    std::vector<MethodSpec> methods_;
};

// An empty text when `values` match `kinds`, else what is wrong.
std::string checkKinds(const std::vector<KindSet>& kinds, const Array& values);

struct Error {
    ErrorCode code = ErrorCode::Remote;
    std::string text;
    std::string describe() const;
};

using ErrorHandler = std::function<void(const Error&)>;
using ReplyHandler = std::function<void(Array values)>;

// Who is on the other end of an accepted connection (SO_PEERCRED and
// SO_PEERGROUPS), fixed when it connected.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups
    bool known = false;
    bool inGroup(gid_t group) const;
};

// Which peers a named listener accepts: root, `ownUid`, and members of
// `group` (primary or supplementary).
struct PeerPolicy {
    uid_t ownUid = 0;
    gid_t group = 0;
    bool allows(const PeerCredentials& peer) const;
};

class Connection;
struct SyncResult;

namespace detail {
struct Admission;
std::shared_ptr<Connection> acceptedConnection(const std::string& name, base::UniqueFd socket, PeerCredentials peer,
                                               std::shared_ptr<Admission> admission);
std::shared_ptr<Connection> endpointConnection(base::UniqueFd socket);
}  // namespace detail

// The reply of one incoming call. Copyable handle; thread-safe.
class Reply {
public:
    Reply() = default;
    // True when the caller asked for a reply.
    bool wanted() const;
    // Sends the reply; later calls do nothing. Returns whether it was sent.
    bool operator()(Array values = {}) const;
    // Answers with an error instead.
    bool fail(ErrorCode code, std::string text) const;

    struct State;

private:
    friend class Connection;
    std::shared_ptr<State> state_;
};

// What a handler learns about its call.
struct CallContext {
    std::shared_ptr<Connection> connection;
    PeerCredentials peer;
    std::string selector;
};

using MethodHandler = std::function<void(const CallContext&, Array arguments, Reply reply)>;

// The object a connection serves: one handler per selector of its
// exported interface.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    void handle(std::string selector, MethodHandler handler);
    const MethodHandler* handler(const std::string& selector) const;

private:
    std::vector<std::pair<std::string, MethodHandler>> handlers_;
};

// A way to call the remote object of a connection, with its own error
// handler. Cheap to copy; thread-safe.
class RemoteProxy {
public:
    RemoteProxy() = default;
    // Whether the remote interface declares `selector` (the remote answers
    // for it).
    bool responds(const std::string& selector) const;
    // Sends a call. With `reply` the remote answers once; without it the
    // call is one-way. A local refusal (selector unknown to the remote
    // interface, wrong argument kinds, reply handler for a method without
    // one) goes to the error handler like any failure; returns false then.
    bool call(const std::string& selector, Array arguments, ReplyHandler reply = {}) const;

private:
    friend class Connection;
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<const ErrorHandler> errorHandler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A connection to the named service at <run dir>/xpc/<name>. It
    // connects at the first call and again after an interruption.
    static std::shared_ptr<Connection> toService(const std::string& machServiceName);
    // A connection over an anonymous listener's endpoint (takes its
    // descriptor). Invalid from the start when the endpoint is unusable.
    static std::shared_ptr<Connection> fromEndpoint(Endpoint endpoint);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Configuration, before resume().
    void setRemoteInterface(Interface interface);
    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setQueue(std::shared_ptr<dispatch::SerialQueue> queue);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    // Ends the connection: pending calls fail with ErrorCode::Invalid, the
    // invalidation handler runs once, later calls fail, and no exported
    // method or reply handler starts afterwards (so that an owner who
    // invalidates and then drains the queue may go away). Idempotent.
    void invalidate();
    bool invalidated() const;

    RemoteProxy remoteObjectProxy(ErrorHandler errorHandler = {});

    // The peer of the current socket (a named service's changes when it
    // reconnects).
    PeerCredentials peer() const;
    dispatch::SerialQueue& queue();
    std::string description() const;

    struct Impl;

private:
    friend class Reply;
    friend class RemoteProxy;
    friend std::shared_ptr<Connection> detail::acceptedConnection(const std::string&, base::UniqueFd,
                                                                  PeerCredentials,
                                                                  std::shared_ptr<detail::Admission>);
    friend std::shared_ptr<Connection> detail::endpointConnection(base::UniqueFd);
    friend SyncResult callAndWait(const std::shared_ptr<Connection>& connection, const std::string& selector,
                                  Array arguments, std::chrono::milliseconds timeout);
    enum class Origin { Service, Endpoint, Accepted };
    Connection(Origin origin, std::string name);

    bool send(const RemoteProxy& proxy, const std::string& selector, Array arguments, ReplyHandler reply);
    bool sendMessage(const Message& message, Error* error, int* usedGeneration = nullptr);
    bool ensureSocket(Error* error);
    struct Channel;
    struct Watch;
    // The reactor's watch of a socket: from startReader() until its end.
    bool watch(const std::shared_ptr<Channel>& channel);
    void unwatch(Channel& channel);
    void startReader(int generation);
    // On an I/O thread: reads what the socket holds and dispatches it; the
    // socket's end ends the channel (`hangUp`: the peer is gone).
    void readable(const std::shared_ptr<Channel>& channel, bool hangUp);
    enum class ReadResult { Drained, More, Paused, End };
    // A call's reply went out (or was dropped).
    void callFinished();
    // The handler of a call that brought descriptors has let go of them
    // (it ran, or never will).
    void descriptorCallDone();
    // Whether reading waits for calls in flight: too many of them, or one
    // whose descriptors a handler still holds.
    bool readingWaits() const;
    // Reading starts again when it was paused and need not wait.
    void resumeReading();
    struct DescriptorCall;
    // callAndWait(): reads the socket on the calling thread, when no I/O
    // thread is at it, until `done()`, the deadline or a write to `wakeFd`.
    void readWhileWaiting(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                          int wakeFd);
    ReadResult readSome(Channel& channel);
    // On an I/O thread: writes what waited for the socket.
    void writable(Channel& channel);
    void onEnd(int generation);
    void handle(Message message);
    void runHandler(std::function<void()> work);
    void failPending(int generation, const Error& error);
    // The body of invalidate(); `evenIfInvalid` runs it for a connection
    // that was born invalid and has not yet run its handler.
    void endConnection(bool evenIfInvalid);

    std::unique_ptr<Impl> impl_;
    Origin origin_;
    std::string name_;
    PeerCredentials peer_;
};

// The path of a named service's socket.
std::filesystem::path servicePath(const std::string& machServiceName);

class Listener {
public:
    using Delegate = std::function<bool(const std::shared_ptr<Connection>&)>;

    // Listens on the named service's socket (mode 0660, group
    // `policy.group`); peers that `policy` does not allow are refused at
    // once. Nothing with `error` set when the socket cannot be made (also
    // when another process serves the name already).
    static std::unique_ptr<Listener> forService(const std::string& machServiceName, const PeerPolicy& policy,
                                                std::string* error);
    // An anonymous listener: its endpoints are socket pairs.
    static std::unique_ptr<Listener> anonymous();

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Called for every new connection (on an I/O thread for a named
    // listener, in endpoint() for an anonymous one); true accepts it (the
    // delegate configures and resumes it), false closes it. It should not
    // block.
    void setDelegate(Delegate delegate);
    // How many accepted connections may be open at once (before resume()).
    void setConnectionLimit(std::size_t limit);
    // How many of them one peer process may hold (0: the limit divided by
    // kPeerShareDivisor).
    void setPeerConnectionLimit(std::size_t limit);
    // How many of them the processes of one user may hold together (0: the
    // limit divided by kUserShareDivisor, or one process's share when that
    // is more).
    void setUserConnectionLimit(std::size_t limit);
    // How long a new connection may take to send its first whole message
    // (zero: as long as it likes). Also later: for what is silent from then.
    void setFirstMessageTimeout(std::chrono::milliseconds timeout);
    void resume();
    void invalidate();

    // Anonymous listeners: a new endpoint. Its other end is handed to the
    // delegate as a new connection at once.
    Endpoint endpoint();

    const std::filesystem::path& path() const { return path_; }

    struct Impl;

private:
    Listener();
    std::unique_ptr<Impl> impl_;
    std::filesystem::path path_;
};

// Waits up to `timeout` for one call's reply or error: a helper for tests
// and one-off tools, never for a connection's own queue.
struct SyncResult {
    std::optional<Array> values;
    std::optional<Error> error;
    bool timedOut = false;
};
SyncResult callAndWait(const std::shared_ptr<Connection>& connection, const std::string& selector,
                       Array arguments, std::chrono::milliseconds timeout);

}  // namespace platform::xpc
