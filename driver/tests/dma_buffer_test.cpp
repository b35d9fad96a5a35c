// The DMA buffers of the driver and what they hold of the host's
// descriptors: the host's budget at the limits it meets, the account of
// every process's buffers, and the pool on a loopback PCI backend (one
// memory file a buffer, each element a slice of it with its own device
// segment; one share a process over every function).

#include "driver/DmaBufferPool.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-client/ziruio.h"
#include "driver/DmaBufferAccount.h"
#include "driver/HostDescriptorBudget.h"
#include "driver/HostMappingBudget.h"
#include "driver/zirPCIService.h"
#include "platform/driverkit/driverkit.h"
#include "platform/driverkit/testing/loopback_backend.h"
#include "platform/log/log.h"
#include "tests/support/temp_root.h"

namespace {

namespace dk = platform::driverkit;

// ---------------------------------------------------------------------------
// The host's budget

struct BudgetCase {
    std::size_t limit;
    std::size_t cards;
    std::size_t reserve;
    std::size_t connections;
    std::size_t buffers;
    std::size_t cardBuffers;
    std::size_t perProcess;
    std::size_t perConnection;
};

std::ostream& operator<<(std::ostream& out, const BudgetCase& c)
{
    return out << "limit " << c.limit << ", " << c.cards << " cards";
}

class HostBudgetAt : public testing::TestWithParam<BudgetCase> {};

TEST_P(HostBudgetAt, SharesOutTheLimit)
{
    const BudgetCase& c = GetParam();
    const HostDescriptorBudget b = hostDescriptorBudget(c.limit, c.cards);
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.connections, c.connections);
    EXPECT_EQ(b.buffers, c.buffers);
    EXPECT_EQ(b.cardBuffers, c.cardBuffers);
    EXPECT_EQ(b.buffersPerProcess, c.perProcess);
    EXPECT_EQ(b.buffersPerConnection, c.perConnection);
    // A connection holds its socket, an interrupt registration's port and
    // one more in a call on its way in.
    EXPECT_EQ(b.total(), c.reserve + 3 * c.connections + c.buffers);
    EXPECT_LE(b.total(), c.limit);
}

// At 1,024 the pool let one process hold 8,192 elements of one function,
// each a memory file: eight times what the whole host could hold. Now the
// shares add up to the limit wherever they have not reached their
// ceilings, and stay there beyond.
INSTANTIATE_TEST_SUITE_P(Limits, HostBudgetAt,
                         testing::Values(
                             //         limit cards reserve conn buffers cards' per process, connection
                             BudgetCase{256, 2, 68, 16, 140, 12, 32, 16},
                             BudgetCase{1024, 2, 116, 75, 683, 12, 167, 83},
                             BudgetCase{1024, 64, 240, 65, 589, 384, 128, 64},
                             BudgetCase{4096, 2, 308, 256, 3020, 12, 752, 376},
                             BudgetCase{20000, 2, 308, 256, 16396, 12, 4096, 2048},
                             BudgetCase{1048576, 64, 432, 256, 16768, 384, 4096, 2048}),
                         [](const testing::TestParamInfo<BudgetCase>& info) {
                             return "Limit" + std::to_string(info.param.limit) + "Cards" +
                                    std::to_string(info.param.cards);
                         });

// Every limit from the smallest served on, with up to a card for every 16
// descriptors: the shares fit, the cards' own buffers leave clients room,
// a process may hold what booting every card takes, and no share shrinks
// as the limit grows.
TEST(HostBudget, FitsEveryLimitAndGrowsWithIt)
{
    for (std::size_t limit = kSmallestHostLimit; limit <= 200000; limit += limit < 8192 ? 1 : 97) {
        const std::size_t most = std::min<std::size_t>(64, limit / 16);
        for (const std::size_t cards : {std::size_t{1}, std::size_t{2}, most}) {
            const HostDescriptorBudget b = hostDescriptorBudget(limit, cards);
            const HostDescriptorBudget more = hostDescriptorBudget(limit + 64, cards);
            ASSERT_LE(b.total(), limit) << "limit " << limit << ", " << cards << " cards";
            ASSERT_EQ(b.cardBuffers, 6 * cards);
            ASSERT_GE(b.buffers - b.cardBuffers, 16u) << "limit " << limit << ", " << cards << " cards";
            // A quarter of the clients' part, or two a card for a program
            // that boots them all where the part holds them.
            const std::size_t clients = b.buffers - b.cardBuffers;
            const std::size_t boot = std::min(2 * cards, clients);
            ASSERT_TRUE(4 * b.buffersPerProcess <= clients || b.buffersPerProcess == boot)
                << "limit " << limit << ", " << cards << " cards: " << b.buffersPerProcess;
            ASSERT_GE(b.buffersPerProcess, boot) << "limit " << limit << ", " << cards << " cards";
            ASSERT_GE(b.buffersPerConnection, 1u) << "limit " << limit;
            ASSERT_LE(b.buffersPerConnection, b.buffersPerProcess) << "limit " << limit;
            ASSERT_GE(more.connections, b.connections) << "limit " << limit;
            ASSERT_GE(more.buffersPerProcess, b.buffersPerProcess) << "limit " << limit;
        }
    }
}

