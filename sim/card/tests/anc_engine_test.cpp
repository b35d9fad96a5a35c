/*
 * Drives the packet engine of a simulated card through its registers and checks what it writes
 * into rings and media buffers in host memory. The fixture maps those buffers through the IOMMU,
 * programs their device addresses and starts both directions before a test body runs. To transmit,
 * a test writes the two words of a descriptor, calls drain() and then looks at the write index,
 * the ring entry, the packets taken from the engine and its counters. To receive, it calls
 * receive() and finds the results in place on return. Interrupts go to a sink that records their
 * vectors under a mutex.
 */
#include "sim/card/anc_engine.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/card/host_memory.h"

namespace {

using sim::AncEngine;
using sim::HostMemory;
using sim::St2110Function;

// Both directions share a layout relative to their base: control at 0x00, status at 0x04,
// descriptor words at 0x08 and 0x10, ring address at 0x18. The receive side also takes its media
// buffer at 0x20.
constexpr std::uint64_t kTx = AncEngine::kTxBase;
constexpr std::uint64_t kRx = AncEngine::kRxBase;

// Host memory with the address it is mapped at. Tests reach it through `memory`; registers and
// descriptors take `device`, which is 0 if the mapping failed.
struct Buffer {
    HostMemory memory;
    std::uint64_t device = 0;
};

// Sets the engine up the way the driver does at function start: rings,
// receive media buffer, reset and start of both directions, all through
// device addresses of host memory.
class AncEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_.enableForTest();
        // Installed before either direction starts, so that the first vector is recorded too.
        f_.setInterruptSink([this](std::uint32_t vector) {
            std::lock_guard lock(mutex_);
            vectors_.push_back(vector);
        });
        // A ring entry is two 64-bit words, hence 16 bytes per slot.
        txRing_ = makeBuffer(AncEngine::kSlots * 16);
        rxRing_ = makeBuffer(AncEngine::kSlots * 16);
        rxMedia_ = makeBuffer(AncEngine::kSlots * AncEngine::kSlotSize);
        txPackets_ = makeBuffer(AncEngine::kSlots * AncEngine::kSlotSize);
        write64(kTx + 0x18, txRing_.device);
        write64(kRx + 0x18, rxRing_.device);
        write64(kRx + 0x20, rxMedia_.device);
        // Control 2 holds a direction in reset, 0 leaves it stopped, and 0xB09 starts it: bit 0
        // (run) is set and bit 1 (reset) is clear. The addresses above come first so that a
        // running engine has its ring.
        for (std::uint64_t base : {kTx, kRx}) {
            write32(base, 2);
            write32(base, 0);
            write32(base, 0xB09);
        }
    }

    // The sink captures the fixture, and vectors_ and mutex_ are destroyed before card_. A vector
    // raised in between would reach dead members if the sink were still set.
    void TearDown() override { f_.setInterruptSink(nullptr); }

    // Uses EXPECT because ASSERT cannot return from a function with a result; after a failure the
    // test goes on with device address 0.
    Buffer makeBuffer(std::size_t size)
    {
        Buffer buffer;
        buffer.memory = HostMemory::create(size, "anc-test");
        EXPECT_TRUE(buffer.memory.valid());
        auto address = card_.iommu().map(buffer.memory.fd(), 0, size);
        EXPECT_TRUE(address.has_value());
        buffer.device = address.value_or(0);
        return buffer;
    }

    // A failed ASSERT leaves this helper, not the test that called it.
    void write32(std::uint64_t offset, std::uint32_t value) { ASSERT_TRUE(f_.write32(1, offset, value)); }
    void write64(std::uint64_t offset, std::uint64_t value) { ASSERT_TRUE(f_.write64(1, offset, value)); }
    std::uint32_t read32(std::uint64_t offset)
    {
        std::uint32_t value = 0;
        EXPECT_TRUE(f_.read32(1, offset, value));
        return value;
    }
    std::uint64_t read64(std::uint64_t offset)
    {
        std::uint64_t value = 0;
        EXPECT_TRUE(f_.read64(1, offset, value));
        return value;
    }
    // A 64-bit read at the base takes control as its low half and status as its high half. The
    // index is the top 16 bits of status, so a status of 0x00040003 gives 4.
    std::uint32_t writeIndex(std::uint64_t base) { return static_cast<std::uint32_t>(read64(base) >> 48); }

    // Entry `index` of a write-back ring as host memory holds it.
    std::pair<std::uint64_t, std::uint64_t> entry(const Buffer& ring, std::uint32_t index)
    {
        std::uint64_t words[2];
        std::memcpy(words, ring.memory.data() + index * 16, 16);
        return {words[0], words[1]};
    }

    // Sets the consumed marks, bit 22 of the first word and bit 47 of the second, in the whole
    // ring. An entry the engine writes later has them clear, an untouched one still has them set.
    void markAllConsumed(const Buffer& ring)
    {
        for (std::uint32_t i = 0; i < AncEngine::kSlots; ++i) {
            std::uint64_t words[2];
            std::memcpy(words, ring.memory.data() + i * 16, 16);
            words[0] |= 1ULL << 22;
            words[1] |= 1ULL << 47;
            std::memcpy(ring.memory.data() + i * 16, words, 16);
        }
    }

    // Hands one packet to the transmit side. The address goes first because writing the second
    // word hands the descriptor over. That word has the id in bits 0-15, the pipe in 24-31 and the
    // size in 32-47: id 77, pipe 200, size 1 make 0x1C800004D.
    void sendDescriptor(std::uint64_t address, std::uint16_t id, std::uint8_t pipe, std::uint16_t size)
    {
        ASSERT_NE(read32(kTx + 0x04) & 2u, 0u) << "engine not ready";
        write64(kTx + 0x08, address);
        write64(kTx + 0x10, id | static_cast<std::uint64_t>(pipe) << 24 | static_cast<std::uint64_t>(size) << 32);
    }

    std::size_t vectorCount(std::uint32_t vector)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(vectors_.begin(), vectors_.end(), vector));
    }

    // Must stay ahead of f_, which binds to a part of card_ during construction.
    sim::Card card_{sim::defaultCards(1)[0], 0};
    St2110Function& f_ = card_.st2110();
    Buffer txRing_;
    Buffer rxRing_;
    Buffer rxMedia_;
    Buffer txPackets_;
    std::mutex mutex_;
    std::vector<std::uint32_t> vectors_;
};

