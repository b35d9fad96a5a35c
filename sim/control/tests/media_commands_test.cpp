// The control commands of the media side: what a pipe shows, and faults
// that change what the card sends and how its DMA channels behave.

#include "sim/control/media_commands.h"

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/host_memory.h"
#include "sim/card/simulator.h"

namespace {

using sim::control::Json;

// Programs a card's media registers with write commands, moves packets by hand, and checks what
// the media and DMA commands report or refuse. SetUp() stops the media engine, so the tests supply
// time through advance() and packets through deliver(), which keeps the counters exact. Many
// registers sit behind a select register: the pipe or leg must be selected before its values are
// written, and the selection holds until the next one. Faults are set by command, and their effect
// is read back from pipe counters or channel registers.
class MediaCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::control::addDefaultCommands(table_);
        simulator_.card(0)->enableForTest();
        simulator_.card(0)->st2110().media().stopEngine();
    }

    Json run(const Json& request) { return table_.execute(simulator_, request); }
    Json ok(const Json& request)
    {
        Json reply = run(request);
        EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
    // The wide form is for DMA buffer addresses, which may need more than 32 bits.
    void write(std::uint64_t offset, std::uint64_t value, bool wide = false)
    {
        ok({{"cmd", "write"}, {"card", 0}, {"function", 22}, {"bar", 1}, {"offset", offset}, {"value", value},
            {"width", wide ? 64 : 32}});
    }
    // A refused read fails the test inside ok() and then yields 0 here.
    std::uint64_t read(std::uint64_t offset)
    {
        return ok({{"cmd", "read"}, {"card", 0}, {"function", 22}, {"bar", 1}, {"offset", offset}})
            .value("value", std::uint64_t{0});
    }

    sim::Simulator simulator_{sim::defaultCards(1)};
    sim::control::CommandTable table_;
};

TEST_F(MediaCommandsTest, PipeShowsProgrammedValuesPerLeg)
{
    write(0x20408, 2);                 // audio pipe 2
    // 8 << 8 is 0x800, so the register holds 0x60800. The reply lists it under "0x40", its offset
    // from 0x20400.
    write(0x20440, 8u << 8 | 0x60000u);
    write(0x20C08, 0x102);             // its primary leg
    write(0x20C60, 0xEF010203);
    // The low digit is still pipe 2; the added 0x400 picks the other leg. Without this select, the
    // next write would overwrite the primary leg's value, as both use the same offset.
    write(0x20C08, 0x502);             // its secondary leg
    write(0x20C60, 0xEF010204);
    const Json reply = ok({{"cmd", "media_pipe"}, {"card", 0}, {"direction", "send"}, {"essence", "audio"}, {"pipe", 2}});
    EXPECT_EQ(reply["registers"]["0x40"], "0x60800");
    EXPECT_EQ(reply["legs"][0]["0x60"], "0xef010203");
    EXPECT_EQ(reply["legs"][1]["0x60"], "0xef010204");
    EXPECT_EQ(reply["enabled"], false);
    const Json pipes = ok({{"cmd", "media_pipes"}, {"card", 0}});
    // A pipe is listed once it has been programmed, even though it is not enabled, and untouched
    // pipes are left out.
    ASSERT_EQ(pipes["pipes"].size(), 1u);
    EXPECT_EQ(pipes["pipes"][0]["essence"], "audio");
}

