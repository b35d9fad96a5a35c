#include "apps/common/qt/qt_main_thread.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

namespace apps::common::qt {

namespace {

// An exception must not unwind into the Qt event loop.
void runGuarded(const Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        qWarning("main-thread task failed: %s", e.what());
    } catch (...) {
        qWarning("main-thread task failed with an unknown exception");
    }
}

// Qt hands a queued call to the receiver's thread under locks of its own,
// which the thread checker cannot see in the distribution's (uninstrumented)
// Qt: the call's state, written by the posting thread, then looks unordered
// with its use on the main thread whenever that thread finds the call
// without being woken for it. Posting under this lock, and taking it again
// before the call touches its state, gives the order a form the checker
// sees; uncontended, it costs next to nothing.
std::mutex& handOff() {
    static std::mutex m;
    return m;
}

}  // namespace

bool postTo(QObject* receiver, std::function<void()> call) {
    std::lock_guard order(handOff());
    return QMetaObject::invokeMethod(
        receiver,
        [call = std::move(call)] {
            { std::lock_guard order(handOff()); }
            call();
        },
        Qt::QueuedConnection);
}

QtMainThread::QtMainThread() : context_(new QObject) {}

QtMainThread::~QtMainThread() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    for (auto& [id, timer] : timers_) {
        timer->stop();
    }
    timers_.clear();
    // Timers are its children; queued calls addressed to it are dropped.
    delete context_;
}

bool QtMainThread::post(Task task) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !task) {
        return false;
    }
    // Queued even on the main thread, so the work runs after what is
    // already queued and never inside the caller.
    return postTo(context_, [task = std::move(task)] { runGuarded(task); });
}

bool QtMainThread::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

TimePoint QtMainThread::now() const {
    return Clock::now();
}

TimerId QtMainThread::after(Duration delay, Task task) {
    const TimerId id = nextId_++;
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    timer->setInterval(static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff)));
    QObject::connect(timer, &QTimer::timeout, context_, [this, id, timer, task = std::move(task)] {
        timers_.erase(id);
        timer->deleteLater();
        runGuarded(task);
    });
    timers_.emplace(id, timer);
    timer->start();
    return id;
}

bool QtMainThread::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
        return false;
    }
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
    return true;
}

}  // namespace apps::common::qt
