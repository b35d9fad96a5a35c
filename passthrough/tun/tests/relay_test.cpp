/*
 * Runs real UDP and TCP traffic through two pass-through sets, one in the host role and one in the
 * HPS role, each in its own network namespace and joined by one block of plain slot memory. A
 * packet sent in one namespace enters that side's tun interface, is carried through a slot and
 * leaves by the other side's interface. The fixture builds the namespaces, then the sets with
 * their devices, then activates them; teardown goes the other way. Other tests cover stopping, a
 * set that was not started, and how a tunnel address gives the host address and netmask.
 */
#include "passthrough/tun/pass_through_cli.h"

#include "platform/tun/tests/netns.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

using namespace PassThrough;
using namespace std::chrono_literals;
using tun_test::FakeCardAccess;
using tun_test::MessageCapture;
using tun_test::NetnsThread;

constexpr const char* kTunnel = "10.66.0.2";

sockaddr_in endpoint(const char* address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A socket made inside `ns`, bound to address:port when port is not 0.
int socketIn(NetnsThread& ns, int type, const char* address, std::uint16_t port)
{
    // A socket belongs to the network namespace it was created in and stays there, so it is made
    // on the namespace's thread and the descriptor can then be used from the test's own thread.
    return ns.run([=] {
        const int s = ::socket(AF_INET, type, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With port 0 the socket stays unbound and the address is not read, which is why nullptr
        // may be passed along with it.
        if (port != 0) {
            sockaddr_in local = endpoint(address, port);
            EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
        }
        // Without these limits a lost packet would hang the test; with them the call fails after 5
        // s and an assertion reports it.
        timeval timeout{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        return s;
    });
}

// The host end in one namespace and the card's end (the HPS side of the slot
// protocol) in another, both on one slot memory: real IP traffic crosses
// the pass-through between the two namespaces.
class TunRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = tun_test::netnsUnavailable();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        host_ns_ = std::make_unique<NetnsThread>();
        hps_ns_ = std::make_unique<NetnsThread>();
        if (!host_ns_->error().empty()) {
            GTEST_SKIP() << host_ns_->error();
        }
        memory_ = MakePlainSlotWindow();
        // The key is kTunnel as a number. Both sets open the card through access_ with that
        // address, so both get this same memory.
        access_.cards[tun_test::ip(10, 66, 0, 2)] = memory_;
    }
    void TearDown() override
    {
        // Devices close in their own namespaces' lifetime; sets first.
        host_.reset();
        hps_.reset();
        hps_ns_.reset();
        host_ns_.reset();
    }

    std::shared_ptr<CPassThroughParams> makeSet(NetnsThread& ns, bool hps, const char* name, long long sleep_us = 100,
                                                bool events = false)
    {
        auto set = std::make_shared<CPassThroughParams>(0);
        set->msg_dev_evt = events;
        set->tun_name = name;
        set->wintun_ip_addr = kTunnel;
        set->pktq_sleep_us = sleep_us;
        // The settings above must be in place before the devices are built from them. Building on
        // the namespace's thread puts the tun interface into that namespace.
        ns.run([&] { set->CreateDevices(hps, access_); });
        return set;
    }
    void startBoth(bool events = false)
    {
        hps_ = makeSet(*hps_ns_, true, "zirhps0");
        host_ = makeSet(*host_ns_, false, "zirhost0", 100, events);
        hps_->Activate();
        host_->Activate();
    }

    MessageCapture capture_;
    std::unique_ptr<NetnsThread> host_ns_;
    std::unique_ptr<NetnsThread> hps_ns_;
    std::shared_ptr<CPlainSlotMemory> memory_;
    FakeCardAccess access_;
    std::shared_ptr<CPassThroughParams> host_;
    std::shared_ptr<CPassThroughParams> hps_;
};

// Each round waits for the datagram and its echo before the next, so a lost, changed or reordered
// packet fails in its own round. 100 rounds over ten slots per direction make the slot cursors
// wrap several times.
TEST_F(TunRelay, DatagramsCrossBothWaysByteExactAndInOrder)
{
    startBoth();
    const int hps_socket = socketIn(*hps_ns_, SOCK_DGRAM, kTunnel, 7000);
    const int host_socket = socketIn(*host_ns_, SOCK_DGRAM, "10.66.0.1", 7001);
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        // 1 to 1400 bytes: with 8 bytes of UDP and 20 of IPv4 header the largest packet is 1428,
        // below the 1500 a slot takes, so none is dropped for its size.
        std::string payload(1 + rng() % 1400, '\0');
        for (auto& c : payload) {
            c = static_cast<char>(rng());
        }
        sockaddr_in to_hps = endpoint(kTunnel, 7000);
        ASSERT_EQ(::sendto(host_socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to_hps),
                           sizeof to_hps),
                  static_cast<ssize_t>(payload.size()));
        std::string got(2048, '\0');
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(hps_socket, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &from_length);
        ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << "round " << round;
        got.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(got, payload) << "round " << round;
        // Echo it back through the other direction.
        ASSERT_EQ(::sendto(hps_socket, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length),
                  n);
        std::string echo(2048, '\0');
        ASSERT_EQ(::recv(host_socket, echo.data(), echo.size(), 0), n) << "round " << round;
        echo.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(echo, payload);
    }
    ::close(hps_socket);
    ::close(host_socket);
    EXPECT_FALSE(host_->relay_ended());
    EXPECT_FALSE(hps_->relay_ended());
}

