// Hostile and careless clients of the driver socket: frees of buffers that
// are not theirs, more buffers than a host can back, idle connections, and
// every selector with plausible and hostile arguments. The host must refuse
// what is not the caller's to do, stay up, and keep serving other clients.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/base/unique_fd.h"
#include "platform/paths/paths.h"
#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/support/eventually.h"

namespace {

using namespace driver_e2e;
using namespace std::chrono_literals;

constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kNotPermitted = static_cast<std::uint32_t>(kIOReturnNotPermitted);
constexpr std::uint32_t kNoResources = static_cast<std::uint32_t>(kIOReturnNoResources);

// Mirrors of the driver's bounds (zirPCIService.h); the tests fill them up
// to the last element.
constexpr std::uint32_t kElementsPerConnection = 4096;
constexpr std::uint32_t kElementsPerProcess = 8192;
constexpr std::uint32_t kBuffersPerConnection = 512;

class DriverHostile : public DriverHostTest {
protected:
    DriverHostile() : DriverHostTest({"--verbose"}) {}

    // True when the host process still runs.
    bool hostAlive() { return !host_.wait(0ms).has_value(); }

    std::uint64_t busAddress(Connection& c, std::uint32_t id, std::uint32_t* status)
    {
        ziruio_bus_address_reply reply{};
        *status = c.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{id, 0, 0}, &reply);
        return reply.address;
    }

    // A second client, in its own process, served as if nothing happened.
    void expectServedNormally()
    {
        ASSERT_TRUE(hostAlive()) << host_.log();
        Peer peer;
        const std::uint32_t c = openPeer(peer, 0, pf0_st2110_id);
        ASSERT_NE(c, 0u) << host_.log();
        std::string out;
        ASSERT_EQ(peer.call(c, ExternalMethodType_GetDriverInfo, "", sizeof(ziruio_driver_info), &out), kSuccess);
        const auto info = recordOf<ziruio_driver_info>(out);
        EXPECT_EQ(info.major, 2u);
        EXPECT_EQ(peer.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x7700, 4096, 2)), 0), kSuccess);
        EXPECT_EQ(peer.call(c, ExternalMethodType_GetIOBusAdsress, hexOf(ziruio_bus_address_request{0x7700, 1, 0}),
                            sizeof(ziruio_bus_address_reply), &out),
                  kSuccess);
        EXPECT_NE(recordOf<ziruio_bus_address_reply>(out).address, 0u);
        // The engine still holds its ring.
        EXPECT_EQ(peer.call(c, ExternalMethodType_GetIOBusAdsress,
                            hexOf(ziruio_bus_address_request{ZIRUIO_ANC_TX_RING_ID, 0, 0}),
                            sizeof(ziruio_bus_address_reply), &out),
                  kSuccess);
        EXPECT_EQ(peer.call(c, ExternalMethodType_ControlAnc, hexOf(ziruio_anc_control{0, 2, 0}), 0), kSuccess);
        EXPECT_EQ(peer.call(c, ExternalMethodType_IOBufferFree, hexOf(buffer(0x7700, 0, 0)), 0), kSuccess);
        peer.exit();
    }
};

TEST_F(DriverHostile, EngineBuffersAndOtherProcessesBuffersAreNotFreed)
{
    Connection c;
    ASSERT_EQ(c.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(c.clientOpen(), kSuccess);
    for (std::uint32_t id = ZIRUIO_ANC_TX_MEDIA_ID; id <= ZIRUIO_ANC_RX_DESC_ID; ++id) {
        EXPECT_EQ(c.callIn(ExternalMethodType_IOBufferFree, buffer(id, 0, 0)), kNotPermitted) << std::hex << id;
        std::uint32_t status = 0;
        busAddress(c, id, &status);
        EXPECT_EQ(status, kSuccess) << std::hex << id;
    }
    // Resetting either ring touches the engine's memory.
    for (const std::uint32_t rx : {0u, 1u}) {
        EXPECT_EQ(c.callIn(ExternalMethodType_ControlAnc, ziruio_anc_control{rx, 2, 0}), kSuccess);
    }

    Peer other;
    const std::uint32_t oc = openPeer(other, 0, pf0_st2110_id);
    ASSERT_EQ(other.call(oc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x70, 4096, 1)), 0), kSuccess);
    EXPECT_EQ(c.callIn(ExternalMethodType_IOBufferFree, buffer(0x70, 0, 0)), kNotPermitted);
    // A buffer reset frees only the caller's own buffers.
    ASSERT_EQ(c.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x71, 4096, 1)), kSuccess);
    EXPECT_EQ(c.call(ExternalMethodType_ResetBuffer, nullptr, 0, nullptr, 0), kSuccess);
    std::uint32_t status = 0;
    busAddress(c, 0x70, &status);
    EXPECT_EQ(status, kSuccess) << "another process's buffer went";
    busAddress(c, 0x71, &status);
    EXPECT_EQ(status, kNoResources) << "the caller's own buffer stayed";
    busAddress(c, ZIRUIO_ANC_RX_RING_ID, &status);
    EXPECT_EQ(status, kSuccess);
    // Its owner frees it.
    EXPECT_EQ(other.call(oc, ExternalMethodType_IOBufferFree, hexOf(buffer(0x70, 0, 0)), 0), kSuccess);
    other.exit();

    EXPECT_TRUE(test::eventually([&] {
        const std::string log = host_.log();
        return log.find("Refused free=0x00100002") != std::string::npos &&
               log.find("Refused free=0x00000070") != std::string::npos;
    })) << host_.log();
}

