#pragma once
// The I/O threads of the process: one epoll set holding every resumed
// connection's socket and every named listener's socket (edge-triggered),
// served by a few shared threads. A thread that takes an event while no
// other waits for the next starts another, up to kMaxThreads; threads beyond
// the first end after a while without events. Never destroyed, so that work
// still running while the process exits finds it.
//
// Handlers in place: an I/O thread may run the handler an event brought
// (an exported method, a reply handler) itself, as its queue, to save the
// hand-over to the queue's thread; it does so only while another I/O thread
// waits for the next event (`mayRunHandlerHere`). The last free thread
// hands handlers to their queues, so handlers that block, however many,
// never stop the others' sockets from being read, written and accepted.

#include "platform/base/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::xpc::detail {

class Reactor {
public:
    static constexpr int kMaxThreads = 32;

    // What an event goes to. The reactor holds it from add() until remove()
    // (and while an event taken before remove() is being served).
    class Source {
    public:
        virtual ~Source() = default;
        virtual void ready(std::uint32_t events) = 0;
    };

    static Reactor& instance();

    // Watches `fd` for `events` (EPOLLET is added); the token names the
    // registration for modify() and remove(). False when it cannot.
    bool add(int fd, std::uint32_t events, std::shared_ptr<Source> source, std::uint64_t* token);
    // Changes what is watched; also queues an event when the descriptor is
    // ready already (which is how a paused reader or acceptor resumes).
    void modify(int fd, std::uint64_t token, std::uint32_t events);
    // Stops watching; the source is let go outside the reactor's lock.
    void remove(int fd, std::uint64_t token);

    // Whether the calling thread may run a handler in place: any thread
    // that is not an I/O thread, and an I/O thread while another one waits
    // for events.
    static bool mayRunHandlerHere();

private:
    Reactor();
    void startThreadLocked();
    void run();

    const base::UniqueFd epoll_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Source>> sources_;
    std::uint64_t nextToken_ = 1;
    int threads_ = 0;
    std::atomic<int> waiting_{0};  // threads in (or on their way to) epoll_wait
};

}  // namespace platform::xpc::detail
