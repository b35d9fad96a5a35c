#pragma once
// The `MainThread` of a Qt application: posted work and timers run on the
// thread that made the object (the thread of the QApplication), through the
// Qt event loop. Thread model: as `MainThread`; `post` may come from any
// thread, the rest from the main thread. Destroy it on the main thread;
// from then on `post` drops its work and returns false, and work still
// queued or timers still pending never run.

#include "apps/common/main_thread.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QObject;
class QTimer;

namespace apps::common::qt {

// Queues `call` to run on `receiver`'s thread, from any thread, after what
// is already queued there; dropped when the receiver is deleted first. Unlike
// a bare queued `QMetaObject::invokeMethod`, the hand-off is one the thread
// checker sees. False when Qt refuses the call.
bool postTo(QObject* receiver, std::function<void()> call);

class QtMainThread : public MainThread {
public:
    QtMainThread();
    ~QtMainThread() override;
    QtMainThread(const QtMainThread&) = delete;
    QtMainThread& operator=(const QtMainThread&) = delete;

    bool post(Task task) override;
    bool isCurrent() const override;
    TimePoint now() const override;
    TimerId after(Duration delay, Task task) override;
    bool cancel(TimerId id) override;

    // Main thread: how many timers are pending (for tests and shutdown).
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    // Receives the queued calls; deleting it discards those not yet run.
    QObject* context_ = nullptr;
    std::map<TimerId, QTimer*> timers_;
    TimerId nextId_ = 1;
};

}  // namespace apps::common::qt
