#pragma once
// How long threads of another process (those of the given names) waited
// for a core: what the kernel counts for each thread as time runnable but
// not running (the second field of /proc/PID/task/TID/schedstat), looked at
// every kTick by a thread of its own. StallMeter tells how long this
// process stood still; this tells it of a daemon, so that a time measured
// against the daemon less what its threads waited is the part the daemon
// had to act in. A thread blocked on a lock, a full descriptor table or a
// queue is asleep, not waiting for a core: that time is never counted.
//
// Of the watched threads, the one that waited longest in a look counts
// (no more than the look's length): threads that wait side by side wait
// once. A wait is spread evenly over the look it was seen in, and a thread
// that ended since the last look loses what it waited after it, so the
// meter errs towards less.
//
// Thread model: its own thread looks; waitedWithin may be called from any
// thread.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

class ThreadWaitMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTick{10};

    ThreadWaitMeter(pid_t pid, std::vector<std::string> names)
        : tasks_(std::filesystem::path("/proc") / std::to_string(pid) / "task"),
          names_(std::move(names)),
          thread_([this] { run(); })
    {
    }
    ~ThreadWaitMeter()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    ThreadWaitMeter(const ThreadWaitMeter&) = delete;
    ThreadWaitMeter& operator=(const ThreadWaitMeter&) = delete;

    // How much of [from, to] a watched thread waited for a core.
    Clock::duration waitedWithin(Clock::time_point from, Clock::time_point to) const
    {
        std::lock_guard lock(mutex_);
        double waited = 0;
        for (const Look& look : looks_) {
            const auto overlap = std::min(look.to, to) - std::max(look.from, from);
            if (overlap.count() > 0) {
                waited += std::chrono::duration<double>(look.waited).count() *
                          (std::chrono::duration<double>(overlap) / std::chrono::duration<double>(look.to - look.from));
            }
        }
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waited));
    }

    // Up to when the looks so far reach.
    Clock::time_point lookedUntil() const
    {
        std::lock_guard lock(mutex_);
        return looks_.empty() ? Clock::time_point{} : looks_.back().to;
    }

private:
    struct Look {
        Clock::time_point from, to;
        Clock::duration waited;
    };

    // Each watched thread's total wait so far, in nanoseconds.
    std::map<std::string, std::uint64_t> read() const
    {
        std::map<std::string, std::uint64_t> waits;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(tasks_, ec), end; !ec && it != end; it.increment(ec)) {
            std::ifstream commFile(it->path() / "comm");
            std::string comm;
            if (!std::getline(commFile, comm) || std::find(names_.begin(), names_.end(), comm) == names_.end()) {
                continue;
            }
            std::ifstream statFile(it->path() / "schedstat");
            std::uint64_t running = 0;
            std::uint64_t waiting = 0;
            if (statFile >> running >> waiting) {
                waits[it->path().filename().string()] = waiting;
            }
        }
        return waits;
    }

    void run()
    {
        std::map<std::string, std::uint64_t> last = read();
        auto lastAt = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_until(lock, lastAt + kTick, [&] { return stopping_; });
            lock.unlock();
            const auto now = Clock::now();
            const auto waits = read();
            std::chrono::nanoseconds longest{};
            for (const auto& [tid, waited] : waits) {
                const auto before = last.find(tid);
                // A thread new since the last look waited within it, if at all.
                const std::uint64_t since = before == last.end() ? waited : waited - std::min(waited, before->second);
                longest = std::max(longest, std::chrono::nanoseconds(since));
            }
            lock.lock();
            looks_.push_back({lastAt, now, std::min<Clock::duration>(longest, now - lastAt)});
            last = waits;
            lastAt = now;
        }
    }

    const std::filesystem::path tasks_;
    const std::vector<std::string> names_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Look> looks_;
    std::thread thread_;  // last: it runs on the members above
};

}  // namespace test
