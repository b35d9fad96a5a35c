#pragma once
// A system log that gets stuck: from the first message that `sticks` until
// free(), every message written in the process waits (the writer of that
// first one too), as when syslog's socket is full. Frees itself when it
// goes. Thread model: every function may be called from any thread; the
// writers wait on the log's own lock, so the test frees it from a thread
// that writes nothing meanwhile.

#include "platform/log/log.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace test {

class StuckLog {
public:
    explicit StuckLog(std::function<bool(const std::string& message)> sticks)
        : sticks_(std::move(sticks)), capture_([this](const platform::log::Entry& entry) { watch(entry); })
    {
    }
    ~StuckLog() { free(); }
    StuckLog(const StuckLog&) = delete;
    StuckLog& operator=(const StuckLog&) = delete;

    // A message that sticks came, and waits.
    bool stuck() const
    {
        std::lock_guard lock(mutex_);
        return stuck_;
    }
    void free()
    {
        std::lock_guard lock(mutex_);
        freed_ = true;
        changed_.notify_all();
    }

private:
    void watch(const platform::log::Entry& entry)
    {
        std::unique_lock lock(mutex_);
        if (freed_ || (!stuck_ && !sticks_(entry.message))) {
            return;
        }
        stuck_ = true;
        changed_.wait(lock, [&] { return freed_; });
    }

    const std::function<bool(const std::string&)> sticks_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stuck_ = false;
    bool freed_ = false;
    // Last: it watches (with the members above) from its construction on.
    platform::log::Capture capture_;
};

}  // namespace test
