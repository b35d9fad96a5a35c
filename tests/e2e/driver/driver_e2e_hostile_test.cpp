// Hostile and careless clients of the driver socket: frees of buffers that
// are not theirs, more buffers than a host can back, idle connections, and
// every selector with plausible and hostile arguments. The host must refuse
// what is not the caller's to do, stay up, and keep serving other clients.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/base/unique_fd.h"
#include "platform/iokit/transport.h"
#include "platform/paths/paths.h"
#include "tests/e2e/driver/driver_e2e_support.h"
#include "tests/e2e/driver/foreign_descriptors.h"
#include "tests/support/descriptor_audit.h"
#include "tests/support/eventually.h"

namespace {

using namespace driver_e2e;
using namespace std::chrono_literals;

constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kNotPermitted = static_cast<std::uint32_t>(kIOReturnNotPermitted);
constexpr std::uint32_t kNoResources = static_cast<std::uint32_t>(kIOReturnNoResources);
const std::string kSuccessText = "0x00000000";

// The common descriptor limit of containers and service managers, soft and
// hard: the host must keep its bounds within it.
constexpr std::size_t kCommonLimit = 1024;

// Descriptors the host process holds (each buffer is one).
using test::descriptorsOf;

class DriverHostile : public DriverHostTest {
protected:
    DriverHostile() : DriverHostTest({"--verbose"}) {}

    void boundedPerConnectionAndPerProcess();
    void processesThatNeverOpenedLoseTheirBuffersWithTheirLastConnection();

    // True when the host process still runs.
    bool hostAlive() { return !host_.wait(0ms).has_value(); }

    std::uint64_t busAddress(Connection& c, std::uint32_t id, std::uint32_t* status)
    {
        return busAddress(c, id, 0, status);
    }
    std::uint64_t busAddress(Connection& c, std::uint32_t id, std::uint32_t index, std::uint32_t* status)
    {
        ziruio_bus_address_reply reply{};
        *status =
            c.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{id, index, 0}, &reply);
        return reply.address;
    }

    // Names element `index` of buffer `id` for the next memory request of
    // `connection`, then sends `request` ("map", "map_keep" or "unmap ...")
    // and returns its answer's words after "ret".
    std::vector<std::string> onElement(Peer& peer, std::uint32_t connection, std::uint32_t id,
                                       std::uint32_t index, const std::string& request)
    {
        const ziruio_config_copy naming{1, 0, id, index, 0};
        if (peer.call(connection, ExternalMethodType_ConfigCopy, hexOf(naming), 0) != kSuccess) {
            return {"ConfigCopy refused"};
        }
        std::istringstream in(peer.command(request));
        std::vector<std::string> words;
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        if (!words.empty() && words.front() == "ret") {
            words.erase(words.begin());
        }
        return words;
    }
    // The address of element `index` of buffer `id` mapped into `peer`, or
    // 0 (with a failure recorded).
    std::uint64_t mapElement(Peer& peer, std::uint32_t connection, std::uint32_t id, std::uint32_t index)
    {
        const auto words = onElement(peer, connection, id, index, "map " + std::to_string(connection) + " 0");
        EXPECT_TRUE(words.size() == 3 && words[0] == "0x00000000")
            << "mapping " << id << "/" << index << ": " << (words.empty() ? "" : words[0]);
        return words.size() == 3 && words[0] == "0x00000000" ? std::stoull(words[1]) : 0;
    }

