#pragma once
// Waiting for a condition in a test: polls `predicate` until it holds or
// `deadline` has passed. Deadlines are generous on purpose: they bound a hang,
// they do not measure speed, so a loaded 2-core machine never fails a test
// that would pass on an idle one. Thread model: the calling thread only.

#include <chrono>
#include <thread>

namespace test {

inline constexpr std::chrono::milliseconds kDefaultDeadline{30000};

// True as soon as `predicate()` returns true (checked once more at the
// deadline, so a condition that became true while the test slept counts).
template <typename Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds deadline = kDefaultDeadline,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return static_cast<bool>(predicate());
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace test