TEST_F(TunRelay, TcpStreamArrivesWhole)
{
    startBoth();
    const int listener = socketIn(*hps_ns_, SOCK_STREAM, kTunnel, 7002);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = socketIn(*host_ns_, SOCK_STREAM, nullptr, 0);
    sockaddr_in server = endpoint(kTunnel, 7002);
    // The kernel completes the handshake against the listen backlog, so connect() returns before
    // accept() is called and one thread can do both.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    timeval timeout{5, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string data(1 << 20, '\0');
    std::mt19937 rng(11);
    for (auto& c : data) {
        c = static_cast<char>(rng());
    }
    // Sending needs its own thread: 1 MiB may exceed what the socket buffers and slots hold, and
    // send() would then block with nobody reading.
    std::thread sender([&] {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
    });
    std::string received;
    char chunk[65536];
    // Ends with 0 once the sender has shut down its side, or with -1 after the 5 s timeout.
    for (;;) {
        const ssize_t n = ::recv(accepted, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    sender.join();
    EXPECT_EQ(received.size(), data.size());
    // Compared as a plain condition, so a mismatch does not print a megabyte of data.
    EXPECT_TRUE(received == data);
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

TEST_F(TunRelay, OversizedPacketsAreDroppedAndReported)
{
    startBoth();
    // An interface MTU raised behind the program's back lets a packet longer
    // than a slot reach the reader.
    host_ns_->run([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, host_->tun_device->tun_name.get(false).c_str(), IFNAMSIZ - 1);
        ifr.ifr_mtu = 2000;
        EXPECT_EQ(::ioctl(s, SIOCSIFMTU, &ifr), 0);
        ::close(s);
    });
    const int hps_socket = socketIn(*hps_ns_, SOCK_DGRAM, kTunnel, 7003);
    const int host_socket = socketIn(*host_ns_, SOCK_DGRAM, "10.66.0.1", 0);
    sockaddr_in to_hps = endpoint(kTunnel, 7003);
    // 1700 bytes plus 28 of UDP and IPv4 headers make a packet of 1728; with the 4-byte family
    // header it needs 1732, more than the 1504 a slot offers. At a lower MTU the kernel would have
    // split the datagram into fragments instead.
    const std::string big(1700, 'b');
    const std::string small = "after";
    ::sendto(host_socket, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to_hps), sizeof to_hps);
    ::sendto(host_socket, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&to_hps), sizeof to_hps);
    char got[2048];
    const ssize_t n = ::recv(hps_socket, got, sizeof got, 0);
    // A timed-out recv returns -1; clamping it to 0 gives an empty string and a clear failure
    // instead of a huge length.
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), small);
    EXPECT_EQ(capture_.count(Error, "packet of 1732 bytes > 1504, dropped"), 1);
    EXPECT_FALSE(host_->relay_ended());

    // A packet size from the card beyond what a slot holds is refused
    // before anything is read or written.
    auto slot = host_->pktq_device->AllocSlot(0, 2000);
    EXPECT_THROW(host_->tun_device->SetSlotData(*slot), std::runtime_error);
    EXPECT_EQ(capture_.count(Error, "invalid pkt_size(= 2000) > 1500"), 1);
    ::close(hps_socket);
    ::close(host_socket);
}