// Cards whose media ports are sockets in a network namespace hold them in
// the host's reserve: what clients may hold shrinks by as much, and the
// shares still fit the limit.
TEST(HostBudget, KeepsTheCardsMediaSocketsInTheReserve)
{
    for (const std::size_t limit : {std::size_t{1024}, std::size_t{4096}, std::size_t{20000}}) {
        const HostDescriptorBudget without = hostDescriptorBudget(limit, 2);
        const HostDescriptorBudget with = hostDescriptorBudget(limit, 2, 2 * 194);
        EXPECT_EQ(with.reserve, without.reserve + 2 * 194) << limit;
        EXPECT_LE(with.total(), limit) << limit;
        EXPECT_LE(with.buffers + with.connections * 3, without.buffers + without.connections * 3) << limit;
    }
}

// Below the smallest limit served the floors win: the host stays usable,
// though the sum then passes the limit.
TEST(HostBudget, BelowTheSmallestLimitTheHostKeepsItsFloors)
{
    for (const std::size_t limit : {0u, 16u, 64u, 128u}) {
        const HostDescriptorBudget b = hostDescriptorBudget(limit, 1);
        EXPECT_GE(b.connections, 16u) << limit;
        EXPECT_GE(b.buffers - b.cardBuffers, 16u) << limit;
        EXPECT_GE(b.buffersPerProcess, 4u) << limit;
        EXPECT_GE(b.buffersPerConnection, 2u) << limit;
    }
}

// At the kernel's default mapping limit the descriptor shares bind first,
// whatever the cards, connections and cores; a limit set lower leaves the
// buffers less, and one below the host's own needs leaves them none.
TEST(HostMappingBudget, HoldsEveryBufferTheDescriptorSharesAllowAtTheDefaultLimit)
{
    constexpr std::size_t kDefault = 65530;
    for (const std::size_t cards : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
        for (const std::size_t cores : {std::size_t{2}, std::size_t{8}, std::size_t{128}}) {
            const HostDescriptorBudget descriptors = hostDescriptorBudget(1u << 20, cards);
            const HostMappingBudget mappings =
                hostMappingBudget(kDefault, cards, descriptors.connections, cores);
            EXPECT_EQ(mappings.reserve + mappings.buffers, kDefault);
            EXPECT_GE(mappings.buffers, descriptors.buffers * DmaBufferAccount::kMappingsPerBuffer)
                << cards << " cards, " << cores << " cores";
        }
    }
    const HostMappingBudget lower = hostMappingBudget(8192, 2, 75, 8);
    EXPECT_LT(lower.buffers, hostMappingBudget(16384, 2, 75, 8).buffers);
    EXPECT_EQ(hostMappingBudget(1000, 2, 75, 8).buffers, 0u);
}

// ---------------------------------------------------------------------------
// The account

// Identities of connections: only their addresses count.
const char kIdentities[3] = {};
const void* const kConnectionA = &kIdentities[0];
const void* const kConnectionB = &kIdentities[1];
const void* const kConnectionC = &kIdentities[2];

