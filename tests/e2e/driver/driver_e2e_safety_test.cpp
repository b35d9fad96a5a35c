// What the driver host must survive and refuse: process ids that are not
// the caller's, malformed messages, clients that stop reading their
// completions, buffer frees while the card's engine runs, registry churn
// while other vectors deliver.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "platform/paths/paths.h"
#include "tests/e2e/driver/driver_e2e_support.h"

namespace {

using namespace driver_e2e;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kSuccess = 0;
// Cast to the unsigned type that the calls return, so that the comparisons below use equal types.
constexpr std::uint32_t kBadArgument = static_cast<std::uint32_t>(kIOReturnBadArgument);

// Passes --verbose to the base fixture. Two of the tests search the host's log for a message, so
// rewording those messages in the host breaks them.
class DriverSafety : public DriverHostTest {
protected:
    DriverSafety() : DriverHostTest({"--verbose"}) {}
};

// The driver must compare the process id inside a request with the real caller. Each refused
// request is otherwise well formed, so the id is the only reason to refuse it.
TEST_F(DriverSafety, ProcessIdsMustBeTheCallersOwn)
{
    Peer a;
    Peer b;
    // a is started and opened step by step because its ClientOpen call is itself under test. b
    // takes the usual route through openPeer.
    ASSERT_TRUE(a.start());
    const std::uint32_t ca = a.open(0, pf0_st2110_id);
    const std::uint32_t cb = openPeer(b, 0, pf0_st2110_id);
    const std::uint64_t pa = peerPid(a);
    const std::uint64_t pb = peerPid(b);
    // a claims b's identity, then this process's.
    EXPECT_EQ(a.call(ca, ExternalMethodType_ClientOpen, hexOf(ziruio_process_id{pb}), 0), kBadArgument);
    EXPECT_EQ(a.call(ca, ExternalMethodType_ClientOpen,
                     hexOf(ziruio_process_id{static_cast<std::uint64_t>(::getpid())}), 0),
              kBadArgument);
    // The two refusals before must not spoil the connection: with its own id the same call
    // succeeds.
    EXPECT_EQ(a.call(ca, ExternalMethodType_ClientOpen, hexOf(ziruio_process_id{pa}), 0), kSuccess);
    ASSERT_EQ(b.registerInterrupts(cb), kSuccess);
    ASSERT_EQ(b.call(cb, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pb, 0, 0, 9, 0}), 0),
              kSuccess);
    // a may neither add nor remove b's streams.
    EXPECT_EQ(a.call(ca, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pb, 0, 1, 9, 0}), 0),
              kBadArgument);
    // This names exactly the stream b has registered. The refusal is therefore about the process
    // id and not about a stream that cannot be found.
    EXPECT_EQ(
        a.call(ca, ExternalMethodType_UnregisterResourceData, hexOf(ziruio_resource{pb, 0, 0, 9, 0}), 0),
        kBadArgument);
    std::string out;
    ASSERT_EQ(a.call(ca, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    // A count of 1 shows that b's stream was not removed, and tx_audio at 0 shows that none was
    // added in its name.
    EXPECT_EQ(recordOf<ziruio_use_resource>(out).tx_video, 1);
    EXPECT_EQ(recordOf<ziruio_use_resource>(out).tx_audio, 0);
    a.exit();
    b.exit();
}

// Sends bytes that are no request over a raw socket, past the client library. The host must drop
// that connection while one opened earlier and one opened later both work.
TEST_F(DriverSafety, MalformedMessageClosesOnlyThatConnection)
{
    Connection good;
    ASSERT_EQ(good.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(good.clientOpen(), kSuccess);

    const std::string path = (platform::paths::runDir() / "zirPCIService.sock").string();
    // SOCK_SEQPACKET keeps message boundaries, so the single send below reaches the host as one
    // complete message.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const char garbage[] = "\xff\xfe\xfd this is not a request";
    // With MSG_NOSIGNAL a connection closed early gives an error here instead of a SIGPIPE that
    // would end the test process.
    ASSERT_GT(::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL), 0);
    pollfd p{fd, POLLIN, 0};
    // Waits at most 5 s for the socket to become readable, which end of file also does. Without
    // the limit, recv would block for ever if the host kept the connection open.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the host kept the connection";
    char byte = 0;
    // A return of 0 means the host closed the connection. An answer to the garbage would return 1
    // and fail.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "expected end of file";
    ::close(fd);

    ziruio_driver_info info{};
    EXPECT_EQ(good.callOut(ExternalMethodType_GetDriverInfo, &info), kSuccess);
    EXPECT_EQ(info.major, 2);
    Connection fresh;
    EXPECT_EQ(fresh.open(1, pf1_cpeng_id), kSuccess);
    EXPECT_TRUE(eventually([&] { return host_.log().find("malformed message") != std::string::npos; }))
        << host_.log();
}

// A registered process that never reads must not hold up deliveries to the others, nor lose the
// use of its own connection.
TEST_F(DriverSafety, ClientThatStopsReadingDoesNotStallOthers)
{
    Peer stuck;
    Peer reader;
    const std::uint32_t cs = openPeer(stuck, 0, pf0_st2110_id);
    const std::uint32_t cr = openPeer(reader, 0, pf0_st2110_id);
    // The false leaves this peer registered without reading its completions.
    ASSERT_EQ(stuck.registerInterrupts(cs, false), kSuccess);
    ASSERT_EQ(reader.registerInterrupts(cr), kSuccess);
    ASSERT_EQ(reader.call(cr, ExternalMethodType_RegisterResourceData,
                          hexOf(ziruio_resource{peerPid(reader), 1, 2, 1, 0x1}), 0),
              kSuccess);

    // One pulse at a time, each waited for, far more than a socket queue
    // holds for a process that never reads. (An interrupt that finds its
    // bit already taken by the previous pass still sends an empty record,
    // so the reader may get more completions than pulses.)
    constexpr std::size_t kPulses = 600;
    // The value counts from 1, so each pulse can be told from the one before and from the zero of
    // an unused argument.
    for (std::size_t i = 1; i <= kPulses; ++i) {
        const json raised = simctl({{"cmd", "framepulse"}, {"card", 0}, {"bit", 0}, {"value", i}});
        ASSERT_TRUE(raised["ok"].get<bool>()) << raised.dump();
        // Waits up to 3 s for a completion whose argument 2 equals i. Raising the next pulse
        // earlier could merge two of them in the same status bit.
        ASSERT_EQ(reader.command("wait_arg 2 " + std::to_string(i) + " 3000"), "ok 1")
            << "delivery stalled at pulse " << i;
    }
    std::size_t delivered = 0;
    for (const auto& c : reader.completions()) {
        ASSERT_EQ(c.args.size(), 16u);
        // A zero bit mask marks one of the empty records, which is skipped. The others must carry
        // bit 0 and the values 1, 2, 3 up to 600, so a lost, repeated or reordered pulse fails
        // here.
        if (c.args[1] != 0) {
            EXPECT_EQ(c.args[1], 1u);
            EXPECT_EQ(c.args[2], delivered + 1);
            ++delivered;
        }
    }
    EXPECT_EQ(delivered, kPulses);
    EXPECT_TRUE(eventually(
        [&] { return host_.log().find("does not read its completions") != std::string::npos; }));
    // The stuck client's calls are still served.
    std::string out;
    EXPECT_EQ(stuck.call(cs, ExternalMethodType_GetDriverInfo, "", 6, &out), kSuccess);
    stuck.exit();
    reader.exit();
}

// ResetBuffer must free the buffers that clients allocated but keep those the card's engine works
// with. The engine is then made to receive a packet, to show that its memory is still reachable.
TEST_F(DriverSafety, BufferResetSparesTheEnginesBuffers)
{
    Connection c;
    ASSERT_EQ(c.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(c.clientOpen(), kSuccess);
    ziruio_buffer_malloc_info_t user{};
    user.id = 0x50;
    user.size = 4096;
    user.depth = 1;
    ASSERT_EQ(c.callIn(ExternalMethodType_IOBufferMalloc, user), kSuccess);
    ASSERT_EQ(c.call(ExternalMethodType_ResetBuffer, nullptr, 0, nullptr, 0), kSuccess);

    ziruio_bus_address_reply reply{};
    EXPECT_EQ(c.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{0x50, 0, 0}, &reply),
              static_cast<std::uint32_t>(kIOReturnNoResources));
    // The loop relies on the engine's buffer ids being consecutive, with the first and last ones
    // named here.
    for (std::uint32_t id = ZIRUIO_ANC_TX_MEDIA_ID; id <= ZIRUIO_ANC_RX_DESC_ID; ++id) {
        EXPECT_EQ(
            c.callInOut(ExternalMethodType_GetIOBusAdsress, ziruio_bus_address_request{id, 0, 0}, &reply),
            kSuccess)
            << std::hex << id;
    }
    ASSERT_EQ(c.callInOut(ExternalMethodType_GetIOBusAdsress,
                          ziruio_bus_address_request{ZIRUIO_ANC_RX_MEDIA_ID, 0, 0}, &reply),
              kSuccess);
    const std::uint64_t media = reply.address;

    // The engine keeps working: a received packet lands in the media buffer
    // and nothing faults.
    const json before = simctl({{"cmd", "iommu"}, {"card", 0}});
    const json received = simctl({{"cmd", "anc_rx"}, {"card", 0}, {"pipe", 2}, {"data", "a1b2c3d4e5"}});
    ASSERT_TRUE(received["ok"].get<bool>()) << received.dump();
    const json after = simctl({{"cmd", "iommu"}, {"card", 0}});
    EXPECT_EQ(after["faults"], before["faults"]) << after.dump();
    // The packet's five bytes are expected at the very start of the media buffer's element 0.
    const json slot = simctl({{"cmd", "dma_read"}, {"card", 0}, {"address", media}, {"length", 5}});
    ASSERT_TRUE(slot["ok"].get<bool>()) << slot.dump();
    EXPECT_EQ(slot["data"], "a1b2c3d4e5");
}

// Vector 52 is raised without pause while three processes register and leave again and again. One
// process stays registered throughout and must receive well-formed completions.
TEST_F(DriverSafety, OtherVectorsDeliverWhileTheRegistryChanges)
{
    Connection control;
    ASSERT_EQ(control.open(0, pf0_st2110_id), kSuccess);
    ASSERT_EQ(control.callIn(ExternalMethodType_EnableInterrupt, ziruio_interrupt_vector{52}), kSuccess);

    Peer steady;
    const std::uint32_t cs = openPeer(steady, 0, pf0_st2110_id);
    ASSERT_EQ(steady.registerInterrupts(cs), kSuccess);

    // Both are atomic because the raising thread and the test thread share them.
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread interrupts([&] {
        while (!stop.load()) {
            if (simctl({{"cmd", "irq"}, {"card", 0}, {"vector", 52}, {"count", 20}})["ok"] == true) {
                // Counts only the batches the simulator accepted, 20 interrupts each.
                raised += 20;
            }
        }
    });
    Peer churn[3];
    for (Peer& p : churn) {
        ASSERT_TRUE(p.start());
    }
    // The processes are started once and reused, which gives 15 rounds of 3, or 45 register and
    // close cycles on new connections.
    for (int round = 0; round < 15; ++round) {
        for (Peer& p : churn) {
            const std::uint32_t c = p.open(0, pf0_st2110_id);
            ASSERT_NE(c, 0u);
            ASSERT_EQ(p.clientOpen(c), kSuccess);
            ASSERT_EQ(p.registerInterrupts(c), kSuccess);
            // ClientClose is accepted here with a process id of 0.
            ASSERT_EQ(p.call(c, ExternalMethodType_ClientClose, hexOf(ziruio_process_id{0}), 0), kSuccess);
            ASSERT_EQ(p.command("close " + std::to_string(c)), "ret 0x00000000");
        }
    }
    // The flag must be set before the join, or the thread would never leave its loop. After the
    // join the counter no longer changes.
    stop = true;
    interrupts.join();
    ASSERT_GT(raised.load(), 0);
    ASSERT_GT(steady.waitCompletions(1, 5s), 0u);
    for (const auto& c : steady.completions()) {
        // Completions of this vector carry only the vector number, unlike the 16 arguments that
        // pulse deliveries have.
        ASSERT_EQ(c.args.size(), 1u);
        EXPECT_EQ(c.args[0], 52u);
    }
    for (Peer& p : churn) {
        p.exit();
    }
    steady.exit();
}

} // namespace
