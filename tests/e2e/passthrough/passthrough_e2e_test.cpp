// The pass-through end to end: real IP traffic from the host namespace
// through _zir_tun, the slot memory of the simulated card and the card's HPS
// end into the card namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/passthrough/passthrough_rig.h"
#include "tests/support/temp_root.h"

namespace {

using namespace passthrough_e2e;
using namespace std::chrono_literals;

constexpr std::uint64_t kOutRegion = 0x1004000;  // BAR 1 offset of the host's out region
constexpr std::uint64_t kSlotSize = 1520;
constexpr int kOutSlots = 10;
constexpr std::uint64_t kFilled = 2;

TEST(PassThroughEndToEnd, HundredPingsCrossWithoutLoss)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});
    const nlohmann::json before = rig->cardEndStatus();

    const RunResult ping = runToEnd(&rig->hostNs(), "ping",
                                    {"ping", "-c", "100", "-i", "0.01", "-W", "2", "-q", kCardAddress},
                                    rig->logDir() / "ping.log", 60s);
    ASSERT_TRUE(ping.status.has_value()) << ping.output;
    const PingStats stats = parsePing(ping.output);
    EXPECT_EQ(stats.transmitted, 100) << ping.output;
    EXPECT_EQ(stats.received, 100) << ping.output;
    EXPECT_EQ(*ping.status, 0) << ping.output;

    // The packets crossed the card's end of the slot memory, both ways.
    const nlohmann::json after = rig->cardEndStatus();
    ASSERT_TRUE(after.value("running", false)) << after.dump();
    EXPECT_GE(after["packets_to_tun"].get<std::uint64_t>() - before["packets_to_tun"].get<std::uint64_t>(), 100u);
    EXPECT_GE(after["packets_from_tun"].get<std::uint64_t>() - before["packets_from_tun"].get<std::uint64_t>(),
              100u);
}

TEST(PassThroughEndToEnd, HttpRequestReachesTheHpsRestServerThroughTheTunnel)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});

    int status = 0;
    std::string body;
    rig->hostNs().run([&] {
        httplib::Client client(kCardAddress, kRestPort);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        if (auto reply = client.Get("/api/v1.0/hps/info/networks")) {
            status = reply->status;
            body = reply->body;
        }
    });
    ASSERT_EQ(status, 200) << body;
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << body;
    EXPECT_NE(body.find("maceth0"), std::string::npos) << body;

    // The REST server is not reachable from the host namespace except
    // through the tunnel: with the card's end stopped the request fails.
    rig->stopCardEnd();
    bool answered = true;
    rig->hostNs().run([&] {
        httplib::Client client(kCardAddress, kRestPort);
        client.set_connection_timeout(1);
        client.set_read_timeout(1);
        answered = static_cast<bool>(client.Get("/api/v1.0/hps/info/networks"));
    });
    EXPECT_FALSE(answered);
}

TEST(PassThroughEndToEnd, TenMegabyteTransferKeepsItsSha256BothWays)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});

    const TransferResult result = echoTransfer(rig->hostNs(), rig->cardNs(), kCardAddress, 9000, 10u << 20, 120s);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.receivedFar, result.sent) << "host to card";
    EXPECT_EQ(result.echoed, result.sent) << "card to host";
    std::printf("10 MiB echoed through the pass-through in %.2f s\n", result.seconds);
}

TEST(PassThroughEndToEnd, StopsPromptlyOnSigtermWhenIdle)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});
    // Idle: no traffic; every relay waits in its device.
    std::this_thread::sleep_for(300ms);

    std::chrono::milliseconds took{};
    const std::optional<int> status = rig->stopTun(&took);
    ASSERT_TRUE(status.has_value()) << "_zir_tun did not end:\n" << rig->tun().output();
    EXPECT_EQ(*status, 0) << rig->tun().output();
    // An orderly stop takes tens of milliseconds; the bound only tells it
    // from a stop that waits out a relay or card time-out, with room for a
    // loaded machine.
    EXPECT_LT(took.count(), 5000) << rig->tun().output();
    std::printf("_zir_tun ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
}

TEST(PassThroughEndToEnd, StopsPromptlyOnSigtermWithAStalledCard)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});

    // The card stops consuming; datagrams into the tunnel fill every out
    // slot, and the producing relay then waits for a slot that never frees.
    rig->stopCardEnd();
    int sender = -1;
    rig->hostNs().run([&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(sender, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, kCardAddress, &target.sin_addr);
    const char datagram[64] = "stalled";
    bool allFilled = false;
    for (int round = 0; round < 50 && !allFilled; ++round) {
        ::sendto(sender, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
        std::this_thread::sleep_for(20ms);
        allFilled = true;
        for (int slot = 0; slot < kOutSlots; ++slot) {
            const std::optional<std::uint64_t> word = rig->readBar1(kOutRegion + slot * kSlotSize);
            ASSERT_TRUE(word.has_value());
            allFilled = allFilled && *word == kFilled;
        }
    }
    // Two more: one for the waiting relay, one queued in the interface.
    for (int extra = 0; extra < 2; ++extra) {
        ::sendto(sender, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
    }
    ::close(sender);
    ASSERT_TRUE(allFilled) << "the out slots did not fill";
    std::this_thread::sleep_for(100ms);

    std::chrono::milliseconds took{};
    const std::optional<int> status = rig->stopTun(&took);
    ASSERT_TRUE(status.has_value()) << "_zir_tun did not end:\n" << rig->tun().output();
    EXPECT_EQ(*status, 0) << rig->tun().output();
    // An orderly stop takes tens of milliseconds; the bound only tells it
    // from a stop that waits out a relay or card time-out, with room for a
    // loaded machine.
    EXPECT_LT(took.count(), 5000) << rig->tun().output();
    std::printf("_zir_tun ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
}

TEST(PassThroughEndToEnd, TunnelAddressOfNoCardIsRefusedBeforeAnyInterfaceExists)
{
    test::TempRoot root;
    std::unique_ptr<Rig> rig;
    PASSTHROUGH_START_RIG(rig, root, Rig::Options{});

    const RunResult refused =
        runToEnd(&rig->hostNs(), test::programDir() / "_zir_tun",
                 {"_zir_tun", "-tun_name", "zt9", "-wintun_ip_addr", "10.78.0.2", "-pktq_sleep_us", "100"},
                 rig->logDir() / "refused.log", 10s);
    ASSERT_TRUE(refused.status.has_value()) << refused.output;
    EXPECT_NE(*refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("No card has the tunnel address 10.78.0.2"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("zt9"), std::string::npos) << "an interface was made:\n" << refused.output;
    // The running tunnel is not disturbed.
    EXPECT_TRUE(rig->waitForPath(30s));
}

}  // namespace
