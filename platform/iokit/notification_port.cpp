// Notification ports: where the driver's completions arrive and run their
// callouts.

#include "platform/iokit/iokit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/iokit/iokit_internal.h"

namespace platform::iokit {

// Carries completions over a socket pair and hands each one to the callout registered for its
// token. A call that wants completions borrows a duplicate of the sending end through
// borrowPortSender, which also files the callout under a new token. The receiving side is read by
// dispatchPending, directly or after waitAndDispatch has polled. Ports are found by handle in the
// global table, which stores plain pointers to this state, so the destructor takes the entry out
// before the state goes away. Where both mutexes are needed, the global one is taken first.
struct NotificationPort::Impl {
    base::UniqueFd receiver;  // non-blocking; completions arrive here
    base::UniqueFd sender;    // dup'd into each asynchronous call
    std::mutex mutex;
    std::map<std::uint64_t, std::pair<AsyncCallout, void*>> callouts;
    std::uint64_t nextToken = 1;
};

namespace {

std::uint64_t registerCallout(NotificationPort::Impl& port, AsyncCallout callout, void* refcon)
{
    std::lock_guard lock(port.mutex);
    const std::uint64_t token = port.nextToken++;
    port.callouts[token] = {callout, refcon};
    return token;
}

}  // namespace

IOReturn borrowPortSender(PortHandle port, AsyncCallout callout, void* refcon, std::uint64_t* token,
                          base::UniqueFd* sender)
{
    Globals& g = globals();
    // Held to the end, because it is what keeps the port from being destroyed while its plain
    // pointer is in use.
    std::lock_guard lock(g.mutex);
    const auto found = g.ports.find(port);
    if (found == g.ports.end()) {
        return kIOReturnBadArgument;
    }
    // The duplicate is made before the callout is registered, so running out of descriptors leaves
    // no registration behind. The caller owns the copy and may close it without affecting the
    // port.
    base::UniqueFd copy(::fcntl(found->second->sender.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return kIOReturnNoResources;
    }
    *token = registerCallout(*found->second, callout, refcon);
    *sender = std::move(copy);
    return kIOReturnSuccess;
}

// Takes a registration back. An unknown port or token is ignored, and a completion that still
// arrives for the token is then passed over by dispatchPending.
void forgetCallout(PortHandle port, std::uint64_t token)
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    const auto found = g.ports.find(port);
    if (found != g.ports.end()) {
        std::lock_guard portLock(found->second->mutex);
        found->second->callouts.erase(token);
    }
}

std::shared_ptr<NotificationPort> NotificationPort::create()
{
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    std::shared_ptr<NotificationPort> port(new NotificationPort);
    port->impl_ = std::make_unique<Impl>();
    port->impl_->receiver.reset(pair[0]);
    port->impl_->sender.reset(pair[1]);
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Nothing is ever sent the other way.
    ::shutdown(pair[0], SHUT_WR);
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    // Choosing the handle and entering it happen under one lock, so two ports created at the same
    // time cannot get the same one.
    const PortHandle handle = takeHandle(g.ports, &g.nextPort);
    g.ports[handle] = port->impl_.get();
    port->handle_ = handle;
    return port;
}

NotificationPort::~NotificationPort()
{
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.ports.erase(handle_);
}

int NotificationPort::fd() const
{
    return impl_->receiver.get();
}

// Empties the socket and returns how many callouts were run, including those that threw.
// Unreadable, malformed and unclaimed messages are consumed without being counted.
std::size_t NotificationPort::dispatchPending()
{
    std::size_t ran = 0;
    for (;;) {
        wire::Packet packet;
        std::string detail;
        const wire::RecvStatus status = wire::receive(impl_->receiver.get(), &packet, 0, &detail);
        if (status == wire::RecvStatus::Timeout || status == wire::RecvStatus::Eof) {
            return ran;
        }
        if (status != wire::RecvStatus::Ok) {
            log().write(platform::log::Type::Error, "notification port: dropped an unreadable message: " + detail);
            continue;
        }
        wire::Completion completion{};
        // The count is checked against the array's capacity here, because the callout will trust
        // it when it walks the arguments.
        if (packet.kind() != wire::Kind::Completion || packet.fd.valid() ||
            packet.body.size() != sizeof(completion) || !wire::read(packet.body, 0, &completion) ||
            completion.count > wire::kMaxArgs) {
            log().write(platform::log::Type::Error, "notification port: dropped a message that is no completion");
            continue;
        }
        // The callout is copied out and run without the lock, so it may itself register or forget
        // callouts on this port. The registration stays in place, and one token can serve many
        // completions.
        std::pair<AsyncCallout, void*> target{nullptr, nullptr};
        {
            std::lock_guard lock(impl_->mutex);
            const auto found = impl_->callouts.find(completion.token);
            if (found != impl_->callouts.end()) {
                target = found->second;
            }
        }
        if (target.first == nullptr) {
            continue;
        }
        // With one argument the callout receives the value itself in place
        // of the argument array, as the platform's single-argument form does.
        void* args = completion.count == 1 ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(completion.args[0]))
                                           : static_cast<void*>(completion.args);
        try {
            target.first(target.second, completion.status, args, completion.count);
        } catch (...) {
            log().write(platform::log::Type::Error, "notification port: a completion callout threw");
        }
        ++ran;
    }
}

std::size_t NotificationPort::waitAndDispatch(std::chrono::milliseconds timeout)
{
    pollfd waitFor{impl_->receiver.get(), POLLIN, 0};
    int ready = 0;
    // A signal only interrupts the wait, so polling is repeated; a timeout or another error
    // reports that nothing ran.
    do {
        ready = ::poll(&waitFor, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return 0;
    }
    return dispatchPending();
}

}  // namespace platform::iokit
