/*
 * Builds a repeating timer out of one-shot timers and keeps the process-wide main thread on which
 * owned objects are destroyed. Each run sets the next one, whose id is in `pending_`; 0 means
 * stopped.
 */
#include "apps/common/main_thread.h"

#include "apps/common/main_thread_owned.h"

#include <mutex>

namespace apps::common {

RepeatingTimer::RepeatingTimer(MainThread& thread, Duration interval, Task handler)
    : thread_(thread), interval_(interval), handler_(std::make_shared<Task>(std::move(handler)))
{
}

RepeatingTimer::~RepeatingTimer()
{
    *alive_ = false;
    cancel();
}

void RepeatingTimer::start()
{
    // A second start while running changes nothing and does not restart the interval.
    if (pending_ == 0) {
        arm();
    }
}

void RepeatingTimer::cancel()
{
    if (pending_ != 0) {
        thread_.cancel(pending_);
        pending_ = 0;
    }
}

void RepeatingTimer::arm()
{
    std::weak_ptr<bool> alive = alive_;
    // The task shares ownership of the handler, so a handler that destroys its timer does not
    // delete the function it is running in.
    pending_ = thread_.after(interval_, [this, alive, handler = handler_] {
        auto flag = alive.lock();
        if (!flag || !*flag) {
            return;
        }
        // Re-arm before the handler runs, so that cancel() inside it wins.
        arm();
        (*handler)();
    });
}

namespace {
std::mutex& installedMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<MainThread>& installed()
{
    static std::shared_ptr<MainThread> thread;
    return thread;
}
}  // namespace

void setApplicationMainThread(std::shared_ptr<MainThread> thread)
{
    std::lock_guard lock(installedMutex());
    installed() = std::move(thread);
}

std::shared_ptr<MainThread> applicationMainThread()
{
    std::lock_guard lock(installedMutex());
    return installed();
}

namespace detail {
void destroyOnMainThread(void* object, void (*destroy)(void*))
{
    auto thread = applicationMainThread();
    if (thread && !thread->isCurrent()) {
        // When `post` refuses, the object has not been handed over and is destroyed below instead.
        if (thread->post([object, destroy] { destroy(object); })) {
            return;
        }
    }
    destroy(object);
}
}  // namespace detail

}  // namespace apps::common
