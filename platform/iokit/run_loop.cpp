// Run loops: one thread's dispatch of its notification ports.

#include "platform/iokit/iokit.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/iokit/iokit_internal.h"

namespace platform::iokit {

// Waits on an epoll set for one thread's notification ports and runs their pending completions on
// the thread that called run(). Each port is registered under a number that run() looks up again
// for every event, so an event for a port removed in the meantime finds nothing. Ports are held
// weakly and their owners must keep them alive. stop() raises a flag and then writes to an eventfd
// in the same set, which wakes a waiting loop; the flag persists, so a stop issued before run()
// still counts.
struct RunLoop::Impl {
    base::UniqueFd epoll;
    base::UniqueFd wake;  // eventfd
    std::mutex mutex;
    bool stopPending = false;
    std::map<std::uint64_t, std::weak_ptr<NotificationPort>> ports;
    std::uint64_t nextKey = 1;
};

namespace {

// Port keys start at 1, which leaves this one free to mark the wake-up event.
constexpr std::uint64_t kWakeKey = 0;

// Makes the loop's descriptors: 0, or the errno of the step that failed.
int openLoop(RunLoop::Impl& impl)
{
    impl.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!impl.epoll) {
        return errno;
    }
    impl.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl.wake) {
        return errno;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    return ::epoll_ctl(impl.epoll.get(), EPOLL_CTL_ADD, impl.wake.get(), &event) == 0 ? 0 : errno;
}

}  // namespace

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}

RunLoop::~RunLoop() = default;

std::shared_ptr<RunLoop> RunLoop::current()
{
    thread_local std::shared_ptr<RunLoop> loop;
    if (!loop) {
        // Without its descriptors a loop's run() would return at once, and
        // callers that run it until stopped would spin: no loop instead.
        std::shared_ptr<RunLoop> made(new RunLoop);
        const int error = openLoop(*made->impl_);
        if (error != 0) {
            log().write(platform::log::Type::Error,
                        std::string("run loop: cannot create its descriptors: ") + std::strerror(error));
            return nullptr;
        }
        // Stored only once complete, so after a failure the next call on this thread tries again.
        loop = std::move(made);
    }
    return loop;
}

void RunLoop::addPort(const std::shared_ptr<NotificationPort>& port)
{
    if (!port) {
        return;
    }
    // Held over both steps: an event may arrive as soon as the descriptor is in the set, and run()
    // must then wait until the key is in the table.
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t key = impl_->nextKey++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    // Adding a port that is already in the set fails here, and its first key stays in force.
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, port->fd(), &event) == 0) {
        impl_->ports[key] = port;
    }
}

void RunLoop::removePort(const NotificationPort& port)
{
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->ports.begin(); it != impl_->ports.end();) {
        const auto held = it->second.lock();
        // Entries whose port has died are swept out along the way. They need no epoll call, as
        // closing the descriptor took it out of the set.
        if (!held || held.get() == &port) {
            if (held) {
                ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, held->fd(), nullptr);
            }
            it = impl_->ports.erase(it);
        } else {
            ++it;
        }
    }
}

void RunLoop::run()
{
    epoll_event events[16];
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            // The flag is consumed, so one stop ends one run, and several stops before it is seen
            // count as one. It is looked at between batches: ports already reported are still
            // served first.
            if (impl_->stopPending) {
                impl_->stopPending = false;
                return;
            }
        }
        const int count = ::epoll_wait(impl_->epoll.get(), events, 16, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < count; ++i) {
            // By value: epoll_event is packed, and its 64-bit field may sit
            // where no reference to one may point.
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                std::uint64_t ignored = 0;
                // Reading resets the counter; left unread, the event would stay ready and the loop
                // would spin.
                [[maybe_unused]] const ssize_t n = ::read(impl_->wake.get(), &ignored, sizeof(ignored));
                continue;
            }
            // This reference keeps the port alive while its callouts run, and the lock is released
            // first so that they can add or remove ports or stop the loop.
            std::shared_ptr<NotificationPort> port;
            {
                std::lock_guard lock(impl_->mutex);
                const auto found = impl_->ports.find(key);
                if (found != impl_->ports.end()) {
                    port = found->second.lock();
                    if (!port) {
                        impl_->ports.erase(found);
                    }
                }
            }
            if (port) {
                port->dispatchPending();
            }
        }
    }
}

void RunLoop::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        // Set before the write, so that a loop woken by it is sure to find the flag.
        impl_->stopPending = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof(one));
}

}  // namespace platform::iokit
