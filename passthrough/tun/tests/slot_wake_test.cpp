// The host's side of the wake block: it rings a card side that sleeps
// between polls, sleeps on the card's bells itself when it polls without
// pause, and leaves the memory of a card without the block alone. Also the
// device's mapping bases and the report of a failing interface close.

#include "passthrough/tun/packet_queue_device_class.h"
#include "passthrough/tun/tun_device_class.h"
#include "passthrough/tun/tests/test_support.h"
#include "platform/tun/tests/netns.h"
#include "platform/tun/tun.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace PassThrough;
using tun_test::FakeCardAccess;
using tun_test::MessageCapture;

constexpr std::uint32_t kAddress = tun_test::ip(192, 168, 240, 2);

std::uint64_t in_slot(std::uint64_t k)
{
    return kInRegionOffset + k * kSlotSize;
}

std::uint64_t out_slot(std::uint64_t k)
{
    return kOutRegionOffset + k * kSlotSize;
}

std::uint32_t load(std::uint32_t& word)
{
    return std::atomic_ref<std::uint32_t>(word).load();
}

// A card's slot memory whose window reaches the wake block.
struct WakeCard {
    WakeCard() { access.cards[kAddress] = memory; }

    std::shared_ptr<CPacketQueueDevice> device(long long sleep_us)
    {
        return std::make_shared<CPacketQueueDevice>("", 0, 15200, 15200, false, sleep_us, "192.168.240.2", access);
    }
    SlotWakeBlock& block()
    {
        return *reinterpret_cast<SlotWakeBlock*>(memory->At(kSlotWakeOffset, sizeof(SlotWakeBlock)));
    }
    void publish() { std::atomic_ref<std::uint64_t>(block().magic).store(kSlotWakeMagic); }
    std::uint64_t word(std::uint64_t offset)
    {
        std::uint64_t value = 0;
        EXPECT_EQ(memory->Read64(offset, &value), 0);
        return value;
    }
    void put(std::uint64_t offset, std::uint64_t value) { EXPECT_EQ(memory->Write64(offset, value), 0); }
    // The card hands the host a packet of `length` bytes (header included)
    // in in slot k.
    void fill_in_slot(std::uint64_t k, std::uint64_t length)
    {
        put(in_slot(k) + 8, length);
        put(in_slot(k), Slot::Filled);
    }

    std::shared_ptr<CPlainSlotMemory> memory = MakePlainSlotWindow(0x8000);
    FakeCardAccess access;
};

TEST(TunWake, HostRingsABellOnlyWhenTheBlockIsPublishedAndItsSleeperWaits)
{
    struct Case {
        const char* name;
        bool published;
        std::uint32_t waiting;
        std::uint32_t rings;  // expected increments of each bell
    };
    const Case cases[] = {
        {"a card without the block", false, 1, 0},
        {"nobody sleeps", true, 0, 0},
        {"the card sleeps", true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        WakeCard card;
        if (c.published) {
            card.publish();
        }
        card.block().out_filled.waiting = c.waiting;
        card.block().in_freed.waiting = c.waiting;
        // A poll pause: the host itself never sleeps on a bell here.
        auto host = card.device(1000);
        ASSERT_TRUE(host->HasSlotMemory());
        host->Activate();

        // Host to card: an out slot filled.
        {
            auto slot = host->GetEmptySlot();
            auto& card_slot = dynamic_cast<CSlot&>(*slot);
            std::atomic_ref<unsigned long long>(*card_slot.GetRaw()).store(64);
            card_slot.FinishWriting(60);
        }
        EXPECT_EQ(card.word(out_slot(0)), Slot::Filled);
        EXPECT_EQ(load(card.block().out_filled.count), c.rings);

        // Card to host: an in slot taken and, once written out, freed.
        card.fill_in_slot(0, 64);
        {
            auto slot = host->GetFilledSlot();
            EXPECT_EQ(slot->get_packet_size(), 60u);
            EXPECT_EQ(load(card.block().in_freed.count), 0u);
        }
        // The slot is handed back by the device's own thread once the reader
        // let go of it.
        EXPECT_TRUE(test::eventually([&] { return card.word(in_slot(0)) == Slot::Blank; }))
            << card.word(in_slot(0));
        EXPECT_TRUE(test::eventually([&] { return load(card.block().in_freed.count) == c.rings; }))
            << load(card.block().in_freed.count);
        host->Deactivate();
        // With a poll pause the host never sleeps on the card's bells, and a
        // stop rings none of them.
        EXPECT_EQ(load(card.block().in_filled.count), 0u);
        EXPECT_EQ(load(card.block().out_freed.count), 0u);
        EXPECT_EQ(load(card.block().in_filled.waiting), 0u);
    }
}

TEST(TunWake, WithoutPauseTheHostSleepsOnAPublishedBlockAndTheCardsRingHandsOver)
{
    MessageCapture capture;
    WakeCard card;
    card.publish();
    auto host = card.device(0);
    host->Activate();
    // With nothing to take, the receiving thread sleeps on the card's bell
    // instead of polling.
    ASSERT_TRUE(test::eventually([&] { return load(card.block().in_filled.waiting) == 1; }));
    for (std::uint64_t k = 0; k < 12; ++k) {  // more than the ten in slots
        card.fill_in_slot(k % 10, 100 + k);
        RingSlotBell(card.block().in_filled);
        auto slot = host->GetFilledSlot();
        EXPECT_EQ(slot->get_packet_size(), 96 + k);
    }
    EXPECT_GE(load(card.block().in_filled.count), 1u);
    // A stop ends the sleep; Deactivate returns.
    host->Deactivate();
    EXPECT_EQ(load(card.block().in_filled.waiting), 0u);
}

TEST(TunWake, WithoutPauseAndWithoutABlockTheHostPollsAndWritesNothingThere)
{
    MessageCapture capture;
    WakeCard card;
    auto host = card.device(0);
    host->Activate();
    card.fill_in_slot(0, 64);
    {
        auto slot = host->GetFilledSlot();
        EXPECT_EQ(slot->get_packet_size(), 60u);
    }
    host->Deactivate();
    const SlotWakeBlock zero{};
    EXPECT_EQ(std::memcmp(&card.block(), &zero, sizeof zero), 0);
}

TEST(TunWake, ARingTheMomentTheSleeperRaisesItsFlagIsNeverLost)
{
    // The ringer rings as soon as it sees the sleeper's flag, with no slot
    // behind the ring (as a stop wakes it): the sleeper must not take the
    // ring's count for the one to wait on. The window is a few instructions
    // wide, so many rounds; a lost ring would keep the sleeper to its limit.
    // A round costs a thread's start and two hand-overs, which a loaded
    // machine stretches a hundredfold: past the time budget the rounds end
    // early rather than the test timing out (an idle machine runs them all).
    const auto budgetEnds = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < budgetEnds; ++round) {
        SlotBell bell{};
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            SleepOnSlotBell(bell, 60'000'000, [] { return false; });
            done = true;
        });
        // Yielding, so that a sleeper that shares this core gets to its flag.
        while (load(bell.waiting) == 0) {
            std::this_thread::yield();
        }
        RingSlotBell(bell);
        const bool woke = test::eventually([&] { return done.load(); }, std::chrono::seconds(10),
                                           std::chrono::milliseconds(0));
        if (!woke) {
            WakeSlotBell(bell);
        }
        sleeper.join();
        ASSERT_TRUE(woke) << "round " << round << ": the ring was lost";
    }
}