    // The host's mappings, and the most a process may hold.
    std::size_t hostMappings()
    {
        std::ifstream maps("/proc/" + std::to_string(host_.pid()) + "/maps");
        std::size_t lines = 0;
        for (std::string line; std::getline(maps, line);) {
            ++lines;
        }
        return lines;
    }
    static std::size_t mappingLimit()
    {
        std::ifstream in("/proc/sys/vm/max_map_count");
        std::size_t value = 0;
        in >> value;
        return value;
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

// The bounds as the host reports them at the limit it runs with; the test
// fills them up to the last element and the last buffer.
void DriverHostile::boundedPerConnectionAndPerProcess()
{
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    const auto elementsPerConnection = static_cast<std::uint32_t>(bounds->elementsPerConnection);
    const auto elementsPerProcess = static_cast<std::uint32_t>(bounds->elementsPerProcess);
    const auto buffersPerConnection = static_cast<std::uint32_t>(bounds->buffersPerConnection);
    // The process holds three buffers besides one connection's share.
    ASSERT_GE(bounds->buffersPerProcess, bounds->buffersPerConnection + 3);

    Connection first;
    Connection second;
    Connection third;
    for (Connection* c : {&first, &second, &third}) {
        ASSERT_EQ(c->open(0, pf0_st2110_id), kSuccess);
        ASSERT_EQ(c->clientOpen(), kSuccess);
    }
    // Elements of one connection.
    ASSERT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1000, 64, elementsPerConnection - 1)),
              kSuccess);
    ASSERT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1001, 64, 1)), kSuccess);
    EXPECT_EQ(first.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x1002, 64, 1)), kNoResources);
    // Elements of the process, over its connections.
    ASSERT_EQ(second.callIn(ExternalMethodType_IOBufferMalloc,
                            buffer(0x2000, 64, elementsPerProcess - elementsPerConnection)),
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
    for (std::uint32_t i = 1; i < buffersPerConnection; ++i) {
        ASSERT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000 + i, 64, 0)), kSuccess) << i;
    }
    EXPECT_EQ(third.callIn(ExternalMethodType_IOBufferMalloc, buffer(0x3000 + buffersPerConnection, 64, 0)),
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

TEST_F(DriverHostile, BuffersAreBoundedPerConnectionAndPerProcess)
{
    boundedPerConnectionAndPerProcess();
}

void DriverHostile::processesThatNeverOpenedLoseTheirBuffersWithTheirLastConnection()
{
    constexpr std::size_t kProcesses = 4;
    // 256 buffers a process where the host's shares allow them: the others
    // make theirs over one connection each, and the cards' own buffers
    // count in the total.
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    const auto kBuffers = static_cast<std::uint32_t>(
        std::min({std::size_t{256}, bounds->buffersPerConnection,
                  (bounds->buffers - bounds->buffersOfCards) / kProcesses}));
    ASSERT_GE(kBuffers, 16u);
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

TEST_F(DriverHostile, BuffersOfProcessesThatNeverOpenedGoWithTheirLastConnection)
{
    processesThatNeverOpenedLoseTheirBuffersWithTheirLastConnection();
}

// A client that keeps the descriptor of an element's memory file after
// mapping it can neither shrink the file under the host's mapping and the
// card's (whose next access would kill the host) nor grow it.
struct ResizeCase {
    const char* name;
    std::uint64_t length;
};

class DriverHostileResize : public DriverHostile, public testing::WithParamInterface<ResizeCase> {};

TEST_P(DriverHostileResize, AnElementsMemoryFileKeepsItsSize)
{
    Peer client;
    const std::uint32_t c = openPeer(client, 0, pf0_st2110_id);
    ASSERT_NE(c, 0u) << host_.log();
    ASSERT_EQ(client.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x8100, 4096, 4)), 0), kSuccess);
    std::uint32_t status = 0;
    Connection self;
    ASSERT_EQ(self.open(0, pf0_st2110_id), kSuccess);
    const std::uint64_t device = busAddress(self, 0x8100, 1, &status);
    ASSERT_EQ(status, kSuccess);

    const auto mapped = onElement(client, c, 0x8100, 1, "map_keep " + std::to_string(c) + " 0");
    ASSERT_EQ(mapped.size(), 3u);
    ASSERT_EQ(mapped[0], kSuccessText);
    ASSERT_EQ(client.command("poke " + mapped[1] + " 0 0123456789abcdef"), "ok");
    EXPECT_EQ(client.command("truncate " + mapped[2] + " " + std::to_string(GetParam().length)),
              "err " + std::to_string(EPERM));

    // The card reads the element as a DMA does; the client's bytes are there.
    const nlohmann::json seen =
        simctl({{"cmd", "dma_read"}, {"card", 0}, {"address", device}, {"length", 8}});
    EXPECT_EQ(seen.value("ok", false), true) << seen.dump() << "\n" << host_.log();
    EXPECT_NE(seen.dump().find("0123456789abcdef"), std::string::npos) << seen.dump();
    ASSERT_TRUE(hostAlive()) << host_.log();

    // Another client allocates, and the card moves its data in both ways.
    Peer other;
    const std::uint32_t oc = openPeer(other, 0, pf0_st2110_id);
    ASSERT_NE(oc, 0u) << host_.log();
    ASSERT_EQ(other.call(oc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x8200, 4096, 2)), 0), kSuccess);
    const std::uint64_t otherDevice = busAddress(self, 0x8200, 1, &status);
    ASSERT_EQ(status, kSuccess);
    const std::uint64_t otherAddress = mapElement(other, oc, 0x8200, 1);
    ASSERT_NE(otherAddress, 0u);
    const nlohmann::json wrote =
        simctl({{"cmd", "dma_write"}, {"card", 0}, {"address", otherDevice}, {"data", "cafebabe"}});
    EXPECT_EQ(wrote.value("ok", false), true) << wrote.dump();
    EXPECT_EQ(other.command("peek " + std::to_string(otherAddress) + " 0 4"), "ok cafebabe");
    other.exit();
    client.exit();
    expectServedNormally();
}

INSTANTIATE_TEST_SUITE_P(Resizes, DriverHostileResize,
                         testing::Values(ResizeCase{"ShrunkToNothing", 0},
                                         ResizeCase{"GrownToAGibibyte", 1ull << 30}),
                         [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

// Processes take their element shares in one-byte elements: however many
// elements there are, a buffer costs the host a mapping or two, so the
// host's mappings stay far from the limit, every refusal names a full
// share, and a newcomer still connects, allocates and maps.
TEST_F(DriverHostile, ElementsCostTheHostNoMappingsOfTheirOwn)
{
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    const std::size_t limit = mappingLimit();
    ASSERT_GT(limit, 0u);
    const std::size_t atRest = hostMappings();
    // Enough processes, each with its whole share of one function, for one
    // mapping an element to pass the limit.
    const std::size_t processes = limit / bounds->elementsPerProcess + 1;
    constexpr std::uint32_t kDepth = 1024;
    std::vector<std::unique_ptr<Peer>> holders;
    std::size_t elements = 0;
    for (std::size_t p = 0; p < processes; ++p) {
        auto& peer = *holders.emplace_back(std::make_unique<Peer>());
        ASSERT_TRUE(peer.start());
        std::size_t made = 0;
        // A connection's share, then the process's over another.
        for (int round = 0; round < 3; ++round) {
            const std::uint32_t c = peer.open(0, pf0_st2110_id);
            ASSERT_NE(c, 0u) << "process " << p << "\n" << host_.log();
            for (;;) {
                const auto id = static_cast<std::uint32_t>(0x10000 * (p + 1) + made);
                const std::uint32_t status =
                    peer.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 1, kDepth)), 0);
                if (status != kSuccess) {
                    ASSERT_EQ(status, kNoResources) << "process " << p << ", buffer " << made;
                    break;
                }
                ++made;
            }
        }
        ASSERT_EQ(made * kDepth, bounds->elementsPerProcess) << "process " << p;
        elements += made * kDepth;
    }
    ASSERT_GT(elements, limit);
    const std::size_t full = hostMappings();
    EXPECT_LT(full, limit / 2) << atRest << " mappings at rest, " << elements << " elements held";

    Peer newcomer;
    const std::uint32_t c = openPeer(newcomer, 0, pf0_st2110_id);
    ASSERT_NE(c, 0u) << host_.log();
    ASSERT_EQ(newcomer.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x7900, 4096, 16)), 0),
              kSuccess);
    const std::uint64_t address = mapElement(newcomer, c, 0x7900, 15);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(newcomer.command("poke " + std::to_string(address) + " 0 00ff"), "ok");
    std::cerr << "host mappings: " << atRest << " at rest, " << full << " with " << elements
              << " elements held, limit " << limit << "\n";
    newcomer.exit();
    for (auto& holder : holders) {
        holder->exit();
    }
    expectServedNormally();
}