TEST(DmaBufferAccount, RefusesPastEachShareAndSaysWhich)
{
    DmaBufferAccount account({10, 4, 2});
    std::vector<std::shared_ptr<const void>> held;
    DmaBufferAccount::Refusal refusal;
    const auto take = [&](std::uint64_t pid, const void* connection) {
        auto lease = account.take(pid, connection, &refusal);
        if (lease) {
            held.push_back(lease);
        }
        return lease != nullptr;
    };
    ASSERT_TRUE(take(1, kConnectionA));
    ASSERT_TRUE(take(1, kConnectionA));
    EXPECT_FALSE(take(1, kConnectionA));
    EXPECT_EQ(refusal.what, "buffers of the connection");
    EXPECT_EQ(refusal.held, 2u);
    EXPECT_EQ(refusal.share, 2u);
    ASSERT_TRUE(take(1, kConnectionB));
    ASSERT_TRUE(take(1, nullptr));
    EXPECT_FALSE(take(1, kConnectionC));
    EXPECT_EQ(refusal.what, "buffers of the process");
    EXPECT_EQ(refusal.held, 4u);
    EXPECT_EQ(refusal.share, 4u);
    EXPECT_EQ(account.heldBy(1), 4u);
    for (std::uint64_t pid = 2; pid <= 4; ++pid) {
        ASSERT_TRUE(take(pid, nullptr));
        ASSERT_TRUE(take(pid, nullptr));
    }
    EXPECT_FALSE(take(5, kConnectionC));
    EXPECT_EQ(refusal.what, "buffers of every process");
    EXPECT_EQ(refusal.held, 10u);
    EXPECT_EQ(refusal.share, 10u);

    // The host's own buffers are never refused, but take room all the same.
    auto own = account.hold();
    ASSERT_TRUE(own);
    EXPECT_EQ(account.held(), 11u);
    held.erase(held.begin()); // one of process 1's
    EXPECT_FALSE(take(5, nullptr));
    own.reset();
    EXPECT_TRUE(take(5, nullptr));
    EXPECT_EQ(account.heldBy(1), 3u);
}

// Every buffer holds host mappings, so all of them together are refused
// past what the host leaves of its mapping limit, the cards' own counted.
TEST(DmaBufferAccount, RefusesPastTheMappingsOfEveryProcess)
{
    DmaBufferAccount account({100, 100, 100, 9});
    std::vector<std::shared_ptr<const void>> held;
    held.push_back(account.hold());
    DmaBufferAccount::Refusal refusal;
    for (std::uint64_t pid = 1; pid <= 3; ++pid) {
        held.push_back(account.take(pid, kConnectionA, &refusal));
        ASSERT_TRUE(held.back()) << pid;
    }
    EXPECT_FALSE(account.take(4, kConnectionB, &refusal));
    EXPECT_EQ(refusal.what, "mappings of every process");
    EXPECT_EQ(refusal.held, 4 * DmaBufferAccount::kMappingsPerBuffer);
    EXPECT_EQ(refusal.share, 9u);
    held.front().reset();
    EXPECT_TRUE(account.take(4, kConnectionB, &refusal));
}

TEST(DmaBufferAccount, APlaceIsHeldUntilItsLastHolderGoes)
{
    DmaBufferAccount account({10, 1, 1});
    auto lease = account.take(1, kConnectionA, nullptr);
    ASSERT_TRUE(lease);
    // The memory file keeps a copy: freeing the buffer drops the other.
    auto file = lease;
    lease.reset();
    EXPECT_EQ(account.heldBy(1), 1u);
    EXPECT_FALSE(account.take(1, kConnectionB, nullptr));
    file.reset();
    EXPECT_EQ(account.heldBy(1), 0u);
    EXPECT_EQ(account.held(), 0u);
    EXPECT_TRUE(account.take(1, kConnectionB, nullptr));
}

TEST(DmaBufferAccount, AForgottenConnectionsBuffersCountForTheProcessOnly)
{
    DmaBufferAccount account({10, 4, 2});
    auto first = account.take(1, kConnectionA, nullptr);
    auto second = account.take(1, kConnectionA, nullptr);
    ASSERT_TRUE(first && second);
    account.forgetConnection(kConnectionA);
    EXPECT_EQ(account.heldBy(1), 2u);
    // A new connection at the same address starts from nothing, and the
    // old one's buffers going does not count against it.
    auto third = account.take(1, kConnectionA, nullptr);
    auto fourth = account.take(1, kConnectionA, nullptr);
    ASSERT_TRUE(third && fourth);
    first.reset();
    second.reset();
    EXPECT_FALSE(account.take(1, kConnectionA, nullptr));
    EXPECT_EQ(account.heldBy(1), 2u);
}

