// API: ready
#pragma once
// The descriptor budget of a long-running program. The common soft limit
// (1,024) is far below what a server with many peers, or a host with one
// memory file per buffer, needs; the hard limit is what the administrator
// allows. Called once at the start of main(), before any thread.
//
// Thread model: process-wide; call before starting threads.

#include <sys/resource.h>

#include <cstddef>
#include <limits>

namespace platform::base {

// What is left of a budget once `taken` is set aside: never below zero, so
// that a share of a small limit comes out empty rather than huge.
inline constexpr std::size_t leftOf(std::size_t budget, std::size_t taken)
{
    return budget > taken ? budget - taken : 0;
}

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit
// in effect afterwards: the number of descriptors the process may hold. An
// unlimited hard limit is kept to what the kernel allows a process
// (nr_open); should that fail too, the soft limit stays.
inline std::size_t raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else if (limit.rlim_max == RLIM_INFINITY) {
            // Above nr_open the kernel refuses: try its usual ceiling.
            raised.rlim_cur = 1024 * 1024;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<int>::max()) {
        return static_cast<std::size_t>(std::numeric_limits<int>::max());
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The soft limit in effect now, without changing it.
inline std::size_t descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<int>::max()) {
        return static_cast<std::size_t>(std::numeric_limits<int>::max());
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform::base
