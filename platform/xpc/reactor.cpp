/*
 * Hands readiness events from one epoll set to sources, on threads that start and end with demand.
 * add() files a source under a fresh token that travels in the epoll event, and run() uses it to
 * find the source again. The map and thread count are shared under mutex_, which is let go before
 * a source runs.
 */
#include "platform/xpc/reactor.h"

#include "platform/xpc/internal.h"

#include <sys/epoll.h>

#include <thread>

namespace platform::xpc::detail {

namespace {

constexpr int kIdleEndMs = 10000;
thread_local bool tIoThread = false;

}  // namespace

Reactor& Reactor::instance()
{
    // Never deleted, because the detached threads use it until the process ends.
    static Reactor* const reactor = new Reactor();
    return *reactor;
}

Reactor::Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!epoll_) {
        xpcLog().write(log::Type::Error, errnoText("epoll_create1"));
    }
}

bool Reactor::add(int fd, std::uint32_t events, std::shared_ptr<Source> source, std::uint64_t* token)
{
    if (!epoll_) {
        return false;
    }
    {
        // Listed before epoll knows the descriptor: an event may reach another thread at once, and
        // run() drops tokens it cannot find.
        std::lock_guard lock(mutex_);
        *token = nextToken_++;
        sources_.emplace(*token, std::move(source));
    }
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = *token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        // Declared before the lock, so the source's destructor runs after mutex_ is released.
        std::shared_ptr<Source> gone;
        std::lock_guard lock(mutex_);
        if (auto it = sources_.find(*token); it != sources_.end()) {
            gone = std::move(it->second);
            sources_.erase(it);
        }
        return false;
    }
    std::lock_guard lock(mutex_);
    if (threads_ == 0) {
        startThreadLocked();
    }
    return true;
}

void Reactor::modify(int fd, std::uint64_t token, std::uint32_t events)
{
    epoll_event event{};
    event.events = events | EPOLLET;
    event.data.u64 = token;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void Reactor::remove(int fd, std::uint64_t token)
{
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<Source> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = sources_.find(token); it != sources_.end()) {
        gone = std::move(it->second);
        sources_.erase(it);
    }
}

bool Reactor::mayRunHandlerHere()
{
    // A handler may block, so a reactor thread takes one on only while another thread still waits
    // for events.
    return !tIoThread || instance().waiting_.load() > 0;
}

void Reactor::startThreadLocked()
{
    ++threads_;
    ++waiting_;
    std::thread([this] { run(); }).detach();
}

void Reactor::run()
{
    tIoThread = true;
    for (;;) {
        epoll_event event{};
        const int n = ::epoll_wait(epoll_.get(), &event, 1, kIdleEndMs);
        std::unique_lock lock(mutex_);
        if (n <= 0) {
            // The last thread stays, however idle; a failed wait is simply tried again.
            if (n == 0 && threads_ > 1) {
                --threads_;
                --waiting_;
                return;
            }
            continue;
        }
        --waiting_;
        // Keeps one thread waiting while this one serves: with a single thread, waiting_ drops
        // from 1 to 0 and a second starts.
        if (waiting_.load() == 0 && threads_ < kMaxThreads) {
            startThreadLocked();
        }
        std::shared_ptr<Source> source;
        // By value: epoll_event is packed, and its 64-bit field may sit
        // where no reference to one may point.
        const std::uint64_t token = event.data.u64;
        // Tokens are not reused, so an event that outlives remove() finds nothing, even if its
        // descriptor number is taken again.
        if (auto it = sources_.find(token); it != sources_.end()) {
            source = it->second;
        }
        lock.unlock();
        if (source) {
            try {
                source->ready(event.events);
            } catch (const std::exception& e) {
                xpcLog().write(log::Type::Error, std::string("I/O event failed: ") + e.what());
            }
        }
        // The last reference to a connection may go here, outside anything
        // of its own on the stack.
        source.reset();
        lock.lock();
        ++waiting_;
    }
}

}  // namespace platform::xpc::detail