TEST_F(AncEngineTest, RegistersReadBackWhatTheDriverProgrammed)
{
    EXPECT_EQ(read64(kTx + 0x18), txRing_.device);
    EXPECT_EQ(read64(kRx + 0x18), rxRing_.device);
    EXPECT_EQ(read64(kRx + 0x20), rxMedia_.device);
    EXPECT_EQ(read32(kTx), 0xB09u);
    // Running and ready, index 0.
    EXPECT_EQ(read32(kTx + 0x04), 0x3u);
    EXPECT_EQ(read32(kRx + 0x04), 0x3u);
}

TEST_F(AncEngineTest, TransmitReadsThePacketAndWritesTheWriteBackEntry)
{
    markAllConsumed(txRing_);
    struct Case {
        std::uint16_t id;
        std::uint8_t pipe;
        std::uint16_t size;
    };
    // Ids 77 and 0xFFFF differ from their slots 2 and 3, which shows that the id comes from the
    // descriptor. Pipe 255 and id 0xFFFF fill their fields, and the last packet is empty.
    const Case cases[] = {{0, 1, 100}, {1, 1, 2048}, {77, 200, 1}, {0xFFFF, 255, 0}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::uint8_t* packet = txPackets_.memory.data() + i * AncEngine::kSlotSize;
        for (std::uint16_t b = 0; b < c.size; ++b) {
            // The pattern depends on the case, so a packet fetched from a neighbour's slot does
            // not match.
            packet[b] = static_cast<std::uint8_t>(b * 7 + i);
        }
        sendDescriptor(txPackets_.device + i * AncEngine::kSlotSize, c.id, c.pipe, c.size);
    }
    f_.anc().drain();

    EXPECT_EQ(writeIndex(kTx), std::size(cases));
    EXPECT_EQ(read32(kTx + 0x04) >> 16, std::size(cases));
    auto sent = f_.anc().takeTransmitted();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // The id moves on its way: bits 0-15 of the descriptor's second word become bits 32-47 of
        // the entry's first word.
        auto [first, second] = entry(txRing_, static_cast<std::uint32_t>(i));
        EXPECT_EQ((first >> 24) & 0xFF, c.pipe);
        EXPECT_EQ((first >> 32) & 0xFFFF, c.id);
        EXPECT_EQ(first & (1ULL << 22), 0u) << "consumed mark must be clear";
        EXPECT_EQ(second & (1ULL << 47), 0u) << "consumed mark must be clear";
        EXPECT_EQ(second & 0xFFFF, c.size);
        EXPECT_EQ(sent[i].pipe, c.pipe);
        EXPECT_EQ(sent[i].id, c.id);
        ASSERT_EQ(sent[i].bytes.size(), c.size);
        const std::uint8_t* original = txPackets_.memory.data() + i * AncEngine::kSlotSize;
        // The size is tested first because data() of an empty vector may be null, which memcmp
        // must not get.
        EXPECT_TRUE(c.size == 0 || std::memcmp(sent[i].bytes.data(), original, c.size) == 0);
    }
    // The next entry was not touched.
    EXPECT_NE(entry(txRing_, std::size(cases)).first & (1ULL << 22), 0u);
    // A lower bound, so packets may share an interrupt.
    EXPECT_GE(vectorCount(AncEngine::kTxVector), 1u);
    EXPECT_EQ(f_.anc().counters().txPackets, std::size(cases));
}

