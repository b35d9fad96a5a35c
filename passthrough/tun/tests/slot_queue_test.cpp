/*
 * Tests the slot queue between host and card against plain memory. A Card holds that memory and
 * the fake access through which devices open it, so a host and an HPS device made from one Card
 * meet in the same slots. Tests also play the other side by hand, writing a slot's status and
 * length words directly. A slot goes from Blank to Writing to Filled on the producer's side, then
 * to Reading and back to Blank on the consumer's. A device must be activated before its receiving
 * thread queues filled slots.
 */
#include "passthrough/tun/packet_queue_device_class.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace PassThrough;
using namespace std::chrono_literals;
using tun_test::FakeCardAccess;
using tun_test::ip;
using tun_test::MessageCapture;
using tun_test::waitUntil;

constexpr const char* kAddress = "192.168.240.2";

struct Card {
    // Files the memory under the number of kAddress, the address device() passes on; a test may
    // replace that entry before it makes a device.
    Card() : memory(MakePlainSlotWindow()) { access.cards[ip(192, 168, 240, 2)] = memory; }

    // The default sizes of 15200 bytes give ten slots of 1520 each way.
    std::unique_ptr<CPacketQueueDevice> device(bool hps, long long sleep_us = 100, unsigned long mem_offset = 0,
                                               unsigned long in_size = 15200, unsigned long out_size = 15200)
    {
        return std::make_unique<CPacketQueueDevice>("", mem_offset, in_size, out_size, hps, sleep_us, kAddress, access);
    }
    std::uint64_t word(std::uint64_t bar_offset)
    {
        std::uint64_t v = 0;
        EXPECT_EQ(memory->Read64(bar_offset, &v), 0);
        return v;
    }
    // Write a slot's length before its status: once the status is Filled, the receiving thread may
    // read the slot at once.
    void put(std::uint64_t bar_offset, std::uint64_t v) { ASSERT_EQ(memory->Write64(bar_offset, v), 0); }

    std::shared_ptr<CPlainSlotMemory> memory;
    FakeCardAccess access;
};

// The slot memory in test order: host in slot i at 0x1000000 + i*1520.
std::uint64_t in_slot(unsigned i)
{
    // In and out are seen from the host here; for an HPS device the same slots have the opposite
    // role.
    return kInRegionOffset + i * kSlotSize;
}
std::uint64_t out_slot(unsigned i)
{
    return kOutRegionOffset + i * kSlotSize;
}

TEST(TunSlotLayout, HostAndHpsRangesAndAddresses)
{
    MessageCapture capture;
    Card card;
    auto host = card.device(false);
    // Slot numbers run on across both regions, 0 to 9 for in and 10 to 19 for out, and each cursor
    // starts at its own first slot.
    EXPECT_EQ(host->in_slots_info.first, 0u);
    EXPECT_EQ(host->in_slots_info.last, 9u);
    EXPECT_EQ(host->in_slots_info.cursor, 0u);
    EXPECT_EQ(host->out_slots_info.first, 10u);
    EXPECT_EQ(host->out_slots_info.last, 19u);
    EXPECT_EQ(host->out_slots_info.cursor, 10u);
    EXPECT_EQ(host->bar_offset(0, 0), 0x1000000u);
    EXPECT_EQ(host->bar_offset(1, 0), 0x1000000u + 1520);
    EXPECT_EQ(host->bar_offset(10, 0), 0x1004000u);
    EXPECT_EQ(host->bar_offset(12, 0), 0x1004000u + 2 * 1520);

    auto hps = card.device(true);
    // The roles swap but the numbers do not, so slot 0 is the same memory for both ends: what the
    // host reads from, the HPS writes to.
    EXPECT_EQ(hps->out_slots_info.first, 0u);
    EXPECT_EQ(hps->out_slots_info.last, 9u);
    EXPECT_EQ(hps->in_slots_info.first, 10u);
    EXPECT_EQ(hps->in_slots_info.last, 19u);

    auto shifted = card.device(false, 100, 8);
    EXPECT_EQ(shifted->bar_offset(0, 0), 0x1000008u);

    auto odd_out = card.device(false, 100, 0, 15200, 3100);
    // 3100 / 1520 gives 2 whole slots; the 60 bytes left over are not used.
    EXPECT_EQ(odd_out->out_slots_info.last - odd_out->out_slots_info.first + 1, 2u);

    EXPECT_TRUE(host->is_in_slot(0));
    EXPECT_FALSE(host->is_in_slot(19));
    EXPECT_THROW(host->is_in_slot(20), std::runtime_error);
    EXPECT_EQ(capture.count(Error, "index(= 20) is out of range"), 1);
}

