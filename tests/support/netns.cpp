/*
 * Builds throwaway network namespaces by running the ip program as child processes, then does
 * socket work inside them from short-lived threads. The constructor turns its arguments into a
 * list of commands and runs them until one fails, which ok() reports. Socket creation and drop
 * counting both go through runInNamespace, so the calling thread never changes namespace. Reading
 * a datagram needs no such switch, because a socket stays in the namespace it was created in.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

namespace test {

int runQuietly(const std::vector<std::string>& argv)
{
    SpawnOptions options;
    options.out = Redirect::devNull();
    options.err = Redirect::devNull();
    std::string error;
    auto child = ChildProcess::spawn(argv, options, &error);
    if (!child.started()) {
        return -1;
    }
    const auto status = child.waitFor(std::chrono::seconds(30));
    return status ? exitCodeOf(*status) : -1;
}

bool haveProgram(const std::string& name)
{
    // `command` is built into the shell, hence sh; `name` goes into the shell line as it stands,
    // so it must be a plain program name.
    return runQuietly({"sh", "-c", "command -v " + name}) == 0;
}

VethNamespace::VethNamespace(const std::string& prefix, const std::vector<std::string>& vaAddresses,
                             const std::vector<std::string>& vbAddresses, std::uint32_t receiveBufferBytes)
{
    static std::atomic<unsigned> counter{0};
    // The "x" keeps the two numbers apart: process 12 with counter 34 gives "12x34", process 123
    // with counter 4 gives "123x4".
    name_ = prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    ok_ = runQuietly({"ip", "netns", "add", name_}) == 0;
    // Order matters: the pair must exist before it takes addresses, and "va" must be up before the
    // multicast route can use it.
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", name_, "link", "set", "lo", "up"},
        {"ip", "-n", name_, "link", "add", "va", "type", "veth", "peer", "name", "vb"},
    };
    for (const auto& address : vaAddresses) {
        steps.push_back({"ip", "-n", name_, "addr", "add", address, "dev", "va"});
    }
    for (const auto& address : vbAddresses) {
        steps.push_back({"ip", "-n", name_, "addr", "add", address, "dev", "vb"});
    }
    steps.push_back({"ip", "-n", name_, "link", "set", "va", "up"});
    steps.push_back({"ip", "-n", name_, "link", "set", "vb", "up"});
    steps.push_back({"ip", "-n", name_, "route", "add", "224.0.0.0/4", "dev", "va"});
    // Receivers that read late keep their packets. The kernel may keep these
    // settings for all namespaces at once; then they stay as they are.
    const std::string bytes = std::to_string(receiveBufferBytes);
    // Both results are dropped, so a refusal leaves ok() alone. A socket takes its default buffer
    // size at creation, so only sockets made later are affected.
    runQuietly(exec({"sysctl", "-qw", "net.core.rmem_default=" + bytes}));
    runQuietly(exec({"sysctl", "-qw", "net.core.rmem_max=" + bytes}));
    for (const auto& step : steps) {
        // The first failure short-circuits all later steps.
        ok_ = ok_ && runQuietly(step) == 0;
    }
}

VethNamespace::~VethNamespace()
{
    runQuietly({"ip", "netns", "del", name_});
}

std::vector<std::string> VethNamespace::exec(const std::vector<std::string>& argv) const
{
    // Only builds the command line; the caller runs it.
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool runInNamespace(const VethNamespace& ns, const std::function<void()>& work)
{
    bool entered = false;
    // setns moves only the calling thread: a thread of its own keeps the
    // caller's namespace as it was.
    std::thread([&] {
        platform::base::UniqueFd handle(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
        if (!handle.valid() || ::unshare(CLONE_FS) != 0 || ::setns(handle.get(), CLONE_NEWNET) != 0) {
            return;
        }
        entered = true;
        // `work` must not let an exception out: on this thread that would end the whole process.
        // It may capture the caller's locals by reference, since the join comes before the return.
        work();
    }).join();
    return entered;
}

platform::base::UniqueFd namespaceUdpSocket(const VethNamespace& ns, std::optional<std::uint16_t> port,
                                            const std::function<void(int fd)>& configure)
{
    // Stays empty if the namespace cannot be entered or any step below returns early.
    platform::base::UniqueFd out;
    runInNamespace(ns, [&] {
        platform::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            return;
        }
        if (configure) {
            configure(fd.get());
        }
        if (port) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(*port);
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                return;
            }
        }
        out = std::move(fd);
    });
    return out;
}

std::uint64_t udpDrops(const VethNamespace& ns, std::uint16_t port)
{
    std::uint64_t drops = 0;
    runInNamespace(ns, [&] {
        // thread-self, not self: /proc/self/net shows the namespace of the process's main thread,
        // which never moved.
        std::ifstream in("/proc/thread-self/net/udp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode, ref, pointer, drop;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode >> ref
                >> pointer >> drop;
            const auto colon = local.find(':');
            // The port is in hexadecimal after the colon: "00000000:1389" is port 5001. Several
            // sockets may share a port, so their drops are added up.
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
                drops += std::stoull(drop);
            }
        }
    });
    return drops;
}

std::optional<Datagram> receiveDatagram(int fd, std::vector<std::uint8_t>& buffer)
{
    sockaddr_in from{};
    alignas(cmsghdr) char control[256];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // Any receive error ends here, not just an empty queue; a result of 0 is a real datagram
    // without payload.
    if (n < 0) {
        return std::nullopt;
    }
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    d.srcIp = ntohl(from.sin_addr.s_addr);
    d.srcPort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            // The kernel delivers TOS as a single byte but TTL as an int, so the two are read
            // differently.
            d.tos = *reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            d.arrivalNs = static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
        }
    }
    return d;
}

}  // namespace test