// The host at the common limit, soft and hard, whatever the test's own.
class DriverHostileAtCommonLimit : public DriverHostile {
protected:
    DriverHostileAtCommonLimit() { host_.limitDescriptors(kCommonLimit); }

    // Buffers of one element for `peer` over connections to the functions
    // of both cards in turn, each used until it is refused, up to the first
    // refusal of a fresh connection (the process's share or the total):
    // how many it made. `cards` gets the cards it made them on.
    std::size_t fill(Peer& peer, std::uint32_t firstId, std::set<unsigned>* cards = nullptr)
    {
        // Card 0's functions are services 0 and 1, card 1's 2 and 3.
        constexpr std::array<unsigned, 4> kOrder = {0, 2, 1, 3};
        std::size_t made = 0;
        std::uint32_t id = firstId;
        for (unsigned round = 0; round < 64; ++round) {
            const unsigned service = kOrder[round % kOrder.size()];
            const std::uint32_t connection =
                peer.open(service, service % 2 == 0 ? pf0_st2110_id : pf1_cpeng_id);
            EXPECT_NE(connection, 0u) << "round " << round;
            if (connection == 0) {
                return made;
            }
            std::size_t onThis = 0;
            for (;;) {
                const std::uint32_t status =
                    peer.call(connection, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id++, 4096, 1)), 0);
                if (status != kSuccess) {
                    EXPECT_EQ(status, kNoResources) << "buffer " << made;
                    break;
                }
                ++onThis;
                if (cards != nullptr) {
                    cards->insert(service / 2);
                }
            }
            made += onThis;
            if (onThis == 0) {
                return made;
            }
        }
        ADD_FAILURE() << "no bound stopped the process after " << made << " buffers";
        return made;
    }
};

TEST_F(DriverHostileAtCommonLimit, BuffersAreBoundedPerConnectionAndPerProcess)
{
    boundedPerConnectionAndPerProcess();
}

TEST_F(DriverHostileAtCommonLimit, BuffersOfProcessesThatNeverOpenedGoWithTheirLastConnection)
{
    processesThatNeverOpenedLoseTheirBuffersWithTheirLastConnection();
}

// A process's buffers on every card count against its one share, and those
// of every process against one total: whatever clients hold, the host keeps
// what it needs to take a newcomer and serve it, and a process that goes
// gives its share to the next.
TEST_F(DriverHostileAtCommonLimit, BuffersAreBoundedOverEveryCardAndEveryProcess)
{
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    ASSERT_EQ(bounds->limit, kCommonLimit);
    ASSERT_LE(bounds->reserve + bounds->connections + bounds->buffers, kCommonLimit);
    const std::size_t clients = bounds->buffers - bounds->buffersOfCards;
    // At rest the host holds its own and its cards' buffers; what it keeps
    // besides is room for newcomers.
    const std::size_t baseline = descriptorsOf(host_.pid());
    ASSERT_LE(baseline - bounds->buffersOfCards, bounds->reserve / 2);

    std::vector<std::unique_ptr<Peer>> holders;
    std::size_t held = 0;
    while (held < clients) {
        ASSERT_LT(holders.size(), 8u) << held << " of " << clients << " buffers held";
        auto& peer = *holders.emplace_back(std::make_unique<Peer>());
        ASSERT_TRUE(peer.start());
        std::set<unsigned> cards;
        // Buffer ids are the function's: each process takes its own.
        const std::size_t made = fill(peer, static_cast<std::uint32_t>(0x10000 * holders.size()), &cards);
        if (held + bounds->buffersPerProcess <= clients) {
            ASSERT_EQ(made, bounds->buffersPerProcess) << "process " << holders.size() << "\n" << host_.log();
            EXPECT_EQ(cards, (std::set<unsigned>{0, 1}));
        } else {
            ASSERT_EQ(made, clients - held) << "process " << holders.size();
        }
        held += made;
    }
    const std::size_t full = descriptorsOf(host_.pid());
    EXPECT_LE(full, kCommonLimit - bounds->reserve / 2) << "no room left for newcomers";

    // A newcomer connects and is served; its buffer waits for room.
    Peer newcomer;
    const std::uint32_t c = openPeer(newcomer, 2, pf0_st2110_id);
    ASSERT_NE(c, 0u) << host_.log();
    std::string out;
    EXPECT_EQ(newcomer.call(c, ExternalMethodType_GetDriverInfo, "", sizeof(ziruio_driver_info), &out),
              kSuccess);
    const std::string big = hexOf(buffer(0x7800, 4096, 64));
    EXPECT_EQ(newcomer.call(c, ExternalMethodType_IOBufferMalloc, big, 0), kNoResources);
    // A holder killed: its buffers go after the fail-safe delay of its
    // connections, and its share with them.
    holders.front()->kill(SIGKILL);
    ASSERT_TRUE(test::eventually(
        [&] { return descriptorsOf(host_.pid()) + bounds->buffersPerProcess <= full + 1; }))
        << descriptorsOf(host_.pid()) << " descriptors in the host, " << full << " when full\n"
        << host_.log();
    EXPECT_EQ(newcomer.call(c, ExternalMethodType_IOBufferMalloc, big, 0), kSuccess);
    EXPECT_EQ(newcomer.call(c, ExternalMethodType_GetIOBusAdsress,
                            hexOf(ziruio_bus_address_request{0x7800, 63, 0}),
                            sizeof(ziruio_bus_address_reply), &out),
              kSuccess);
    EXPECT_TRUE(test::eventually([&] {
        const std::string log = host_.log();
        return log.find("buffers of the process") != std::string::npos &&
               log.find("buffers of the connection") != std::string::npos &&
               log.find("buffers of every process") != std::string::npos;
    })) << host_.log();

    for (auto& holder : holders) {
        holder->exit();
    }
    newcomer.exit();
    ASSERT_TRUE(test::eventually([&] { return descriptorsOf(host_.pid()) <= baseline; }))
        << descriptorsOf(host_.pid()) << " descriptors in the host, " << baseline << " before the clients\n"
        << host_.log();
    expectServedNormally();
}

