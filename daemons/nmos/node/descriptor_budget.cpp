#include "daemons/nmos/node/descriptor_budget.h"

#include "daemons/common/daemon_budget.h"
#include "platform/base/descriptor_limit.h"

#include <algorithm>

namespace nmos {

namespace {

// Controllers get the rest. Room is made by queued closes, a sixteenth of
// the cap at most, so that a flood churning through the cap turns over
// fast without the overshoot growing with it.
constexpr std::size_t kHttpFloor = 8;
constexpr std::size_t kHttpCeiling = 4096;
constexpr std::size_t kClosingCeiling = 64;

}  // namespace

DescriptorBudget descriptorBudget(std::size_t limit)
{
    DescriptorBudget b;
    b.limit = limit;
    // The reserve and the IPC shares are every daemon's (the skeleton
    // sets the listener and the client table up from the same limit).
    b.reserve = daemons::reserveOf(limit);
    const std::size_t pool = platform::base::leftOf(limit, b.reserve);
    const daemons::IpcBudget ipc = daemons::ipcBudgetOf(pool);
    b.ipcConnections = ipc.connections;
    b.ipcPerProcess = ipc.perProcess;
    b.ipcClients = ipc.clients;
    b.ipcClientsPerProcess = ipc.clientsPerProcess;
    // The HTTP share holds the cap and its closing overshoot twice over:
    // cap + 2 * cap / 16 = 18 sixteenths of the cap.
    const std::size_t http = platform::base::leftOf(pool, b.ipcConnections + b.ipcClients);
    b.httpClosing = std::clamp<std::size_t>(http / 18, 1, kClosingCeiling);
    b.httpConnections = std::clamp(platform::base::leftOf(http, 2 * b.httpClosing), kHttpFloor, kHttpCeiling);
    return b;
}

DescriptorBudget processDescriptorBudget()
{
    return descriptorBudget(platform::base::descriptorLimit());
}

}  // namespace nmos
