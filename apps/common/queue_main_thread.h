#pragma once
// A `MainThread` on a real serial queue and the real clock: the main queue
// of a program without a GUI, or any serial queue that plays the main
// thread (tests that run against real time). The queue must outlive it.
// Thread model: as `MainThread`; `after`/`cancel` are thread-safe here too.

#include "apps/common/main_thread.h"
#include "platform/dispatch/dispatch.h"

namespace apps::common {

class QueueMainThread : public MainThread {
public:
    explicit QueueMainThread(platform::dispatch::SerialQueue& queue) : queue_(queue) {}

    bool post(Task task) override { return queue_.async(std::move(task)); }
    bool isCurrent() const override { return queue_.isCurrent(); }
    TimePoint now() const override { return Clock::now(); }
    TimerId after(Duration delay, Task task) override { return queue_.after(delay, std::move(task)); }
    bool cancel(TimerId id) override { return queue_.cancel(id); }

private:
    platform::dispatch::SerialQueue& queue_;
};

}  // namespace apps::common