// Every connection the host serves may keep the port of an interrupt
// registration besides its socket: with every buffer held and every
// connection taken and registered, the host stays within its limit, so
// the connection past the cap is refused by the cap, not by a lack of
// descriptors, and a newcomer is served once a client goes.
TEST_F(DriverHostileAtCommonLimit, RegisteredConnectionsAndHeldBuffersFitTheLimit)
{
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    const std::size_t clients = bounds->buffers - bounds->buffersOfCards;
    std::vector<std::unique_ptr<Peer>> holders;
    std::size_t held = 0;
    while (held < clients) {
        ASSERT_LT(holders.size(), 8u) << held << " of " << clients << " buffers held";
        auto& peer = *holders.emplace_back(std::make_unique<Peer>());
        ASSERT_TRUE(peer.start());
        const std::size_t made = fill(peer, static_cast<std::uint32_t>(0x10000 * holders.size()));
        ASSERT_GT(made, 0u) << host_.log();
        held += made;
    }
    // One process a registration: a process registers once a function.
    std::vector<std::unique_ptr<Peer>> registered;
    for (;;) {
        ASSERT_LE(registered.size(), bounds->connections)
            << "no cap stopped the connections\n" << host_.log();
        auto& peer = *registered.emplace_back(std::make_unique<Peer>());
        ASSERT_TRUE(peer.start());
        const std::uint32_t c = peer.open(0, pf0_st2110_id);
        if (c == 0) {
            break;
        }
        ASSERT_EQ(peer.clientOpen(c), kSuccess);
        ASSERT_EQ(peer.registerInterrupts(c), kSuccess) << registered.size() << "\n" << host_.log();
    }
    EXPECT_LE(descriptorsOf(host_.pid()), kCommonLimit - bounds->reserve / 2)
        << "no room left for newcomers";
    EXPECT_TRUE(test::eventually([&] {
        const std::string log = host_.log();
        return log.find("too many connections") != std::string::npos;
    })) << host_.log();
    EXPECT_EQ(host_.log().find("cannot accept a connection"), std::string::npos) << host_.log();
    ASSERT_TRUE(hostAlive()) << host_.log();

    registered.front()->exit();
    Peer newcomer;
    ASSERT_TRUE(newcomer.start());
    std::uint32_t c = 0;
    // The slot comes free once the fail-safe delay of the one that went passed.
    ASSERT_TRUE(test::eventually([&] {
        c = newcomer.open(0, pf0_st2110_id);
        return c != 0;
    })) << host_.log();
    std::string out;
    EXPECT_EQ(newcomer.call(c, ExternalMethodType_GetDriverInfo, "", sizeof(ziruio_driver_info), &out),
              kSuccess);
    newcomer.exit();
    for (auto& peer : registered) {
        peer->exit();
    }
    for (auto& holder : holders) {
        holder->exit();
    }
}

// A client that maps an element, frees its buffer, unmaps and makes the
// next, in turn, holds one buffer at a time: each unmapping lets the freed
// buffer go with its place.
TEST_F(DriverHostileAtCommonLimit, AFreedBufferGoesWithItsLastMapping)
{
    Peer client;
    const std::uint32_t c = openPeer(client, 0, pf0_st2110_id);
    ASSERT_NE(c, 0u) << host_.log();
    const std::size_t baseline = descriptorsOf(host_.pid());
    for (std::uint32_t turn = 0; turn < 500; ++turn) {
        const std::uint32_t id = 0x9000 + turn;
        ASSERT_EQ(client.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 4096, 4)), 0), kSuccess)
            << "turn " << turn << "\n" << host_.log();
        const std::uint64_t address = mapElement(client, c, id, 2);
        ASSERT_NE(address, 0u) << "turn " << turn;
        ASSERT_EQ(client.call(c, ExternalMethodType_IOBufferFree, hexOf(buffer(id, 0, 0)), 0), kSuccess);
        // Named again first, as a client that unmaps by memory type does.
        onElement(client, c, id, 2, "unmap " + std::to_string(c) + " 0 " + std::to_string(address));
    }
    EXPECT_LE(descriptorsOf(host_.pid()), baseline + 2);
    client.exit();
}