TEST_F(MediaCommandsTest, RefusesUnknownDirectionEssenceAndPipe)
{
    // Each request has one thing wrong: an unknown name, a pipe, leg or drop value just past its
    // range, an essence or direction the DMA fault does not accept, or no fault named at all.
    const Json cases[] = {
        {{"cmd", "media_pipe"}, {"card", 0}, {"direction", "up"}, {"essence", "video"}, {"pipe", 0}},
        {{"cmd", "media_pipe"}, {"card", 0}, {"direction", "send"}, {"essence", "jpeg"}, {"pipe", 0}},
        {{"cmd", "media_pipe"}, {"card", 0}, {"direction", "send"}, {"essence", "video"}, {"pipe", 16}},
        {{"cmd", "media_fault"}, {"card", 0}, {"essence", "video"}, {"pipe", 0}, {"leg", 2}},
        {{"cmd", "media_fault"}, {"card", 0}, {"essence", "video"}, {"pipe", 0}, {"leg", 0}, {"drop", 101}},
        {{"cmd", "dma_fault"}, {"card", 0}, {"direction", "send"}, {"essence", "anc"}, {"channel", 0}, {"stall", true}},
        {{"cmd", "dma_fault"}, {"card", 0}, {"direction", "send"}, {"essence", "video"}, {"channel", 0}},
        {{"cmd", "dma_fault"}, {"card", 0}, {"direction", "receive"}, {"essence", "video"}, {"channel", 0},
         {"hold_dry", true}},
    };
    for (const Json& request : cases) {
        const Json reply = run(request);
        EXPECT_FALSE(reply.value("ok", true)) << request.dump();
        EXPECT_FALSE(reply.value("error", std::string()).empty());
    }
}

TEST_F(MediaCommandsTest, DropFaultOnOneLegShowsInItsCounters)
{
    auto& media = simulator_.card(0)->st2110().media();
    // Send audio pipe 0, both legs, 125 us packets.
    write(0x20408, 0);
    write(0x20440, 2u << 8 | 0x60000u | 3u);
    for (std::uint32_t select : {0x100u, 0x500u}) {
        write(0x20C08, select);
        write(0x20C60, 0x0A000001);
        write(0x20C78, 5004);
        write(0x20C80, 1);
    }
    write(0x21408, 0x10001);
    // Set before the channel starts, so that the very first packet on leg 1 is already dropped.
    ok({{"cmd", "media_fault"}, {"card", 0}, {"essence", "audio"}, {"pipe", 0}, {"leg", 1}, {"drop", 100}});
    const std::uint64_t ch = 0x2000000 + 0x2000;
    auto memory = sim::HostMemory::create(4096, "media command test");
    const auto buffer = simulator_.card(0)->iommu().map(memory.fd(), 0, 4096);
    ASSERT_TRUE(buffer.has_value());
    // Bytes in one packet: 125 us at 48 kHz is 6 samples, times 2 channels, times 3 bytes for L24,
    // gives 36.
    write(ch + 0x10, 36);
    // Queues eight buffers, one for each packet expected below. All point at the same page, whose
    // alignment leaves the low address bits free for the 3.
    for (int i = 0; i < 8; ++i) {
        write(ch + 0x08, *buffer | 3, true);
    }
    const std::uint64_t t0 = 1'800'000'000ULL * 1'000'000'000ULL;
    // t0 * 48000 is about 8.6e22, too large for 64 bits, hence the 128-bit step. The sample count
    // of 86400000000000 is then cut to its low 32 bits, 2437873664.
    write(ch + 0x2c, static_cast<std::uint32_t>(static_cast<unsigned __int128>(t0) * 48000 / 1000000000));
    // Started last, once the packet size, buffers and start time are in place.
    write(ch + 0x00, 0x11);
    for (int i = 0; i < 8; ++i) {
        // Each step moves time on by one packet, 125000 ns, so eight steps send eight packets on
        // leg 0.
        media.advance(t0 + i * 125000ull);
    }
    const Json reply = ok({{"cmd", "media_pipe"}, {"card", 0}, {"direction", "send"}, {"essence", "audio"}, {"pipe", 0}});
    EXPECT_EQ(reply["counters"]["legs"][0]["packets"], 8);
    // Dropped packets are counted apart from sent ones, so leg 1 shows 0 and 8 where leg 0 shows
    // 8.
    EXPECT_EQ(reply["counters"]["legs"][1]["packets"], 0);
    EXPECT_EQ(reply["counters"]["legs"][1]["dropped"], 8);
    // Unlike dma_fault, media_fault accepts a request that names no fault.
    ok({{"cmd", "media_fault"}, {"card", 0}, {"essence", "audio"}, {"pipe", 0}, {"leg", 1}});
}