TEST_F(AncEngineTest, StoppedDirectionIsNotReadyAndDropsDescriptors)
{
    write32(kTx, 0);  // stopped, not in reset
    EXPECT_EQ(read32(kTx + 0x04) & 3u, 0u);
    // Written by hand, since sendDescriptor() insists on the ready bit, which is clear here.
    write64(kTx + 0x08, txPackets_.device);
    write64(kTx + 0x10, 5 | 1ULL << 24 | 10ULL << 32);
    f_.anc().drain();
    EXPECT_EQ(writeIndex(kTx), 0u);
    EXPECT_EQ(f_.anc().counters().txRefused, 1u);
    EXPECT_EQ(vectorCount(AncEngine::kTxVector), 0u);

    // Other control values: 1 alone runs, 3 keeps it in reset.
    write32(kTx, 3);
    // With run and reset both set, reset wins.
    EXPECT_EQ(read32(kTx + 0x04) & 3u, 0u);
    write32(kTx, 1);
    EXPECT_EQ(read32(kTx + 0x04) & 3u, 3u);
}

TEST_F(AncEngineTest, ResetRewindsTheWriteIndex)
{
    for (std::uint16_t id = 0; id < 5; ++id) {
        sendDescriptor(txPackets_.device, id, 2, 16);
    }
    f_.anc().drain();
    ASSERT_EQ(writeIndex(kTx), 5u);
    write32(kTx, 2);
    // The index is back at 0 while still in reset, before any restart.
    EXPECT_EQ(writeIndex(kTx), 0u);
    write32(kTx, 0);
    write32(kTx, 0xB09);
    sendDescriptor(txPackets_.device, 9, 2, 16);
    f_.anc().drain();
    EXPECT_EQ(writeIndex(kTx), 1u);
    // Entry 0 held id 0 from the first round; id 9 there shows that the ring starts over.
    EXPECT_EQ((entry(txRing_, 0).first >> 32) & 0xFFFF, 9u);
}

TEST_F(AncEngineTest, DescriptorPointingAtFreedMemoryFaultsButIsRetired)
{
    Buffer stale = makeBuffer(4096);
    std::memset(stale.memory.data(), 0xAB, 4096);
    // Takes away the device address; `stale.memory` itself stays allocated.
    ASSERT_TRUE(card_.iommu().unmap(stale.device));
    const std::uint64_t faultsBefore = card_.iommu().faultCount();
    sendDescriptor(stale.device, 3, 4, 64);
    f_.anc().drain();
    // Exactly one fault: the packet read fails, while the write to the still mapped ring succeeds.
    EXPECT_EQ(card_.iommu().faultCount(), faultsBefore + 1);
    EXPECT_EQ(card_.iommu().recentFaults().back().reason, "freed");
    EXPECT_EQ(f_.anc().counters().dmaFaults, 1u);
    // The host still gets its id back.
    EXPECT_EQ(writeIndex(kTx), 1u);
    EXPECT_EQ((entry(txRing_, 0).first >> 32) & 0xFFFF, 3u);
    auto sent = f_.anc().takeTransmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].bytes.empty());
}

TEST_F(AncEngineTest, FreedRingIsNeverWritten)
{
    HostMemory keep = HostMemory::create(AncEngine::kSlots * 16, "ring");
    auto ring = card_.iommu().map(keep.fd(), 0, keep.size());
    ASSERT_TRUE(ring);
    write64(kTx + 0x18, *ring);
    ASSERT_TRUE(card_.iommu().unmap(*ring));
    // Filled after the unmap, so a changed first byte, where entry 0 begins, would mean a write
    // through the old address.
    std::memset(keep.data(), 0x11, keep.size());
    sendDescriptor(txPackets_.device, 1, 1, 8);
    f_.anc().drain();
    EXPECT_EQ(keep.data()[0], 0x11);
    // The index does not move on when the entry could not be written.
    EXPECT_EQ(writeIndex(kTx), 0u);
    EXPECT_GE(card_.iommu().faultCount(), 1u);
}