// What a mapping keeps of another process's buffer counts against the
// process that mapped it: the buffer's maker gets its whole share back
// when it frees them.
TEST_F(DriverHostileAtCommonLimit, MappingAnothersElementsLeavesItsShareWhole)
{
    const auto bounds = hostBounds();
    ASSERT_TRUE(bounds) << host_.log();
    const auto perConnection = bounds->buffersPerConnection;
    const auto perProcess = bounds->buffersPerProcess;
    ASSERT_LT(perConnection, perProcess);

    Peer maker;
    const std::uint32_t first = openPeer(maker, 0, pf0_st2110_id);
    ASSERT_NE(first, 0u) << host_.log();
    Peer mapper;
    const std::uint32_t m = openPeer(mapper, 0, pf0_st2110_id);
    ASSERT_NE(m, 0u) << host_.log();
    for (std::size_t n = 0; n < perConnection; ++n) {
        const auto id = static_cast<std::uint32_t>(0xA000 + n);
        ASSERT_EQ(maker.call(first, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 4096, 2)), 0),
                  kSuccess)
            << n;
        ASSERT_NE(mapElement(mapper, m, id, 1), 0u) << n << "\n" << host_.log();
        ASSERT_EQ(maker.call(first, ExternalMethodType_IOBufferFree, hexOf(buffer(id, 0, 0)), 0), kSuccess);
    }
    // Until refused, on the connection that made them and then on another.
    const auto makeAll = [&](Peer& peer, std::uint32_t connection, std::uint32_t firstId) {
        std::size_t made = 0;
        while (peer.call(connection, ExternalMethodType_IOBufferMalloc,
                         hexOf(buffer(static_cast<std::uint32_t>(firstId + made), 4096, 1)), 0) == kSuccess) {
            ++made;
        }
        return made;
    };
    EXPECT_EQ(makeAll(maker, first, 0xB000), perConnection) << host_.log();
    const std::uint32_t second = maker.open(0, pf0_st2110_id);
    ASSERT_NE(second, 0u);
    const std::size_t rest = std::min(perConnection, perProcess - perConnection);
    EXPECT_EQ(makeAll(maker, second, 0xC000), rest) << host_.log();
    // The mapper holds what it mapped.
    const std::uint32_t other = mapper.open(0, pf0_st2110_id);
    ASSERT_NE(other, 0u);
    EXPECT_EQ(makeAll(mapper, other, 0xD000), rest) << host_.log();
    maker.exit();
    mapper.exit();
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

// --- A card's device address window, shared out among processes ---------

// One process fills card 0's device address window with large sparse
// buffers (no memory is spent on them) until refused; another process then
// makes a buffer of a 1080p application's 16 frames on that card and the
// card reaches every one of its elements. A push of one element of a
// buffer to a receive channel brings that element into the host's memory,
// not the buffer. At the host's own limit and at the common one.
class DriverHostileWindow : public DriverHostile,
                            public testing::WithParamInterface<std::optional<std::size_t>> {
protected:
    DriverHostileWindow() { host_.limitDescriptors(GetParam()); }

    static constexpr std::uint32_t kFrame = 5u << 20; // a 1080p frame, 4:2:2 10-bit
    static constexpr std::uint32_t kFrames = 16;
    static constexpr std::uint32_t kHolderDepth = 4;
    // Receive video channels' descriptor pushes, in BAR 1.
    static constexpr std::uint64_t kReceivePush = 0x2000000 + 0x8000 + 0x08;
    static constexpr std::uint64_t kChannelStride = 0x100;

    // Shared memory the host process holds in memory, in bytes.
    std::uint64_t hostResidentShared()
    {
        std::ifstream status("/proc/" + std::to_string(host_.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("RssShmem:", 0) == 0) {
                return std::stoull(line.substr(9)) * 1024;
            }
        }
        ADD_FAILURE() << "no RssShmem in the host's status";
        return 0;
    }

    // Pushes device address `address` into receive video channel `channel`
    // of the card whose BAR 1 `peer` mapped at `bar`.
    static std::string push(Peer& peer, std::uint64_t bar, unsigned channel, std::uint64_t address)
    {
        return peer.command("bar_write " + std::to_string(bar) + " " +
                            std::to_string(kReceivePush + channel * kChannelStride) + " 64 " +
                            std::to_string(address));
    }
    // The device address of element `index` of buffer `id`, or 0.
    static std::uint64_t deviceAddress(Peer& peer, std::uint32_t connection, std::uint32_t id,
                                       std::uint32_t index)
    {
        std::string out;
        if (peer.call(connection, ExternalMethodType_GetIOBusAdsress,
                      hexOf(ziruio_bus_address_request{id, index, 0}), sizeof(ziruio_bus_address_reply),
                      &out) != kSuccess) {
            return 0;
        }
        return recordOf<ziruio_bus_address_reply>(out).address;
    }
    std::uint64_t mapBar1(Peer& peer, std::uint32_t connection)
    {
        return peer.mapNamed(connection, ziruio_config_copy{1, 1, 0, 0, 1});
    }
};