TEST_F(DriverHostile, BuffersAreBoundedPerConnectionAndPerProcess)
{
    Connection first;
    Connection second;
    Connection third;
    for (Connection* c : {&first, &second, &third}) {
        ASSERT_EQ(c->open(0, pf0_st2110_id), kSuccess);
        ASSERT_EQ(c->clientOpen(), kSuccess);
    }
    // Elements of one connection.
    ASSERT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1000, 64, kElementsPerConnection - 1)),
              kSuccess);
    ASSERT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1001, 64, 1)), kSuccess);
    EXPECT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1002, 64, 1)), kNoResources);
    // Elements of the process, over its connections.
    ASSERT_EQ(second.callIn(ExternalMethodType_IOBufferMalloc,
                            buffer(0x2000, 64, kElementsPerProcess - kElementsPerConnection)),
              kSuccess);
    EXPECT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000, 64, 1)), kNoResources);
    // Another process is not held back.
    Peer other;
    const std::uint32_t oc = openPeer(other, 0, pf0_st2110_id);
    EXPECT_EQ(other.call(oc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x4000, 4096, 16)), 0), kSuccess);
    other.exit();
    // Freeing makes room again.
    ASSERT_EQ(first.callIn(ExternalMethodType_IOBufferFree, buffer(0x1000, 0, 0)), kSuccess);
    EXPECT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000, 64, 1)), kSuccess);
    // Buffers of one connection, even without elements.
    for (std::uint32_t i = 1; i < kBuffersPerConnection; ++i) {
        ASSERT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000 + i, 64, 0)), kSuccess) << i;
    }
    EXPECT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000 + kBuffersPerConnection, 64, 0)),
              kNoResources);
    // A connection that went leaves its count behind with it.
    third.close();
    Connection fourth;
    ASSERT_EQ(fourth.open(0, pf0_st2110_id), kSuccess);
    EXPECT_EQ(fourth.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x5000, 64, 0)), kSuccess);
    EXPECT_TRUE(test::eventually(
        [&] { return host_.log().find("Refused malloc=0x00001002") != std::string::npos; }))
        << host_.log();
    expectServedNormally();
}