TEST(TunSlotLayout, ConstructionRefusals)
{
    struct Case {
        unsigned long mem_offset;
        unsigned long in_size;
        unsigned long out_size;
        bool hps;
        const char* message;  // empty: accepted
    };
    // The rule on multiples depends on the role: with 3000 bytes the host refuses its in size and
    // the HPS its out size, each the region that starts at slot 0. The host accepts 3000 for out
    // and gets 3000 / 1520 = 1 slot.
    const Case cases[] = {
        {4, 15200, 15200, false, "invalid mem_offset(= 0x0000000000000004), not 8-byte aligned address"},
        {0, 1519, 15200, false, "invalid InSlotsMemSize(= 1519) or this->OutSlotsMemSize(= 15200), < 1520"},
        {0, 15200, 1519, true, "invalid InSlotsMemSize(= 15200) or this->OutSlotsMemSize(= 1519), < 1520"},
        {0, 3000, 15200, false, "invalid InSlotsMemSize(= 3000), not multiple of 1520"},
        {0, 15200, 3000, true, "invalid OutSlotsMemSize(= 3000), not multiple of 1520"},
        {0, 15200, 3000, false, ""},
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        Card card;
        if (std::string(c.message).empty()) {
            auto device = card.device(c.hps, 100, c.mem_offset, c.in_size, c.out_size);
            EXPECT_EQ(device->out_slots_info.last - device->out_slots_info.first + 1, 1u);
            continue;
        }
        try {
            card.device(c.hps, 100, c.mem_offset, c.in_size, c.out_size);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(capture.count(Error, c.message), 1) << c.message;
        // Nothing was written to slot memory.
        EXPECT_EQ(card.word(out_slot(0)), 0u);
    }
}

TEST(TunSlotLayout, ConstructionMessagesInOrder)
{
    MessageCapture capture;
    Card card;
    {
        // The negative pause is printed as N/A. The block ends the device's life so that its
        // deletion message is captured too.
        auto device = card.device(false, -1);
    }
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
        texts.push_back(line.text);
    }
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].rfind("Packet Queue: new object (Pass Through device)\n", 0), 0u);
    EXPECT_EQ(texts[1].rfind("Packet Queue: object (Packet Queue device)\n", 0), 0u);
    // Further lines start with the indent: the name's length plus 2 blanks.
    EXPECT_NE(texts[1].find("\n" + std::string(14, ' ') + "    Sleep Us : N/A\n"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("In Slots : 10 ([0..9], 15200 bytes)"), std::string::npos);
    EXPECT_EQ(texts[2].rfind("Packet Queue: object (Packet Queue device for Linux)\n", 0), 0u);
    EXPECT_EQ(texts[3], "Packet Queue: deleting object (Pass Through device)\n");
}

TEST(TunSlotLayout, PathIsPrintedVerbatim)
{
    MessageCapture capture;
    Card card;
    // A path is outside input: conversions in it must not be expanded.
    CPacketQueueDevice device("%s%s%n%x", 0, 15200, 15200, false, 100, kAddress, card.access);
    EXPECT_TRUE(capture.contains("  Path: \"%s%s%n%x\"\n"));
}

TEST(TunCardAccess, FailuresLeaveTheDeviceWithoutSlotMemory)
{
    struct Case {
        ECardAccessError error;
        const char* address;
        const char* report;
        bool looked_up;
    };
    // An address that cannot be parsed is refused before the card access is asked, so looked_up is
    // false; the others get as far as one Open call. The constructor does not throw on a failed
    // open: the reason is kept in open_error().
    const Case cases[] = {
        {ECardAccessError::NoDevices, kAddress, "Not devices", true},
        {ECardAccessError::NotOpen, kAddress, "Not open dext", true},
        {ECardAccessError::NotMapped, kAddress, "Not map pci", true},
        {ECardAccessError::NotAvailable, kAddress, "no card access yet", true},
        {ECardAccessError::None, "192.168.240.6", "No card has the tunnel address 192.168.240.6", true},
        {ECardAccessError::None, "192.168.240", "Invalid tunnel address", false},
        {ECardAccessError::None, "192.168.240.11/24x", "Invalid tunnel address", false},
        {ECardAccessError::None, "0.0.0.0", "Invalid tunnel address", false},
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        Card card;
        card.access.error = c.error;
        card.access.detail = "no card access yet";
        CPacketQueueDevice device("", 0, 15200, 15200, false, 100, c.address, card.access);
        EXPECT_FALSE(device.HasSlotMemory()) << c.report;
        EXPECT_EQ(card.access.opens, c.looked_up ? 1 : 0) << c.report;
        EXPECT_EQ(capture.count(Error, c.report), 1) << c.report;
        EXPECT_NE(device.open_error().find(c.report), std::string::npos);
        // No way to reach memory, and no crash either.
        EXPECT_THROW(device.GetEmptySlot(), std::runtime_error);
    }
}

