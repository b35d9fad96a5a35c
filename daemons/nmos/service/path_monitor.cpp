/*
 * Answers two questions from the kernel's interface list, whether there is a usable LAN address
 * and whether some non-loopback link is running, and watches for changes. start() opens a netlink
 * socket and an eventfd and hands both to a thread running Impl::run(), which calls the handler
 * once at the outset and again after a batch of kernel messages. The messages serve only as a
 * trigger: the state reported is read afresh through getifaddrs. cancel() writes to the eventfd to
 * end that thread.
 */
#include "daemons/nmos/service/path_monitor.h"

#include "platform/base/unique_fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pellory {

bool lanTestPasses(const std::vector<InterfaceAddress>& addresses)
{
    for (const auto& a : addresses) {
        if (a.family != AF_INET || !(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK)) {
            continue;
        }
        if ((a.ipv4 >> 16) == ((169u << 8) | 254u)) {
            continue;  // link-local: no configured network behind it
        }
        return true;
    }
    return false;
}

std::optional<std::vector<InterfaceAddress>> hostInterfaceAddresses()
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::vector<InterfaceAddress> out;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress a;
        a.name = it->ifa_name ? it->ifa_name : "";
        a.flags = it->ifa_flags;
        // getifaddrs may list an interface without an address. Such an entry is kept with family
        // AF_UNSPEC, and pathSatisfied() still counts its flags.
        if (it->ifa_addr != nullptr) {
            a.family = it->ifa_addr->sa_family;
            if (a.family == AF_INET) {
                a.ipv4 = ntohl(reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            }
        }
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

bool lanInterfacePresent()
{
    const auto list = hostInterfaceAddresses();
    return list && lanTestPasses(*list);
}

namespace {

bool pathSatisfied()
{
    const auto list = hostInterfaceAddresses();
    if (!list) {
        return false;
    }
    for (const auto& a : *list) {
        if ((a.flags & IFF_UP) && (a.flags & IFF_RUNNING) && !(a.flags & IFF_LOOPBACK)) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct PathMonitor::Impl {
    Handler handler;
    platform::base::UniqueFd socket;
    platform::base::UniqueFd wake;
    std::thread thread;

    void run()
    {
        // The socket is already bound at this point, so a change during this first report waits in
        // its queue and wakes the poll below.
        handler(pathSatisfied());
        std::vector<char> buffer(16384);
        for (;;) {
            struct pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the socket, so a cancel wins over pending messages and no further
            // handler call follows.
            if (fds[1].revents != 0) {
                return;
            }
            bool changed = false;
            // Drain everything queued, then report once: a burst of link,
            // address and route messages is one change of the paths.
            for (;;) {
                struct sockaddr_nl from {};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<struct sockaddr*>(&from), &fromLength);
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    if (errno == ENOBUFS) {
                        changed = true;  // lost messages: something changed
                        continue;
                    }
                    break;
                }
                if (n == 0) {
                    break;
                }
                // Only the kernel speaks for the host's paths.
                if (from.nl_pid == 0) {
                    changed = true;
                }
            }
            if (changed) {
                handler(pathSatisfied());
            }
        }
    }
};

PathMonitor::PathMonitor(Handler handler) : impl_(std::make_shared<Impl>())
{
    impl_->handler = std::move(handler);
}

PathMonitor::~PathMonitor()
{
    cancel();
}

bool PathMonitor::start(std::string* error)
{
    if (impl_->thread.joinable()) {
        return true;
    }
    platform::base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    platform::base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd || !wake) {
        if (error) {
            *error = std::string("netlink socket: ") + std::strerror(errno);
        }
        return false;
    }
    struct sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        if (error) {
            *error = std::string("netlink bind: ") + std::strerror(errno);
        }
        return false;
    }
    impl_->socket = std::move(fd);
    impl_->wake = std::move(wake);
    // The thread holds its own reference to Impl, so the descriptors and the handler outlive the
    // PathMonitor if cancel() has to detach.
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
    return true;
}

void PathMonitor::cancel()
{
    if (!impl_->thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
    // A thread cannot join itself, so a cancel on the monitor's own thread detaches; run() then
    // ends at its next poll, which finds the eventfd readable.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

}  // namespace pellory
