#include "platform/dispatch/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/log/log.h"

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;

struct SerialQueue::Impl {
    explicit Impl(std::string name) : label(std::move(name)) {}

    // Runs work until shutdown (own thread) or stop (main queue).
    void run();

    const std::string label;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> ready;
    // Delayed work ordered by due time, then by the order it was given.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Work> delayed;
    std::unordered_map<std::uint64_t, Clock::time_point> delayedById;
    std::uint64_t nextId = 1;
    bool shuttingDown = false;
    bool stopRequested = false;
    // The queue's own thread runs an item.
    bool running = false;
    // Work of the queue runs on another thread (asyncOrRunHere): the
    // queue's own thread starts nothing until it is over, and waits for
    // its end when it had something to do (`waitingForElsewhere`).
    bool runningElsewhere = false;
    bool waitingForElsewhere = false;
    std::thread thread;
};

namespace {

thread_local const SerialQueue::Impl* tCurrentQueue = nullptr;

// The dispatch layer's own log category; never destroyed, so that work
// still running while the process exits finds it.
const platform::log::Log& dispatchLog()
{
    static const platform::log::Log* const log = new platform::log::Log("zir.dispatch", "queue");
    return *log;
}

void runGuarded(const std::string& label, Work& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        dispatchLog().write(platform::log::Type::Error,
                            "dispatch: work on queue " + label + " ended with an exception: " + e.what());
    } catch (...) {
        dispatchLog().write(platform::log::Type::Error,
                            "dispatch: work on queue " + label + " ended with an unknown exception");
    }
}

}  // namespace

void SerialQueue::Impl::run()
{
    const Impl* previous = tCurrentQueue;
    tCurrentQueue = this;
    std::unique_lock lock(mutex);
    stopRequested = false;
    for (;;) {
        const auto now = Clock::now();
        while (!delayed.empty() && delayed.begin()->first.first <= now) {
            auto node = delayed.extract(delayed.begin());
            delayedById.erase(node.key().second);
            ready.push_back(std::move(node.mapped()));
        }
        if (runningElsewhere) {
            waitingForElsewhere = true;
            wake.wait(lock);  // its end wakes us
            continue;
        }
        if (!ready.empty()) {
            Work work = std::move(ready.front());
            ready.pop_front();
            running = true;
            lock.unlock();
            runGuarded(label, work);
            work = nullptr;  // release captured state outside the lock
            lock.lock();
            running = false;
            continue;
        }
        if (shuttingDown || stopRequested) {
            break;
        }
        if (delayed.empty()) {
            wake.wait(lock);
        } else {
            // Copy the due time: cancel() may free the map node while we wait.
            const auto due = delayed.begin()->first.first;
            wake.wait_until(lock, due);
        }
    }
    tCurrentQueue = previous;
}

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label)))
{
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

SerialQueue::SerialQueue(std::string label, ExternalThread)
    : impl_(std::make_shared<Impl>(std::move(label)))
{
}

SerialQueue::~SerialQueue()
{
    shutdown();
}

const std::string& SerialQueue::label() const
{
    return impl_->label;
}

bool SerialQueue::async(Work work)
{
    // Once the work is queued it may run and destroy this queue object
    // before we return, so only the shared state, held here, is touched
    // after the hand-off.
    const std::shared_ptr<Impl> impl = impl_;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->shuttingDown) {
            return false;
        }
        impl->ready.push_back(std::move(work));
    }
    impl->wake.notify_one();
    return true;
}

bool SerialQueue::asyncOrRunHere(Work work)
{
    const std::shared_ptr<Impl> impl = impl_;
    {
        std::unique_lock lock(impl->mutex);
        if (impl->shuttingDown) {
            return false;
        }
        const bool idle = impl->thread.joinable() && !impl->running && !impl->runningElsewhere &&
                          impl->ready.empty() &&
                          (impl->delayed.empty() || impl->delayed.begin()->first.first > Clock::now()) &&
                          tCurrentQueue != impl.get();
        if (!idle) {
            impl->ready.push_back(std::move(work));
            lock.unlock();
            impl->wake.notify_one();
            return true;
        }
        impl->runningElsewhere = true;
    }
    const Impl* previous = tCurrentQueue;
    tCurrentQueue = impl.get();
    runGuarded(impl->label, work);
    work = nullptr;  // release captured state before others may run
    tCurrentQueue = previous;
    bool wakeQueue = false;
    {
        std::lock_guard lock(impl->mutex);
        impl->runningElsewhere = false;
        wakeQueue = impl->waitingForElsewhere;
        impl->waitingForElsewhere = false;
    }
    if (wakeQueue) {
        impl->wake.notify_one();
    }
    return true;
}