// Each card's device address window is shared out apart: a process holds
// at most its part of each, whatever it holds of another card's or another
// process holds of this one, and gets its room back as its buffers go.
TEST(DmaBufferAccount, AProcessHoldsAtMostItsPartOfEachWindow)
{
    DmaBufferAccount account({100, 100, 100});
    constexpr std::uint64_t kCard0 = 10;
    constexpr std::uint64_t kCard1 = 11;
    constexpr std::uint64_t kWindow = 1000;
    const std::uint64_t share = DmaBufferAccount::windowShareOf(kWindow);
    ASSERT_EQ(share, kWindow / DmaBufferAccount::kWindowShareParts);
    ASSERT_LT(share, kWindow);
    DmaBufferAccount::Refusal refusal;
    auto most = account.takeWindow(kCard0, kWindow, 1, share - 8, &refusal);
    ASSERT_TRUE(most);
    auto last = account.takeWindow(kCard0, kWindow, 1, 8, &refusal);
    ASSERT_TRUE(last);
    EXPECT_EQ(account.windowHeldBy(kCard0, 1), share);
    EXPECT_FALSE(account.takeWindow(kCard0, kWindow, 1, 1, &refusal));
    EXPECT_EQ(refusal.what, "device address window of the process");
    EXPECT_EQ(refusal.held, share);
    EXPECT_EQ(refusal.share, share);
    // Larger than a share at once, even with nothing held.
    EXPECT_FALSE(account.takeWindow(kCard0, kWindow, 2, share + 1, &refusal));
    EXPECT_EQ(refusal.held, 0u);
    // Another process on the same card, the same process on another.
    auto other = account.takeWindow(kCard0, kWindow, 2, share, &refusal);
    EXPECT_TRUE(other);
    auto elsewhere = account.takeWindow(kCard1, kWindow, 1, share, &refusal);
    EXPECT_TRUE(elsewhere);
    // The room comes back with the buffer.
    last.reset();
    EXPECT_EQ(account.windowHeldBy(kCard0, 1), share - 8);
    EXPECT_TRUE(account.takeWindow(kCard0, kWindow, 1, 8, &refusal));
    most.reset();
    EXPECT_EQ(account.windowHeldBy(kCard0, 1), 0u);
    EXPECT_EQ(account.windowHeldBy(kCard1, 1), share);
    // Buffers' places are another share: the window's take none of them.
    EXPECT_EQ(account.held(), 0u);
}

// ---------------------------------------------------------------------------
// The pool on a loopback backend

const dk::PciAddress kFunctionA{1, 0, 0};
const dk::PciAddress kFunctionB{2, 0, 0};

dk::LoopbackBackend::FunctionSpec function(dk::PciAddress address)
{
    dk::LoopbackBackend::FunctionSpec spec;
    spec.info.address = address;
    spec.info.vendorId = kZirPciVendorId;
    spec.info.deviceId = pf0_st2110_id;
    spec.barSizes = {0x10000, 0, 0, 0, 0, 0};
    return spec;
}

// Descriptors this process holds.
std::size_t descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class DmaBuffers : public ::testing::Test {
protected:
    DmaBuffers()
        : backend_({function(kFunctionA), function(kFunctionB)}),
          host_(backend_,
                [this](const std::shared_ptr<dk::PciDevice>& device) -> std::shared_ptr<dk::Service> {
                    devices_.push_back(device);
                    return nullptr;
                })
    {
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(host_.start(&error)) << error;
        ASSERT_EQ(devices_.size(), 2u);
    }

    void TearDown() override
    {
        poolA_.freeAll(true);
        poolB_.freeAll(true);
        host_.stop();
    }

    std::shared_ptr<dk::BufferMemoryDescriptor> element(DmaBufferPool& pool, std::uint32_t id,
                                                        std::uint32_t index)
    {
        std::shared_ptr<dk::MemoryDescriptor> memory;
        EXPECT_EQ(pool.memory(id, index, &memory), kIOReturnSuccess) << index;
        return std::dynamic_pointer_cast<dk::BufferMemoryDescriptor>(memory);
    }

    test::TempRoot root_;
    platform::log::Capture log_;
    dk::LoopbackBackend backend_;
    std::vector<std::shared_ptr<dk::PciDevice>> devices_;
    dk::Host host_;
    std::shared_ptr<DmaBufferAccount> account_ =
        std::make_shared<DmaBufferAccount>(DmaBufferAccount::Shares{100, 4, 4});
    DmaBufferPool poolA_{[] { return std::string(); }, account_};
    DmaBufferPool poolB_{[] { return std::string(); }, account_};
};

