#include "daemons/nmos/node/descriptor_budget.h"

#include "platform/base/descriptor_limit.h"

#include <algorithm>

namespace nmos {

namespace {

// What the process holds of its own, whatever the limit (see the header).
constexpr std::size_t kReserveBase = 48;
// Slack on top, a sixteenth of the limit up to 4,096: room for what a
// loaded process holds for a moment (a registration retried while a
// DNS-SD browse runs, closes not yet done by the kernel's side).
constexpr std::size_t kReserveSlackDivisor = 16;
constexpr std::size_t kReserveSlackUpTo = 4096;

// The local clients are a few applications: a quarter of what is left
// serves them generously, and an eighth of that a process.
constexpr std::size_t kIpcDivisor = 4;
constexpr std::size_t kIpcFloor = 16;
constexpr std::size_t kIpcCeiling = 512;
constexpr std::size_t kIpcProcessDivisor = 8;
// A client registers once per connection it keeps; a quarter of the
// connections may have registered one.
constexpr std::size_t kClientsDivisor = 4;
constexpr std::size_t kClientsFloor = 4;
constexpr std::size_t kClientsCeiling = 128;
constexpr std::size_t kClientsProcessFloor = 4;

// Controllers get the rest. Room is made by queued closes, a sixteenth of
// the cap at most, so that a flood churning through the cap turns over
// fast without the overshoot growing with it.
constexpr std::size_t kHttpFloor = 8;
constexpr std::size_t kHttpCeiling = 4096;
constexpr std::size_t kClosingCeiling = 64;

std::size_t minus(std::size_t a, std::size_t b)
{
    return a > b ? a - b : 0;
}

}  // namespace

DescriptorBudget descriptorBudget(std::size_t limit)
{
    DescriptorBudget b;
    b.limit = limit;
    b.reserve = kReserveBase + std::min(limit, kReserveSlackUpTo) / kReserveSlackDivisor;
    const std::size_t pool = minus(limit, b.reserve);
    b.ipcConnections = std::clamp(pool / kIpcDivisor, kIpcFloor, kIpcCeiling);
    b.ipcPerProcess = std::max<std::size_t>(1, b.ipcConnections / kIpcProcessDivisor);
    b.ipcClients = std::clamp(b.ipcConnections / kClientsDivisor, kClientsFloor, kClientsCeiling);
    b.ipcClientsPerProcess = std::min(b.ipcClients, std::max(kClientsProcessFloor, b.ipcClients / kIpcProcessDivisor));
    // The HTTP share holds the cap and its closing overshoot twice over:
    // cap + 2 * cap / 16 = 18 sixteenths of the cap.
    const std::size_t http = minus(pool, b.ipcConnections + b.ipcClients);
    b.httpClosing = std::clamp<std::size_t>(http / 18, 1, kClosingCeiling);
    b.httpConnections = std::clamp(minus(http, 2 * b.httpClosing), kHttpFloor, kHttpCeiling);
    return b;
}

DescriptorBudget processDescriptorBudget()
{
    return descriptorBudget(platform::base::descriptorLimit());
}

}  // namespace nmos