TEST_F(AncEngineTest, ReceiveFillsTheSlotOfTheWriteIndex)
{
    struct Case {
        std::uint8_t pipe;
        bool secondQueue;
        std::size_t size;
    };
    const Case cases[] = {{3, false, 60}, {3, true, 2048}, {250, false, 1}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::uint8_t> packet(c.size);
        for (std::size_t b = 0; b < c.size; ++b) {
            packet[b] = static_cast<std::uint8_t>(b + 3 * i);
        }
        std::string error;
        ASSERT_TRUE(f_.anc().receive(c.pipe, c.secondQueue, packet, &error)) << error;
        EXPECT_EQ(std::memcmp(rxMedia_.memory.data() + i * AncEngine::kSlotSize, packet.data(), c.size), 0);
        auto [first, second] = entry(rxRing_, static_cast<std::uint32_t>(i));
        // Bit 23 tells the second queue from the first.
        EXPECT_EQ((first >> 23) & 1, c.secondQueue ? 1u : 0u);
        EXPECT_EQ((first >> 24) & 0xFF, c.pipe);
        EXPECT_EQ((first >> 32) & 0xFFFF, i) << "the id is the slot";
        EXPECT_EQ(second & 0xFFFF, c.size);
        EXPECT_EQ(writeIndex(kRx), i + 1);
    }
    // Unlike on the transmit side the count is exact: one interrupt for each packet received.
    EXPECT_EQ(vectorCount(AncEngine::kRxVector), std::size(cases));
}

TEST_F(AncEngineTest, ReceiveRefusals)
{
    std::string error;
    // One byte more than a slot holds, tried while the direction runs, so that size is the reason
    // for the refusal.
    std::vector<std::uint8_t> big(AncEngine::kSlotSize + 1);
    EXPECT_FALSE(f_.anc().receive(1, false, big, &error));
    EXPECT_NE(error.find("larger"), std::string::npos);

    write32(kRx, 2);
    std::vector<std::uint8_t> packet(10, 1);
    EXPECT_FALSE(f_.anc().receive(1, false, packet, &error));
    EXPECT_NE(error.find("not running"), std::string::npos);
    EXPECT_EQ(vectorCount(AncEngine::kRxVector), 0u);
}

TEST_F(AncEngineTest, WriteIndexWrapsAtTheRingSize)
{
    std::vector<std::uint8_t> packet(4, 9);
    // Two packets more than the ring has slots, so entries 0 and 1 are filled twice. Nothing marks
    // entries consumed in between, and receive() still succeeds.
    for (std::uint32_t i = 0; i < AncEngine::kSlots + 2; ++i) {
        ASSERT_TRUE(f_.anc().receive(7, false, packet));
    }
    EXPECT_EQ(writeIndex(kRx), 2u);
    EXPECT_EQ((entry(rxRing_, 1).first >> 32) & 0xFFFF, 2049u % AncEngine::kSlots);
}

TEST_F(AncEngineTest, ReceiveDirectionDescriptorsAreCountedOnly)
{
    write64(kRx + 0x08, 0x1234);
    write64(kRx + 0x10, 0x5678);
    EXPECT_EQ(f_.anc().counters().rxDescriptors, 1u);
    EXPECT_EQ(writeIndex(kRx), 0u);
    // Halves: writing the upper half of the second word hands over.
    write32(kRx + 0x10, 1);
    // The lower half alone hands nothing over, so the count stays at 1 until 0x14 is written.
    EXPECT_EQ(f_.anc().counters().rxDescriptors, 1u);
    write32(kRx + 0x14, 0);
    EXPECT_EQ(f_.anc().counters().rxDescriptors, 2u);
}

TEST_F(AncEngineTest, NoDmaWithoutBusMastering)
{
    // Leaves the bus master bit clear but memory space on, so the registers can still be reached.
    ASSERT_TRUE(f_.configWrite(sim::kConfigCommand, 2, sim::kCommandMemorySpace));
    std::vector<std::uint8_t> packet(4, 9);
    EXPECT_FALSE(f_.anc().receive(7, false, packet));
    sendDescriptor(txPackets_.device, 1, 1, 8);
    f_.anc().drain();
    EXPECT_EQ(writeIndex(kTx), 0u);
    // One for the refused receive() and one for the transmit descriptor.
    EXPECT_EQ(f_.anc().counters().dmaBlocked, 2u);
}

}  // namespace
