// Several real processes against one driver host with two simulated cards:
// shared DMA-buffer elements and BAR mappings, the device configuration,
// interrupt fan-out, the fail-safe after a crash, the copy-engine function's
// registry calls.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "tests/e2e/driver/driver_e2e_support.h"

namespace {

using namespace driver_e2e;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint32_t kSuccess = 0;
// The cast gives the error code the same unsigned type that Peer::call returns, so EXPECT_EQ
// compares equal types.
constexpr std::uint32_t kNoResources = static_cast<std::uint32_t>(kIOReturnNoResources);

// Function indexes as passed to open. Each card takes two consecutive ones, the ST 2110 function
// before the copy engine, so card 1 starts at 2.
constexpr unsigned kCard0St2110 = 0;
constexpr unsigned kCard0CopyEngine = 1;
constexpr unsigned kCard1St2110 = 2;
constexpr unsigned kCard1CopyEngine = 3;

// Offsets in BAR 1. In the pending register, writing a 1 acknowledges that bit. In the mask
// register a set bit blocks its interrupt, so 0xFFFFFFFF lets nothing through.
constexpr std::uint64_t kStatusPending = 0x1040C;
constexpr std::uint64_t kStatusMask = 0x10410;

// Reads length bytes in the peer's own address space and returns them as hex. The first word of
// the reply is skipped. If the peer answers with a single word the result is empty, and the
// caller's comparison fails instead of this helper.
std::string peek(Peer& peer, std::uint64_t address, std::uint64_t offset, std::size_t length)
{
    std::istringstream in(peer.command("peek " + std::to_string(address) + " " + std::to_string(offset) +
                                       " " + std::to_string(length)));
    std::string word;
    std::string hex;
    in >> word >> hex;
    return hex;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, so the
// calling test records the failure and carries on.
void poke(Peer& peer, std::uint64_t address, std::uint64_t offset, const std::string& hex)
{
    ASSERT_EQ(peer.command("poke " + std::to_string(address) + " " + std::to_string(offset) + " " + hex),
              "ok");
}

class DriverMultiProcess : public DriverHostTest {};

// Compares three views of the same memory: the mapping in process a, the mapping in process b, and
// what the simulated card reaches by device address or register offset. Each view writes something
// that another one must read back.
TEST_F(DriverMultiProcess, ElementAndBarSharedBetweenProcessesAndSeenByTheCard)
{
    Peer a;
    Peer b;
    const std::uint32_t ca = openPeer(a, kCard0St2110, pf0_st2110_id);
    const std::uint32_t cb = openPeer(b, kCard0St2110, pf0_st2110_id);
    // Only a allocates. That b can map the same id below shows that buffers are found across
    // connections and not per process.
    ASSERT_EQ(a.call(ca, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x20, 4096, 2)), 0), kSuccess);

    std::uint64_t size = 0;
    // The returned address is valid only inside the peer that asked for it, so inA must be used
    // with a and inB with b. The size is that of one element, 4096, although the buffer has two.
    const std::uint64_t inA = a.mapNamed(ca, ziruio_config_copy{1, 0, 0x20, 1, 0}, &size);
    ASSERT_NE(inA, 0u);
    EXPECT_EQ(size, 4096u);
    const std::uint64_t inB = b.mapNamed(cb, ziruio_config_copy{1, 0, 0x20, 1, 0}, &size);
    ASSERT_NE(inB, 0u);

    // The writes use separate ranges, bytes 0 to 7, 16 to 19 and later 32 to 35, so no check can
    // pass on bytes left by another.
    poke(a, inA, 0, "0102030405060708");
    EXPECT_EQ(peek(b, inB, 0, 8), "0102030405060708");
    poke(b, inB, 16, "aabbccdd");
    EXPECT_EQ(peek(a, inA, 16, 4), "aabbccdd");

