#pragma once
// What the parts of the xpc layer share: the connection's state and its
// socket's (connection.cpp), the listener's hold on the connections it
// accepted (listener.cpp), and small socket helpers.

#include "platform/log/log.h"
#include "platform/xpc/xpc.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>

namespace platform::xpc::detail {

const log::Log& xpcLog();
std::string errnoText(const char* what);
PeerCredentials credentialsOf(int fd);
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* error);

class ListenerCore;

// An accepted connection's place under its listener's limits, given back
// when the connection lets go of it (its end).
struct Admission {
    ~Admission() { giveBack(); }
    // Once, at the connection's end (or the admission's).
    void giveBack();
    std::weak_ptr<ListenerCore> listener;
    std::atomic<bool> given{false};
    pid_t pid = 0;
    uid_t uid = 0;
    std::chrono::steady_clock::time_point since;
    // Set once a complete message has come: from then on the connection
    // may stay idle as long as it likes.
    std::atomic<bool> spoke{false};
    // Under the listener's mutex. The admission is listed among the silent
    // connections before its connection exists; until `attached`, the
    // accepting thread still has to fill in `connection`, and a scan of
    // another thread must leave the entry for later rather than drop it.
    std::weak_ptr<Connection> connection;
    bool attached = false;
};

// A test's hold on a listener's accept path: when set, runs on the
// accepting thread after a new connection has been listed among the silent
// ones and before its connection is attached to the listing, the window in
// which other threads' eviction and first message scans may meet the entry.
// Set it before the connections it is for are made; empty clears it.
void setAcceptWindowHook(std::function<void()> hook);

// A new accepted connection over `socket` (the listener's part of
// Connection's construction).
std::shared_ptr<Connection> acceptedConnection(const std::string& name, base::UniqueFd socket, PeerCredentials peer,
                                               std::shared_ptr<Admission> admission);
// The other end of an anonymous listener's new endpoint.
std::shared_ptr<Connection> endpointConnection(base::UniqueFd socket);

}  // namespace platform::xpc::detail

namespace platform::xpc {

// One socket of a connection (a named service's connection has a new one
// after each reconnection), with its reading and writing state.
struct Connection::Channel {
    Channel(base::UniqueFd socket, int generation) : fd(std::move(socket)), generation(generation) {}

    void cut() { ::shutdown(fd.get(), SHUT_RDWR); }
    // With outMutex held: has the reactor watch for what is wanted now
    // (and queue an event when the socket is ready already).
    void rearm();

    const base::UniqueFd fd;
    const int generation;

    // Reading: one thread at a time (`busy`); an event that finds it busy
    // leaves `again` so that the busy thread reads once more.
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
    std::mutex outMutex;
    std::deque<Outgoing> out;
    std::size_t outBytes = 0;
    bool watchingOut = false;
    bool closed = false;      // cut off: nothing more is written
    std::uint64_t token = 0;  // its registration with the reactor
    bool registered = false;
};

struct Connection::Impl {
    struct Pending {
        ReplyHandler reply;
        std::shared_ptr<const ErrorHandler> error;
        std::vector<KindSet> replyKinds;
        int generation = 0;
    };

    mutable std::mutex mutex;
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
    int generation = 0;
    // An accepted connection's place under its listener's limits.
    std::shared_ptr<detail::Admission> admission;
    // Calls read that wait for their reply; at kMaxCallsInFlight reading
    // pauses, so that a peer that sends call after call without reading
    // the replies cannot pile up work without end.
    std::atomic<int> callsInFlight{0};
    // Calls read whose descriptors their handlers have not let go of yet.
    std::atomic<int> descriptorCalls{0};
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Pending> pending;

    std::shared_ptr<Channel> currentChannel() const
    {
        std::lock_guard lock(mutex);
        return channel;
    }
};

}  // namespace platform::xpc