bool SerialQueue::sync(const Work& work)
{
    if (isCurrent()) {
        work();
        return true;
    }
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    std::exception_ptr failure;
    const bool queued = async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneCondition.notify_one();
    });
    if (!queued) {
        return false;
    }
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return done; });
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

std::uint64_t SerialQueue::after(Duration delay, Work work)
{
    // As in async(): nothing of this object once the work is queued.
    const std::shared_ptr<Impl> impl = impl_;
    std::uint64_t id;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->shuttingDown) {
            return 0;
        }
        id = impl->nextId++;
        const auto due = Clock::now() + delay;
        impl->delayed.emplace(std::make_pair(due, id), std::move(work));
        impl->delayedById.emplace(id, due);
    }
    impl->wake.notify_one();
    return id;
}

bool SerialQueue::cancel(std::uint64_t id)
{
    Work dropped;  // destroyed outside the lock
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->delayedById.find(id);
    if (found == impl_->delayedById.end()) {
        return false;
    }
    auto node = impl_->delayed.extract(std::make_pair(found->second, id));
    impl_->delayedById.erase(found);
    dropped = std::move(node.mapped());
    return true;
}

bool SerialQueue::isCurrent() const
{
    return tCurrentQueue == impl_.get();
}

void SerialQueue::shutdown()
{
    std::map<std::pair<Clock::time_point, std::uint64_t>, Work> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->shuttingDown) {
            return;
        }
        impl_->shuttingDown = true;
        dropped.swap(impl_->delayed);
        impl_->delayedById.clear();
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) {
        // From the queue's own work (on its thread, or run here by another
        // thread) the thread cannot be waited for: it ends once that work
        // is over.
        if (std::this_thread::get_id() == impl_->thread.get_id() || isCurrent()) {
            impl_->thread.detach();
        } else {
            impl_->thread.join();
        }
    }
}

bool SerialQueue::runOnCallingThread()
{
    if (impl_->thread.joinable()) {
        return false;
    }
    impl_->run();
    return true;
}

void SerialQueue::stop()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
}

SerialQueue& mainQueue()
{
    static SerialQueue queue("main", SerialQueue::ExternalThread{});
    return queue;
}

void dispatchMain()
{
    mainQueue().runOnCallingThread();
}

void stopMain()
{
    mainQueue().stop();
}

struct Timer::State {
    SerialQueue* queue;
    Duration interval;
    Work handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool active = false;
    bool handlerRunning = false;
    std::uint64_t pendingId = 0;
    Clock::time_point nextDue;

    static void arm(const std::shared_ptr<State>& self);
    static void fire(const std::shared_ptr<State>& self);
};

// Called locked.
void Timer::State::arm(const std::shared_ptr<State>& self)
{
    const auto delay = std::max(Duration::zero(), self->nextDue - Clock::now());
    self->pendingId = self->queue->after(delay, [self] { fire(self); });
}

void Timer::State::fire(const std::shared_ptr<State>& self)
{
    {
        std::lock_guard lock(self->mutex);
        if (!self->active) {
            return;
        }
        self->handlerRunning = true;
        self->pendingId = 0;
    }
    runGuarded(self->queue->label(), self->handler);
    std::lock_guard lock(self->mutex);
    self->handlerRunning = false;
    self->idle.notify_all();
    if (self->active) {
        // Fixed rate: a late run does not push the later ones back, but a
        // timer that fell more than a period behind skips the missed ticks.
        self->nextDue += self->interval;
        const auto now = Clock::now();
        if (self->nextDue < now) {
            self->nextDue = now + self->interval;
        }
        arm(self);
    }
}

Timer::Timer(SerialQueue& queue, Duration interval, Work handler) : state_(std::make_shared<State>())
{
    state_->queue = &queue;
    state_->interval = interval;
    state_->handler = std::move(handler);
}

Timer::~Timer()
{
    cancel();
}

void Timer::start()
{
    std::lock_guard lock(state_->mutex);
    if (state_->active) {
        return;
    }
    state_->active = true;
    state_->nextDue = Clock::now() + state_->interval;
    State::arm(state_);
}

void Timer::cancel()
{
    std::unique_lock lock(state_->mutex);
    state_->active = false;
    if (state_->pendingId != 0) {
        state_->queue->cancel(state_->pendingId);
        state_->pendingId = 0;
    }
    if (!state_->queue->isCurrent()) {
        state_->idle.wait(lock, [&] { return !state_->handlerRunning; });
    }
}

bool Timer::running() const
{
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

}  // namespace platform::dispatch
