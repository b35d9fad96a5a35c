#include "driver/HostMappingBudget.h"

#include "platform/base/descriptor_limit.h"
#include "platform/base/file_stream.h"

#include <algorithm>

namespace {

constexpr std::size_t kKernelDefault = 65530;

// Measured at rest, with a wide margin: 175 with two cards, 427 with eight
// (a card's threads and memory some forty).
constexpr std::size_t kOwn = 1024;
constexpr std::size_t kOwnPerCard = 256;
// A thread's stack and its guard page.
constexpr std::size_t kPerConnection = 2;
// glibc makes at most eight arenas a core; each is a heap with a reserved
// tail, two mappings.
constexpr std::size_t kArenasPerCore = 8;
constexpr std::size_t kPerArena = 2;
constexpr std::size_t kSlackDivisor = 16;

} // namespace

std::size_t systemMappingLimit()
{
    platform::base::InputFile in("/proc/sys/vm/max_map_count");
    long long value = 0;
    if (in >> value && value > 0) {
        return static_cast<std::size_t>(value);
    }
    return kKernelDefault;
}

HostMappingBudget hostMappingBudget(std::size_t limit, std::size_t cards, std::size_t connections,
                                    std::size_t cores)
{
    HostMappingBudget b;
    b.limit = limit;
    b.reserve = kOwn + kOwnPerCard * cards + kPerConnection * connections +
                kArenasPerCore * std::max<std::size_t>(cores, 1) * kPerArena + limit / kSlackDivisor;
    b.buffers = platform::base::leftOf(limit, b.reserve);
    return b;
}