TEST_F(MediaCommandsTest, ReceiveCountersShowPacketsDroppedAsExcess)
{
    // Receive audio pipe 0: 2 channels of L24 in 125 us packets allow 288
    // bytes a packet (eight times the format's 36); one of 300 is dropped.
    write(0x30408, 0);
    write(0x30440, 2u << 8 | 0x60000u);
    write(0x31008, 0x100);
    write(0x31090, 0x0A000002);
    write(0x310A0, 5004);
    write(0x31040, (1u << 2) | (1u << 4) | 1u);
    write(0x31808, 1);
    // The pipe is selected again and its format rewritten with the low bits 3 added, now that the
    // leg is set up.
    write(0x30408, 0);
    write(0x30440, 2u << 8 | 0x60000u | 3u);
    auto& media = simulator_.card(0)->st2110().media();
    for (const std::size_t bytes : {std::size_t{36}, std::size_t{300}}) {
        sim::Datagram d;
        d.dstIp = 0x0A000002;
        d.dstPort = 5004;
        // The 12 extra bytes are the RTP header; 0x80 below marks RTP version 2 and 97 is the
        // payload type.
        d.payload.assign(12 + bytes, 0);
        d.payload[0] = 0x80;
        d.payload[1] = 97;
        // The low byte of the sequence number. 300 is cut to 44, which still differs from 36, so
        // the two packets have distinct numbers.
        d.payload[3] = static_cast<std::uint8_t>(bytes);
        media.deliver(0, d);
    }
    const Json reply =
        ok({{"cmd", "media_pipe"}, {"card", 0}, {"direction", "receive"}, {"essence", "audio"}, {"pipe", 0}});
    // The leg counts both arrivals, while the pipe splits them into one accepted packet and one
    // excess.
    EXPECT_EQ(reply["counters"]["legs"][0]["packets"], 2);
    EXPECT_EQ(reply["counters"]["packets"], 1);
    EXPECT_EQ(reply["counters"]["excess"], 1);
}

TEST_F(MediaCommandsTest, StalledChannelKeepsRunningThroughAStopRequest)
{
    const std::uint64_t ch = 0x2000000 + 0x8000 + 3 * 0x100;  // receive video channel 3
    // The channel has to be running before the stall, or there would be nothing for the stop
    // request to hold up.
    write(ch, 1);
    ok({{"cmd", "dma_fault"}, {"card", 0}, {"direction", "receive"}, {"essence", "video"}, {"channel", 3},
        {"stall", true}});
    write(ch, 4);
    // Bit 0 of the register at offset 4 reads 1 while the channel runs. The stop request written
    // above stays pending as long as the stall lasts.
    EXPECT_EQ(read(ch + 4) & 1u, 1u);
    const Json reply = ok({{"cmd", "dma_fault"}, {"card", 0}, {"direction", "receive"}, {"essence", "video"},
                           {"channel", 3}, {"stall", false}});
    EXPECT_EQ(reply["stalled"], false);
    // Lifting the stall lets the pending stop complete, with no second write of 4.
    EXPECT_EQ(read(ch + 4) & 1u, 0u);
}

TEST_F(MediaCommandsTest, HeldDrySendEngineShowsInThePipeUntilReleased)
{
    const Json hold = {{"cmd", "dma_fault"}, {"card", 0}, {"direction", "send"}, {"essence", "audio"},
                       {"channel", 2}, {"hold_dry", true}};
    EXPECT_EQ(ok(hold)["hold_dry"], true);
    const Json pipe = {
        {"cmd", "media_pipe"}, {"card", 0}, {"direction", "send"}, {"essence", "audio"}, {"pipe", 2}};
    // The pipe reports a number here, while the reply to dma_fault holds a boolean. Nothing is due
    // to run dry, because this test never starts the channel.
    EXPECT_EQ(ok(pipe)["dma"]["hold_dry"], 1);
    EXPECT_EQ(ok(pipe)["dma"]["dry_due"], 0);
    Json release = hold;
    release["hold_dry"] = false;
    EXPECT_EQ(ok(release)["hold_dry"], false) << "nothing waits to run dry: the fault just ends";
    EXPECT_EQ(ok(pipe)["dma"]["hold_dry"], 0);
}

}  // namespace