TEST_P(DriverHostileWindow, ANewcomerFindsRoomForItsFramesInAFullCardsWindow)
{
    Peer holder;
    const std::uint32_t h = openPeer(holder, 0, pf0_st2110_id);
    ASSERT_NE(h, 0u) << host_.log();
    // Buffers of four elements, 256 MiB each, then ever smaller ones, each
    // size until refused.
    std::uint32_t nextId = 0x1000;
    std::uint64_t held = 0;
    std::size_t buffers = 0;
    std::vector<std::uint32_t> refusals;
    for (std::uint32_t size = 256u << 20; size >= 4096; size /= 2) {
        for (std::size_t made = 0;; ++made) {
            ASSERT_LT(made, 64u) << "no share stopped buffers of " << size << " bytes\n" << host_.log();
            const std::uint32_t status = holder.call(h, ExternalMethodType_IOBufferMalloc,
                                                     hexOf(buffer(nextId, size, kHolderDepth)), 0);
            if (status != kSuccess) {
                refusals.push_back(status);
                break;
            }
            ++nextId;
            ++buffers;
            held += std::uint64_t{size} * kHolderDepth;
        }
    }
    ASSERT_GT(buffers, 0u) << host_.log();
    for (const std::uint32_t status : refusals) {
        EXPECT_EQ(status, kNoResources);
    }
    std::cerr << "the first process holds " << buffers << " buffers, " << (held >> 20)
              << " MiB of card 0's window\n";
    // Still refused while it holds them, a newcomer's size too.
    EXPECT_EQ(holder.call(h, ExternalMethodType_IOBufferMalloc, hexOf(buffer(nextId, kFrame, kFrames)), 0),
              kNoResources);

    Peer newcomer;
    const std::uint32_t c = openPeer(newcomer, 0, pf0_st2110_id);
    ASSERT_NE(c, 0u) << host_.log();
    constexpr std::uint32_t kFramesId = 0x7A00;
    ASSERT_EQ(
        newcomer.call(c, ExternalMethodType_IOBufferMalloc, hexOf(buffer(kFramesId, kFrame, kFrames)), 0),
        kSuccess)
        << host_.log();
    EXPECT_TRUE(eventually([&] {
        return host_.log().find("device address window of the process") != std::string::npos;
    })) << host_.log();

    // The card and the newcomer see the same bytes in every frame, at both
    // ends; each frame is pushed to a receive channel as a stream's are.
    const std::uint64_t bar = mapBar1(newcomer, c);
    ASSERT_NE(bar, 0u) << host_.log();
    const std::uint64_t atRest = hostResidentShared();
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::uint64_t device = deviceAddress(newcomer, c, kFramesId, i);
        ASSERT_NE(device, 0u) << host_.log();
        const std::uint64_t mapped = mapElement(newcomer, c, kFramesId, i);
        ASSERT_NE(mapped, 0u);
        const std::string mark = hexOf(0xF0000000ull + i);
        for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{kFrame} - 8}) {
            const nlohmann::json wrote =
                simctl({{"cmd", "dma_write"}, {"card", 0}, {"address", device + at}, {"data", mark}});
            ASSERT_TRUE(wrote["ok"].get<bool>()) << wrote.dump();
            EXPECT_EQ(newcomer.command("peek " + std::to_string(mapped) + " " + std::to_string(at) + " 8"),
                      "ok " + mark);
        }
        ASSERT_EQ(newcomer.command("poke " + std::to_string(mapped) + " 64 " + mark), "ok");
        const nlohmann::json seen =
            simctl({{"cmd", "dma_read"}, {"card", 0}, {"address", device + 64}, {"length", 8}});
        ASSERT_TRUE(seen["ok"].get<bool>()) << seen.dump();
        EXPECT_EQ(seen["data"], mark);
        EXPECT_EQ(push(newcomer, bar, 0, device | 3), "ret " + kSuccessText);
    }
    // Each frame came in with its push, and nothing of the holder's.
    EXPECT_TRUE(eventually([&] { return hostResidentShared() >= atRest + std::uint64_t{kFrame} * kFrames; }))
        << hostResidentShared() << " bytes resident, " << atRest << " before";

    // One push of one element of the holder's first buffer (four of 256
    // MiB in one memory file) brings in that element.
    const std::uint64_t holderBar = mapBar1(holder, h);
    ASSERT_NE(holderBar, 0u) << host_.log();
    const std::uint64_t element = deviceAddress(holder, h, 0x1000, 1);
    ASSERT_NE(element, 0u);
    const std::uint64_t before = hostResidentShared();
    EXPECT_EQ(push(holder, holderBar, 1, element | 3), "ret " + kSuccessText);
    constexpr std::uint64_t kElement = 256ull << 20;
    ASSERT_TRUE(eventually([&] { return hostResidentShared() >= before + kElement; }))
        << hostResidentShared() << " bytes resident, " << before << " before";
    EXPECT_LT(hostResidentShared(), before + 2 * kElement) << "more than the pushed element came in";

    newcomer.exit();
    holder.exit();
    expectServedNormally();
}

INSTANTIATE_TEST_SUITE_P(Limits, DriverHostileWindow,
                         testing::Values(std::nullopt, std::optional<std::size_t>(kCommonLimit)),
                         [](const testing::TestParamInfo<std::optional<std::size_t>>& info) {
                             return info.param ? "AtCommonLimit" : "AtItsOwnLimit";
                         });

// ---------------------------------------------------------------------------
// What a client hands the host with its messages, and what it names: the
// host keeps only the client library's wake port, never more than one
// descriptor a message, no registration past its connection, and no
// mapping of an element freed since it was named. Each at the host's own
// limit and at the common one.

struct ForeignPortCase {
    const char* kind;
    bool commonLimit;
};

std::string statusText(std::uint32_t status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

// What process `pid` holds, one "N -> target" line a descriptor: what a
// failed count shows.
std::string descriptorList(pid_t pid)
{
    namespace fs = std::filesystem;
    std::string list;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkError;
        list +=
            it->path().filename().string() + " -> " + fs::read_symlink(it->path(), linkError).string() + "\n";
    }
    return list;
}

// The fewest descriptors process `pid` holds over a second: the host
// closes its end of a finished connection (the tests' matching at start) a
// moment after the client, so one reading may count it still.
std::size_t fewestDescriptors(pid_t pid)
{
    std::size_t fewest = descriptorsOf(pid);
    const auto end = std::chrono::steady_clock::now() + 1s;
    eventually(
        [&] {
            fewest = std::min(fewest, descriptorsOf(pid));
            return std::chrono::steady_clock::now() >= end;
        },
        5s, 50ms);
    return fewest;
}

// Whether process `pid` holds a descriptor of `target` (what its
// /proc/PID/fd link reads).
bool holdsDescriptorOf(pid_t pid, const std::string& target)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError).string() == target) {
            return true;
        }
    }
    return false;
}

