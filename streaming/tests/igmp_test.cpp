/*
 * Checks joining a multicast group on a chosen interface. Two tests need no special rights: a
 * unicast address counts as joined without a socket, and a failed join leaves no descriptor. The
 * third forks a sender into a network namespace of its own, which forks a receiver into another
 * and links the two by a veth pair. Pipes keep the order: namespace ready, interface in place,
 * port known, datagrams sent. Exit codes 10 to 15 belong to the receiver and 20 to 26 to the
 * sender.
 */
#include "streaming/core/util/qvn_util_igmp_linux.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/core/system/system_macOS.h"

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// Runs the ip tool with `args` in the caller's network namespace.
bool ip(const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The pointers refer to the strings in `args`, which stay alive until execv replaces the
        // process; the const_cast is there because execv takes non-const pointers.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kIp));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(kIp, argv.data());
        // Reached only when execv fails, and then the caller sees false.
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(QvnIgmp, UnicastGroupIsSkipped)
{
    qvn_net_device device;
    device.address = 0x7F000001;
    device.name = "lo";
    qvn_igmp_join join(&device, 0x0A000005, 0);
    EXPECT_TRUE(join.joined());
    EXPECT_FALSE(join.multicast());
    EXPECT_EQ(join.fd(), -1);
}

TEST(QvnIgmp, FailedJoinLeavesNoDescriptor)
{
    qvn_net_device device;
    device.address = 0x0A0A0A0A;
    device.name = "nosuchif0";
    qvn_igmp_join join(&device, 0xEF010203, 0);
    EXPECT_FALSE(join.joined());
    EXPECT_EQ(join.fd(), -1);
}

// The receiving end: in its own namespace with veth end "qb", joins the
// group and waits (bounded) for one datagram. Exit 0 when it came.
int receiver(int portPipe, int readyPipe)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return 10;
    }
    // Sent only after unshare. The sender places "qb" by this process's pid, and any earlier that
    // pid would still lead to the sender's own namespace.
    char c = 'n';
    (void)!::write(readyPipe, &c, 1);
    // Wait until the parent has moved "qb" in.
    if (::read(portPipe, &c, 1) != 1) {
        return 11;
    }
    if (!ip({"addr", "add", "10.77.0.2/24", "dev", "qb"}) || !ip({"link", "set", "qb", "up"})) {
        return 12;
    }
    qvn_net_device device;
    device.address = 0x0A4D0002;
    device.name = "qb";
    qvn_igmp_join join(&device, 0xEF070707, 0);
    if (!join.joined() || join.fd() < 0) {
        return 13;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(join.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    // The port the socket is bound to is read back and sent over the pipe in host order, as the
    // sender applies htons itself.
    const std::uint16_t port = ntohs(local.sin_port);
    (void)!::write(readyPipe, &port, sizeof port);
    // 20 s is longer than the sender's 100 sends at 100 ms, about 10 s, so the sender gives up
    // first.
    pollfd p{join.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
        return 14;
    }
    char buffer[64] = {};
    const ssize_t n = ::recv(join.fd(), buffer, sizeof buffer, 0);
    return (n == 5 && std::memcmp(buffer, "hello", 5) == 0) ? 0 : 15;
}

// The sending side, in a namespace of its own as well.
int sender()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return 20;
    }
    int toReceiver[2], fromReceiver[2];
    if (::pipe(toReceiver) != 0 || ::pipe(fromReceiver) != 0) {
        return 21;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toReceiver[1]);
        ::close(fromReceiver[0]);
        _exit(receiver(toReceiver[0], fromReceiver[1]));
    }
    char c = 0;
    if (::read(fromReceiver[0], &c, 1) != 1) {
        return 22;
    }
    // The peer end is created directly in the namespace of the process whose pid is given, so no
    // separate move is needed.
    if (!ip({"link", "add", "qa", "type", "veth", "peer", "name", "qb", "netns", std::to_string(child)}) ||
        !ip({"addr", "add", "10.77.0.1/24", "dev", "qa"}) || !ip({"link", "set", "qa", "up"})) {
        return 23;
    }
    (void)!::write(toReceiver[1], &c, 1);
    std::uint16_t port = 0;
    if (::read(fromReceiver[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 24;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr local{};
    local.s_addr = htonl(0x0A4D0001);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(port);
    group.sin_addr.s_addr = htonl(0xEF070707);
    // Bounded: a datagram every 100 ms until the receiver ends, at most 100.
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        ::sendto(s, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        // With WNOHANG the call returns 0 while the receiver runs, and the loop goes on. Repeating
        // the datagram covers early ones lost while the link comes up.
        if (::waitpid(child, &status, WNOHANG) == child) {
            ::close(s);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 25;
        }
        ::usleep(100000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(s);
    return 26;
}

TEST(QvnIgmp, JoinOnANamespaceVethReceivesADatagram)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "creating network namespaces needs root";
    }
    if (::access(kIp, X_OK) != 0) {
        GTEST_SKIP() << kIp << " is not installed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        _exit(sender());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 20 is the sender's own unshare failing, which is a limit of the environment and not of the
    // join, so the test is skipped.
    if (WEXITSTATUS(status) == 20) {
        GTEST_SKIP() << "network namespaces are not available here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
