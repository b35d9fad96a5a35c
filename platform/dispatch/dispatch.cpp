#include "platform/dispatch/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/log/log.h"

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
    explicit Impl(std::string name) : label(std::move(name)) {}

    // Runs work until shutdown (own thread) or stop (main queue).
    void run();
    // Shared threads: runs what is ready, on a pool thread.
    void drain();
    // Shared threads, called locked while nothing of the queue runs: asks
    // the pool for a thread when work is ready, or the timer thread for a
    // wake-up when work is delayed.
    void settleLocked();
    // Runs the oldest ready item with `lock` (on `mutex`) released meanwhile.
    void runFrontUnlocked(std::unique_lock<std::mutex>& lock);
    void moveDueLocked(Clock::time_point now);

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
    // Shared threads: no thread of its own; `scheduled` while a pool thread
    // has been asked to drain it or drains it.
    bool sharedThreads = false;
    bool scheduled = false;
    std::condition_variable settled;  // shutdown waits for the drain's end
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

// The threads that run queues made with SharedThreads: they grow while
// every one is busy and end after a while without work. Never destroyed,
// so that work still running while the process exits finds it.
class SharedPool {
public:
    static SharedPool& instance()
    {
        static SharedPool* const pool = new SharedPool();
        return *pool;
    }

    void submit(Work job)
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_ < static_cast<std::size_t>(kSharedThreadLimit)) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            wake_.notify_one();
        }
    }

private:
    static constexpr auto kIdleEnd = std::chrono::seconds(10);

    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                const bool woken = wake_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
                --idle_;
                if (!woken) {
                    --threads_;
                    return;
                }
            }
            Work job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Wakes queues with shared threads when their delayed work falls due: one
// thread for the process, started at the first delay. Never destroyed.
class SharedTimers {
public:
    static SharedTimers& instance()
    {
        static SharedTimers* const timers = new SharedTimers();
        return *timers;
    }

    void wakeAt(Clock::time_point due, std::weak_ptr<SerialQueue::Impl> queue)
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        const bool earliest = wakeUps_.empty() || due < wakeUps_.begin()->first;
        wakeUps_.emplace(due, std::move(queue));
        if (earliest) {
            wake_.notify_one();
        }
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (wakeUps_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto due = wakeUps_.begin()->first;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            std::vector<std::weak_ptr<SerialQueue::Impl>> queues;
            while (!wakeUps_.empty() && wakeUps_.begin()->first <= Clock::now()) {
                queues.push_back(std::move(wakeUps_.begin()->second));
                wakeUps_.erase(wakeUps_.begin());
            }
            lock.unlock();
            for (auto& weak : queues) {
                if (auto queue = weak.lock()) {
                    std::lock_guard queueLock(queue->mutex);
                    if (!queue->scheduled && !queue->runningElsewhere) {
                        queue->settleLocked();
                    }
                }
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::weak_ptr<SerialQueue::Impl>> wakeUps_;
    bool started_ = false;
};

}  // namespace

void SerialQueue::Impl::moveDueLocked(Clock::time_point now)
{
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
        auto node = delayed.extract(delayed.begin());
        delayedById.erase(node.key().second);
        ready.push_back(std::move(node.mapped()));
    }
}

void SerialQueue::Impl::settleLocked()
{
    moveDueLocked(Clock::now());
    if (!ready.empty()) {
        scheduled = true;
        SharedPool::instance().submit([self = shared_from_this()] { self->drain(); });
        return;
    }
    if (!delayed.empty()) {
        SharedTimers::instance().wakeAt(delayed.begin()->first.first, weak_from_this());
    }
    settled.notify_all();
}

void SerialQueue::Impl::runFrontUnlocked(std::unique_lock<std::mutex>& lock)
{
    Work work = std::move(ready.front());
    ready.pop_front();
    running = true;
    lock.unlock();
    runGuarded(label, work);
    work = nullptr;  // release captured state outside the lock
    lock.lock();
    running = false;
}

void SerialQueue::Impl::drain()
{
    const Impl* previous = tCurrentQueue;
    tCurrentQueue = this;
    std::unique_lock lock(mutex);
    // A busy queue gives its thread back now and then, so that a pool
    // smaller than the number of busy queues serves them all.
    for (int budget = 64; budget > 0; --budget) {
        moveDueLocked(Clock::now());
        if (ready.empty()) {
            break;
        }
        runFrontUnlocked(lock);
    }
    tCurrentQueue = previous;
    scheduled = false;
    settleLocked();
}

void SerialQueue::Impl::run()
{
    const Impl* previous = tCurrentQueue;
    tCurrentQueue = this;
    std::unique_lock lock(mutex);
    stopRequested = false;
    for (;;) {
        moveDueLocked(Clock::now());
        if (runningElsewhere) {
            waitingForElsewhere = true;
            wake.wait(lock);  // its end wakes us
            continue;
        }
        if (!ready.empty()) {
            runFrontUnlocked(lock);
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

SerialQueue::SerialQueue(std::string label, SharedThreads) : impl_(std::make_shared<Impl>(std::move(label)))
{
    impl_->sharedThreads = true;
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
        if (impl->sharedThreads) {
            if (!impl->scheduled && !impl->runningElsewhere) {
                impl->settleLocked();
            }
            return true;
        }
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
        const bool idle = (impl->thread.joinable() || impl->sharedThreads) && !impl->running &&
                          !impl->runningElsewhere && !impl->scheduled && impl->ready.empty() &&
                          (impl->delayed.empty() || impl->delayed.begin()->first.first > Clock::now()) &&
                          tCurrentQueue != impl.get();
        if (!idle) {
            impl->ready.push_back(std::move(work));
            if (impl->sharedThreads) {
                if (!impl->scheduled && !impl->runningElsewhere) {
                    impl->settleLocked();
                }
                return true;
            }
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
        if (impl->sharedThreads) {
            impl->settleLocked();  // what was given meanwhile
        }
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
        if (impl->sharedThreads) {
            // A drain or a run elsewhere settles the queue when it ends.
            if (!impl->scheduled && !impl->runningElsewhere) {
                impl->settleLocked();
            }
            return id;
        }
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
    if (impl_->sharedThreads) {
        // The work already given still runs; from inside it nobody waits.
        if (!isCurrent()) {
            std::unique_lock lock(impl_->mutex);
            impl_->settled.wait(lock, [&] { return !impl_->scheduled && !impl_->runningElsewhere; });
        }
        return;
    }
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
    if (impl_->thread.joinable() || impl_->sharedThreads) {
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