TEST(TunCardAccess, AddressWithPrefixFindsTheCard)
{
    MessageCapture capture;
    Card card;
    CPacketQueueDevice device("", 0, 15200, 15200, false, 100, "192.168.240.2/24", card.access);
    EXPECT_TRUE(device.HasSlotMemory());
    EXPECT_EQ(card.access.last_address, ip(192, 168, 240, 2));
}

TEST(TunSlots, SlotObjectsFreeTheirSlots)
{
    MessageCapture capture;
    Card card;
    auto host = card.device(false);
    host->Activate();
    {
        auto slot = host->GetEmptySlot();
        EXPECT_FALSE(slot->to_tun);
        EXPECT_EQ(slot->get_index(), 10);
        EXPECT_EQ(card.word(out_slot(0)), Slot::Writing);
        // GetRaw points past the 8-byte status word, at the length word that follows.
        auto* card_slot = dynamic_cast<CSlot*>(slot.get());
        ASSERT_NE(card_slot, nullptr);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(card_slot->GetRaw()), card.memory->At(out_slot(0) + 8, 8));
    }
    EXPECT_EQ(card.word(out_slot(0)), Slot::Blank);  // dropped before FinishWriting

    {
        auto slot = host->GetEmptySlot();
        // The cursor moved on with the first claim although slot 10 was freed, so this is the next
        // slot.
        EXPECT_EQ(slot->get_index(), 11);
        dynamic_cast<CSlot&>(*slot).FinishWriting(60);
        // FinishWriting detaches the object from its slot, shown by index -1; otherwise the
        // destructor would set the Filled slot back to Blank and the packet would be lost.
        EXPECT_EQ(slot->get_index(), -1);
    }
    EXPECT_EQ(card.word(out_slot(1)), Slot::Filled);  // handed on, not freed

    // Unlike GetEmptySlot, this wraps a given index. Two objects for one slot of one device are
    // equal; the same index on another device is not.
    auto a = host->AllocSlot(12, 60);
    auto b = host->AllocSlot(12, 60);
    EXPECT_TRUE(a->to_tun);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a != *b);
    auto other_host = card.device(false);
    auto c = other_host->AllocSlot(12, 60);
    EXPECT_FALSE(*a == *c);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(dynamic_cast<CSlot&>(*a).GetRaw()),
              card.memory->At(kOutRegionOffset + 2 * kSlotSize + 8, 8));

    // A released slot is not written again.
    a->release(12);
    card.put(out_slot(2), Slot::Filled);
    a->Deactivate();
    EXPECT_EQ(card.word(out_slot(2)), Slot::Filled);
}