    // The card reaches the same bytes at the element's device address.
    std::string reply;
    ASSERT_EQ(a.call(ca, ExternalMethodType_GetIOBusAdsress, hexOf(ziruio_bus_address_request{0x20, 1, 0}),
                     16, &reply),
              kSuccess);
    // The reply arrives as hex text, which recordOf turns back into the record. This address is
    // for the card only and has no meaning as a pointer in either process.
    const std::uint64_t device = recordOf<ziruio_bus_address_reply>(reply).address;
    ASSERT_NE(device, 0u);
    json seen = simctl({{"cmd", "dma_read"}, {"card", 0}, {"address", device}, {"length", 8}});
    ASSERT_TRUE(seen["ok"].get<bool>()) << seen.dump();
    EXPECT_EQ(seen["data"], "0102030405060708");
    // The opposite direction: the card writes at offset 32 and both processes must see it through
    // mappings made earlier, with no further driver call.
    json wrote = simctl({{"cmd", "dma_write"}, {"card", 0}, {"address", device + 32}, {"data", "cafebabe"}});
    ASSERT_TRUE(wrote["ok"].get<bool>()) << wrote.dump();
    EXPECT_EQ(peek(b, inB, 32, 4), "cafebabe");
    EXPECT_EQ(peek(a, inA, 32, 4), "cafebabe");
    // Element 0 is another piece of memory.
    ASSERT_EQ(b.call(cb, ExternalMethodType_GetIOBusAdsress, hexOf(ziruio_bus_address_request{0x20, 0, 0}),
                     16, &reply),
              kSuccess);
    EXPECT_NE(recordOf<ziruio_bus_address_reply>(reply).address, device);

    // A BAR mapped by both processes: a register written through one
    // mapping is read through the other and is the card's register.
    const std::uint64_t barA = a.mapNamed(ca, ziruio_config_copy{1, 1, 0, 0, 1}, &size);
    const std::uint64_t barB = b.mapNamed(cb, ziruio_config_copy{1, 1, 0, 0, 1}, &size);
    ASSERT_NE(barA, 0u);
    ASSERT_NE(barB, 0u);
    // The peer commands take decimal numbers: offset 768 is 0x300, 32 is the access width, and
    // 23130 is 0x5A5A. A read answers with the status first and the value after it.
    EXPECT_EQ(a.command("bar_write " + std::to_string(barA) + " 768 32 23130"), "ret 0x00000000");
    EXPECT_EQ(b.command("bar_read " + std::to_string(barB) + " 768 32"), "ret 0x00000000 23130");
    // Asks the simulator directly, past the driver. Without this, two processes sharing a piece of
    // ordinary memory would pass the two checks above.
    json reg = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", 768}});
    EXPECT_EQ(reg["value"], 23130) << reg.dump();
    // The PTP latch through the mapping: a register with a side effect.
    EXPECT_EQ(a.command("bar_write " + std::to_string(barA) + " " + std::to_string(0x10040) + " 32 17"),
              "ret 0x00000000");
    std::istringstream seconds(
        b.command("bar_read " + std::to_string(barB) + " " + std::to_string(0x10058) + " 32"));
    std::string word;
    std::string status;
    std::uint64_t latched = 0;
    seconds >> word >> status >> latched;
    // PTP time runs 37 s ahead of UTC, and the check allows 60 s of lag. With a clock of 1000 the
    // right side is 1037, so the latched value must be at least 978. A register that never
    // latched, or a reply that does not parse, gives 0 and fails.
    EXPECT_GT(latched + 60, static_cast<std::uint64_t>(std::time(nullptr)) + 37);
    a.exit();
    b.exit();
}

// The configuration is kept by the driver for each function. It must outlive the process that
// wrote it and must not show up on the other card or on the same card's copy engine.
TEST_F(DriverMultiProcess, DeviceConfigurationWrittenByOneProcessReadByAnother)
{
    Peer writer;
    Peer reader;
    const std::uint32_t cw = openPeer(writer, kCard1St2110, pf0_st2110_id);
    const std::uint32_t cr = openPeer(reader, kCard1St2110, pf0_st2110_id);
    std::string bytes;
    for (int i = 1; i <= 20; ++i) {
        // Takes the first byte of the int, which on a little-endian machine is its low byte. The
        // text becomes 0102 and so on up to 14, every byte different, so a shifted or swapped byte
        // would show.
        bytes += toHex(&i, 1);
    }
    ASSERT_EQ(writer.call(cw, ExternalMethodType_SetDeviceConf, bytes, 0), kSuccess);
    // The writer is gone before the first read, so the data cannot come from anything tied to its
    // connection.
    writer.exit();
    std::string out;
    ASSERT_EQ(reader.call(cr, ExternalMethodType_GetDeviceConf, "", 20, &out), kSuccess);
    // The 20 bytes are 40 hex digits. The first 19 bytes, 38 digits, come back as written, while
    // the last one was written as 14 and reads as 00.
    EXPECT_EQ(out, bytes.substr(0, 38) + "00");
    // The configuration belongs to the function: the other functions keep theirs.
    const std::uint32_t other = reader.open(kCard1CopyEngine, pf1_cpeng_id);
    ASSERT_EQ(reader.call(other, ExternalMethodType_GetDeviceConf, "", 20, &out), kSuccess);
    EXPECT_EQ(out, std::string(40, '0'));
    const std::uint32_t card0 = reader.open(kCard0St2110, pf0_st2110_id);
    ASSERT_EQ(reader.call(card0, ExternalMethodType_GetDeviceConf, "", 20, &out), kSuccess);
    EXPECT_EQ(out, std::string(40, '0'));
    reader.exit();
}