// Registers an ancillary stream of status bit 3 for `peer` on connection
// `c` (registered for interrupts) of card 0's first function, raises the
// bit and waits until the peer receives a completion.
bool completionFollows(Peer& peer, std::uint32_t c)
{
    const ziruio_resource stream{peerPid(peer), 1, 2, 3, 1u << 3};
    if (peer.call(c, ExternalMethodType_RegisterResourceData, hexOf(stream), 0) != kSuccess) {
        return false;
    }
    const std::size_t before = peer.completionCount();
    simctl({{"cmd", "framepulse"}, {"card", 0}, {"bit", 3}});
    return peer.waitCompletions(before + 1, 10s) > before;
}

std::string limitName(bool commonLimit)
{
    return commonLimit ? "AtCommonLimit" : "AtOwnLimit";
}

class DriverHostileHanded : public DriverHostile, public testing::WithParamInterface<bool> {
protected:
    DriverHostileHanded()
    {
        if (GetParam()) {
            host_.limitDescriptors(kCommonLimit);
        }
    }
};

class DriverHostileForeignPort : public DriverHostile, public testing::WithParamInterface<ForeignPortCase> {
protected:
    DriverHostileForeignPort()
    {
        if (GetParam().commonLimit) {
            host_.limitDescriptors(kCommonLimit);
        }
    }
};

// A port of another kind than the library's is refused at selector 22 and
// kept nowhere: the process that handed it closes its connection, and the
// other processes on that function register, make buffers and take their
// interrupt completions as before, however long the port's close lingers.
TEST_P(DriverHostileForeignPort, IsRefusedAndHoldsNoOtherClient)
{
    const std::string kind = GetParam().kind;
    Peer registered;
    const std::uint32_t rc = openPeer(registered, 0, pf0_st2110_id);
    ASSERT_NE(rc, 0u) << host_.log();
    ASSERT_EQ(registered.registerInterrupts(rc), kSuccess);
    const std::size_t baseline = fewestDescriptors(host_.pid());

    Peer hostile;
    const std::uint32_t hc = openPeer(hostile, 0, pf0_st2110_id);
    ASSERT_NE(hc, 0u) << host_.log();
    // "ret <status> <what the port is>"
    const std::string answer = hostile.command("register_with " + std::to_string(hc) + " " + kind);
    const std::string refused = "ret " + statusText(static_cast<std::uint32_t>(kIOReturnBadArgument)) + " ";
    ASSERT_GT(answer.size(), refused.size()) << answer;
    EXPECT_EQ(answer.substr(0, refused.size()), refused) << answer;
    const std::string port = answer.substr(refused.size());
    EXPECT_TRUE(eventually([&] { return !holdsDescriptorOf(host_.pid(), port); }, 10s))
        << "the host keeps " << port << "\n"
        << descriptorList(host_.pid());
    EXPECT_EQ(hostile.command("close " + std::to_string(hc)), "ret " + kSuccessText);

    Peer newcomer;
    const std::uint32_t nc = openPeer(newcomer, 0, pf0_st2110_id);
    ASSERT_NE(nc, 0u) << host_.log();
    EXPECT_EQ(newcomer.registerInterrupts(nc), kSuccess) << host_.log();
    EXPECT_EQ(newcomer.call(nc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x7800, 4096, 16)), 0),
              kSuccess);
    EXPECT_TRUE(completionFollows(newcomer, nc)) << host_.log();
    EXPECT_TRUE(completionFollows(registered, rc)) << host_.log();
    EXPECT_EQ(newcomer.call(nc, ExternalMethodType_IOBufferFree, hexOf(buffer(0x7800, 0, 0)), 0), kSuccess);
    newcomer.exit();
    hostile.exit();
    EXPECT_TRUE(eventually([&] { return descriptorsOf(host_.pid()) <= baseline; }))
        << descriptorsOf(host_.pid()) << " descriptors, " << baseline << " before\n"
        << descriptorList(host_.pid());
    EXPECT_NE(host_.log().find("refused the wake port of process"), std::string::npos) << host_.log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriverHostileForeignPort,
                         testing::Values(ForeignPortCase{"tcp", false}, ForeignPortCase{"pipe", false},
                                         ForeignPortCase{"file", false}, ForeignPortCase{"memfd", false},
                                         ForeignPortCase{"tcp", true}, ForeignPortCase{"pipe", true},
                                         ForeignPortCase{"file", true}, ForeignPortCase{"memfd", true}),
                         [](const testing::TestParamInfo<ForeignPortCase>& info) {
                             return std::string(info.param.kind) + limitName(info.param.commonLimit);
                         });

// A registration made before ClientOpen ends with its connection like any
// other: the next process to do the same is accepted, and the host holds
// no port of the first.
TEST_P(DriverHostileHanded, ARegistrationBeforeClientOpenEndsWithItsConnection)
{
    const std::size_t baseline = fewestDescriptors(host_.pid());
    const std::string baselineList = descriptorList(host_.pid());
    for (int round = 0; round < 3; ++round) {
        Peer peer;
        ASSERT_TRUE(peer.start());
        const std::uint32_t c = peer.open(0, pf0_st2110_id);
        ASSERT_NE(c, 0u) << host_.log();
        EXPECT_EQ(peer.registerInterrupts(c), kSuccess) << "round " << round << "\n" << host_.log();
        ASSERT_EQ(peer.clientOpen(c), kSuccess);
        EXPECT_TRUE(completionFollows(peer, c)) << "round " << round;
        ASSERT_EQ(peer.call(c, ExternalMethodType_ClientClose, hexOf(ziruio_process_id{peerPid(peer)}), 0),
                  kSuccess);
        EXPECT_EQ(peer.command("close " + std::to_string(c)), "ret " + kSuccessText);
        peer.exit();
    }
    EXPECT_TRUE(eventually([&] { return descriptorsOf(host_.pid()) <= baseline; }))
        << baselineList << "now\n"
        << descriptorList(host_.pid());
}