TEST_F(TunRelay, StopEndsIdleAndStalledTunnelsPromptly)
{
    // Idle: both relays wait (for a packet from the interface, for a slot
    // from the card), with a poll pause of 10 s.
    host_ = makeSet(*host_ns_, false, "zirhost0", 10'000'000);
    host_->Activate();
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    host_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 10 s pause

    // Stalled: no card consumes, so every out slot fills and the producing
    // relay waits for a Blank slot that never comes.
    host_ = makeSet(*host_ns_, false, "zirhost1", 10'000'000);
    host_->Activate();
    const int sender = socketIn(*host_ns_, SOCK_DGRAM, "10.66.0.1", 0);
    sockaddr_in to_hps = endpoint(kTunnel, 7004);
    // More datagrams than the ten out slots, so the producing relay must end up waiting.
    for (int i = 0; i < 20; ++i) {
        ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to_hps), sizeof to_hps);
    }
    std::uint64_t last_status = 0;
    // The last slot, index 9, is filled after the others since slots are taken in order. hps_ was
    // not made in this test, so none is freed again.
    ASSERT_TRUE(tun_test::waitUntil([&] {
        memory_->Read64(kOutRegionOffset + 9 * kSlotSize, &last_status);
        return last_status == Slot::Filled;
    }));
    start = std::chrono::steady_clock::now();
    host_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 10 s pause
    EXPECT_EQ(capture_.count(Error, ""), 0);
    ::close(sender);
}

TEST_F(TunRelay, NewPacketEventsOnlyForPacketsFromTheCard)
{
    BrimlowStd::g_sys_msg_on = true;
    PassThrough::g_msg_on = true;
    startBoth(true);
    const int hps_socket = socketIn(*hps_ns_, SOCK_DGRAM, kTunnel, 7005);
    const int host_socket = socketIn(*host_ns_, SOCK_DGRAM, "10.66.0.1", 7006);
    sockaddr_in to_hps = endpoint(kTunnel, 7005);
    sockaddr_in to_host = endpoint("10.66.0.1", 7006);
    char got[64];
    ::sendto(host_socket, "up", 2, 0, reinterpret_cast<sockaddr*>(&to_hps), sizeof to_hps);
    // Proves the way to the card first; this packet came from the host's interface and must leave
    // no [UTUN] event.
    ASSERT_EQ(::recv(hps_socket, got, sizeof got, 0), 2);
    // The card side's kernel may send packets of its own (IPv6 neighbour
    // traffic), so count the events around the one packet sent from there.
    const int before = capture_.count(Info, "[Packet Queue] New Packet event\n");
    ::sendto(hps_socket, "down", 4, 0, reinterpret_cast<sockaddr*>(&to_host), sizeof to_host);
    ASSERT_EQ(::recv(host_socket, got, sizeof got, 0), 4);
    // Read straight after the packet arrived, so this relies on the event being reported before
    // the packet is written to the interface. One more is the minimum, since kernel packets may
    // add to the count.
    EXPECT_GE(capture_.count(Info, "[Packet Queue] New Packet event\n"), before + 1);
    EXPECT_EQ(capture_.count(Info, "[UTUN] New Packet event"), 0);
    ::close(hps_socket);
    ::close(host_socket);
}

TEST(TunRelaySet, UnstartedSetEndsSilently)
{
    // Outlives the set, so that messages from its destructor are counted too.
    MessageCapture capture;
    {
        CPassThroughParams set(3);
        EXPECT_EQ(set.wintun_ip_addr, "192.168.240.11/24");
        EXPECT_EQ(set.in_mem_size, 15200u);
        EXPECT_EQ(set.pktq_sleep_us, 10000);
        // Stop() must work without devices or Activate(): the set counts as ended, but not as
        // failed.
        set.Stop();
        EXPECT_TRUE(set.relay_ended());
        EXPECT_FALSE(set.relay_error.load());
    }
    EXPECT_EQ(capture.count(Error, ""), 0);
}

TEST(TunRelaySet, TunnelAddresses)
{
    struct Case {
        const char* text;
        const char* host;
        const char* error;
    };
    // Expected host addresses are the first usable ones in the tunnel's block of four: for .11 the
    // block is .8 to .11, so the host is .9. A prefix such as /24 is accepted but does not change
    // the netmask. .1 is refused, being the host's own place in its block.
    const Case cases[] = {
        {"192.168.240.2", "192.168.240.1", ""},
        {"10.0.0.6", "10.0.0.5", ""},
        {"192.168.240.11/24", "192.168.240.9", ""},
        {"192.168.240", "", "Invalid IPv4 address format"},
        {"192.168.240.300", "", "Invalid 4th octet range"},
        {"192.168.240.1", "", "Invalid 4th octet range"},
        {"192.168.240.2; reboot", "", "Invalid IPv4 address format"},
        {"$(id).1.2.3", "", "Invalid IPv4 address format"},
    };
    for (const auto& c : cases) {
        if (std::string(c.error).empty()) {
            const CTunnelAddresses a = tunnel_addresses(c.text);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.host, text, sizeof text);
            EXPECT_STREQ(text, c.host) << c.text;
            inet_ntop(AF_INET, &a.netmask, text, sizeof text);
            EXPECT_STREQ(text, "255.255.255.252");
            continue;
        }
        try {
            tunnel_addresses(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

}  // namespace
