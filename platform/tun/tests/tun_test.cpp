/*
 * Exercises the address parser and a real TUN device. The device test builds its interface on a
 * NetnsThread, so addresses and routes made there stay out of the host's network, and then passes
 * datagrams both ways: one sent through a socket comes out of readPacket, and one given to
 * writePacket arrives at a socket. Sockets are opened through ns.run() because a socket belongs to
 * the namespace of the thread that makes it; the test's own thread then uses the descriptors
 * directly. Without root or /dev/net/tun the device tests are skipped, while the parser test needs
 * neither.
 */
#include "platform/tun/tun.h"

#include "platform/tun/tests/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

namespace {

using platform::tun::ReadResult;
using platform::tun::TunDevice;

in_addr addr(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(TunPlatformParse, StrictDottedQuad)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // The refusals cover what looser parsers let through: too few or too many octets, 256, a
    // prefix length, blanks at either end, an empty octet, a fourth digit and a sign.
    const Case cases[] = {
        {"192.168.240.2", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.168.240", false},
        {"192.168.240.256", false}, {"192.168.240.2/24", false}, {" 1.2.3.4", false}, {"1.2.3.4 ", false},
        {"1..3.4", false},        {"1.2.3.0004", false}, {"+1.2.3.4", false},       {"", false},
        {"1.2.3.4.5", false},     {"a.b.c.d", false},
    };
    for (const auto& c : cases) {
        in_addr out{};
        EXPECT_EQ(platform::tun::parseIPv4(c.text, out), c.ok) << c.text;
    }
    in_addr out{};
    ASSERT_TRUE(platform::tun::parseIPv4("192.168.240.11", out));
    // 192, 168, 240 and 11 are 0xC0, 0xA8, 0xF0 and 0x0B; ntohl undoes the network order in which
    // the parser stores them.
    EXPECT_EQ(ntohl(out.s_addr), 0xC0A8F00Bu);
}

// Internet checksum: the complement of the end-around-carry sum of big-endian 16-bit words. The
// header's own checksum field must be zero while it is summed. The result is in host order, hence
// the htons at the call.
std::uint16_t checksum(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
    }
    // A last odd byte counts as the high half of a word padded with zero, so 0xAB adds 0xAB00.
    if (length % 2 != 0) {
        sum += static_cast<std::uint32_t>(p[length - 1] << 8);
    }
    // Carries are folded back into the low 16 bits until none is left: 0x2FFFE becomes 0xFFFE + 2
    // = 0x10000, then 0 + 1 = 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none) with the 4-byte family header.
std::vector<unsigned char> udpPacket(const char* src, const char* dst, std::uint16_t dport, const std::string& payload)
{
    // Family header at 0, IP header at 4, UDP header at 24, payload at 32; "reply" makes 37 bytes.
    // The zero fill also leaves ip->check at 0, as checksum() needs.
    std::vector<unsigned char> packet(4 + 20 + 8 + payload.size(), 0);
    const std::uint32_t family = htonl(AF_INET);
    std::memcpy(packet.data(), &family, 4);
    auto* ip = reinterpret_cast<iphdr*>(packet.data() + 4);
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(20 + 8 + payload.size()));
    ip->saddr = addr(src).s_addr;
    ip->daddr = addr(dst).s_addr;
    ip->check = htons(checksum(ip, 20));
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + 24);
    udp->source = htons(4000);
    udp->dest = htons(dport);
    udp->len = htons(static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(packet.data() + 32, payload.data(), payload.size());
    return packet;
}

TEST(TunPlatformDevice, ConfigureReadWriteAndWakeInANamespace)
{
    const std::string reason = tun_test::netnsUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Declared before the device, so the namespace thread outlives it even when a failed assertion
    // leaves the test early.
    tun_test::NetnsThread ns;
    if (!ns.error().empty()) {
        GTEST_SKIP() << ns.error();
    }
    std::unique_ptr<TunDevice> tun = ns.run([] {
        auto device = std::make_unique<TunDevice>("zirtst0");
        device->configure(addr("10.77.0.1"), addr("10.77.0.2"), addr("255.255.255.252"), 1500);
        return device;
    });
    EXPECT_EQ(tun->name(), "zirtst0");

    // What the kernel holds now, read back with the same ioctls' getters.
    ns.run([&] {
        const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Inside a lambda ASSERT_GE returns from the lambda alone; the test body goes on with the
        // failure recorded.
        ASSERT_GE(sock, 0);
        const auto get = [&](unsigned long request) {
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, tun->name().c_str(), IFNAMSIZ - 1);
            EXPECT_EQ(::ioctl(sock, request, &ifr), 0);
            return ifr;
        };
        char text[INET_ADDRSTRLEN];
        ifreq ifr = get(SIOCGIFADDR);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "10.77.0.1");
        ifr = get(SIOCGIFDSTADDR);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_dstaddr)->sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "10.77.0.2");
        ifr = get(SIOCGIFNETMASK);
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "255.255.255.252");
        EXPECT_EQ(get(SIOCGIFMTU).ifr_mtu, 1500);
        EXPECT_NE(get(SIOCGIFFLAGS).ifr_flags & IFF_UP, 0);
        ::close(sock);
    });

    // A datagram sent to the peer comes out of the device with its header.
    const int sender = ns.run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
    ASSERT_GE(sender, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    peer.sin_addr = addr("10.77.0.2");
    ASSERT_EQ(::sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
    std::vector<unsigned char> buffer(2048);
    std::size_t length = 0;
    ReadResult result = ReadResult::Closed;
    // The kernel may send its own packets first (none expected for IPv4 on
    // a fresh point-to-point link, but skip anything that is not ours).
    for (int i = 0; i < 10; ++i) {
        result = tun->readPacket(buffer.data(), buffer.size(), length);
        // Behind the 4-byte family header, the high half of the first byte is the IP version and
        // byte 9 is the protocol.
        if (result == ReadResult::Packet && buffer[4] >> 4 == 4 && buffer[4 + 9] == IPPROTO_UDP) {
            break;
        }
    }
    ASSERT_EQ(result, ReadResult::Packet);
    EXPECT_EQ(length, 4u + 20 + 8 + 5);
    // AF_INET is 2 on Linux, here as a big-endian 32-bit number.
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 4), (std::vector<unsigned char>{0, 0, 0, 2}));
    // The destination address sits at offset 16 of the IP header.
    EXPECT_EQ(std::memcmp(buffer.data() + 4 + 16, &peer.sin_addr, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + length - 5, 5), "hello");

    // A packet written to the device reaches a socket of the namespace.
    const int receiver = ns.run([] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5555);
        local.sin_addr = addr("10.77.0.1");
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        // Bounds the recv below, so a lost packet fails the test after five seconds instead of
        // hanging it.
        timeval timeout{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return s;
    });
    // The receiver has to be bound before this packet is written: a datagram for a port that
    // nobody holds is dropped.
    const auto packet = udpPacket("10.77.0.2", "10.77.0.1", 5555, "reply");
    EXPECT_EQ(tun->writePacket(packet.data(), packet.size()), static_cast<long>(packet.size()));
    char got[16] = {};
    EXPECT_EQ(::recv(receiver, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "reply");

    // A reader waiting for traffic is woken. Packets the kernel sends on
    // its own (IPv6 neighbour traffic) are read past.
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<unsigned char> b(2048);
        std::size_t n = 0;
        for (;;) {
            const ReadResult r = tun->readPacket(b.data(), b.size(), n);
            if (r != ReadResult::Packet) {
                return r;
            }
        }
    });
    // Still waiting after 50 ms, which shows that the later return comes from wake() and not from
    // an idle device.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    tun->wake();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ReadResult::Woken);

    ::close(sender);
    ::close(receiver);
    ns.run([&] { tun.reset(); });
}

TEST(TunPlatformDevice, RefusesWhatIsNoTunDevice)
{
    const std::string reason = tun_test::netnsUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    EXPECT_THROW(TunDevice("zirtst1", "/nonexistent/tun"), std::system_error);
    // 27 characters, above the 15 an interface name may have; the length check refuses it before a
    // device is opened.
    EXPECT_THROW(TunDevice("a-name-that-is-far-too-long"), std::system_error);
}

}  // namespace