TEST(TunSlots, ProducerWrapsOnlyToABlankSlot)
{
    MessageCapture capture;
    Card card;
    auto host = card.device(false, 100, 0, 15200, 3040);  // two out slots
    host->Activate();
    for (int i = 0; i < 2; ++i) {
        auto slot = host->GetEmptySlot();
        dynamic_cast<CSlot&>(*slot).FinishWriting(10);
    }
    // Both out slots are Filled: the next claim must wait for the consumer.
    auto claim = std::async(std::launch::async, [&] { return host->GetEmptySlot()->get_index(); });
    // Slot 10 is next after 11 but still Filled; taking it would overwrite a packet not yet read.
    EXPECT_EQ(claim.wait_for(50ms), std::future_status::timeout);
    card.put(out_slot(0), Slot::Blank);
    ASSERT_EQ(claim.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(claim.get(), 10);
}

TEST(TunSlots, ConsumerBoundsAndBadStatus)
{
    MessageCapture capture;
    Card card;
    auto host = card.device(false, 100);
    host->Activate();

    // An unknown status is reset; the cursor stays on the slot.
    card.put(in_slot(0) + 8, 64);
    card.put(in_slot(0), 9);
    ASSERT_TRUE(waitUntil([&] { return card.word(in_slot(0)) == Slot::Blank; }));
    ASSERT_TRUE(waitUntil([&] { return capture.count(Error, "invalid status(= UNKNOWN(9), reset to \"Blank(0)\"") == 1; }));

    // The cursor stayed: a header-only slot at the same place is taken,
    // reported twice and freed, and the cursor moves on.
    card.put(in_slot(0) + 8, 4);
    card.put(in_slot(0), Slot::Filled);
    // The length counts the 4-byte family header, so 4 means a packet of no bytes.
    ASSERT_TRUE(waitUntil([&] { return capture.count(Error, "invalid len(=4) <= 4") == 1; }));
    // Read without waiting: the test relies on the slot being freed before the Error line is
    // reported.
    EXPECT_EQ(card.word(in_slot(0)), Slot::Blank);
    EXPECT_EQ(capture.count(Info, "invalid len(=4) <= 4"), 1);

    // A length beyond the data field is dropped and reported.
    card.put(in_slot(1) + 8, 2000);
    // The limit of 1504 is the 1520-byte slot less the two 8-byte words for status and length.
    card.put(in_slot(1), Slot::Filled);
    ASSERT_TRUE(waitUntil([&] { return capture.count(Error, "invalid len(=2000) > 1504") == 1; }));
    EXPECT_EQ(card.word(in_slot(1)), Slot::Blank);

    // A good packet is queued with its size without the header.
    card.put(in_slot(2) + 8, 64);
    card.put(in_slot(2), Slot::Filled);
    auto slot = host->GetFilledSlot();
    EXPECT_EQ(slot->get_index(), 2);
    EXPECT_EQ(slot->get_packet_size(), 60u);
    EXPECT_EQ(card.word(in_slot(2)), Slot::Reading);
    EXPECT_EQ(host->filled_slot_ptr_queue.size(), 0u);
    // Freed once the last pointer goes (the receiving thread may still hold
    // its own for a moment after queuing).
    slot.reset();
    EXPECT_TRUE(waitUntil([&] { return card.word(in_slot(2)) == Slot::Blank; }));
}

// Plain memory whose reads fail on request, as a failing driver call would.
class FailingMemory : public CSlotMemory {
public:
    explicit FailingMemory(std::shared_ptr<CSlotMemory> target) : target_(std::move(target)) {}
    int Read64(std::uint64_t o, std::uint64_t* v) override
    {
        // The 0 left in *v equals the Blank status, so a caller that ignored the return value
        // would take an unread slot for a free one.
        if (fail_reads.load()) {
            *v = 0;  // what a failed driver read leaves behind
            return -5;
        }
        return target_->Read64(o, v);
    }
    // Writes still go through while reads fail, so a wrong write to a slot would reach the memory
    // and be seen.
    int Write64(std::uint64_t o, std::uint64_t v) override { return target_->Write64(o, v); }
    unsigned char* At(std::uint64_t o, std::uint64_t n) override { return target_->At(o, n); }
    std::atomic<bool> fail_reads{false};

private:
    std::shared_ptr<CSlotMemory> target_;
};

TEST(TunSlots, FailedReadNeverOverwritesAnUnconsumedSlot)
{
    MessageCapture capture;
    Card card;
    auto failing = std::make_shared<FailingMemory>(card.memory);
    card.access.cards[ip(192, 168, 240, 2)] = failing;
    auto host = card.device(false, 100);
    host->Activate();
    card.put(out_slot(0), Slot::Filled);  // the card has not consumed it yet
    failing->fail_reads = true;
    EXPECT_THROW(host->GetEmptySlot(), std::runtime_error);
    EXPECT_EQ(card.word(out_slot(0)), Slot::Filled);
    EXPECT_EQ(host->out_slots_info.cursor, 10u);
    // The receiving thread ends on the failed read; a relay waiting for a
    // filled slot hears of it instead of waiting for ever.
    EXPECT_THROW(host->GetFilledSlot(), std::runtime_error);
}

TEST(TunStop, DeactivateWakesEveryWaitPromptly)
{
    MessageCapture capture;
    Card card;
    // A poll pause of 10 s: only a stop can end the waits early.
    auto host = card.device(false, 10'000'000);
    host->Activate();
    // With the ten out slots Filled the producer is blocked; the in slots stay Blank, so the
    // consumer has nothing to take either.
    for (unsigned i = 0; i < 10; ++i) {
        card.put(out_slot(i), Slot::Filled);  // a card that stopped consuming
    }
    // A stopped wait ends by throwing Aborted. Returning a slot gives false, and another exception
    // type comes out of get() below.
    auto producer = std::async(std::launch::async, [&] {
        try {
            host->GetEmptySlot();
        } catch (ENonErrorException e) {
            return e == Aborted;
        }
        return false;
    });
    auto consumer = std::async(std::launch::async, [&] {
        try {
            host->GetFilledSlot();
        } catch (ENonErrorException e) {
            return e == Aborted;
        }
        return false;
    });
    EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(consumer.wait_for(1ms), std::future_status::timeout);
    host->Deactivate();
    // Far below the 10 s pause the waits would otherwise sit out.
    ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    EXPECT_TRUE(consumer.get());
    // Still Filled: a stop does not free the card's slots.
    EXPECT_EQ(card.word(out_slot(0)), Slot::Filled);
}

// Writes packet `k` of direction `dir` into an out slot claimed from
// `device`; the bytes follow from (dir, k), so the consumer can check them.
unsigned long packet_size(int dir, unsigned k)
{
    // dir is 0 or 1, so k * 2 + dir gives each packet of each direction its own seed. Producer and
    // consumer thus work out the same size independently.
    std::mt19937 rng(k * 2 + static_cast<unsigned>(dir));
    return 1 + rng() % kMaxPacketSize;
}

unsigned char packet_byte(int dir, unsigned k, unsigned long i)
{
    // For dir 1, k 2, i 3 this is 62 + 21 + 101 = 184. The next k differs by 31 in each byte, so a
    // packet swapped with its neighbour is noticed.
    return static_cast<unsigned char>((k * 31 + i * 7 + static_cast<unsigned>(dir) * 101) & 0xFF);
}

void produce(CPacketQueueDevice& device, int dir, unsigned count)
{
    for (unsigned k = 0; k < count; ++k) {
        auto slot = device.GetEmptySlot();
        auto& card_slot = dynamic_cast<CSlot&>(*slot);
        unsigned long long* raw = card_slot.GetRaw();
        // raw points at the length word, raw + 1 at the 4-byte family header, and the packet
        // follows it.
        auto* data = reinterpret_cast<unsigned char*>(raw + 1);
        const unsigned long size = packet_size(dir, k);
        const std::uint32_t family = htonl(2);
        std::memcpy(data, &family, 4);
        for (unsigned long i = 0; i < size; ++i) {
            data[4 + i] = packet_byte(dir, k, i);
        }
        // The length word counts the header, FinishWriting's argument does not. A relaxed store
        // orders nothing by itself, so the slot may be handed over by FinishWriting only after
        // data and length are written.
        std::atomic_ref<unsigned long long>(*raw).store(size + 4, std::memory_order_relaxed);
        card_slot.FinishWriting(size);
    }
}

// Returns the number of packets that arrived byte-exact and in order.
unsigned consume(CPacketQueueDevice& device, int dir, unsigned count)
{
    unsigned good = 0;
    for (unsigned k = 0; k < count; ++k) {
        auto slot = device.GetFilledSlot();
        auto& card_slot = dynamic_cast<CSlot&>(*slot);
        const unsigned char* data = reinterpret_cast<unsigned char*>(card_slot.GetRaw() + 1) + 4;
        // Returns the size without the header. slot is held to the end of the round, so the bytes
        // are compared before the object is destroyed.
        const unsigned long size = card_slot.FinishReading();
        // Checked against packet k exactly, so one lost packet makes later ones count as bad too.
        bool same = size == packet_size(dir, k);
        for (unsigned long i = 0; same && i < size; ++i) {
            same = data[i] == packet_byte(dir, k, i);
        }
        good += same ? 1 : 0;
    }
    return good;
}

TEST(TunExchange, HostAndHpsQueuesExchangePacketsBothWays)
{
    MessageCapture capture;
    Card card;
    auto host = card.device(false, 0);
    auto hps = card.device(true, 0);
    hps->Activate();
    host->Activate();
    // 100000 packets through ten slots each way go round the slots 10000 times, so a rare race has
    // many chances to show.
    constexpr unsigned kPackets = 100000;
    // Each direction has one producing and one consuming thread; direction 0 runs from host to
    // HPS, 1 back. The four must run at once, since a producer waits when its ten slots are full.
    auto host_out = std::async(std::launch::async, [&] { produce(*host, 0, kPackets); });
    auto hps_out = std::async(std::launch::async, [&] { produce(*hps, 1, kPackets); });
    auto hps_in = std::async(std::launch::async, [&] { return consume(*hps, 0, kPackets); });
    auto host_in = std::async(std::launch::async, [&] { return consume(*host, 1, kPackets); });
    host_out.get();
    hps_out.get();
    EXPECT_EQ(hps_in.get(), kPackets);
    EXPECT_EQ(host_in.get(), kPackets);
    EXPECT_EQ(capture.count(Error, ""), 0);
    // The queues are stopped only after both consumers are done, since a stop ends their waits
    // with Aborted.
    host->Deactivate();
    hps->Deactivate();
}

}  // namespace
