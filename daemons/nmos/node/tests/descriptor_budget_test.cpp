// The NMOS daemon's descriptor budget: its shares at the limits a process
// meets (the smallest served, the common default, a raised one and a large
// one), and that they fit every limit from the smallest on.
#include "daemons/nmos/node/descriptor_budget.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct Case {
    std::size_t limit;
    std::size_t reserve;
    std::size_t ipcConnections;
    std::size_t ipcPerProcess;
    std::size_t ipcClients;
    std::size_t ipcClientsPerProcess;
    std::size_t httpConnections;
    std::size_t httpClosing;
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << "limit " << c.limit;
}

class DescriptorBudgetAt : public testing::TestWithParam<Case> {};

TEST_P(DescriptorBudgetAt, SharesOutTheLimit)
{
    const Case& c = GetParam();
    const nmos::DescriptorBudget b = nmos::descriptorBudget(c.limit);
    EXPECT_EQ(b.limit, c.limit);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.ipcConnections, c.ipcConnections);
    EXPECT_EQ(b.ipcPerProcess, c.ipcPerProcess);
    EXPECT_EQ(b.ipcClients, c.ipcClients);
    EXPECT_EQ(b.ipcClientsPerProcess, c.ipcClientsPerProcess);
    EXPECT_EQ(b.httpConnections, c.httpConnections);
    EXPECT_EQ(b.httpClosing, c.httpClosing);
    // Everything the shares let peers make the process hold, with the
    // HTTP closes queued past the cap twice over, and the reserve.
    EXPECT_EQ(b.total(), c.reserve + c.ipcConnections + c.ipcClients + c.httpConnections + 2 * c.httpClosing);
    EXPECT_LE(b.total(), c.limit);
}

// At 1,024 the HTTP cap was 768 with closes allowed 128 past it, while IPC
// could take 512 more: 1,408 of 1,024. Now the shares add up to the limit
// wherever the caps have not reached their ceilings, and stay there beyond.
INSTANTIATE_TEST_SUITE_P(Limits, DescriptorBudgetAt,
                         testing::Values(
                             //    limit reserve  ipc per  clients per  http  closing
                             Case{256, 64, 48, 6, 12, 4, 118, 7},
                             Case{1024, 112, 228, 28, 57, 7, 559, 34},
                             Case{4096, 304, 512, 64, 128, 16, 3024, 64},
                             Case{65536, 304, 512, 64, 128, 16, 4096, 64}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return "Limit" + std::to_string(info.param.limit);
                         });

// Every limit from the smallest served on: the shares fit, each service
// keeps a usable part, and none shrinks as the limit grows (by more than a
// step: the shares are whole numbers, rounded each on its own).
TEST(DescriptorBudget, FitsEveryLimitAndGrowsWithIt)
{
    for (std::size_t limit = nmos::kSmallestLimit; limit <= 200000; limit += limit < 8192 ? 1 : 97) {
        const nmos::DescriptorBudget b = nmos::descriptorBudget(limit);
        const nmos::DescriptorBudget more = nmos::descriptorBudget(limit + 64);
        ASSERT_LE(b.total(), limit) << "limit " << limit;
        ASSERT_GE(more.httpConnections, b.httpConnections) << "limit " << limit;
        ASSERT_GE(more.ipcConnections, b.ipcConnections) << "limit " << limit;
        ASSERT_GE(more.ipcClients, b.ipcClients) << "limit " << limit;
        ASSERT_GE(b.httpClosing, 1u) << "limit " << limit;
        ASSERT_GE(b.ipcPerProcess, 1u) << "limit " << limit;
        ASSERT_LE(b.ipcPerProcess, b.ipcConnections) << "limit " << limit;
        ASSERT_GE(b.ipcClientsPerProcess, 1u) << "limit " << limit;
        ASSERT_LE(b.ipcClientsPerProcess, b.ipcClients) << "limit " << limit;
    }
}

// Below the smallest limit served the floors win: each service keeps what
// makes it usable at all, though the sum then passes the limit.
TEST(DescriptorBudget, BelowTheSmallestLimitEachServiceKeepsItsFloor)
{
    for (const std::size_t limit : {0u, 16u, 64u, 128u}) {
        const nmos::DescriptorBudget b = nmos::descriptorBudget(limit);
        EXPECT_GE(b.httpConnections, 8u) << limit;
        EXPECT_GE(b.ipcConnections, 16u) << limit;
        EXPECT_GE(b.ipcClients, 4u) << limit;
        EXPECT_GE(b.httpClosing, 1u) << limit;
    }
}

}  // namespace