// A buffer of 64 elements costs one descriptor: its elements are
// page-aligned slices of one memory file, each with its own driver range,
// device segment and client mapping, which reach its slice and no further.
TEST_F(DmaBuffers, ElementsOfOneBufferAreSlicesOfOneMemoryFile)
{
    constexpr std::uint32_t kDepth = 64;
    constexpr std::uint32_t kSize = 6000; // not a whole page: each slice is rounded up
    constexpr std::uint64_t kStride = 8192;
    const std::size_t before = descriptors();
    ASSERT_EQ(poolA_.create(devices_[0], 7, 0x40, kSize, kDepth, false, kConnectionA), kIOReturnSuccess);
    EXPECT_EQ(descriptors(), before + 1);

    auto first = element(poolA_, 0x40, 0);
    ASSERT_TRUE(first);
    std::vector<std::uint64_t> devices;
    for (std::uint32_t i = 0; i < kDepth; ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        const auto memory = element(poolA_, 0x40, i);
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->memoryFd(), first->memoryFd());
        EXPECT_EQ(memory->getLength(), kSize);
        EXPECT_EQ(memory->data(), first->data() + i * kStride);
        const auto ranges = memory->plainRanges();
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].barOffset, 0u);
        EXPECT_EQ(ranges[0].length, kStride);
        EXPECT_EQ(ranges[0].fdOffset, i * kStride);
        std::uint64_t device = 0;
        ASSERT_EQ(poolA_.busAddress(0x40, i, &device), kIOReturnSuccess);
        devices.push_back(device);
        // The last bytes of the element, written in the driver, are what
        // the card reads at its device address.
        const std::uint64_t pattern = 0x0102030405060708ull * (i + 1);
        std::memcpy(memory->data() + kSize - 8, &pattern, 8);
    }
    for (std::uint32_t i = 0; i < kDepth; ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        std::uint64_t seen = 0;
        EXPECT_EQ(backend_.iommu().read(kFunctionA, devices[i] + kSize - 8, &seen, 8), kIOReturnSuccess);
        EXPECT_EQ(seen, 0x0102030405060708ull * (i + 1));
        // The segment ends with the element: the rounding and the next
        // element are out of the card's reach through it.
        EXPECT_EQ(backend_.iommu().read(kFunctionA, devices[i] + kSize - 4, &seen, 8), kIOReturnNotPermitted);
    }
    EXPECT_EQ(poolA_.free(0x40, 7), kIOReturnSuccess);
    EXPECT_EQ(descriptors(), before + 1) << "an element held keeps the file";
    first.reset();
    EXPECT_EQ(descriptors(), before);
}

// What the account bounds is a process's buffers on every function it
// uses, against one share; the engine's buffers are never refused.
TEST_F(DmaBuffers, AProcessShareCoversEveryFunction)
{
    ASSERT_EQ(poolA_.create(devices_[0], 7, 1, 4096, 1, false, kConnectionA), kIOReturnSuccess);
    ASSERT_EQ(poolA_.create(devices_[0], 7, 2, 4096, 0, false, kConnectionA), kIOReturnSuccess);
    ASSERT_EQ(poolB_.create(devices_[1], 7, 1, 4096, 16, false, kConnectionB), kIOReturnSuccess);
    ASSERT_EQ(poolB_.create(devices_[1], 7, 2, 4096, 1, false, kConnectionB), kIOReturnSuccess);
    EXPECT_EQ(poolA_.create(devices_[0], 7, 3, 4096, 1, false, kConnectionC), kIOReturnNoResources);
    EXPECT_EQ(poolB_.create(devices_[1], 7, 3, 4096, 1, false, kConnectionC), kIOReturnNoResources);
    EXPECT_TRUE(
        log_.contains("Refused malloc=0x00000003 depth=1 of pid=7: buffers of the process 4, limit 4"));
    // Another process is not held back, nor the engine.
    EXPECT_EQ(poolB_.create(devices_[1], 8, 3, 4096, 1, false, kConnectionC), kIOReturnSuccess);
    std::uint64_t driverAddress = 0;
    std::uint64_t deviceAddress = 0;
    EXPECT_EQ(poolA_.createEngineBuffer(devices_[0], ZIRUIO_ANC_OWNER, ZIRUIO_ANC_TX_RING_ID, 4096,
                                        &driverAddress, &deviceAddress),
              kIOReturnSuccess);
    EXPECT_EQ(account_->held(), 6u);
    // Freeing on one function makes room on the other.
    EXPECT_EQ(poolA_.free(1, 7), kIOReturnSuccess);
    EXPECT_EQ(poolB_.create(devices_[1], 7, 4, 4096, 1, false, kConnectionC), kIOReturnSuccess);
    EXPECT_EQ(account_->heldBy(7), 4u);
}