// One process registers the stream, but all three registered processes must receive the same
// completions. Twenty bits do not fit in one completion, so this also checks how the driver splits
// them.
TEST_F(DriverMultiProcess, Vector6CompletionsFannedOutToEveryRegisteredProcess)
{
    // Only the pulses raised here: the card's own frame pulses stop, and
    // what they left pending is acknowledged.
    simctl({{"cmd", "framepulse"}, {"card", 0}, {"generator", false}});
    simctl({{"cmd", "write"}, {"card", 0}, {"bar", 1}, {"offset", kStatusPending}, {"value", 0xFFFFFFFFu}});
    Peer peers[3];
    std::uint32_t connections[3];
    for (int i = 0; i < 3; ++i) {
        // All three must be registered before the pulse is raised, since each is expected to hold
        // exactly two completions afterwards.
        connections[i] = openPeer(peers[i], kCard0St2110, pf0_st2110_id);
        ASSERT_EQ(peers[i].registerInterrupts(connections[i]), kSuccess);
    }
    // An ancillary stream owning status bits 0 to 19 unmasks them.
    const ziruio_resource stream{peerPid(peers[0]), 1, 2, 5, 0x000FFFFF};
    ASSERT_EQ(peers[0].call(connections[0], ExternalMethodType_RegisterResourceData, hexOf(stream), 0),
              kSuccess);
    json mask = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusMask}});
    // Unmasking clears the stream's bits in the mask: 0xFFFFFFFF without 0x000FFFFF leaves
    // 0xFFF00000.
    EXPECT_EQ(mask["value"], 0xFFF00000u) << mask.dump();

    json bits = json::array();
    for (int b = 0; b < 20; ++b) {
        bits.push_back(b);
    }
    // Both halves are non-zero and differ, so a value cut to 32 bits or with its halves swapped
    // would fail the comparison.
    const std::uint64_t value = 0x0000006500000007ull;
    json raised = simctl({{"cmd", "framepulse"}, {"card", 0}, {"bits", bits}, {"value", value}});
    ASSERT_TRUE(raised["ok"].get<bool>()) << raised.dump();

    for (Peer& peer : peers) {
        // A completion has 16 arguments: the vector, a mask of the bits it covers, and up to 14
        // values. Twenty bits therefore need two completions, one with 14 values and one with 6.
        ASSERT_EQ(peer.waitCompletions(2, 5s), 2u);
        const auto completions = peer.completions();
        ASSERT_EQ(completions.size(), 2u);
        for (const auto& c : completions) {
            EXPECT_EQ(c.status, kSuccess);
            ASSERT_EQ(c.args.size(), 16u);
            EXPECT_EQ(c.args[0], 6u);
        }
        // 0x3FFF is bits 0 to 13, whose values fill arguments 2 to 15.
        EXPECT_EQ(completions[0].args[1], 0x3FFFu);
        for (int i = 2; i < 16; ++i) {
            EXPECT_EQ(completions[0].args[i], value) << i;
        }
        // 0xFC000 is bits 14 to 19. Their six values start again at argument 2 and end at 7, and
        // the unused arguments from 8 on must be zero.
        EXPECT_EQ(completions[1].args[1], 0xFC000u);
        for (int i = 2; i < 8; ++i) {
            EXPECT_EQ(completions[1].args[i], value) << i;
        }
        for (int i = 8; i < 16; ++i) {
            EXPECT_EQ(completions[1].args[i], 0u) << i;
        }
    }
    // Every delivered bit was acknowledged.
    json pending = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusPending}});
    EXPECT_EQ(pending["value"], 0) << pending.dump();

    // Once the stream is gone its bits are masked again: a pulse stays
    // pending on the card and reaches nobody.
    ASSERT_EQ(peers[0].call(connections[0], ExternalMethodType_UnregisterResourceData, hexOf(stream), 0),
              kSuccess);
    mask = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusMask}});
    EXPECT_EQ(mask["value"], 0xFFFFFFFFu) << mask.dump();
    simctl({{"cmd", "framepulse"}, {"card", 0}, {"bit", 3}});
    // The lambda stores each reading in the outer variable, so a timeout prints the last one. Bit
    // 3 alone reads as 8.
    EXPECT_TRUE(eventually([&] {
        pending = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusPending}});
        return pending["value"] == 8;
    })) << pending.dump();
    // Had it been delivered, it would be gone from the pending bits by now.
    std::this_thread::sleep_for(200ms);
    pending = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusPending}});
    EXPECT_EQ(pending["value"], 8) << pending.dump();
    for (Peer& peer : peers) {
        // Still the two from the first pulse, so the masked one added nothing for any process.
        EXPECT_EQ(peer.completionCount(), 2u);
        peer.exit();
    }
}

