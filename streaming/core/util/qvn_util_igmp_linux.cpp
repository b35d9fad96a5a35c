/*
 * Joins a multicast group by running a fixed chain of socket calls in the constructor, where a
 * failed call logs and returns. An undo step registered before the socket exists closes it again
 * unless the end of the chain is reached. A completed join is entered in c_proc_list, and the
 * destructor takes it out. The membership belongs to the socket, so closing the descriptor also
 * leaves the group, with no separate drop call.
 */
#include "streaming/core/util/qvn_util_igmp_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "streaming/core/frame/qvn_log.h"
#include "streaming/core/system/system_macOS.h"
#include "streaming/core/util/qvn_finally.h"

std::mutex qvn_igmp_join::c_proc_lock;
std::set<int> qvn_igmp_join::c_proc_list;
bool qvn_igmp_join::c_log_trace_on = false;

namespace {

constexpr const char* kCategory = "igmp";

// Reads errno, so it must directly follow the failed call, before anything else can overwrite it.
void failed(int line, const char* what)
{
    qvn::log(kCategory, qvn::LogType::Error, "[%d]  %s(): %s failed: %s", line, "qvn_igmp_join", what,
             std::strerror(errno));
}

}  // namespace

qvn_igmp_join::qvn_igmp_join(const qvn_net_device* interface, std::uint32_t group, std::uint32_t source)
{
    if ((group >> 28) != 0xE) {
        qvn::log(kCategory, qvn::LogType::Info, "[%d]  qvn_igmp_join()[%d] : skip unicast: %d.%d.%d.%d", __LINE__,
                 -1, (group >> 24) & 0xFF, (group >> 16) & 0xFF, (group >> 8) & 0xFF, group & 0xFF);
        joined_ = 1;
        multicast_ = 0;
        return;
    }
    if (interface == nullptr) {
        qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_igmp_join()[%d] failed", __LINE__, -1);
        return;
    }
    std::lock_guard<std::mutex> hold(c_proc_lock);
    bool ok = false;
    // Declared after hold and ok, so it is destroyed before them: the undo step can still read ok
    // and runs with c_proc_lock held.
    qvn_finally undo;
    undo += [this, &ok] {
        if (!ok) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]  qvn_igmp_join()[%d] failed", __LINE__, fd_.get());
            fd_.reset();
        }
    };
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
        failed(__LINE__, "socket()");
        return;
    }
    const int one = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        failed(__LINE__, "setsockopt(SO_REUSEADDR)");
        return;
    }
    // Ties the socket to the named device, whatever the routing table says. The kernel may refuse
    // this to a process without the needed privilege, and then the whole join fails.
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_BINDTODEVICE, interface->name.c_str(),
                     static_cast<socklen_t>(interface->name.size())) != 0) {
        failed(__LINE__, "setsockopt(SO_BINDTODEVICE)");
        return;
    }
    in_addr local{};
    local.s_addr = htonl(interface->address);
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
        failed(__LINE__, "setsockopt(IP_MULTICAST_IF)");
        return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free port; group membership does not depend on the port.
    any.sin_port = 0;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        failed(__LINE__, "bind()");
        return;
    }
    // TTL 1 keeps multicast sent from this socket on the local network, and the loop option below
    // stops it from being delivered back to this host. Neither affects what is received.
    const int ttl = 1;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        failed(__LINE__, "setsockopt(IP_MULTICAST_TTL)");
        return;
    }
    const unsigned char loop = 0;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        failed(__LINE__, "setsockopt(IP_MULTICAST_LOOP)");
        return;
    }
    if (source != 0) {
        ip_mreq_source request{};
        request.imr_multiaddr.s_addr = htonl(group);
        request.imr_sourceaddr.s_addr = htonl(source);
        // The interface is named by its local address, so that address must be configured on this
        // host for the join to succeed.
        request.imr_interface.s_addr = htonl(interface->address);
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request) != 0) {
            qvn::log(kCategory, qvn::LogType::Error, "[%d]  %s()[%d]: setsockopt(IP_ADD_SOURCE_MEMBERSHIP) failed: %s",
                     __LINE__, "qvn_igmp_join", fd_.get(), std::strerror(errno));
            return;
        }
    } else {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = htonl(group);
        request.imr_interface.s_addr = htonl(interface->address);
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            failed(__LINE__, "setsockopt(IP_ADD_MEMBERSHIP)");
            return;
        }
    }
    const std::uint32_t a = interface->address;
    qvn::log(kCategory, qvn::LogType::Info, "[%d]  %s()[%d]: joined: %d.%d.%d.%d:%d.%d.%d.%d", __LINE__,
             "qvn_igmp_join", fd_.get(), (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
             (group >> 24) & 0xFF, (group >> 16) & 0xFF, (group >> 8) & 0xFF, group & 0xFF);
    joined_ = 1;
    group_ = htonl(group);
    c_proc_list.insert(fd_.get());
    // Set last, so that an exception from the insert above also ends in the undo step closing the
    // socket.
    ok = true;
}

qvn_igmp_join::~qvn_igmp_join()
{
    if (!fd_) {
        return;
    }
    std::lock_guard<std::mutex> hold(c_proc_lock);
    // Erased before the close: once closed, the number can be reused, and clear() would then close
    // an unrelated descriptor. The number is copied beforehand for the log line.
    c_proc_list.erase(fd_.get());
    const int fd = fd_.get();
    fd_.reset();
    const std::uint32_t g = ntohl(group_);
    qvn::log(kCategory, qvn::LogType::Info, "[%d]  %s()[%d]: leaved: %d.%d.%d.%d", __LINE__, "~qvn_igmp_join", fd,
             (g >> 24) & 0xFF, (g >> 16) & 0xFF, (g >> 8) & 0xFF, g & 0xFF);
}

// The constructor's multicast path, the destructor of an open join and clear() take this same
// non-recursive mutex, so a thread holding the guard must not enter them.
std::unique_lock<std::mutex> qvn_igmp_join::lock()
{
    return std::unique_lock<std::mutex>(c_proc_lock);
}

void qvn_igmp_join::clear()
{
    std::lock_guard<std::mutex> hold(c_proc_lock);
    for (int fd : c_proc_list) {
        ::close(fd);
    }
}