// One message with four descriptors: the host takes in at most the first,
// closes it and refuses the message. The first is a TCP socket whose close
// lingers (its peer never reads), so that what the host holds meanwhile
// shows: none of the four.
TEST_P(DriverHostileHanded, AMessageBringsAtMostOneDescriptorIntoTheHost)
{
    const std::string path = (platform::paths::runDir() / "zirPCIService.sock").string();
    platform::base::UniqueFd raw(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(raw.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    LingeringSocket lingering;
    ASSERT_TRUE(makeLingeringSocket(&lingering));
    std::vector<platform::base::UniqueFd> sent;
    sent.push_back(std::move(lingering.sender));
    for (int i = 0; i < 3; ++i) {
        sent.emplace_back(::memfd_create("driver_e2e_extra", MFD_CLOEXEC));
        ASSERT_TRUE(sent.back().valid());
    }
    std::vector<std::string> targets;
    for (const auto& fd : sent) {
        std::error_code ec;
        targets.push_back(
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec).string());
    }
    namespace wire = platform::iokit::wire;
    wire::MatchRequest request{};
    wire::copyName(request.name, sizeof request.name, "zirPCIService");
    wire::Header header{wire::kMagic, wire::kVersion, static_cast<std::uint16_t>(wire::Kind::MatchRequest), 1,
                        sizeof request};
    iovec parts[2] = {{&header, sizeof header}, {&request, sizeof request}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * 4);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const int fd = sent[i].get();
        std::memcpy(CMSG_DATA(rights) + i * sizeof(int), &fd, sizeof fd);
    }
    ASSERT_EQ(::sendmsg(raw.get(), &message, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof header + sizeof request));
    // The host's copies are meant to be the last ones. Should the host have
    // closed its copy of the lingering socket first, the last close is ours,
    // and it would hold this thread for the linger: ours go on a thread of
    // their own.
    std::thread([held = std::move(sent)]() mutable { held.clear(); }).detach();
    ASSERT_TRUE(eventually([&] {
        int queued = -1;
        return ::ioctl(raw.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
    })) << "the host did not take the message";
    const auto holdsAny = [&] {
        return std::any_of(targets.begin(), targets.end(),
                           [&](const std::string& target) { return holdsDescriptorOf(host_.pid(), target); });
    };
    EXPECT_TRUE(eventually([&] { return !holdsAny(); }, 5s)) << descriptorList(host_.pid());
    // The TCP connection's reset ends the linger.
    lingering.receiver.reset();
    raw.reset();
    expectServedNormally();
}

// An element named (ConfigCopy) while its buffer stood, whose buffer its
// owner frees, or frees and makes again under the same id, before the
// mapping: the mapping is refused and keeps nothing. A buffer gone answers
// as any unknown id does (kIOReturnNoResources); one made again is not the
// one named (kIOReturnNotFound).
TEST_P(DriverHostileHanded, AnElementFreedSinceItWasNamedIsNotMapped)
{
    constexpr std::uint32_t kNotFound = static_cast<std::uint32_t>(kIOReturnNotFound);
    constexpr std::uint32_t kUnknownId = static_cast<std::uint32_t>(kIOReturnNoResources);
    Peer owner;
    const std::uint32_t oc = openPeer(owner, 0, pf0_st2110_id);
    ASSERT_NE(oc, 0u) << host_.log();
    Peer mapper;
    const std::uint32_t mc = openPeer(mapper, 0, pf0_st2110_id);
    ASSERT_NE(mc, 0u) << host_.log();
    const std::size_t baseline = fewestDescriptors(host_.pid());
    const std::string map = "map " + std::to_string(mc) + " 0";
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "freed and made again" : "freed");
        const std::uint32_t id = madeAgain ? 0xE001 : 0xE000;
        ASSERT_EQ(owner.call(oc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 4096, 2)), 0), kSuccess);
        const ziruio_config_copy naming{1, 0, id, 1, 0};
        ASSERT_EQ(mapper.call(mc, ExternalMethodType_ConfigCopy, hexOf(naming), 0), kSuccess);
        ASSERT_EQ(owner.call(oc, ExternalMethodType_IOBufferFree, hexOf(buffer(id, 0, 0)), 0), kSuccess);
        if (madeAgain) {
            ASSERT_EQ(owner.call(oc, ExternalMethodType_IOBufferMalloc, hexOf(buffer(id, 4096, 2)), 0),
                      kSuccess);
        }
        std::istringstream answer(mapper.command(map));
        std::string word;
        std::string status;
        answer >> word >> status;
        EXPECT_EQ(status, statusText(madeAgain ? kNotFound : kUnknownId)) << host_.log();
        // Named as it stands, it maps.
        if (madeAgain) {
            EXPECT_NE(mapElement(mapper, mc, id, 1), 0u) << host_.log();
        }
    }
    // The owner's buffers go with its frees; the mapper's mapping keeps the
    // one it mapped until it goes.
    ASSERT_EQ(owner.call(oc, ExternalMethodType_IOBufferFree, hexOf(buffer(0xE001, 0, 0)), 0), kSuccess);
    mapper.exit();
    EXPECT_TRUE(eventually([&] { return descriptorsOf(host_.pid()) <= baseline - 1; }))
        << descriptorsOf(host_.pid()) << " descriptors, " << baseline << " before\n"
        << host_.log();
    owner.exit();
}

INSTANTIATE_TEST_SUITE_P(Limits, DriverHostileHanded, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return limitName(info.param); });

} // namespace
