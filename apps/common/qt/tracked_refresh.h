#pragma once
// Redraws a widget from the observable models it reads: `draw` runs under
// observation tracking, and the first change of anything it read schedules
// one more run on the Qt event loop (changes in a burst coalesce). Main
// thread only. Destroying the object ends the watch.

#include "apps/common/observable.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

namespace apps::common::qt {

class TrackedRefresh {
public:
    TrackedRefresh(QObject* owner, std::function<void()> draw) : owner_(owner), draw_(std::move(draw)) {}
    TrackedRefresh(const TrackedRefresh&) = delete;
    TrackedRefresh& operator=(const TrackedRefresh&) = delete;

    // Draws now and watches what was read.
    void refresh() {
        scheduled_ = false;
        watch_ = apps::common::withObservationTracking(draw_, [this] { schedule(); });
    }

private:
    void schedule() {
        if (scheduled_) {
            return;
        }
        scheduled_ = true;
        // The change is still under way (willChange): draw after it.
        QTimer::singleShot(0, owner_, [this] {
            if (scheduled_) {
                refresh();
            }
        });
    }

    QObject* owner_;
    std::function<void()> draw_;
    std::vector<apps::common::Observation> watch_;
    bool scheduled_ = false;
};

}  // namespace apps::common::qt
