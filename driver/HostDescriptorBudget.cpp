#include "driver/HostDescriptorBudget.h"

#include "platform/base/descriptor_limit.h"

#include <algorithm>

namespace {

// The host's own at rest: a dozen of the process and two a card (its
// buffers aside); newcomers on their way in or out; the slack grows with
// the limit.
constexpr std::size_t kOwn = 16;
constexpr std::size_t kOwnPerCard = 2;
constexpr std::size_t kServing = 32;
constexpr std::size_t kReserveSlackDivisor = 16;
constexpr std::size_t kReserveSlackUpTo = 4096;

// A client process opens a connection or two a card; a quarter of what is
// left serves many of them (each connection three descriptors).
constexpr std::size_t kConnectionsDivisor = 4;
constexpr std::size_t kConnectionsFloor = 16;
constexpr std::size_t kConnectionsCeiling = 256;

// The ancillary engine's buffers on each card.
constexpr std::size_t kCardBuffers = 6;
// A stream holds two buffers (its frames and its write-back ring) on its
// card, so even the floor lets a process run several.
constexpr std::size_t kBuffersFloor = 16;
constexpr std::size_t kBuffersCeiling = 16384;
// One process holding its share leaves three quarters to the others; but
// a program that works every card (the boot program, two buffers a card)
// gets that much where the clients' part holds it.
constexpr std::size_t kProcessDivisor = 4;
constexpr std::size_t kProcessPerCard = 2;
constexpr std::size_t kConnectionDivisor = 2;

} // namespace

HostDescriptorBudget hostDescriptorBudget(std::size_t limit, std::size_t cards, std::size_t mediaSockets)
{
    HostDescriptorBudget b;
    b.limit = limit;
    b.reserve = kOwn + kOwnPerCard * cards + kServing + mediaSockets +
                std::min(limit, kReserveSlackUpTo) / kReserveSlackDivisor;
    const std::size_t pool = platform::base::leftOf(limit, b.reserve);
    constexpr std::size_t kPerConnection = HostDescriptorBudget::kDescriptorsPerConnection;
    b.connections =
        std::clamp(pool / kConnectionsDivisor / kPerConnection, kConnectionsFloor, kConnectionsCeiling);
    b.cardBuffers = kCardBuffers * cards;
    const std::size_t clients = std::clamp(platform::base::leftOf(pool, b.connections * kPerConnection + b.cardBuffers),
                                           kBuffersFloor, kBuffersCeiling);
    b.buffers = b.cardBuffers + clients;
    b.buffersPerProcess =
        std::max<std::size_t>({1, clients / kProcessDivisor, std::min(kProcessPerCard * cards, clients)});
    b.buffersPerConnection = std::max<std::size_t>(1, b.buffersPerProcess / kConnectionDivisor);
    return b;
}
