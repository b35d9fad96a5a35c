#include "platform/xpc/internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

// The synchronous call: a helper for tests and one-off tools that waits
// for one reply on the calling thread.

namespace platform::xpc {

void Connection::readWhileWaiting(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                                  int wakeFd)
{
    const std::shared_ptr<Channel> channel = impl_->currentChannel();
    if (!channel) {
        return;
    }
    {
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
            channel->ended = true;
        } else if (result == ReadResult::Paused && readingWaits()) {
            channel->paused = true;  // resumeReading() resumes it
        } else {
            rearm = true;
        }
        channel->busy = false;
        channel->again = false;
    }
    if (result == ReadResult::End) {
        unwatch(*channel);
        onEnd(channel->generation);
    } else if (rearm) {
        std::lock_guard outLock(channel->outMutex);
        channel->rearm();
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
        std::uint64_t stale = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake.get(), &stale, sizeof stale);
        std::lock_guard lock(shared->mutex);
        shared->wakeFd = wake.get();
        shared->waiter = std::this_thread::get_id();
    }
    RemoteProxy proxy =
        connection->remoteObjectProxy([finish](const Error& error) { finish([&](SyncResult& r) { r.error = error; }); });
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
        shared->wakeFd = -1;  // nothing writes to it once this call is over
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
        SyncResult result;
        result.timedOut = true;
        return result;
    }
    return shared->result;
}

}  // namespace platform::xpc