// A client's mapping holds its element's memory after the buffer is freed,
// and with it the memory file: the buffer keeps its place in the account
// until the mapping goes.
TEST_F(DmaBuffers, AFreedBufferStillMappedHoldsItsPlace)
{
    DmaBufferAccount::Shares one{100, 1, 1};
    auto account = std::make_shared<DmaBufferAccount>(one);
    DmaBufferPool pool([] { return std::string(); }, account);
    ASSERT_EQ(pool.create(devices_[0], 7, 1, 4096, 2, false, kConnectionA), kIOReturnSuccess);
    auto mapped = element(pool, 1, 1);
    ASSERT_TRUE(mapped);
    std::memcpy(mapped->data(), "zir", 4);
    const std::size_t held = descriptors();

    EXPECT_EQ(pool.free(1, 7), kIOReturnSuccess);
    EXPECT_STREQ(reinterpret_cast<const char*>(mapped->data()), "zir");
    EXPECT_EQ(descriptors(), held);
    EXPECT_EQ(pool.create(devices_[0], 7, 2, 4096, 1, false, kConnectionA), kIOReturnNoResources);

    mapped.reset();
    EXPECT_EQ(descriptors(), held - 1);
    EXPECT_EQ(pool.create(devices_[0], 7, 2, 4096, 1, false, kConnectionA), kIOReturnSuccess);
    pool.freeAll(true);
}

// A mapping of another process's element looked up before its owner freed
// the buffer (or freed it and made it again under the same id) is refused
// and keeps nothing: the element is no longer its owner's, and holding it
// would keep the owner's place for as long as the mapper maps it.
TEST_F(DmaBuffers, AnElementFreedSinceItWasLookedUpIsNotHeldForMapping)
{
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "freed and made again" : "freed");
        auto account = std::make_shared<DmaBufferAccount>(DmaBufferAccount::Shares{100, 2, 2});
        DmaBufferPool pool([] { return std::string(); }, account);
        constexpr std::uint64_t kOwner = 7;
        constexpr std::uint64_t kMapper = 9;
        ASSERT_EQ(pool.create(devices_[0], kOwner, 1, 4096, 2, false, kConnectionA), kIOReturnSuccess);
        std::shared_ptr<dk::MemoryDescriptor> memory;
        ASSERT_EQ(pool.memory(1, 1, &memory), kIOReturnSuccess);
        ASSERT_EQ(pool.free(1, kOwner), kIOReturnSuccess);
        if (madeAgain) {
            ASSERT_EQ(pool.create(devices_[0], kOwner, 1, 4096, 2, false, kConnectionA), kIOReturnSuccess);
        }
        EXPECT_EQ(pool.holdForMapping(1, 1, kMapper, kConnectionB, &memory), kIOReturnNotFound);
        EXPECT_FALSE(memory);
        // The owner has its whole share: nothing of the first buffer is held.
        const std::uint32_t next = madeAgain ? 2 : 3;
        for (std::uint32_t id = 2; id <= next; ++id) {
            EXPECT_EQ(pool.create(devices_[0], kOwner, id, 4096, 1, false, kConnectionA), kIOReturnSuccess)
                << id;
        }
        pool.freeAll(true);
    }
}

}  // namespace