// Acknowledging must not depend on having a receiver. The mask is opened by a plain register
// write, with no stream and no process registered for interrupts, and the pending bits must still
// be cleared.
TEST_F(DriverMultiProcess, UnmaskedBitsAreAcknowledgedWithNobodyRegistered)
{
    Connection c;
    ASSERT_EQ(c.open(kCard1St2110, pf0_st2110_id), kSuccess);
    ziruio_pci_access unmask{};
    unmask.bar = 1;
    unmask.offset = kStatusMask;
    // Zero clears every mask bit, so bits 3 and 17 both get through.
    unmask.value32 = 0;
    ASSERT_EQ(c.callIn(ExternalMethodType_PCIWrite32, unmask), kSuccess);
    simctl({{"cmd", "framepulse"}, {"card", 1}, {"bits", {3, 17}}});
    EXPECT_TRUE(eventually([] {
        return simctl({{"cmd", "read"}, {"card", 1}, {"bar", 1}, {"offset", kStatusPending}})["value"] == 0;
    }));
}

// The usage counts cover the whole function, whichever process asks. The test also checks that a
// clean close frees the process's registry entry without the delay that follows a crash.
TEST_F(DriverMultiProcess, StreamCountsOverAllProcesses)
{
    Peer a;
    Peer b;
    const std::uint32_t ca = openPeer(a, kCard0St2110, pf0_st2110_id);
    const std::uint32_t cb = openPeer(b, kCard0St2110, pf0_st2110_id);
    ASSERT_EQ(a.registerInterrupts(ca), kSuccess);
    ASSERT_EQ(b.registerInterrupts(cb), kSuccess);
    const std::uint64_t pa = peerPid(a);
    const std::uint64_t pb = peerPid(b);
    // Both processes register the same direction, kind and number. The entries are kept apart by
    // process id, so tx_video is expected to be 2 and not 1.
    EXPECT_EQ(a.call(ca, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pa, 0, 0, 1, 0}), 0),
              kSuccess);
    EXPECT_EQ(b.call(cb, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pb, 0, 0, 1, 0}), 0),
              kSuccess);
    EXPECT_EQ(
        b.call(cb, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pb, 1, 2, 4, 0x10}), 0),
        kSuccess);
    // A process may only register streams under its own id.
    EXPECT_EQ(a.call(ca, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pb, 0, 1, 1, 0}), 0),
              static_cast<std::uint32_t>(kIOReturnBadArgument));
    std::string out;
    ASSERT_EQ(a.call(ca, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    // Twelve bytes hold six counts, three for sending and three for receiving. The refused
    // registration above would have raised tx_audio, so its 0 shows that the refusal left nothing
    // behind.
    const auto use = recordOf<ziruio_use_resource>(out);
    EXPECT_EQ(use.tx_video, 2);
    EXPECT_EQ(use.tx_audio, 0);
    EXPECT_EQ(use.tx_anc, 0);
    EXPECT_EQ(use.rx_video, 0);
    EXPECT_EQ(use.rx_audio, 0);
    EXPECT_EQ(use.rx_anc, 1);
    // Streams unregistered, connection closed properly: the registry entry
    // goes at once (no fail-safe wait), so b may register again.
    EXPECT_EQ(
        b.call(cb, ExternalMethodType_UnregisterResourceData, hexOf(ziruio_resource{pb, 0, 0, 1, 0}), 0),
        kSuccess);
    // The last field is 0 here, though the stream was registered with 0x10. The stream is still
    // found and rx_anc drops to 0, so that field plays no part in the match.
    EXPECT_EQ(
        b.call(cb, ExternalMethodType_UnregisterResourceData, hexOf(ziruio_resource{pb, 1, 2, 4, 0}), 0),
        kSuccess);
    ASSERT_EQ(a.call(ca, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    EXPECT_EQ(recordOf<ziruio_use_resource>(out).tx_video, 1);
    EXPECT_EQ(recordOf<ziruio_use_resource>(out).rx_anc, 0);
    // ClientClose comes before the connection is closed. Together with the unregistered streams
    // this is the orderly exit, as opposed to the killed process in the next test.
    EXPECT_EQ(b.call(cb, ExternalMethodType_ClientClose, hexOf(ziruio_process_id{pb}), 0), kSuccess);
    EXPECT_EQ(b.command("close " + std::to_string(cb)), "ret 0x00000000");
    const auto closed = std::chrono::steady_clock::now();
    const std::uint32_t again = b.open(kCard0St2110, pf0_st2110_id);
    ASSERT_EQ(b.clientOpen(again), kSuccess);
    EXPECT_TRUE(eventually([&] { return b.registerInterrupts(again) == kSuccess; }, 1500ms));
    // The limit stays below the fail-safe's 2 s, so success cannot come from the fail-safe having
    // cleaned up. It also covers the time taken by open and clientOpen.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1500ms);
    a.exit();
    b.exit();
}

// The victim leaves a buffer, an interrupt registration and a stream behind. After the delay all
// of them must be gone, while the survivor's buffer, the engine's buffers and the device
// configuration stay.
TEST_F(DriverMultiProcess, KilledProcessLosesItsBuffersAfterTwoSecondsAndNothingElse)
{
    Peer victim;
    Peer survivor;
    const std::uint32_t cv = openPeer(victim, kCard0St2110, pf0_st2110_id);
    const std::uint32_t cs = openPeer(survivor, kCard0St2110, pf0_st2110_id);
    ASSERT_EQ(victim.call(cv, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x30, 4096, 3)), 0), kSuccess);
    ASSERT_EQ(survivor.call(cs, ExternalMethodType_IOBufferMalloc, hexOf(buffer(0x31, 4096, 1)), 0),
              kSuccess);
    ASSERT_EQ(victim.registerInterrupts(cv), kSuccess);
    const std::uint64_t victimPid = peerPid(victim);
    ASSERT_EQ(victim.call(cv, ExternalMethodType_RegisterResourceData,
                          hexOf(ziruio_resource{victimPid, 0, 0, 2, 0}), 0),
              kSuccess);
    // The braces zero the fields that are not set, because the whole record is compared byte for
    // byte after the crash.
    ziruio_device_conf conf{};
    conf.card_index = 4;
    conf.hps_port = 443;
    ASSERT_EQ(survivor.call(cs, ExternalMethodType_SetDeviceConf, hexOf(conf), 0), kSuccess);
    std::string out;
    // Looked up while the victim lives, since the same request fails once the buffer is freed. The
    // address is kept for the card's own attempt at the end.
    ASSERT_EQ(survivor.call(cs, ExternalMethodType_GetIOBusAdsress,
                            hexOf(ziruio_bus_address_request{0x30, 2, 0}), 16, &out),
              kSuccess);
    const std::uint64_t victimDevice = recordOf<ziruio_bus_address_reply>(out).address;

    // Uses an address lookup of element 0 as the probe. Any error counts as absent, so the exact
    // error code is checked separately further down.
    auto exists = [&](std::uint32_t id) {
        return survivor.call(cs, ExternalMethodType_GetIOBusAdsress,
                             hexOf(ziruio_bus_address_request{id, 0, 0}), 16) == kSuccess;
    };
    // SIGKILL cannot be caught, so the victim has no chance to unregister its stream or send
    // ClientClose.
    victim.kill(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    // Only meaningful while the fail-safe's 2 s have not passed: a loaded
    // machine may have slept far longer.
    const bool stillThere = exists(0x30);
    if (std::chrono::steady_clock::now() - killed < 1900ms) {
        EXPECT_TRUE(stillThere) << "freed before the fail-safe's 2 s";
    }
    ASSERT_TRUE(eventually([&] { return !exists(0x30); }));
    // The start time is taken after the kill, so the measured delay can come out slightly under 2
    // s. The 100 ms of slack absorbs that.
    EXPECT_GE(std::chrono::steady_clock::now() - killed, 1900ms);

    EXPECT_EQ(survivor.call(cs, ExternalMethodType_GetIOBusAdsress,
                            hexOf(ziruio_bus_address_request{0x30, 0, 0}), 16),
              kNoResources);
    EXPECT_TRUE(exists(0x31));
    // No process in this test allocated these two ids, so cleaning up after the victim must not
    // touch them.
    EXPECT_TRUE(exists(ZIRUIO_ANC_TX_MEDIA_ID));
    EXPECT_TRUE(exists(ZIRUIO_ANC_RX_RING_ID));
    ASSERT_EQ(survivor.call(cs, ExternalMethodType_GetDeviceConf, "", 20, &out), kSuccess);
    EXPECT_EQ(out, hexOf(conf));
    // The victim's registrations are gone too.
    ASSERT_EQ(survivor.call(cs, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    // Twelve zero bytes, meaning all six usage counts are back to 0.
    EXPECT_EQ(out, std::string(24, '0'));
    // The card can no longer reach the freed memory.
    json seen = simctl({{"cmd", "dma_read"}, {"card", 0}, {"address", victimDevice}, {"length", 4}});
    EXPECT_FALSE(seen["ok"].get<bool>()) << seen.dump();
    survivor.exit();
}

// On the copy-engine function the registry calls report success but must change nothing, neither
// in its own counts nor on the ST 2110 function of the same card.
TEST_F(DriverMultiProcess, CopyEngineRegistryCallsSucceedWithoutEffect)
{
    Peer peer;
    const std::uint32_t ce = openPeer(peer, kCard0CopyEngine, pf1_cpeng_id);
    const std::uint64_t pid = peerPid(peer);
    EXPECT_EQ(peer.registerInterrupts(ce), kSuccess);
    // A repeated registration on the same connection is accepted as well.
    EXPECT_EQ(peer.registerInterrupts(ce), kSuccess);
    EXPECT_EQ(
        peer.call(ce, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pid, 1, 2, 1, 0xFF}), 0),
        kSuccess);
    std::string out;
    ASSERT_EQ(peer.call(ce, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    EXPECT_EQ(out, std::string(24, '0'));
    EXPECT_EQ(
        peer.call(ce, ExternalMethodType_UnregisterResourceData, hexOf(ziruio_resource{pid, 1, 2, 1, 0}), 0),
        kSuccess);
    // Nothing reached the card's ST 2110 function: its mask is untouched and
    // its registry empty.
    json mask = simctl({{"cmd", "read"}, {"card", 0}, {"bar", 1}, {"offset", kStatusMask}});
    EXPECT_EQ(mask["value"], 0xFFFFFFFFu) << mask.dump();
    // The same process opens the ST 2110 function, so anything its earlier calls had registered
    // there would show up under the same process id.
    const std::uint32_t st = peer.open(kCard0St2110, pf0_st2110_id);
    ASSERT_EQ(peer.call(st, ExternalMethodType_GetUseResourcedata, "", 12, &out), kSuccess);
    EXPECT_EQ(out, std::string(24, '0'));
    // The process is not registered on the ST 2110 function by those calls.
    EXPECT_EQ(
        peer.call(st, ExternalMethodType_RegisterResourceData, hexOf(ziruio_resource{pid, 1, 2, 1, 0xFF}), 0),
        static_cast<std::uint32_t>(kIOReturnNoDevice));
    // Two successful interrupt registrations on the copy engine have brought no completion.
    EXPECT_EQ(peer.completionCount(), 0u);
    peer.exit();
}

} // namespace