TEST(TunWake, ABellWakesASleeperInAnotherProcess)
{
    // Shared memory as the host and the card's side share the slot memory.
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bell = new (mapped) SlotBell{};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A minute's limit: only the ring ends this sleep within the test.
        SleepOnSlotBell(*bell, 60'000'000, [] { return false; });
        ::_exit(0);
    }
    ASSERT_TRUE(test::eventually([&] { return load(bell->waiting) == 1; }));
    RingSlotBell(*bell);
    int status = -1;
    const bool ended = test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the ring did not wake the other process";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(load(bell->count), 1u);
    ::munmap(mapped, 4096);
}

TEST(TunCardDevice, MappingBasesFollowTheOpenMemoryAndAreZeroWithout)
{
    MessageCapture capture;
    WakeCard card;
    auto host = card.device(1000);
    ASSERT_TRUE(host->HasSlotMemory());
    EXPECT_EQ(host->in_base, reinterpret_cast<unsigned long>(card.memory->At(kInRegionOffset, 8)));
    EXPECT_EQ(host->out_base, reinterpret_cast<unsigned long>(card.memory->At(kOutRegionOffset, 8)));
    EXPECT_EQ(host->bar_address + 0x1000000, host->in_base);
    host->close_shared_memory();
    EXPECT_FALSE(host->HasSlotMemory());
    EXPECT_EQ(host->bar_address, 0u);
    EXPECT_EQ(host->in_base, 0u);
    EXPECT_EQ(host->out_base, 0u);

    FakeCardAccess none;
    auto without = std::make_shared<CPacketQueueDevice>("", 0, 15200, 15200, false, 1000, "192.168.240.9", none);
    EXPECT_FALSE(without->HasSlotMemory());
    EXPECT_EQ(without->in_base, 0u);
    EXPECT_EQ(without->out_base, 0u);
}

TEST(TunDevice, AFailingCloseIsReportedAndNotThrown)
{
    const std::string reason = tun_test::netnsUnavailable();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    tun_test::NetnsThread ns;
    if (!ns.error().empty()) {
        GTEST_SKIP() << ns.error();
    }
    MessageCapture capture;
    PassThrough::g_msg_on = true;
    BrimlowStd::g_sys_err_on = true;
    ns.run([] {
        auto device = std::make_unique<CTUN_Device>("", "ztclose0", "10.66.0.2", "", 0);
        ASSERT_TRUE(device->tun);
        // The descriptor goes away behind the device's back: its own close
        // then fails with EBADF.
        ASSERT_EQ(::close(device->tun->fd()), 0);
        EXPECT_NO_THROW(device->close_utun());
        EXPECT_EQ(device->tun, nullptr);
        EXPECT_NO_THROW(device->close_utun());  // nothing left to close
    });
    EXPECT_EQ(capture.count(ESysMsgType::Error, "close() failed (9) - \"Bad file descriptor\""), 1);
    EXPECT_TRUE(capture.contains("close_utun"));
}

}  // namespace