// Descriptors the host process holds: each buffer element is one.
std::size_t descriptorsOf(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

TEST_F(DriverHostile, BuffersOfProcessesThatNeverOpenedGoWithTheirLastConnection)
{
    constexpr std::size_t kProcesses = 4;
    constexpr std::uint32_t kBuffers = 256;
    const auto id = [](std::size_t process, std::uint32_t n) {
        return static_cast<std::uint32_t>(0x6000 + process * 0x400 + n);
    };
    ASSERT_TRUE(hostAlive()) << host_.log();
    const std::size_t baseline = descriptorsOf(host_.pid());
    ASSERT_GT(baseline, 0u);

    // None of them says ClientOpen. The first makes its buffers over two
    // connections.
    std::array<Peer, kProcesses> peers;
    std::array<std::uint32_t, kProcesses> connections{};
    std::uint32_t secondOfFirst = 0;
    for (std::size_t p = 0; p < kProcesses; ++p) {
        ASSERT_TRUE(peers[p].start());
        connections[p] = peers[p].open(0, pf0_st2110_id);
        ASSERT_NE(connections[p], 0u);
        if (p == 0) {
            secondOfFirst = peers[p].open(0, pf0_st2110_id);
            ASSERT_NE(secondOfFirst, 0u);
        }
        for (std::uint32_t n = 0; n < kBuffers; ++n) {
            const std::uint32_t c = p == 0 && n % 2 == 1 ? secondOfFirst : connections[p];
            const std::string record = hexOf(buffer(id(p, n), 4096, 1));
            ASSERT_EQ(peers[p].call(c, ExternalMethodType_IOBufferMalloc, record, 0), kSuccess)
                << "process " << p << ", buffer " << n;
        }
    }
    ASSERT_GE(descriptorsOf(host_.pid()), baseline + kProcesses * kBuffers);

    // The first process closes one of its connections: its buffers stay
    // with the process, which still has the other.
    ASSERT_EQ(peers[0].command("close " + std::to_string(connections[0])), "ret 0x00000000");
    // The others go, one of them killed.
    peers[1].exit();
    peers[2].kill(SIGKILL);
    peers[3].exit();
    const std::size_t firstHolds = baseline + kBuffers;
    ASSERT_TRUE(test::eventually([&] { return descriptorsOf(host_.pid()) <= firstHolds + 8; }))
        << descriptorsOf(host_.pid()) << " descriptors in the host, " << baseline << " before the clients\n"
        << host_.log();
    // By now the fail-safe delay of the closed connection has passed too.
    std::string out;
    for (const std::uint32_t n : {0u, 2u, kBuffers - 2}) {
        EXPECT_EQ(peers[0].call(secondOfFirst, ExternalMethodType_GetIOBusAdsress,
                                hexOf(ziruio_bus_address_request{id(0, n), 0, 0}), 16, &out),
                  kSuccess)
            << "buffer " << n << " made over the closed connection of a process still connected";
    }

    peers[0].exit();
    ASSERT_TRUE(test::eventually([&] { return descriptorsOf(host_.pid()) <= baseline; }))
        << descriptorsOf(host_.pid()) << " descriptors in the host, " << baseline << " before the clients\n"
        << host_.log();
    expectServedNormally();
}

TEST_F(DriverHostile, IdleConnectionsLeaveRoomForRealClients)
{
    const std::string path = (platform::paths::runDir() / "zirPCIService.sock").string();
    std::vector<platform::base::UniqueFd> idle;
    for (int i = 0; i < 256; ++i) {
        platform::base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
        idle.push_back(std::move(fd));
    }
    Connection c;
    ASSERT_EQ(c.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(c.clientOpen(), kSuccess);
    ziruio_driver_info info{};
    EXPECT_EQ(c.callOut(ExternalMethodType_GetDriverInfo, &info), kSuccess);
    EXPECT_EQ(info.major, 2u);
    expectServedNormally();
}

// One client frees every buffer id there is, then calls every selector with
// plausible and hostile arguments; the host stays up and serves the next
// client.
TEST_F(DriverHostile, SurvivesAClientThatFreesEverythingAndCallsEverySelector)
{
    constexpr std::uint32_t kLastId = 0x200000;
    constexpr unsigned kLanes = 4;
    std::array<Connection, kLanes> lanes;
    for (Connection& lane : lanes) {
        ASSERT_EQ(lane.open(0, pf0_st2110_id), kSuccess);
        ASSERT_EQ(lane.clientOpen(), kSuccess);
    }
    std::array<std::uint64_t, kLanes> failures{};
    std::vector<std::thread> threads;
    for (unsigned lane = 0; lane < kLanes; ++lane) {
        threads.emplace_back([&, lane] {
            for (std::uint32_t id = lane; id <= kLastId; id += kLanes) {
                const std::uint32_t status = lanes[lane].callIn(ExternalMethodType_IOBufferFree, buffer(id, 0, 0));
                if (status != kSuccess && status != kNotPermitted) {
                    ++failures[lane];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(failures[lane], 0u) << "lane " << lane;
    }
    ASSERT_TRUE(hostAlive()) << host_.log();

    Connection& c = lanes[0];
    std::mt19937 random(12);
    const std::vector<std::size_t> sizes = {0,  1,  4,  7,  8,  12, 16, 20,  24, 32,
                                            40, 48, 64, 65, 128, sizeof(ziruio_anc_desc_t),
                                            sizeof(ziruio_device_conf), sizeof(ziruio_boot_conf_t), 4096, 60000};
    std::vector<std::uint8_t> input(60000);
    std::vector<std::uint8_t> output(65536);
    std::size_t calls = 0;
    std::vector<std::uint32_t> selectors;
    for (std::uint32_t s = 0; s <= ZIRUIO_SELECTOR_COUNT; ++s) {
        selectors.push_back(s);
    }
    selectors.insert(selectors.end(), {255u, 0x10000u, 0xFFFFFFFFu});
    for (const std::uint32_t selector : selectors) {
        // A device reset with hostile arguments would only test the card.
        if (selector == ExternalMethodType_Reset) {
            continue;
        }
        for (const std::size_t size : sizes) {
            for (int fill = 0; fill < 3; ++fill) {
                for (std::size_t i = 0; i < size; ++i) {
                    input[i] = fill == 0 ? 0 : fill == 1 ? 0xFF : static_cast<std::uint8_t>(random());
                }
                for (const std::size_t capacity : {std::size_t{0}, size, output.size() - 1}) {
                    c.call(selector, size > 0 ? input.data() : nullptr, size, capacity > 0 ? output.data() : nullptr,
                           capacity);
                    ++calls;
                }
            }
        }
        // The plausible form of the engine's control after every selector.
        c.callIn(ExternalMethodType_ControlAnc, ziruio_anc_control{0, 2, 0});
        ASSERT_TRUE(hostAlive()) << "after selector " << selector << "\n" << host_.log();
    }
    EXPECT_GT(calls, 0u);
    expectServedNormally();
}

} // namespace
