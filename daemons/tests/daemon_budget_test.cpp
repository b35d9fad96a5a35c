// The IPC shares every daemon takes from its descriptor limit: they fit
// the limit with the reserve from the smallest limit a daemon is run with,
// and a user's share of the clients leaves most of them to the others.
#include "daemons/common/daemon_budget.h"
#include "platform/xpc/xpc.h"

#include <gtest/gtest.h>

namespace {

TEST(DaemonBudget, TheIpcSharesFitEveryLimitAndLeaveOtherUsersMostClients)
{
    for (std::size_t limit = 256; limit <= 200000; limit += limit < 8192 ? 1 : 97) {
        const daemons::IpcBudget b = daemons::daemonIpcBudget(limit);
        ASSERT_LE(daemons::reserveOf(limit) + b.total(), limit) << "limit " << limit;
        ASSERT_GE(b.perProcess, 1u) << "limit " << limit;
        ASSERT_LE(b.perProcess, b.connections) << "limit " << limit;
        ASSERT_GE(b.clientsPerProcess, 1u) << "limit " << limit;
        ASSERT_LE(b.clientsPerProcess, b.clients) << "limit " << limit;
        ASSERT_LT(2 * platform::xpc::userShareOf(b.clients, b.clientsPerProcess), b.clients) << "limit " << limit;
    }
    // At the common limit of 1,024: what a user meets.
    const daemons::IpcBudget common = daemons::daemonIpcBudget(1024);
    EXPECT_EQ(common.connections, 228u);
    EXPECT_EQ(common.clients, 57u);
    EXPECT_EQ(common.clientsPerProcess, 7u);
    EXPECT_EQ(platform::xpc::userShareOf(common.clients, common.clientsPerProcess), 14u);
}

}  // namespace
